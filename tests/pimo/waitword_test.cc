#include "pimo/sync/waitword.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vask::pimo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kA = 1;
constexpr uint32_t kB = 2;

// How long a test waits for a thread that should finish at once (a bound, not
// a speed: reaching it means a lost wake-up).
constexpr auto kBound = 30s;

// Raises every flag when the test leaves, so that a failed check never leaves
// a thread waiting (declared after the futures: it runs before they join).
struct ReleaseAtEnd {
  WaitWord& w;
  ~ReleaseAtEnd() { w.Raise(WaitWord::kFlags); }
};

TEST(WaitWordTest, RaisedBeforeTheWaitReturnsAtOnce) {
  WaitWord w;
  w.Raise(kA | kB);
  EXPECT_EQ(w.Wait(kA), kA | kB);
  EXPECT_EQ(w.WaitUntil(kB, Clock::now() - 1s), kA | kB);  // a deadline passed already
  w.Clear(kA);
  EXPECT_EQ(w.Load(), kB);
  EXPECT_EQ(w.Wait(kA | kB), kB);
}

TEST(WaitWordTest, WaitUntilGivesUpAtTheDeadlineWithoutItsFlag) {
  WaitWord w;
  w.Raise(kB);  // another flag up does not end a wait for kA
  const Clock::time_point deadline = Clock::now() + 20ms;
  EXPECT_EQ(w.WaitUntil(kA, deadline), 0u);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(w.WaitUntil(kA, Clock::time_point::min()), 0u);
}

TEST(WaitWordTest, OnlyTheWaitersOfARaisedFlagReturn) {
  WaitWord w;
  auto forA = std::async(std::launch::async, [&] { return w.Wait(kA); });
  auto forB =
      std::async(std::launch::async, [&] { return w.WaitUntil(kB, Clock::now() + kBound); });
  ReleaseAtEnd release{w};
  w.Raise(kA);
  ASSERT_EQ(forA.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(forA.get() & kA, kA);
  // The raise of kA (which wakes every blocked waiter) does not end a wait
  // for kB.
  EXPECT_EQ(forB.wait_for(50ms), std::future_status::timeout);
  w.Raise(kB);
  ASSERT_EQ(forB.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(forB.get(), kA | kB);
}

TEST(WaitWordTest, OneRaiseReleasesEveryWaiter) {
  WaitWord w;
  std::atomic<int> started{0};
  std::vector<std::future<uint32_t>> waiters;
  ReleaseAtEnd release{w};
  for (int i = 0; i < 32; i++) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      started++;
      if (i % 3 == 0) return w.WaitUntil(kA, Clock::now() + 2 * kBound);
      return w.Wait(kA);
    }));
  }
  const Clock::time_point until = Clock::now() + kBound;
  while (started.load() < 32 && Clock::now() < until) std::this_thread::yield();
  w.Raise(kA);
  int released = 0;
  for (auto& f : waiters) {
    if (f.wait_for(kBound) != std::future_status::ready) break;
    EXPECT_EQ(f.get() & kA, kA);
    released++;
  }
  EXPECT_EQ(released, 32);
}

// Two threads hand a turn back and forth, each raising the other's flag and
// clearing its own: a lost wake-up leaves both waiting. Once with a plain
// wait, once with a wait that has a (far) deadline.
TEST(WaitWordTest, NoWakeUpIsLostInAHandOverChain) {
  for (bool timed : {false, true}) {
    constexpr int kRounds = 20000;
    WaitWord ping, pong;
    std::atomic<bool> stop{false};
    auto wait = [&](WaitWord& w) {
      if (timed) {
        w.WaitUntil(kA, Clock::now() + 2 * kBound);
      } else {
        w.Wait(kA);
      }
      w.Clear(kA);
    };
    auto other = std::async(std::launch::async, [&] {
      int n = 0;
      for (; n < kRounds && !stop.load(); n++) {
        wait(ping);
        pong.Raise(kA);
      }
      return n;
    });
    int done = 0;
    auto self = std::async(std::launch::async, [&] {
      for (; done < kRounds && !stop.load(); done++) {
        ping.Raise(kA);
        wait(pong);
      }
    });
    const bool finished = self.wait_for(kBound) == std::future_status::ready &&
                          other.wait_for(kBound) == std::future_status::ready;
    if (!finished) {  // release both to end the test
      stop = true;
      for (int i = 0; i < 4; i++) {
        ping.Raise(kA);
        pong.Raise(kA);
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(finished) << "timed " << timed << ": stuck after " << done << " rounds";
    EXPECT_EQ(other.get(), kRounds);
  }
}

TEST(WaitWordTest, AWaiterMayDestroyItsWordOnceItSeesTheFlag) {
  constexpr int kRounds = 5000;
  std::atomic<WaitWord*> slot{nullptr};
  std::atomic<bool> stop{false};
  auto raiser = std::async(std::launch::async, [&] {
    int n = 0;
    while (n < kRounds && !stop.load()) {
      WaitWord* w = slot.exchange(nullptr);
      if (w == nullptr) {
        std::this_thread::yield();
        continue;
      }
      w->Raise(kA);  // the waiter may free it at once
      n++;
    }
    return n;
  });
  auto waiter = std::async(std::launch::async, [&] {
    int woken = 0;
    for (int i = 0; i < kRounds && !stop.load(); i++) {
      auto w = std::make_unique<WaitWord>();
      slot.store(w.get());
      if (w->WaitUntil(kA, Clock::now() + kBound) == kA) {
        woken++;
      } else {
        slot.store(nullptr);  // lost: never raised after this
        break;
      }
    }
    return woken;
  });
  const bool finished = waiter.wait_for(2 * kBound) == std::future_status::ready;
  stop = true;
  ASSERT_TRUE(finished);
  EXPECT_EQ(waiter.get(), kRounds);
  EXPECT_EQ(raiser.get(), kRounds);
}

}  // namespace
}  // namespace vask::pimo
