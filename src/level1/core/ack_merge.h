// The acknowledgement-merging state of one link: the handlers that acknowledge
// requests received on the link queue (message id, result) pairs here, and one
// merge task at a time drains them into a single SyncTxMerge (NodeWare).
//
// Thread safety: Push/TryPop from any thread; Push waits while kCapacity
// acknowledgements are queued (handlers run on the blocking-handler pool, so
// the wait never stalls a reader). mergemux is taken by try-lock only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vask::level1 {

struct syncBean {
  int64_t SyncId = 0;
  int8_t Result = 0;  // 0 done, 1 failed
};

class AckMerge {
 public:
  static constexpr size_t kCapacity = 131072;

  void Push(syncBean b) {
    std::unique_lock l(mu_);
    room_.wait(l, [&] { return q_.size() < kCapacity; });
    q_.push_back(b);
  }
  bool TryPop(syncBean* out) {
    {
      std::lock_guard l(mu_);
      if (q_.empty()) return false;
      *out = q_.front();
      q_.pop_front();
    }
    room_.notify_one();
    return true;
  }
  bool TryLock() { return !mergemux_.exchange(true); }
  void Unlock() { mergemux_.store(false); }

  std::atomic<int64_t> mergeCount{0};

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<syncBean> q_;
  std::atomic<bool> mergemux_{false};
};

}  // namespace vask::level1
