// What the log administrator reads back at start-up, damaged or not: the cache
// log's records with the replay mark, the binary log's tail that the recovery
// compares with the store, and the back-log records. The first input byte
// picks the reader; pieces are a u16 length and bytes.
//   0 cache-log replay: piece = the stored replay mark, piece = the live
//     binary log, rest = the cache log;
//   1 tail recovery: piece = a stored back-log record, rest = the live binary
//     log (gzipped here; flag 0x80 of the first byte: the rest is the gzip
//     stream itself);
//   2 back-log records: rest = a stored back-log record.
// Checks: the node's own binary log stays whole records; a replay that
// succeeded drained the cache log; a second recovery over a whole log finds
// nothing to mend;
// dropping a peer from a back-log record keeps the rest of it as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/vklog_fakes.h"
#include "key/key.h"
#include "level1/core/vklog.h"
#include "sys/node.h"

using namespace vask;
using level1::LogAdmin;

namespace {

constexpr int64_t kTxid = 7;

void CacheReplay(LogAdmin& vk, fuzz::MemFiles& files, fuzz::MemStore& store,
                 std::string_view in) {
  const std::string_view mark = fuzz::TakePiece(in);
  if (!mark.empty()) store.kv[key::KeyLevel1.CacheReplay()] = std::string(mark);
  files.bin.assign(fuzz::TakePiece(in));
  const bool binWhole = fuzz::WholeRecords(files.bin);
  files.cache.assign(in);
  bool ran = false;
  Error e = vk.LoadCacheLog([&] { ran = true; });
  if (!e && (!ran || !files.cache.empty())) __builtin_trap();
  if (e && ran) __builtin_trap();
  if (binWhole && !fuzz::WholeRecords(files.bin)) __builtin_trap();
}

void TailRecovery(LogAdmin& vk, fuzz::MemFiles& files, fuzz::MemStore& store, std::string_view in,
                  bool rawGzip) {
  const std::string_view back = fuzz::TakePiece(in);
  if (!back.empty()) store.kv[key::KeyLevel1.BackKey(std::to_string(kTxid))] = std::string(back);
  if (rawGzip) {
    files.liveGzip = std::string(in);
  } else {
    files.bin.assign(in);
  }
  const bool binWhole = fuzz::WholeRecords(files.bin);
  LogAdmin::Recovery first = vk.RecoverTail();
  if (binWhole && !fuzz::WholeRecords(files.bin)) __builtin_trap();
  // A second start finds nothing to mend. Only over a log of whole records:
  // the start-up scan cuts a torn tail before the recovery runs, and what is
  // appended after a damaged record (reported by that scan) is out of every
  // reader's reach, recovered records as much as new commits. Nor over a gzip
  // stream given as it is, which does not show what is appended.
  if (rawGzip || !binWhole) return;
  LogAdmin::Recovery again = vk.RecoverTail();
  if (again.logged != 0 || again.restored != 0) __builtin_trap();
  (void)first;
}

void BackLog(LogAdmin& vk, fuzz::MemStore& store, std::string_view in) {
  const std::string key = key::KeyLevel1.BackKey(std::to_string(kTxid));
  store.kv[key] = std::string(in);
  LogAdmin::BackEntry e = vk.GetPonBeanByBack(key);
  if (!e.err && !e.ids.empty()) {
    const int64_t gone = e.ids.front();
    (void)vk.RemoveBackLogUUid(kTxid, gone);
    std::vector<int64_t> rest;
    for (int64_t id : e.ids) {
      if (id != gone) rest.push_back(id);
    }
    LogAdmin::BackEntry after = vk.GetPonBeanByBack(key);
    if (rest.empty()) {
      if (store.kv.count(key)) __builtin_trap();
    } else if (after.err.text() != "514") {  // it may expire meanwhile
      if (after.err || after.ids != rest || !(after.pb == e.pb)) __builtin_trap();
    }
    e = std::move(after);
  }
  std::vector<int64_t> sent;
  vk.ReplayBackLog([&](const level1::PonBean&, int64_t id) { sent.push_back(id); });
  if (store.kv.count(key) == 0) return;  // dropped: unreadable or expired
  std::vector<int64_t> want = e.ids;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (!e.err && sent != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static sys::Node* node = new sys::Node;  // stateless here; lives as long as the process
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::MemFiles files;
  fuzz::MemStore store;
  LogAdmin vk(*node, files, store, nullptr, nullptr, nullptr);
  switch ((data[0] & 0x7f) % 3) {
    case 0:
      CacheReplay(vk, files, store, in);
      break;
    case 1:
      TailRecovery(vk, files, store, in, data[0] & 0x80);
      break;
    case 2:
      BackLog(vk, store, in);
      break;
  }
  return 0;
}
