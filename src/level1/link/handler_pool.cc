#include "level1/link/handler_pool.h"

#include <algorithm>

namespace vask::level1 {

HandlerPool::HandlerPool(std::chrono::milliseconds idleTimeout) : idle_(idleTimeout) {}

HandlerPool::~HandlerPool() { Close(); }

bool HandlerPool::Go(std::function<void()> job) {
  std::vector<std::thread> reap;
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    // Join threads that have ended (outside the lock below); the walk only
    // when one has, not on every job.
    for (auto it = threads_.begin(); !finished_.empty() && it != threads_.end();) {
      if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
        finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
        reap.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    if (idleWorkers_ >= static_cast<int64_t>(jobs_.size())) {
      wake = true;  // after the lock is released: the woken worker needs it
    } else {
      ++workers_;
      threads_.emplace_back([this] { worker(); });
    }
  }
  if (wake) cv_.notify_one();
  for (std::thread& t : reap) t.join();
  return true;
}

void HandlerPool::worker() {
  std::unique_lock l(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) break;
      ++idleWorkers_;
      bool woke = cv_.wait_for(l, idle_, [this] { return !jobs_.empty() || closed_; });
      --idleWorkers_;
      if (!woke) break;  // idle too long
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
      // Dropped: a handler's failure ends only its job.
    }
    job = nullptr;
    l.lock();
  }
  --workers_;
  finished_.push_back(std::this_thread::get_id());
  doneCv_.notify_all();
}

void HandlerPool::Close() {
  std::vector<std::thread> all;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    cv_.notify_all();
    doneCv_.wait(l, [this] { return workers_ == 0; });
    all.swap(threads_);
    finished_.clear();
  }
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

int64_t HandlerPool::Workers() const {
  std::lock_guard l(mu_);
  return workers_;
}

}  // namespace vask::level1
