// Typed concurrent maps.
//
// Map<K, V>: a hash map safe for use from any thread without an outside lock.
// Every operation is atomic for its key. A lookup takes only the read lock of one
// of 64 shards, so it never waits for a Range in progress. Range holds no lock
// while its callback runs: the callback may call any operation of the same map,
// including Del of the key it was given.
//
// MapL<K, V>: the same map with an exact entry count (Len).
//
// A missing key is reported by a false flag and V's empty value, never by an error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pimo/sync/rwmutex.h"
#include <unordered_map>
#include <utility>
#include <vector>

namespace vask::container {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Stores value under key, replacing any earlier value.
  void Put(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    s.m.insert_or_assign(key, std::move(value));
  }

  // Stores value under key; returns the replaced value and true, or V{} and false.
  std::pair<V, bool> Swap(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) {
      s.m.emplace(key, std::move(value));
      return {V{}, false};
    }
    V old = std::exchange(it->second, std::move(value));
    return {std::move(old), true};
  }

  // Stores value only when key is absent. Returns the value now stored and
  // whether it was there before (true: the existing value is returned).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    auto [it, inserted] = s.m.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  std::pair<V, bool> Get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return {V{}, false};
    return {it->second, true};
  }

  bool Has(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
    return s.m.count(key) != 0;
  }

  // Removes key; true when this call removed it.
  bool Del(const K& key) { return LoadAndDelete(key).second; }

  // Removes key and returns the value it held and true, or V{} and false.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return {V{}, false};
    V old = std::move(it->second);
    s.m.erase(it);
    return {std::move(old), true};
  }

  // Calls f(key, value) for the entries until f returns false. Each key present
  // for the whole walk is passed exactly once; the order is unspecified; no lock
  // is held while f runs.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    std::vector<std::pair<K, V>> batch;
    for (const Shard& s : shards_) {
      batch.clear();
      {
        std::shared_lock l(s.mu);
        batch.reserve(s.m.size());
        for (const auto& kv : s.m) batch.emplace_back(kv.first, kv.second);
      }
      for (const auto& kv : batch) {
        if (!f(kv.first, kv.second)) return;
      }
    }
  }

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable pimo::RwMutex mu;
    std::unordered_map<K, V, Hash> m;
  };
  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }
  static size_t index(const K& key) {
    size_t h = Hash{}(key);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return h % kShards;
  }
  std::array<Shard, kShards> shards_;
};

template <class K, class V, class Hash = std::hash<K>>
class MapL {
 public:
  void Put(const K& key, V value) {
    if (!m_.Swap(key, std::move(value)).second) len_.fetch_add(1);
  }
  std::pair<V, bool> Get(const K& key) const { return m_.Get(key); }
  bool Has(const K& key) const { return m_.Has(key); }
  bool Del(const K& key) {
    if (!m_.Del(key)) return false;
    len_.fetch_sub(1);
    return true;
  }
  int64_t Len() const { return len_.load(); }
  void Range(const std::function<bool(const K&, const V&)>& f) const { m_.Range(f); }

 private:
  Map<K, V, Hash> m_;
  std::atomic<int64_t> len_{0};
};

}  // namespace vask::container
