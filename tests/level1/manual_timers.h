// ManualTimers: a timer service whose clock moves only when the test says so.
// Callbacks run on the thread that calls Advance/RunPosted (the test's), in
// deadline order; a callback may arm further timers, which run within the same
// Advance when they fall due before its end. Used to test attempts, time-outs and
// resends without sleeping.
//
// Thread safety: After/Post/Cancel from any thread (a scripted peer may answer
// from another thread); Advance from one thread at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "level1/core/timers.h"

namespace vask::level1::testing {

class ManualTimers : public Timers {
 public:
  SteadyTime Now() override {
    std::lock_guard l(mu_);
    return now_;
  }

  std::shared_ptr<TimerHandle> After(Nanos d, Fn fn) override {
    auto h = std::make_shared<Handle>();
    std::lock_guard l(mu_);
    if (d < Nanos::zero()) d = Nanos::zero();
    h->fn = std::move(fn);
    queue_.emplace(std::make_pair(now_ + d, seq_++), h);
    cv_.notify_all();
    return h;
  }

  void Post(Fn fn) override { After(Nanos::zero(), std::move(fn)); }
  void Shutdown() override {
    std::lock_guard l(mu_);
    for (auto& [k, h] : queue_) h->Cancel();
    queue_.clear();
  }

  // Runs every callback due now (including ones posted meanwhile).
  void RunDue() { AdvanceTo(Now()); }

  // Moves the clock forward by d, running callbacks as they fall due.
  void Advance(Nanos d) { AdvanceTo(Now() + d); }

  // Number of armed timers and posted callbacks not yet run or cancelled.
  size_t Pending() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto& [k, h] : queue_) n += h->cancelled ? 0 : 1;
    return n;
  }

  // The time span from now to the next armed timer (or none).
  bool NextDue(Nanos* d) {
    std::lock_guard l(mu_);
    for (auto& [k, h] : queue_) {
      if (!h->cancelled) {
        *d = k.first - now_;
        return true;
      }
    }
    return false;
  }

 private:
  // Like the real service, a handle does not keep its callback once it ran or
  // was cancelled: callbacks that capture their owner would otherwise keep it
  // alive for ever through the handle the owner holds.
  struct Handle : TimerHandle {
    bool Cancel() override {
      Fn drop;
      std::lock_guard l(mu);
      const bool was = !cancelled.exchange(true);
      drop = std::move(fn);
      return was;
    }
    // The callback to run now, or none when it was cancelled.
    Fn Take() {
      std::lock_guard l(mu);
      if (cancelled.exchange(true)) return nullptr;
      return std::move(fn);
    }
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    Fn fn;
  };

  void AdvanceTo(SteadyTime end) {
    for (;;) {
      std::shared_ptr<Handle> h;
      {
        std::lock_guard l(mu_);
        auto it = queue_.begin();
        if (it == queue_.end() || it->first.first > end) {
          now_ = std::max(now_, end);
          return;
        }
        now_ = std::max(now_, it->first.first);
        h = it->second;
        queue_.erase(it);
      }
      if (Fn f = h->Take()) f();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime now_{};
  uint64_t seq_ = 0;
  std::map<std::pair<SteadyTime, uint64_t>, std::shared_ptr<Handle>> queue_;
};

}  // namespace vask::level1::testing
