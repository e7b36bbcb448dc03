/*
 * Sets each added key's probe bits in both arrays, then empties one of them at two points in a
 * cycle of 2L additions. The running count alone decides which array a lookup tests, so counting,
 * emptying and choosing must stay in step under mux_. A key is reduced to a 32-bit keyed hash
 * before the lock is taken, and SetBits and Test walk the same probe sequence from it.
 */
#include "container/bloomfilter.h"

#include <xxhash.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "container/seed.h"

namespace vask::container {

namespace {

// The seed of the keyed hash: drawn on first use, once per process, never 0.
uint64_t Seed() {
  // A local static is initialised once even when threads race here; a second seed would make bits
  // already set impossible to find again.
  static const uint64_t seed = DrawSeed();
  return seed;
}

// The low 32 bits of the keyed hash; only they take part in the probes.
uint32_t KeyHash(std::string_view key) {
  return static_cast<uint32_t>(XXH3_64bits_withSeed(key.data(), key.size(), Seed()));
}

uint32_t Delta(uint32_t h) { return (h >> 17) | (h << 15); }

}  // namespace

Result<std::unique_ptr<Bloomfilter>> Bloomfilter::New(int64_t limit) {
  if (limit < 1) return Error::Text("bloom filter needs a limit of at least 1");
  if (limit > std::numeric_limits<uint32_t>::max() / (2 * kBitsPerKey)) {
    return Error::Text("bloom filter limit too large");
  }
  return std::unique_ptr<Bloomfilter>(new Bloomfilter(limit));
}

Bloomfilter::Bloomfilter(int64_t limit)
    : half_(limit),
      limit_(2 * limit),
      n_bits_(std::max<uint32_t>(static_cast<uint32_t>(2 * kBitsPerKey * limit), 64)) {
  Reset(dest_);
  Reset(dest2_);
}

void Bloomfilter::Reset(std::vector<uint8_t>& arr) const {
  // Rounds up to whole bytes and adds one for the probe count: limit 5 gives 100 bits, so 13 + 1
  // bytes and 104 probe positions.
  arr.assign((n_bits_ + 7) / 8 + 1, 0);
  arr.back() = kProbes;
}

void Bloomfilter::SetBits(std::vector<uint8_t>& arr, uint32_t h) const {
  const uint32_t bits = static_cast<uint32_t>(arr.size() - 1) * 8;
  const uint32_t delta = Delta(h);
  for (uint8_t j = 0; j < kProbes; ++j) {
    uint32_t pos = h % bits;
    arr[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
    h += delta;
  }
}

// Reads the probe count and the bit count from the array itself.
bool Bloomfilter::Test(const std::vector<uint8_t>& arr, uint32_t h) {
  if (arr.size() < 2) return false;
  const uint32_t bits = static_cast<uint32_t>(arr.size() - 1) * 8;
  const uint8_t k = arr.back();
  if (k > 30) return true;  // reserved for other encodings: report a possible match
  const uint32_t delta = Delta(h);
  for (uint8_t j = 0; j < k; ++j) {
    uint32_t pos = h % bits;
    if ((arr[pos / 8] & (1u << (pos % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

void Bloomfilter::Add(std::string_view key) {
  if (key.empty()) return;
  const uint32_t h = KeyHash(key);
  std::unique_lock l(mux_);
  addLocked(h);
}

bool Bloomfilter::AddIfAbsent(std::string_view key) {
  if (key.empty()) return false;
  const uint32_t h = KeyHash(key);
  std::unique_lock l(mux_);
  const int64_t r = count_.load() % limit_;
  const bool first = r < half_ || r == limit_ - 1;
  if (Test(first ? dest_ : dest2_, h)) return false;
  addLocked(h);
  return true;
}

void Bloomfilter::addLocked(uint32_t h) {
  SetBits(dest_, h);
  SetBits(dest2_, h);
  const int64_t r = (count_.fetch_add(1) + 1) % limit_;
  // With L = 4, addition 4 empties dest_ and tests move to dest2_; addition 7 empties dest2_ and
  // tests return to dest_, which holds additions 5 to 7. In both steps the newest key is still
  // found in the array now tested.
  if (r == half_) Reset(dest_);
  if (r == limit_ - 1) Reset(dest2_);
}

bool Bloomfilter::Contains(std::string_view key) const {
  if (key.empty()) return false;
  const uint32_t h = KeyHash(key);
  std::shared_lock l(mux_);
  const int64_t r = count_.load() % limit_;
  const bool first = r < half_ || r == limit_ - 1;
  return Test(first ? dest_ : dest2_, h);
}

std::vector<uint8_t> Bloomfilter::Array(int which) const {
  std::shared_lock l(mux_);
  return which == 0 ? dest_ : dest2_;
}

}  // namespace vask::container
