// The start-up scan of the live binary-log file (ScanLastRecord), which reads
// whatever a crash or a damaged disk left there and may cut the file. A file
// made only of whole records is never cut nor reported unreadable; a cut leaves
// exactly the bytes before it, after which a second scan finds no torn tail.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "log/log.h"
#include "util/bytes.h"

using namespace vask::log;

namespace {

// True when bytes are a sequence of whole records, walked by their framing.
bool WholeRecords(std::string_view bs) {
  size_t p = 0;
  while (p < bs.size()) {
    if (bs.size() - p < 8 || bs.substr(p, 4) != STEP) return false;
    const int32_t len = vask::util::BytesToInt32(bs.substr(p + 4, 4));
    if (len < 20 || static_cast<size_t>(len) > bs.size() - p - 4) return false;
    p += 4 + static_cast<size_t>(len);
  }
  return true;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = vask::fuzz::AsView(data, size);
  const std::string path = vask::fuzz::Scratch() / "binlog.vsk";
  vask::fuzz::WriteBytes(path, in);

  const LastRecord last = ScanLastRecord(path, true);
  const auto n = static_cast<int64_t>(size);
  if (last.size != n) __builtin_trap();
  if (last.cutAt >= n || last.badAt >= n) __builtin_trap();
  if (WholeRecords(in) && (last.cutAt >= 0 || last.badAt >= 0)) __builtin_trap();
  if (FileSize(path) != (last.cutAt >= 0 ? last.cutAt : n)) __builtin_trap();
  if (last.cutAt > 0) {
    const LastRecord again = ScanLastRecord(path, false);
    if (again.cutAt >= 0 || again.size != last.cutAt) __builtin_trap();
  }
  return 0;
}
