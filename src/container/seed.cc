#include "container/seed.h"

#include <openssl/rand.h>

#include <random>

namespace vask::container {

uint64_t DrawSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    unsigned char b[sizeof(seed)];
    if (RAND_bytes(b, sizeof(b)) == 1) {
      for (unsigned char c : b) seed = seed << 8 | c;
    } else {
      // OpenSSL's generator failed to seed itself; the kernel source still serves.
      std::random_device rd;
      seed = static_cast<uint64_t>(rd()) << 32 | rd();
    }
  }
  return seed;
}

}  // namespace vask::container
