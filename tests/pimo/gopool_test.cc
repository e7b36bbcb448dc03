#include "pimo/pool/gopool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vask::pimo {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds; polls because the pool's counters have no
// notification of their own.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(GoPoolTest, RunningJobsStayWithinBoundAndAllRun) {
  constexpr int kMin = 2, kMax = 5, kJobs = 40;
  GoPool pool(kMin, kMax, 1000);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  auto job = [&] {
    const int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    gate.Wait();
    --running;
    ++done;
  };
  for (int i = 0; i < kJobs; i++) ASSERT_TRUE(pool.Go(job).ok());
  // The pool fills up to its bound: 2 permanent workers and 3 one-job workers.
  // The job waiting for an idle worker is counted as handed out already.
  ASSERT_TRUE(WaitFor([&] { return running.load() == kMax && pool.Running() == kMax + 1; }));
  EXPECT_EQ(pool.LastWorkerId(), kMax);
  EXPECT_EQ(pool.Pending(), kJobs - kMax);

  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return done.load() == kJobs; }));
  EXPECT_LE(peak.load(), kMax);
  EXPECT_TRUE(WaitFor([&] { return pool.Running() == 0 && pool.Pending() == 0; }));
}

TEST(GoPoolTest, FailingJobLeavesWorkerAlive) {
  GoPool pool(1, 1, 16);
  std::mutex mu;
  std::thread::id first, second;
  std::atomic<int> done{0};
  pool.Go([&] {
    {
      std::lock_guard l(mu);
      first = std::this_thread::get_id();
    }
    ++done;
    throw std::runtime_error("job failed");
  });
  pool.Go([&] {
    ++done;
    throw 42;  // not even a std::exception
  });
  pool.Go([&] {
    {
      std::lock_guard l(mu);
      second = std::this_thread::get_id();
    }
    ++done;
  });
  ASSERT_TRUE(WaitFor([&] { return done.load() == 3 && pool.Running() == 0; }));
  std::lock_guard l(mu);
  EXPECT_EQ(first, second);  // the same permanent worker took the later job
}

TEST(GoPoolTest, SubmitWaitsWhileQueueIsFull) {
  GoPool pool(1, 1, 3);
  Gate gate;
  std::atomic<int> done{0};
  auto job = [&] {
    gate.Wait();
    ++done;
  };
  ASSERT_TRUE(pool.Go(job).ok());  // A: occupies the only worker
  std::atomic<bool> returned{false};
  std::thread submitter([&] {
    for (int i = 0; i < 5; i++) pool.Go(job);  // B waits for a worker; C, D, E fill the queue
    returned = true;                           // only after F got in
  });
  // F is blocked: B is out of the queue waiting for a worker, C, D, E fill it.
  ASSERT_TRUE(WaitFor([&] { return pool.BlockedSubmitters() == 1 && pool.Pending() == 4; }));
  EXPECT_FALSE(returned.load());

  gate.Open();
  submitter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(WaitFor([&] { return done.load() == 6; }));
  EXPECT_EQ(pool.BlockedSubmitters(), 0);
}

TEST(GoPoolTest, JobSubmittedWhenDispatcherIdlesStillRuns) {
  GoPool pool(2, 4, 8);
  std::atomic<int> done{0};
  for (int i = 1; i <= 300; i++) {
    pool.Go([&] { ++done; });
    ASSERT_TRUE(WaitFor([&] { return done.load() == i; })) << i;
  }
}

TEST(GoPoolTest, CloseRunsQueuedJobsAndRefusesNewOnes) {
  std::atomic<int> done{0};
  GoPool pool(1, 2, 100);
  for (int i = 0; i < 50; i++) pool.Go([&] { ++done; });
  pool.Close();
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(pool.Go([&] { ++done; }).text(), "worker pool closed");
  pool.Close();  // idempotent
  EXPECT_EQ(done.load(), 50);
}

TEST(GoPoolTest, NodePoolLimits) {
  struct Case {
    int64_t go, wantMax;
  };
  for (const Case c : {Case{512, 512}, Case{100, 200}, Case{0, 200}, Case{1000, 1000}}) {
    auto pool = GoPool::ForNode(c.go);
    EXPECT_EQ(pool->MinLimit(), 200);
    EXPECT_EQ(pool->MaxLimit(), c.wantMax) << c.go;
  }
  GoPool raised(4, 2, 10);  // maxlimit below minlimit is raised to it
  EXPECT_EQ(raised.MaxLimit(), 4);
}

}  // namespace
}  // namespace vask::pimo
