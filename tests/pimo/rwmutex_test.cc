#include "pimo/sync/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vask::pimo {
namespace {

// Readers that overlap one another without pause never leave the lock free; a
// reader-preferring lock would keep the writer out for as long as they run.
TEST(RwMutexTest, WriterGetsInWhileReadersOverlap) {
  RwMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<RwMutex> g(mu);
        reads.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  while (reads.load() < 1000) std::this_thread::yield();
  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock<RwMutex> g(mu);
    return true;
  });
  const bool got = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(got) << "writer still waiting after " << reads.load() << " reads";
}

TEST(RwMutexTest, ExclusiveExcludesBothKinds) {
  RwMutex mu;
  std::unique_lock<RwMutex> g(mu);
  std::thread t([&] {
    EXPECT_FALSE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock_shared());
  });
  t.join();
  g.unlock();
  std::shared_lock<RwMutex> r1(mu);
  std::thread t2([&] {
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock());
  });
  t2.join();
}

}  // namespace
}  // namespace vask::pimo
