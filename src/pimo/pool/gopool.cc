#include "pimo/pool/gopool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vask::pimo {

struct GoPool::Worker {
  int64_t id = 0;
  std::thread th;
  std::mutex mu;
  std::condition_variable cv;
  Job task;          // the job queue of capacity 1
  bool has = false;  // a job waits in `task`
  bool stop = false;
};

std::unique_ptr<GoPool> GoPool::ForNode(int64_t go) {
  return std::make_unique<GoPool>(kNodeMinLimit, std::max(go, kNodeMinLimit), kNodeFuncLimit);
}

GoPool::GoPool(int64_t minlimit, int64_t maxlimit, int64_t funcLimit)
    : minlimit_(std::max<int64_t>(minlimit, 1)),
      maxlimit_(std::max(maxlimit, std::max<int64_t>(minlimit, 1))),
      funcLimit_(static_cast<size_t>(std::max<int64_t>(funcLimit, 1))) {
  // One dispatcher for the pool's life: a sleeping thread costs nothing, and no
  // job can be stranded between a dispatcher that stops and one that starts.
  dispatcher_ = std::thread(&GoPool::Dispatch, this);
}

GoPool::~GoPool() { Close(); }

Error GoPool::Go(Job job) {
  if (!job) return Error();  // nothing to run
  {
    std::unique_lock l(qmu_);
    if (queue_.size() >= funcLimit_ && !closing_) {
      ++blocked_;
      qNotFull_.wait(l, [&] { return queue_.size() < funcLimit_ || closing_; });
      --blocked_;
    }
    if (closing_) return Error::Text("worker pool closed");
    queue_.push_back(std::move(job));
    ++tnum_;
  }
  qNotEmpty_.notify_one();
  return Error();
}

void GoPool::Close() {
  std::lock_guard cl(closeMu_);
  {
    std::lock_guard l(qmu_);
    if (closing_ && !dispatcher_.joinable()) return;  // already closed
    closing_ = true;
  }
  qNotEmpty_.notify_all();
  qNotFull_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();  // runs out the queue first
  for (auto& w : permanent_) {
    {
      std::lock_guard l(w->mu);
      w->stop = true;
    }
    w->cv.notify_all();
  }
  for (auto& w : permanent_) {
    if (w->th.joinable()) w->th.join();
  }
  std::unique_lock l(tempMu_);
  tempCv_.wait(l, [&] { return tempLive_ == 0; });
}

void GoPool::RunJob(Job& job) {
  try {
    job();
  } catch (...) {
    // A failing job is dropped silently; the worker goes on.
  }
  job = nullptr;  // release what the job holds before it counts as finished
}

void GoPool::Dispatch() {
  for (;;) {
    Job job;
    {
      std::unique_lock l(qmu_);
      qNotEmpty_.wait(l, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;  // closing and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    qNotFull_.notify_one();

    const int64_t c = ++count_;
    Worker* w = nullptr;
    bool started = false;
    if (minlimit_ < c && c <= maxlimit_) {
      started = StartTemporary(job);
    } else if (id_.load() <= minlimit_) {
      const int64_t nid = ++id_;
      if (nid <= minlimit_) w = NewPermanent(nid);
    }
    if (!started && w == nullptr) {
      if (permanent_.empty()) {
        // No worker thread could be started at all: run the job here rather than
        // wait for a worker that will never exist.
        RunJob(job);
        --count_;
        --tnum_;
        continue;
      }
      w = WaitIdle();
    }
    if (w != nullptr) {
      {
        std::lock_guard l(w->mu);
        w->task = std::move(job);
        w->has = true;
      }
      w->cv.notify_one();
    }
    --tnum_;
  }
}

GoPool::Worker* GoPool::NewPermanent(int64_t id) {
  auto w = std::make_unique<Worker>();
  w->id = id;
  try {
    w->th = std::thread(&GoPool::WorkerLoop, this, w.get());
  } catch (const std::system_error&) {
    return nullptr;  // out of threads: the caller falls back to an idle worker
  }
  permanent_.push_back(std::move(w));
  return permanent_.back().get();
}

GoPool::Worker* GoPool::WaitIdle() {
  std::unique_lock l(idleMu_);
  idleCv_.wait(l, [&] { return !idle_.empty(); });
  Worker* w = idle_.front();
  idle_.pop_front();
  return w;
}

bool GoPool::StartTemporary(Job& job) {
  // The job stays reachable from here until the thread exists, so a failed start
  // loses nothing.
  auto holder = std::make_shared<Job>(std::move(job));
  {
    std::lock_guard l(tempMu_);
    ++tempLive_;
  }
  try {
    std::thread([this, holder] {
      RunJob(*holder);
      --count_;
      std::lock_guard l(tempMu_);
      --tempLive_;
      tempCv_.notify_all();  // under the lock: Close may destroy the pool right after
    }).detach();
  } catch (const std::system_error&) {
    job = std::move(*holder);
    std::lock_guard l(tempMu_);
    --tempLive_;
    return false;
  }
  ++id_;
  return true;
}

void GoPool::WorkerLoop(Worker* w) {
  for (;;) {
    Job job;
    {
      std::unique_lock l(w->mu);
      w->cv.wait(l, [&] { return w->has || w->stop; });
      if (!w->has) return;
      job = std::move(w->task);
      w->has = false;
    }
    RunJob(job);
    --count_;
    {
      std::lock_guard l(idleMu_);
      idle_.push_back(w);
    }
    idleCv_.notify_one();
  }
}

}  // namespace vask::pimo
