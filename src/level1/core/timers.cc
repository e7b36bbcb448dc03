#include "level1/core/timers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace vask::level1 {

namespace {

// The service: armed timers in deadline order and callbacks posted to run at
// once, run by a few threads. A cancelled timer leaves the order at once, so it
// never wakes a thread: every attempt of every send arms one and nearly all of
// them are cancelled by their reply.
struct State;

class HeapHandle : public TimerHandle {
 public:
  HeapHandle(std::shared_ptr<State> s, Timers::Fn fn) : state(std::move(s)), fn(std::move(fn)) {}
  bool Cancel() override;

  std::shared_ptr<State> state;
  // Guarded by state->mu: the callback while armed, its place in the order.
  Timers::Fn fn;
  bool armed = false;
  std::multimap<SteadyTime, std::shared_ptr<HeapHandle>>::iterator at;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<SteadyTime, std::shared_ptr<HeapHandle>> armed;
  std::deque<Timers::Fn> ready;
  bool stopped = false;
};

bool HeapHandle::Cancel() {
  Timers::Fn drop;  // its captures are released outside the lock
  {
    std::lock_guard l(state->mu);
    if (!armed) return false;
    armed = false;
    drop = std::move(fn);
    state->armed.erase(at);  // the order's reference to this handle goes last
  }
  return true;
}

void RunGuarded(Timers::Fn& fn) {
  try {
    fn();
  } catch (...) {
    // A failing callback must not end the service thread.
  }
}

class HeapTimers : public Timers {
 public:
  explicit HeapTimers(int threads) : s_(std::make_shared<State>()) {
    if (threads < 1) threads = 1;
    for (int i = 0; i < threads; i++) threads_.emplace_back([s = s_] { Run(*s); });
  }
  ~HeapTimers() override { Shutdown(); }

  SteadyTime Now() override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<TimerHandle> After(Nanos d, Fn fn) override {
    auto h = std::make_shared<HeapHandle>(s_, std::move(fn));
    if (d < Nanos::zero()) d = Nanos::zero();
    // Far deadlines (the 10-day resend) are clamped so the clock cannot overflow.
    constexpr Nanos kMax = std::chrono::hours(24 * 365);
    const SteadyTime when = Now() + std::min(d, kMax);
    bool first = false;
    {
      std::lock_guard l(s_->mu);
      if (s_->stopped) return h;  // dropped, as a pending one at shutdown
      h->armed = true;
      h->at = s_->armed.emplace(when, h);
      first = h->at == s_->armed.begin();
    }
    // Only a new earliest deadline changes what the threads wait for.
    if (first) s_->cv.notify_one();
    return h;
  }

  void Post(Fn fn) override {
    {
      std::lock_guard l(s_->mu);
      if (s_->stopped) return;
      s_->ready.push_back(std::move(fn));
    }
    s_->cv.notify_one();
  }

  void Shutdown() override {
    std::deque<Fn> ready;
    std::multimap<SteadyTime, std::shared_ptr<HeapHandle>> armed;
    {
      std::lock_guard l(s_->mu);
      if (s_->stopped) return;
      s_->stopped = true;
      ready.swap(s_->ready);
      armed.swap(s_->armed);
      for (auto& [t, h] : armed) {
        h->armed = false;
        ready.push_back(std::move(h->fn));  // released below, outside the lock
      }
    }
    s_->cv.notify_all();
    for (std::thread& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  static void Run(State& s) {
    std::unique_lock l(s.mu);
    while (!s.stopped) {
      Fn fn;
      if (!s.ready.empty()) {
        fn = std::move(s.ready.front());
        s.ready.pop_front();
      } else if (!s.armed.empty()) {
        auto first = s.armed.begin();
        // A copy: the entry may leave the order (Cancel) while this waits.
        const SteadyTime due = first->first;
        if (due > std::chrono::steady_clock::now()) {
          s.cv.wait_until(l, due);
          continue;
        }
        std::shared_ptr<HeapHandle> h = std::move(first->second);
        s.armed.erase(first);
        h->armed = false;
        fn = std::move(h->fn);
      } else {
        s.cv.wait(l);
        continue;
      }
      l.unlock();
      RunGuarded(fn);
      fn = nullptr;  // captures released before the lock is taken again
      l.lock();
    }
  }

  std::shared_ptr<State> s_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Timers> NewTimers(int threads) { return std::make_unique<HeapTimers>(threads); }

}  // namespace vask::level1
