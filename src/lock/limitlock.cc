#include "lock/limitlock.h"

#include <algorithm>

#include "sys/errcode.h"

namespace vask::lock {

// Capped so that now + timeout cannot overflow the clock.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365 * 100);

LimitLock::LimitLock(int64_t limit, std::chrono::nanoseconds timeout)
    : limit_(std::max<int64_t>(limit, 0)), timeout_(std::min(timeout, kMaxTimeout)) {}

Error LimitLock::Lock() {
  count_.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::unique_lock l(mu_);
  if (!freed_.wait_until(l, deadline, [&] { return held_ < limit_; })) {
    return util::Errors(sys::ERR_TIMEOUT);
  }
  ++held_;
  held_now_.store(held_);
  return Error();
}

void LimitLock::Unlock() {
  _count_.fetch_add(1);
  {
    std::lock_guard l(mu_);
    if (held_ == 0) return;
    --held_;
    held_now_.store(held_);
  }
  freed_.notify_one();
}

}  // namespace vask::lock
