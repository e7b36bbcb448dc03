// ReplyQueue<T>: a channel of capacity one that carries a reply from the task
// that receives it to the task waiting for it, with a timed receive and a close.
// Once closed it accepts nothing; a value put before the close is still received.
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

namespace vask::lock {

enum class RecvStatus {
  kOk,       // a value was received
  kClosed,   // the queue was closed and holds no value
  kTimeout,  // nothing arrived in time
};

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

  // Waits until a value arrives, the queue is closed or the deadline passes.
  RecvStatus RecvUntil(T* out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return v_.has_value() || closed_; });
    return TakeLocked(out);
  }

  RecvStatus RecvFor(T* out, std::chrono::nanoseconds timeout) {
    // Capped so that now + timeout cannot overflow the clock.
    constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365 * 100);
    return RecvUntil(out, std::chrono::steady_clock::now() + std::min(timeout, kMax));
  }

  // Takes a value that is already there, without waiting.
  RecvStatus TryRecv(T* out) {
    std::lock_guard l(mu_);
    return TakeLocked(out);
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  RecvStatus TakeLocked(T* out) {
    if (v_.has_value()) {
      *out = std::move(*v_);
      v_.reset();
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
  bool closed_ = false;
};

}  // namespace vask::lock
