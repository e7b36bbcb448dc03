// Timers: the one timer service of a node's cluster layer. Retries, pauses,
// background resends and merge retries are callbacks armed here, never a thread
// that sleeps: a busy cluster must not need a thread per waiting attempt.
//
//   auto t = timers.After(std::chrono::seconds(5), [=] { onTimeout(); });
//   ...
//   if (t->Cancel()) { /* the callback will not run */ }
//
// Callbacks run on the service's own thread(s) and must not block (no waits
// for replies, no sleeps); posting a packet (vkContext::Async) is fine, a send
// that waits for its frame is not.
// Post runs a callback there as soon as possible: readers that receive a reply
// hand the continuation over with Post instead of running it themselves.
//
// Now() is the service's clock: the real steady clock in AsioTimers, a clock
// moved by hand in tests (tests/level1/manual_timers.h). Code that measures a
// remaining time-out reads this clock, never the system clock.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vask::level1 {

using SteadyTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// One armed timer.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Stops the timer; true when its callback had not run and now never will.
  virtual bool Cancel() = 0;
};

class Timers {
 public:
  using Fn = std::function<void()>;
  virtual ~Timers() = default;
  virtual SteadyTime Now() = 0;
  // Runs fn once after d (at once when d <= 0) on the service's thread.
  virtual std::shared_ptr<TimerHandle> After(Nanos d, Fn fn) = 0;
  // Runs fn on the service's thread as soon as possible.
  virtual void Post(Fn fn) = 0;
  // Stops running callbacks; pending ones are dropped. Idempotent.
  virtual void Shutdown() = 0;
};

// The real service: armed timers in deadline order on the steady clock, run
// by `threads` threads. Cancel takes a timer out at once, so a cancelled timer
// never wakes a thread (nearly every attempt's timer is cancelled by its reply).
std::unique_ptr<Timers> NewTimers(int threads = 2);

}  // namespace vask::level1
