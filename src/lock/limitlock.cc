#include "lock/limitlock.h"

#include <algorithm>

#include "sys/errcode.h"

namespace vask::lock {

// Capped so that now + timeout cannot overflow the clock.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365 * 100);

LimitLock::LimitLock(int64_t limit, std::chrono::nanoseconds timeout)
    : limit_(std::max<int64_t>(limit, 0)), timeout_(std::min(timeout, kMaxTimeout)) {}

bool LimitLock::tryTake() {
  int64_t h = held_.load();
  while (h < limit_) {
    if (held_.compare_exchange_weak(h, h + 1)) return true;
  }
  return false;
}

Error LimitLock::Lock() {
  count_.fetch_add(1, std::memory_order_relaxed);
  if (tryTake()) return Error();
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::unique_lock l(mu_);
  // Registered before the check under the lock: an Unlock after this point
  // sees the waiter and notifies under mu_, so the wake-up cannot fall between
  // the check and the wait.
  waiters_.fetch_add(1);
  const bool got = freed_.wait_until(l, deadline, [&] { return tryTake(); });
  waiters_.fetch_sub(1);
  if (!got) return util::Errors(sys::ERR_TIMEOUT);
  return Error();
}

void LimitLock::Unlock() {
  _count_.fetch_add(1, std::memory_order_relaxed);
  int64_t h = held_.load();
  do {
    if (h == 0) return;  // no slot held: nothing to give back
  } while (!held_.compare_exchange_weak(h, h - 1));
  if (waiters_.load() == 0) return;
  {
    // Taking mu_ orders this notify after a waiter's check-then-wait.
    std::lock_guard g(mu_);
  }
  freed_.notify_one();
}

}  // namespace vask::lock
