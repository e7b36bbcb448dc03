#include "lock/numlock.h"

#include <xxhash.h>

#include <algorithm>

#include "container/seed.h"

namespace vask::lock {

namespace {

// The seed of the text hash: drawn on first use, once per process, never 0.
uint64_t Seed() {
  static const uint64_t seed = container::DrawSeed();
  return seed;
}

}  // namespace

Numlock::Numlock(int mux_num)
    : mux_num_(static_cast<size_t>(std::max(mux_num, 1))),
      stripes_(std::make_unique<std::mutex[]>(mux_num_)) {}

Strlock::Strlock(int mux_num)
    : mux_num_(static_cast<size_t>(std::max(mux_num, 1))),
      stripes_(std::make_unique<pimo::RwMutex[]>(mux_num_)) {}

size_t Strlock::Stripe(std::string_view key) const {
  return XXH3_64bits_withSeed(key.data(), key.size(), Seed()) % mux_num_;
}

}  // namespace vask::lock
