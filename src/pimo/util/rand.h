// Random numbers from the cryptographically secure source, and RandId, the
// positive 63-bit ids that number web-socket connections.
//
// Safe to call from any thread. RandId keeps process-wide values (a counter and
// a random number drawn at first use); they identify this process, not a node.
#pragma once

#include <cstdint>

#include "sys/error.h"

namespace vask::pimo {

// A uniform number in [0, n) from the secure random source; n must be > 0.
Result<int64_t> RandStrict(int64_t n);

// CRC-32 of (process id, local clock in ns, the per-process random number),
// each as 8 big-endian bytes, top bit cleared, in the high 32 bits; the low 32
// bits of a process-wide counter (incremented before use) in the low 32 bits.
// Never 0 or negative: a result of 0 is drawn again.
int64_t RandId();

// Tests only: sets the counter RandId increments next.
void SetRandIdCounter(uint64_t v);

}  // namespace vask::pimo
