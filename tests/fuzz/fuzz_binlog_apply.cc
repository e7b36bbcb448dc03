// Binary-log data as a peer's catch-up answer or an operator's import hands it
// to the log administrator (parseGzfile, ForcedCoverageParseGzfile): a gzip
// stream of records walked by their framing, each record parsed and applied,
// an end time given as text. Input:
//   u8 flags: 1 from a peer, 2 forced (with a limit), 4 the bytes are the
//      gzip stream itself (else they are gzipped here), 8 this node's log
//      already reaches a recent time;
//   a piece (u16 length + bytes): the end time text;
//   the rest: the data.
// Checks: what the node appended to its own binary log are whole records that
// it can read back; a successful import applied only table keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/vklog_fakes.h"
#include "level1/core/vklog.h"
#include "sys/node.h"
#include "util/compress.h"

using namespace vask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static sys::Node* node = new sys::Node;  // stateless here; lives as long as the process
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string endTime(fuzz::TakePiece(in));

  fuzz::MemFiles files;
  fuzz::MemStore store;
  if (flags & 8) files.lastTime = int64_t{1700000000} * 1000000000;
  level1::LogAdmin vk(*node, files, store, nullptr, nullptr, nullptr);

  std::string gz;
  if (flags & 4) {
    gz.assign(in);
  } else {
    auto z = util::GzipWrite(in);
    if (!z.ok()) return 0;
    gz = std::move(z).value();
  }
  const bool fromPeer = flags & 1;
  Error e = (flags & 2) ? vk.ForcedCoverageParseGzfile(gz, endTime, in.size() % 7)
                        : vk.parseGzfile(gz, endTime, fromPeer);
  if (!fuzz::WholeRecords(files.bin)) __builtin_trap();
  if (!e && !fromPeer) {
    for (const auto& [k, v] : store.kv) {
      if (!k.starts_with("2_")) __builtin_trap();
    }
  }
  return 0;
}
