// Node ids and transaction ids.
//
// NewTxId keeps one process-wide counter (an atomic); every node of the process
// shares it, which only makes ids of different nodes differ more. Safe to call
// from any thread.
#pragma once

#include <cstdint>

#include "sys/node.h"

namespace vask::util {

// A node id: CRC-32 of the process id (8 big-endian bytes), 100 readings of the
// node's cluster time in ns (8 bytes each), then a secure random number in
// [0, 2^31) as 8 bytes when one is drawn and above 0. Never 0 (drawn again).
uint32_t NewUUID(const sys::Node& node);

// A transaction id: CRC-32 of (UUID, cluster time in ns), each as 8 big-endian
// bytes, in the high 32 bits; the low 32 bits of the process-wide counter,
// incremented before use, in the low 32 bits; the absolute value of that. Never
// 0 or negative: such a value is drawn again with the next counter value.
int64_t NewTxId(const sys::Node& node);
int64_t NewTxId(int64_t uuid, int64_t timeNano);

// The id made of a checksum c and a counter value k as above, or 0 when it
// cannot be a transaction id (0, or a value whose absolute value does not fit).
int64_t TxIdOf(uint32_t c, uint64_t k);

// Tests only: sets the counter NewTxId increments next.
void SetTxCounter(uint64_t v);

}  // namespace vask::util
