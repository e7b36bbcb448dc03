// LruCache<T, K>: a cache bounded by entry count that evicts the least recently
// used entry; holds the cluster counters kept in memory.
//
// maxEntries 0 (or below) means no bound. A failure inside an operation is caught
// and the operation returns its empty result (Get: T{} and false).
//
// Thread safety: one mutex serialises every operation, lookups included, because
// a lookup reorders the entries. Safe to share between threads.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vask::container {

template <class T, class K = std::string, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(int64_t max_entries) : max_entries_(max_entries > 0 ? max_entries : 0) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value and true, making key the most recently used; T{} and false on a miss.
  std::pair<T, bool> Get(const K& key) {
    try {
      std::lock_guard l(lock_);
      auto it = index_.find(key);
      if (it == index_.end()) return {T{}, false};
      order_.splice(order_.begin(), order_, it->second);
      return {it->second->second, true};
    } catch (...) {
      return {T{}, false};
    }
  }

  // Stores or replaces the value and makes key the most recently used; then
  // evicts the least recently used entry when over the bound.
  void Add(const K& key, T value) {
    try {
      std::lock_guard l(lock_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        it->second->second = std::move(value);
        order_.splice(order_.begin(), order_, it->second);
        return;
      }
      order_.emplace_front(key, std::move(value));
      try {
        index_.emplace(key, order_.begin());
      } catch (...) {
        order_.pop_front();  // keep list and index in step
        throw;
      }
      if (max_entries_ > 0 && static_cast<int64_t>(order_.size()) > max_entries_) {
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    } catch (...) {
    }
  }

  // Removes key if present.
  void Remove(const K& key) {
    try {
      std::lock_guard l(lock_);
      RemoveLocked(key);
    } catch (...) {
    }
  }

  // Removes each key of the list.
  void RemoveMulti(const std::vector<K>& keys) {
    try {
      std::lock_guard l(lock_);
      for (const K& k : keys) RemoveLocked(k);
    } catch (...) {
    }
  }

  // The number of entries held now.
  int64_t Len() const {
    std::lock_guard l(lock_);
    return static_cast<int64_t>(order_.size());
  }

 private:
  void RemoveLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  using Order = std::list<std::pair<K, T>>;  // front: most recently used
  const int64_t max_entries_;
  mutable std::mutex lock_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace vask::container
