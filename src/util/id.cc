/*
 * Derives node ids and transaction ids from CRC-32 checksums over fixed-width fields. Both
 * generators loop until the value is usable. The process-wide counter tells apart transaction ids
 * drawn for one UUID at one clock reading.
 */
#include "util/id.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>

#include "pimo/util/bytes.h"
#include "pimo/util/checksum.h"
#include "pimo/util/rand.h"

namespace vask::util {

namespace {
std::atomic<uint64_t>& TxCounter() {
  static std::atomic<uint64_t> c{0};
  return c;
}
}  // namespace

uint32_t NewUUID(const sys::Node& node) {
  for (;;) {
    std::string in = pimo::Int64ToBytes(static_cast<int64_t>(getpid()));
    in.reserve(8 * 102);
    for (int i = 0; i < 100; ++i) in += pimo::Int64ToBytes(node.TimeNano());
    auto r = pimo::RandStrict(int64_t{1} << 31);
    if (r.ok() && *r > 0) in += pimo::Int64ToBytes(*r);
    uint32_t id = pimo::CRC32(in);
    if (id != 0) return id;
  }
}

int64_t TxIdOf(uint32_t c, uint64_t k) {
  // With c = 1 and k = 2 this is 0x100000002. With both halves all ones it is -1, returned as 1.
  const int64_t id = static_cast<int64_t>((static_cast<uint64_t>(c) << 32) | (k & 0xffffffffu));
  // The absolute value of the minimum does not exist; 0 is never an id.
  if (id == 0 || id == std::numeric_limits<int64_t>::min()) return 0;
  return id < 0 ? -id : id;
}

int64_t NewTxId(int64_t uuid, int64_t timeNano) {
  const uint32_t c = pimo::CRC32(pimo::Int64ToBytes(uuid) + pimo::Int64ToBytes(timeNano));
  for (;;) {
    // fetch_add returns the old value, so adding 1 gives the incremented one.
    const uint64_t k = TxCounter().fetch_add(1) + 1;
    if (int64_t id = TxIdOf(c, k); id != 0) return id;
  }
}

int64_t NewTxId(const sys::Node& node) { return NewTxId(node.UUID.load(), node.TimeNano()); }

void SetTxCounter(uint64_t v) { TxCounter().store(v); }

}  // namespace vask::util
