// The log administrator's files and store in memory, for the targets that feed
// it binary-log data, cache-log bytes and stored records: the decoders under
// test are the log administrator's own; only where the bytes are kept is
// stood in for. Single-threaded use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "level1/batch_log.h"
#include "level1/core/vklog.h"
#include "log/log.h"
#include "sys/errcode.h"
#include "util/bytes.h"
#include "util/compress.h"

namespace vask::fuzz {

class MemFiles : public level1::LogFiles {
 public:
  Error AppendBinLog(std::string_view record, int64_t t) override {
    bin.append(record);
    if (t > lastTime) {
      lastTime = t;
      lastTxid = record.size() >= 24 ? util::BytesToInt64(record.substr(16, 8)) : 0;
    }
    return Error();
  }
  int64_t LastTime() override { return lastTime; }
  int64_t LastTxid() override { return lastTxid; }
  Num FileAfter(int64_t) override { return Num{}; }
  Result<std::string> ReadRotated(int32_t) override { return Error::Code(sys::ERR_FILENOTEXIST); }
  // The live log as the real files give it: one gzip stream of its bytes, or
  // the stream given as it is.
  Result<std::string> ReadLiveGzip() override {
    if (liveGzip) return *liveGzip;
    return util::GzipWrite(bin);
  }
  Error AppendCache(std::string_view body, int64_t, int64_t) override {
    cache.append(log::STEP).append(body);
    return Error();
  }
  // Drained only as far as replayed, as the real cache log.
  Error ReplayCache(const std::function<Replayed(std::string_view)>& replay) override {
    if (cache.empty()) return Error();
    Replayed r = replay(cache);
    if (r.bytes > cache.size()) __builtin_trap();
    cache.erase(0, r.err ? r.bytes : cache.size());
    return r.err;
  }

  std::string bin, cache;
  std::optional<std::string> liveGzip;
  int64_t lastTime = 0, lastTxid = 0;
};

class MemStore : public level1::KVStore {
 public:
  Error Batch(const db::KV& puts, const std::vector<std::string>& dels) override {
    for (const auto& [k, v] : puts) kv[k] = v;
    for (const auto& k : dels) kv.erase(k);
    return Error();
  }
  Error Put(const std::string& k, const std::string& v) override {
    kv[k] = v;
    return Error();
  }
  Result<std::string> Get(const std::string& k) override {
    auto it = kv.find(k);
    if (it == kv.end()) return Error::Text("leveldb: not found");
    return it->second;
  }
  Error Del(const std::string& k) override {
    kv.erase(k);
    return Error();
  }
  Result<std::vector<std::string>> KeysPrefix(const std::string& p) override {
    std::vector<std::string> out;
    for (auto it = kv.lower_bound(p); it != kv.end() && it->first.starts_with(p); ++it) {
      out.push_back(it->first);
    }
    return out;
  }
  std::map<std::string, std::string> kv;
};

// Whether bytes are whole binary-log records, walked by their framing here
// (not by the walker under test), each of which the record parser reads.
inline bool WholeRecords(std::string_view bs) {
  size_t p = 0;
  while (p < bs.size()) {
    const size_t rest = bs.size() - p;
    if (rest < 8 || bs.substr(p, 4) != log::STEP) return false;
    const int32_t len = util::BytesToInt32(bs.substr(p + 4, 4));
    if (len < static_cast<int32_t>(level1::kBatchLogHead) || static_cast<size_t>(len) > rest - 4) {
      return false;
    }
    if (!level1::parseToBatchLog(bs.substr(p + 4, static_cast<size_t>(len)))) return false;
    p += 4 + static_cast<size_t>(len);
  }
  return true;
}

// Cuts the next piece off in: a 2-byte big-endian length, then that many bytes
// (fewer when in ends first).
inline std::string_view TakePiece(std::string_view& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  const size_t n = std::min<size_t>(
      (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]), in.size() - 2);
  std::string_view piece = in.substr(2, n);
  in.remove_prefix(2 + n);
  return piece;
}

}  // namespace vask::fuzz
