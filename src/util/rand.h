// Pseudo-random and secure random numbers.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>

#include "pimo/util/rand.h"

namespace vask::util {

// 0 when n <= 0; otherwise a number in [0, n) from a new pseudo-random
// generator seeded with the current time in nanoseconds. Not for secrets.
int64_t Rand(int64_t n);

using pimo::RandStrict;

}  // namespace vask::util
