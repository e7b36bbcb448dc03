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

}  // namespace
}  // namespace vask::lock
