// The node's timer service (NewTimers): deadline order, cancellation that
// takes a timer out for good, posted callbacks, and shutdown.
#include "level1/core/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vask::level1 {
namespace {

using std::chrono::milliseconds;

bool WaitUntil(const std::function<bool()>& cond, milliseconds limit = milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

// Timers armed out of order run in deadline order (one thread, so the order
// of running is the order of the calls); a new earliest deadline is taken up
// by a thread that was waiting for a far one.
TEST(TimersTest, RunInDeadlineOrderAndEarlierDeadlineWakes) {
  auto timers = NewTimers(1);
  std::mutex mu;
  std::vector<int> order;
  auto rec = [&](int i) {
    return [&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    };
  };
  auto far = timers->After(std::chrono::hours(1), rec(0));
  timers->After(milliseconds(60), rec(3));
  timers->After(milliseconds(20), rec(1));
  timers->After(milliseconds(40), rec(2));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu);
    return order.size() == 3;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_TRUE(far->Cancel());
}

// Cancel before the deadline: true once, the callback never runs and what it
// holds is released at once. After the run: false.
TEST(TimersTest, CancelTakesTheTimerOut) {
  auto timers = NewTimers(2);
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto t = timers->After(milliseconds(30), [&ran, held] { ran++; });
  held.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(t->Cancel());
  EXPECT_FALSE(t->Cancel());
  EXPECT_TRUE(watch.expired());

  auto done = timers->After(milliseconds(0), [&ran] { ran += 10; });
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 10; }));
  EXPECT_FALSE(done->Cancel());
  // A later timer that does run shows the cancelled one had its chance.
  std::atomic<bool> later{false};
  timers->After(milliseconds(60), [&later] { later = true; });
  ASSERT_TRUE(WaitUntil([&] { return later.load(); }));
  EXPECT_EQ(ran.load(), 10);
}

// Posted callbacks run while timers wait; a failing callback does not stop
// the service.
TEST(TimersTest, PostRunsAndSurvivesFailures) {
  auto timers = NewTimers(1);
  timers->After(std::chrono::hours(1), [] {});
  std::atomic<int> n{0};
  timers->Post([] { throw std::runtime_error("callback failed"); });
  for (int i = 0; i < 100; i++) timers->Post([&n] { n++; });
  ASSERT_TRUE(WaitUntil([&] { return n.load() == 100; }));
}

// Shutdown drops what is pending (captures released) and later timers and
// posts never run; cancelling after it is refused.
TEST(TimersTest, ShutdownDropsPending) {
  auto timers = NewTimers(2);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  auto t = timers->After(std::chrono::hours(1), [&ran, held] { ran++; });
  held.reset();
  timers->Shutdown();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(t->Cancel());
  timers->After(milliseconds(0), [&ran] { ran++; });
  timers->Post([&ran] { ran++; });
  timers->Shutdown();  // idempotent
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vask::level1
