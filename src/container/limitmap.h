// LimitMap<K, V>: a concurrent map holding at most limit − 1 keys, forgetting
// the oldest key (by first Put) when a new key would reach the limit. For sets of
// ids seen recently (finished transactions, received message ids) and small
// per-socket counters.
//
// A repeated Put replaces the value but keeps the key's place: it does not make
// the key younger. There is no delete, length or walk.
//
// Thread safety: every operation may be called from any thread; the map holds no
// lock of its own around a Put. Two threads putting the same new key at once
// count and queue it once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "container/map.h"
#include "sys/error.h"

namespace vask::container {

template <class K, class V, class Hash = std::hash<K>>
class LimitMap {
 public:
  // A limit below 2 is refused: with 1 the first new key would wait for ever for
  // a key to evict from an empty queue.
  static Result<std::unique_ptr<LimitMap>> New(int64_t limit) {
    if (limit < 2) return Error::Text("limit map needs a limit of at least 2");
    return std::unique_ptr<LimitMap>(new LimitMap(limit));
  }

  LimitMap(const LimitMap&) = delete;
  LimitMap& operator=(const LimitMap&) = delete;

  // Stores v under k. A key that is new may make the map forget its oldest key.
  void Put(const K& k, V v) {
    if (m_.Swap(k, std::move(v)).second) return;  // present: keeps its place
    if (count_.fetch_add(1) + 1 >= limit_) {
      K oldest = ch_.Pop();
      if (m_.Del(oldest)) count_.fetch_sub(1);
    }
    ch_.Push(k);
  }

  std::pair<V, bool> Get(const K& k) const { return m_.Get(k); }
  bool Has(const K& k) const { return m_.Has(k); }

 private:
  explicit LimitMap(int64_t limit) : limit_(limit), ch_(static_cast<size_t>(limit)) {}

  // First-in-first-out queue of keys, bounded, safe for many producers and
  // consumers; Pop waits while empty, Push while full.
  class KeyQueue {
   public:
    explicit KeyQueue(size_t cap) : cap_(cap) {}
    void Push(const K& k) {
      std::unique_lock l(mu_);
      not_full_.wait(l, [&] { return q_.size() < cap_; });
      q_.push_back(k);
      not_empty_.notify_one();
    }
    K Pop() {
      std::unique_lock l(mu_);
      not_empty_.wait(l, [&] { return !q_.empty(); });
      K k = std::move(q_.front());
      q_.pop_front();
      not_full_.notify_one();
      return k;
    }

   private:
    const size_t cap_;
    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<K> q_;
  };

  const int64_t limit_;
  Map<K, V, Hash> m_;
  KeyQueue ch_;
  std::atomic<int64_t> count_{0};
};

// Convenience spelling of LimitMap<K, V>::New.
template <class K, class V, class Hash = std::hash<K>>
Result<std::unique_ptr<LimitMap<K, V, Hash>>> NewLimitMap(int64_t limit) {
  return LimitMap<K, V, Hash>::New(limit);
}

}  // namespace vask::container
