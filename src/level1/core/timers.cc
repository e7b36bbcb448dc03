#include "level1/core/timers.h"

#include <utility>
// Asio's headers want <utility> first (see CONVENTIONS).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace vask::level1 {

namespace {

class AsioHandle : public TimerHandle {
 public:
  explicit AsioHandle(boost::asio::io_context& io) : timer(io) {}
  bool Cancel() override { return !fired.exchange(true); }
  boost::asio::steady_timer timer;
  std::atomic<bool> fired{false};  // set by the first of Cancel and expiry
};

class AsioTimers : public Timers {
 public:
  explicit AsioTimers(int threads) : work_(boost::asio::make_work_guard(io_)) {
    if (threads < 1) threads = 1;
    for (int i = 0; i < threads; i++) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  ~AsioTimers() override { Shutdown(); }

  SteadyTime Now() override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<TimerHandle> After(Nanos d, Fn fn) override {
    auto h = std::make_shared<AsioHandle>(io_);
    if (d < Nanos::zero()) d = Nanos::zero();
    // Far deadlines (the 10-day resend) are clamped so the clock cannot overflow.
    constexpr Nanos kMax = std::chrono::hours(24 * 365);
    h->timer.expires_after(std::min(d, kMax));
    h->timer.async_wait([h, fn = std::move(fn)](const boost::system::error_code&) {
      if (h->fired.exchange(true)) return;  // cancelled
      try {
        fn();
      } catch (...) {
        // A failing callback must not end the service thread.
      }
    });
    return h;
  }

  void Post(Fn fn) override {
    boost::asio::post(io_, [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    });
  }

  void Shutdown() override {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  void Run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Timers> NewAsioTimers(int threads) {
  return std::make_unique<AsioTimers>(threads);
}

}  // namespace vask::level1
