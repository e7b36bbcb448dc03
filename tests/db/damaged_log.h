// Write-ahead log files of the store written byte by byte, for tests of stores
// whose log holds records the store itself never writes. Independent of the
// store's own log writer: the framing (32 KiB blocks; a record is a masked
// CRC-32C of its type and payload, a 16-bit length and a type) and the batch
// payload (sequence number, count, then tagged key/value pairs) are encoded
// here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::testing {

inline uint32_t Crc32c(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void PutFixed(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void PutVarint(std::string* out, uint32_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// One write batch of puts, all under the first sequence number `seq` onward.
inline std::string BatchOfPuts(uint64_t seq,
                               const std::vector<std::pair<std::string, std::string>>& puts) {
  std::string b;
  PutFixed(&b, seq, 8);
  PutFixed(&b, puts.size(), 4);
  for (const auto& [k, v] : puts) {
    b.push_back(1);  // a put
    PutVarint(&b, static_cast<uint32_t>(k.size()));
    b += k;
    PutVarint(&b, static_cast<uint32_t>(v.size()));
    b += v;
  }
  return b;
}

// A log of whole records, each payload small enough for its block.
inline std::string LogOf(const std::vector<std::string>& payloads) {
  std::string log;
  for (const std::string& p : payloads) {
    const char type = 1;  // a whole record
    const uint32_t crc = Crc32c(std::string(1, type) + p);
    const uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
    PutFixed(&log, masked, 4);
    PutFixed(&log, p.size(), 2);
    log.push_back(type);
    log += p;
  }
  return log;
}

// A log whose two batches write the same key under the same sequence number:
// a log the store never writes, and one its recovery cannot take in.
inline std::string LogWithRepeatedSequence() {
  const std::string batch = BatchOfPuts(7, {{"2_0_t_1", "v"}});
  return LogOf({batch, batch});
}

}  // namespace vask::testing
