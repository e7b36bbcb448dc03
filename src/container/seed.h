// Per-process random seeds for the keyed hashes of the containers and locks.
//
// The keyed hashes only spread keys within one process (stripes, bloom filter
// probes), so their seed is drawn at random once per process and never stored:
// outside input cannot aim at one stripe or one set of probe bits.
//
// DrawSeed is a stateless free function, safe to call from any thread.
#pragma once

#include <cstdint>

namespace vask::container {

// A non-zero 64-bit number from the system's cryptographic random source.
uint64_t DrawSeed();

}  // namespace vask::container
