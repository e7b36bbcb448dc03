// ReplyQueue<T>: a channel of capacity one that carries a reply from the task
// that receives it to the task waiting for it, with a timed receive and a close.
// Once closed it accepts nothing; a value put before the close is still received.
//
//   Result<T> r = q->RecvFor(timeout);
//   if (!r.ok()) return r.error();   // ErrReplyTimeout() "506" or ErrReplyClosed()
//
// Thread safety: all operations may be called from any thread; shared through a
// std::shared_ptr by the registry (Await) and the waiter.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "sys/errcode.h"
#include "sys/error.h"

namespace vask::lock {

// A receive that found the queue closed with no value in it (the sender gave
// up, or the registration was removed).
inline Error ErrReplyClosed() { return Error::Text("reply queue closed"); }
// A receive that got nothing in time: the system's time-out code, "506".
inline Error ErrReplyTimeout() { return Error::Code(sys::ERR_TIMEOUT); }

template <class T>
class ReplyQueue {
 public:
  ReplyQueue() = default;
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Puts v without waiting; false (v dropped) when the queue is full or closed.
  bool Put(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || v_.has_value()) return false;
      v_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Closes the queue; a waiter with no value then returns kClosed.
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits until a value arrives, the queue is closed or the deadline passes; the
  // value, or ErrReplyClosed() / ErrReplyTimeout().
  Result<T> RecvUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return v_.has_value() || closed_; });
    return TakeLocked();
  }

  Result<T> RecvFor(std::chrono::nanoseconds timeout) {
    // Capped so that now + timeout cannot overflow the clock.
    constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365 * 100);
    return RecvUntil(std::chrono::steady_clock::now() + std::min(timeout, kMax));
  }

  // Takes a value that is already there, without waiting (ErrReplyTimeout()
  // when there is none yet).
  Result<T> TryRecv() {
    std::lock_guard l(mu_);
    return TakeLocked();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  Result<T> TakeLocked() {
    if (v_.has_value()) {
      Result<T> r(std::move(*v_));
      v_.reset();
      return r;
    }
    return closed_ ? ErrReplyClosed() : ErrReplyTimeout();
  }

  // The slot of the one value (empty: nothing put yet), not a failure.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
  bool closed_ = false;
};

}  // namespace vask::lock
