// Bloomfilter: two bloom filters filled together and emptied in turn, so that
// the filter remembers roughly the most recent keys added and forgets older ones
// without ever being cleared as a whole. Remembers recent transaction ids.
//
// With limit L: the array that Contains tests always holds every key among the
// last L − 1 added and never a key added before the last 2L − 1 (false positives
// aside). Probe positions use a keyed 64-bit hash whose seed is drawn at random
// once per process, so no filter outlives its process.
//
// Thread safety: Add and Contains may be called from any thread at once. Bit
// updates and the emptying of an array happen under the write lock, tests under
// the read lock, so no concurrent Add loses a bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "pimo/sync/rwmutex.h"
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace vask::container {

class Bloomfilter {
 public:
  // A new, empty filter for the given limit. A limit below 1 (no rotation
  // period) or one whose 20 bits per key do not fit 32 bits is refused.
  static Result<std::unique_ptr<Bloomfilter>> New(int64_t limit);

  Bloomfilter(const Bloomfilter&) = delete;
  Bloomfilter& operator=(const Bloomfilter&) = delete;

  // Adds a key. The empty key stands for no key: it is ignored and not counted.
  void Add(std::string_view key);

  // Whether the key may have been added recently (false positives possible).
  bool Contains(std::string_view key) const;

  // Contains and, when false, Add, under one hold of the write lock: the test
  // and the addition cannot be split by another caller. True when added.
  bool AddIfAbsent(std::string_view key);

  // Keys added since the filter was made.
  int64_t Count() const { return count_.load(); }

  // Bits asked for: 20 × the limit, at least 64.
  uint32_t NBits() const { return n_bits_; }

  // A copy of array 0 (`dest`) or 1 (`dest2`): the bit bytes followed by the
  // probe-count byte. For diagnostics and tests.
  std::vector<uint8_t> Array(int which) const;

 private:
  explicit Bloomfilter(int64_t limit);
  void Reset(std::vector<uint8_t>& arr) const;
  void SetBits(std::vector<uint8_t>& arr, uint32_t h) const;
  void addLocked(uint32_t h);  // mux_ held for writing
  static bool Test(const std::vector<uint8_t>& arr, uint32_t h);

  static constexpr int kBitsPerKey = 10;
  static constexpr uint8_t kProbes = 6;

  const int64_t half_;   // L, the limit given to New
  const int64_t limit_;  // 2L, the length of one rotation period
  const uint32_t n_bits_;
  mutable pimo::RwMutex mux_;  // guards both arrays
  std::vector<uint8_t> dest_;
  std::vector<uint8_t> dest2_;
  std::atomic<int64_t> count_{0};
};

}  // namespace vask::container
