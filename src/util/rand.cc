/*
 * Makes a new generator for each call and takes one uniform draw from it, so calls share no state.
 */
#include "util/rand.h"

#include <chrono>
#include <random>

namespace vask::util {

int64_t Rand(int64_t n) {
  if (n <= 0) return 0;
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace vask::util
