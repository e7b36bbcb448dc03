#include "pimo/sync/waitword.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace vask::pimo {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t* Addr(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }

}  // namespace

void WaitWord::Raise(uint32_t bits) noexcept {
  bits &= kFlags;
  const uint32_t old = w_.fetch_or(bits, std::memory_order_acq_rel);
  // Nothing of *this is read after the fetch_or: a waiter that sees the flag
  // may already have destroyed the word. The wake-up only names its address.
  if ((old & bits) != bits && (old >> 16) != 0) {
    syscall(SYS_futex, Addr(w_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

void WaitWord::Clear(uint32_t bits) noexcept {
  w_.fetch_and(~(bits & kFlags), std::memory_order_acq_rel);
}

void WaitWord::Block(uint32_t v, const Clock::time_point* deadline) noexcept {
  if (deadline == nullptr) {
    syscall(SYS_futex, Addr(w_), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
    return;
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the clock of
  // steady_clock.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  if (ns <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  syscall(SYS_futex, Addr(w_), FUTEX_WAIT_BITSET_PRIVATE, v, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

uint32_t WaitWord::WaitImpl(uint32_t mask, const Clock::time_point* deadline) noexcept {
  mask &= kFlags;
  for (;;) {
    const uint32_t cur = w_.load(std::memory_order_acquire);
    if ((cur & mask) != 0) return cur & kFlags;
    if (deadline != nullptr && Clock::now() >= *deadline) return 0;
    // Counted as a waiter before the last look: a raise after this sees the
    // count and wakes; one before it is seen here, or changes the word so
    // that the block returns at once.
    const uint32_t seen = w_.fetch_add(kWaiter, std::memory_order_acq_rel) + kWaiter;
    if ((seen & mask) == 0) Block(seen, deadline);
    const uint32_t after = w_.fetch_sub(kWaiter, std::memory_order_acq_rel) - kWaiter;
    if ((after & mask) != 0) return after & kFlags;
  }
}

uint32_t WaitWord::Wait(uint32_t mask) noexcept { return WaitImpl(mask, nullptr); }

uint32_t WaitWord::WaitUntil(uint32_t mask, Clock::time_point deadline) noexcept {
  return WaitImpl(mask, &deadline);
}

}  // namespace vask::pimo
