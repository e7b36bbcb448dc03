#include "pimo/util/rand.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "pimo/util/bytes.h"
#include "pimo/util/checksum.h"

namespace vask::pimo {

namespace {

std::atomic<uint64_t>& RandIdCounter() {
  static std::atomic<uint64_t> c{0};
  return c;
}

// Process id and the random number drawn at first use, as 16 bytes.
const std::string& ProcessSeed() {
  static const std::string seed = [] {
    auto r = RandStrict(INT64_MAX);
    // Without a secure source the process id and the clock still vary.
    return Int64ToBytes(static_cast<int64_t>(getpid())) + Int64ToBytes(r.ok() ? *r : 0);
  }();
  return seed;
}

}  // namespace

Result<int64_t> RandStrict(int64_t n) {
  if (n <= 0) return Error::Text("RandStrict: argument must be positive");
  const uint64_t un = static_cast<uint64_t>(n);
  // Rejection sampling: draw below the largest multiple of n, so every
  // residue is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un + 1) % un;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return Error::Text("RandStrict: secure random source failed");
    }
    if (v <= limit) return static_cast<int64_t>(v % un);
  }
}

int64_t RandId() {
  const std::string& seed = ProcessSeed();
  for (;;) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string in = seed.substr(0, 8) + Int64ToBytes(now) + seed.substr(8, 8);
    uint64_t hi = CRC32(in) & 0x7fffffffu;
    uint64_t k = RandIdCounter().fetch_add(1) + 1;
    int64_t id = static_cast<int64_t>((hi << 32) | (k & 0xffffffffu));
    if (id > 0) return id;
  }
}

void SetRandIdCounter(uint64_t v) { RandIdCounter().store(v); }

}  // namespace vask::pimo
