// LimitLock: a bound on concurrent operations with a time-out. Lock takes one of
// `limit` slots, waiting at most the time-out; when none becomes free it fails
// with "506" (ERR_TIMEOUT) and holds nothing. Unlock gives a slot back and is
// called exactly once after each successful Lock, never after a failed one.
// A limit of 0 admits nobody.
//
// The slot count is one atomic: while a slot is free, Lock and Unlock are one
// compare-and-swap each and readers do not queue on a mutex. Only a caller
// that finds every slot taken waits, on a mutex and condition variable, and an
// Unlock wakes a waiter only when one is registered. A woken waiter competes
// with new callers for the freed slot (no first-come order, as before).
//
// Thread safety: all operations may be called from any thread. The counters are
// atomic and read without a lock, so LockCount and Cc are momentary values.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sys/error.h"

namespace vask::lock {

class LimitLock {
 public:
  // `limit` slots (a negative limit counts as 0); Lock waits at most `timeout`.
  LimitLock(int64_t limit, std::chrono::nanoseconds timeout);
  LimitLock(const LimitLock&) = delete;
  LimitLock& operator=(const LimitLock&) = delete;

  // Takes a slot, waiting at most the time-out: no error, or "506" with no slot
  // held. Either way the call is counted in LockCount.
  Error Lock();

  // Gives one slot back. A call while no slot is held gives nothing back.
  void Unlock();

  // Lock calls since start, timed-out ones included.
  int64_t LockCount() const { return count_.load(std::memory_order_relaxed); }
  // Unlock calls since start.
  int64_t UnlockCount() const { return _count_.load(std::memory_order_relaxed); }
  // Slots held now: successful Lock calls not yet matched by Unlock.
  int64_t Cc() const { return held_.load(std::memory_order_relaxed); }

 private:
  // Takes a slot when one is free; never waits.
  bool tryTake();

  const int64_t limit_;
  const std::chrono::nanoseconds timeout_;
  // Slots held. Changed only by compare-and-swap, so it stays in [0, limit].
  std::atomic<int64_t> held_{0};
  // Callers registered to wait (changed under mu_). Unlock reads it after
  // giving its slot back: both sides use sequentially consistent order, so
  // either the Unlock sees the waiter or the waiter's next check sees the slot.
  std::atomic<int64_t> waiters_{0};
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> _count_{0};
};

}  // namespace vask::lock
