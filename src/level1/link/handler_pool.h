// HandlerPool: the elastic pool on which the link layer runs everything that may
// block: the read loop of each link, the handlers of received requests, the
// sends of the handshake and the keep-alive, and the dials. It is separate from
// the node's bounded GoPool on purpose: a GoPool job may wait for a reply that
// only a handler here delivers, so the two must never share threads.
//
// Go never waits: a job runs on an idle worker or on a new one; a worker idle
// for longer than idleTimeout ends. Close refuses new jobs, waits for the running
// ones and joins every worker; a job that runs for ever (a read loop) must be
// ended first (close its link). A failure inside a job is caught and dropped.
//
// Thread safety: Go may be called from any thread, also from the pool's jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vask::level1 {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False (the job is dropped) once Close has begun.
  bool Go(std::function<void()> job);
  void Close();

  int64_t Workers() const;

 private:
  void worker();

  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::function<void()>> jobs_;
  int64_t workers_ = 0, idleWorkers_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;  // joined by Close; finished ones are reaped
  std::vector<std::thread::id> finished_;
};

}  // namespace vask::level1
