// The start-up scan of the live binary-log file (ScanLastRecord), which reads
// whatever a crash or a damaged disk left there and may cut the file before the
// writer appends to it. The input is walked here by its framing from the start,
// as every reader of the file walks it:
//  - a file of whole records is neither cut nor reported unreadable;
//  - where the walk stops early (a torn last record, damage), the scan either
//    cuts the file exactly there or reports the unreadable record there, never
//    neither: records appended after such a stop could not be reached, and the
//    loss would go unnoticed;
//  - a cut leaves exactly the bytes before it, and a second scan then finds no
//    torn tail.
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

// Where a walk of the framing from the start stops: the end of the bytes, or
// the first record that is not whole (cut short, or damaged).
int64_t WalkStop(std::string_view bs) {
  size_t p = 0;
  while (p < bs.size()) {
    const size_t rest = bs.size() - p;
    if (rest < 8 || bs.substr(p, 4) != STEP) break;
    const int32_t len = vask::util::BytesToInt32(bs.substr(p + 4, 4));
    if (len < 20 || static_cast<size_t>(len) > rest - 4) break;
    p += 4 + static_cast<size_t>(len);
  }
  return static_cast<int64_t>(p);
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
  if (FileSize(path) != (last.cutAt >= 0 ? last.cutAt : n)) __builtin_trap();
  const int64_t stop = WalkStop(in);
  if (stop == n && (last.cutAt >= 0 || last.badAt >= 0)) __builtin_trap();
  if (stop < n && last.cutAt != stop && last.badAt != stop) __builtin_trap();
  if (last.cutAt >= 0 && last.cutAt != stop) __builtin_trap();
  if (last.cutAt > 0) {
    const LastRecord again = ScanLastRecord(path, false);
    if (again.cutAt >= 0 || again.size != last.cutAt) __builtin_trap();
  }
  return 0;
}
