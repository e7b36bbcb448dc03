// SortMap<K, V>: a concurrent map that keeps its signed integer keys in
// descending order and walks them from either end. Meant for a handful of keys
// (the service registry): insertion is linear in the keys larger than the new one.
//
// Put and DelAndLoadBack hold the write lock; GetFrontKey and the two walks hold
// the read lock, the walks for their whole length including every callback, so a
// callback must not call Put or DelAndLoadBack of the same map (nor GetFrontKey: a
// second read lock on one thread may wait behind a waiting writer). Get and Len
// take no lock.
#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "pimo/sync/rwmutex.h"
#include <utility>

#include "container/map.h"

namespace vask::container {

template <class K, class V>
class SortMap {
 public:
  void Put(const K& key, V value) {
    std::unique_lock l(mux_);
    bool existed = m_.Swap(key, std::move(value)).second;
    if (existed) return;  // the key keeps its single place in the order
    // Insert at the front, then move back past every larger key.
    auto it = l_.begin();
    while (it != l_.end() && *it > key) ++it;
    l_.insert(it, key);
    len_.fetch_add(1);
  }

  std::pair<V, bool> Get(const K& key) const { return m_.Get(key); }

  int Len() const { return len_.load(); }

  std::pair<K, bool> GetFrontKey() const {
    std::shared_lock l(mux_);
    if (l_.empty()) return {K{}, false};
    return {l_.front(), true};
  }

  std::pair<K, V> DelAndLoadBack() {
    std::unique_lock l(mux_);
    if (l_.empty()) return {K{}, V{}};
    K key = l_.back();
    l_.pop_back();
    len_.fetch_sub(1);
    auto [v, ok] = m_.LoadAndDelete(key);
    return {key, std::move(v)};
  }

  // From the largest key to the smallest, until f returns false.
  void FrontForEach(const std::function<bool(const K&, const V&)>& f) const {
    std::shared_lock l(mux_);
    walk(l_.begin(), l_.end(), f);
  }

  // From the smallest key to the largest, until f returns false.
  void BackForEach(const std::function<bool(const K&, const V&)>& f) const {
    std::shared_lock l(mux_);
    walk(l_.rbegin(), l_.rend(), f);
  }

 private:
  template <class It>
  void walk(It b, It e, const std::function<bool(const K&, const V&)>& f) const {
    for (It it = b; it != e; ++it) {
      auto [v, ok] = m_.Get(*it);
      if (!ok) return;  // a listed key missing from the map ends the walk
      if (!f(*it, v)) return;
    }
  }

  mutable pimo::RwMutex mux_;
  std::list<K> l_;  // descending: front is the largest key
  Map<K, V> m_;
  std::atomic<int> len_{0};
};

}  // namespace vask::container
