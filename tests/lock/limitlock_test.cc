#include "lock/limitlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vask::lock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits for cond, bounded; true when it held in time.
template <class F>
bool WaitFor(F cond) {
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(LimitLock, ThirdCallerTimesOutWith506) {
  LimitLock l(2, milliseconds(30));
  ASSERT_TRUE(l.Lock().ok());
  ASSERT_TRUE(l.Lock().ok());
  Error e = l.Lock();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "506");
  EXPECT_EQ(l.Cc(), 2);
  EXPECT_EQ(l.LockCount(), 3);
  l.Unlock();
  EXPECT_EQ(l.Cc(), 1);
  EXPECT_TRUE(l.Lock().ok());  // the freed slot is taken at once
  EXPECT_EQ(l.Cc(), 2);
  EXPECT_EQ(l.LockCount(), 4);
  l.Unlock();
  l.Unlock();
  EXPECT_EQ(l.Cc(), 0);
  EXPECT_EQ(l.UnlockCount(), 3);
}

TEST(LimitLock, ZeroSlotsAdmitNobody) {
  for (int64_t limit : {0, -4}) {
    LimitLock l(limit, milliseconds(1));
    EXPECT_EQ(l.Lock().text(), "506");
    EXPECT_EQ(l.Cc(), 0);
    EXPECT_EQ(l.LockCount(), 1);
  }
}

TEST(LimitLock, UnlockWithoutSlotGivesNothingBack) {
  LimitLock l(1, milliseconds(1));
  l.Unlock();  // misuse: must not create a second slot
  EXPECT_EQ(l.Cc(), 0);
  ASSERT_TRUE(l.Lock().ok());
  EXPECT_EQ(l.Lock().text(), "506");
  l.Unlock();
}

TEST(LimitLock, HugeTimeOutStillWaits) {
  LimitLock l(1, std::chrono::nanoseconds::max());
  ASSERT_TRUE(l.Lock().ok());
  auto waiter = std::async(std::launch::async, [&] { return l.Lock(); });
  ASSERT_TRUE(WaitFor([&] { return l.LockCount() == 2; }));
  // The waiter is blocked, not failed at once by an overflowed deadline.
  EXPECT_EQ(waiter.wait_for(milliseconds(0)), std::future_status::timeout);
  l.Unlock();
  EXPECT_TRUE(waiter.get().ok());
  l.Unlock();
}

// A caller waiting for a slot gets the one freed during its wait.
TEST(LimitLock, WaiterGetsSlotFreedDuringItsWait) {
  LimitLock l(1, seconds(60));
  ASSERT_TRUE(l.Lock().ok());
  auto waiter = std::async(std::launch::async, [&] { return l.Lock(); });
  ASSERT_TRUE(WaitFor([&] { return l.LockCount() == 2; }));
  l.Unlock();
  EXPECT_TRUE(waiter.get().ok());
  EXPECT_EQ(l.Cc(), 1);
  l.Unlock();
}

TEST(LimitLock, NeverMoreHoldersThanSlots) {
  constexpr int kSlots = 3;
  LimitLock l(kSlots, seconds(60));
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(l.Lock().ok());
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        EXPECT_LE(l.Cc(), kSlots);
        inside.fetch_sub(1);
        l.Unlock();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), kSlots);
  EXPECT_EQ(l.Cc(), 0);
  EXPECT_EQ(l.LockCount(), 8 * 500);
}

// Many callers against few slots, each holding its slot a little: nobody is
// ever admitted beyond the limit, every caller is answered (a slot or "506"),
// the counters add up and no slot is left held. With a long time-out every
// caller gets a slot, so a wake-up lost between an Unlock and a waiter shows
// as a "506" here.
TEST(LimitLock, ManyCallersFewSlotsAllServed) {
  constexpr int kSlots = 4;
  constexpr int kThreads = 64;
  constexpr int kRounds = 200;
  LimitLock l(kSlots, seconds(60));
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (Error e = l.Lock()) {
          timeouts.fetch_add(1);
          continue;
        }
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if ((i + t) % 16 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        l.Unlock();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_LE(most.load(), kSlots);
  EXPECT_EQ(l.Cc(), 0);
  EXPECT_EQ(l.LockCount(), kThreads * kRounds);
  EXPECT_EQ(l.UnlockCount(), kThreads * kRounds);
}

// Every slot held for the whole test: each of many concurrent callers is
// answered "506" after its time-out, none gets a slot, and the lock still
// works afterwards (a timed-out waiter leaves nothing registered behind).
TEST(LimitLock, FullLockAnswersEveryWaiterWith506) {
  constexpr int kSlots = 2;
  constexpr int kWaiters = 16;
  LimitLock l(kSlots, milliseconds(20));
  for (int i = 0; i < kSlots; ++i) ASSERT_TRUE(l.Lock().ok());
  std::vector<std::future<Error>> ws;
  for (int i = 0; i < kWaiters; ++i) {
    ws.push_back(std::async(std::launch::async, [&] { return l.Lock(); }));
  }
  for (auto& w : ws) EXPECT_EQ(w.get().text(), "506");
  EXPECT_EQ(l.Cc(), kSlots);
  EXPECT_EQ(l.LockCount(), kSlots + kWaiters);
  l.Unlock();
  EXPECT_TRUE(l.Lock().ok());
  EXPECT_EQ(l.Lock().text(), "506");
  for (int i = 0; i < kSlots; ++i) l.Unlock();
  EXPECT_EQ(l.Cc(), 0);
}

// Waiters blocked on a full lock are each woken by a freed slot: freeing the
// slots one at a time lets exactly one more waiter in each time.
TEST(LimitLock, EachFreedSlotAdmitsOneWaiter) {
  constexpr int kWaiters = 5;
  LimitLock l(1, seconds(60));
  ASSERT_TRUE(l.Lock().ok());
  std::atomic<int> admitted{0};
  std::vector<std::future<Error>> ws;
  for (int i = 0; i < kWaiters; ++i) {
    ws.push_back(std::async(std::launch::async, [&] {
      Error e = l.Lock();
      if (!e) admitted.fetch_add(1);
      return e;
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return l.LockCount() == 1 + kWaiters; }));
  for (int i = 1; i <= kWaiters; ++i) {
    l.Unlock();  // gives the held slot to one waiter
    ASSERT_TRUE(WaitFor([&] { return admitted.load() == i; }));
    EXPECT_EQ(l.Cc(), 1);
  }
  for (auto& w : ws) EXPECT_TRUE(w.get().ok());
  l.Unlock();
  EXPECT_EQ(l.Cc(), 0);
}

}  // namespace
}  // namespace vask::lock
