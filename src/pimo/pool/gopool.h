// GoPool: a bounded pool of worker threads that runs submitted jobs.
//
// Go(job) puts the job into a queue of `funcLimit` jobs and returns at once; when
// the queue is full the caller waits for room. One dispatcher thread hands queued
// jobs, in order, to workers:
//   - the first `minlimit` workers are permanent: they are made one per job until
//     `minlimit` exist, and after each job they wait, idle, for the next one;
//   - a job that finds more than `minlimit` and at most `maxlimit` jobs running
//     gets a temporary worker thread of its own, which ends with the job;
//   - a job that finds more than `maxlimit` running waits, and every job queued
//     behind it waits too, until a permanent worker is idle.
// So at most `maxlimit` jobs run at once. A job that throws has its exception
// dropped without a log line; its worker stays alive and takes later jobs.
//
// DEADLOCK WARNING: a job must never wait for other jobs of the same pool (nor
// for anything that only such jobs would provide). When the pool is at its bound
// the waited-for jobs stay queued behind the waiting one and neither ever ends.
// Run such coordinating work on its own thread or on a separate, elastic pool.
//
// The pool is an object: a node makes its own (see ForNode) and passes it to the
// code that needs it. The destructor (or Close) refuses new jobs, waits until
// every job already queued has run, and joins all threads; it must not be called
// from one of the pool's own jobs.
//
// Thread safety: Go and the counters may be called from any thread at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/error.h"

namespace vask::pimo {

class GoPool {
 public:
  using Job = std::function<void()>;

  // The node's pool: 200 permanent workers, at most option `go` jobs running
  // (never below 200), a queue of 131072 jobs.
  static constexpr int64_t kNodeMinLimit = 200;
  static constexpr int64_t kNodeFuncLimit = 131072;
  static std::unique_ptr<GoPool> ForNode(int64_t go);

  // minlimit permanent workers (at least 1), maxlimit jobs running at most (raised
  // to minlimit when smaller), funcLimit queued jobs at most (at least 1). No
  // worker exists until the first job.
  GoPool(int64_t minlimit, int64_t maxlimit, int64_t funcLimit);
  GoPool(const GoPool&) = delete;
  GoPool& operator=(const GoPool&) = delete;
  ~GoPool();

  // Submits a job; waits while the job queue is full. Fails (the job is dropped)
  // only when the pool is closing: "worker pool closed".
  Error Go(Job job);

  // Refuses new jobs, runs every queued job, joins every thread. Idempotent.
  void Close();

  int64_t MinLimit() const { return minlimit_; }
  int64_t MaxLimit() const { return maxlimit_; }
  // Jobs handed to workers and not yet finished.
  int64_t Running() const { return count_.load(); }
  // Jobs submitted and not yet handed to a worker.
  int64_t Pending() const { return tnum_.load(); }
  // The last worker id handed out (ids start at 1 and only grow).
  int64_t LastWorkerId() const { return id_.load(); }
  // Submitters waiting now for room in the full job queue.
  int64_t BlockedSubmitters() const { return blocked_.load(); }

 private:
  struct Worker;

  void Dispatch();
  Worker* NewPermanent(int64_t id);
  Worker* WaitIdle();
  bool StartTemporary(Job& job);
  void WorkerLoop(Worker* w);
  static void RunJob(Job& job);

  const int64_t minlimit_;
  const int64_t maxlimit_;
  const size_t funcLimit_;

  std::atomic<int64_t> id_{0};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> tnum_{0};
  std::atomic<int64_t> blocked_{0};

  // The job queue (funcnPool).
  std::mutex qmu_;
  std::condition_variable qNotEmpty_;
  std::condition_variable qNotFull_;
  std::deque<Job> queue_;
  bool closing_ = false;  // guarded by qmu_
  std::once_flag dispatcherOnce_;
  std::thread dispatcher_;
  std::mutex closeMu_;  // serialises Close

  // Idle permanent workers.
  std::mutex idleMu_;
  std::condition_variable idleCv_;
  std::deque<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> permanent_;  // only the dispatcher adds

  // Live temporary workers (detached threads).
  std::mutex tempMu_;
  std::condition_variable tempCv_;
  int64_t tempLive_ = 0;
};

}  // namespace vask::pimo
