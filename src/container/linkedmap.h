// LinkedMap<K, V>: a map that remembers the order in which keys were put, for
// lists swept from the oldest entry (tasks waiting to expire, queue frames
// waiting for an acknowledgement).
//
// The front is the newest entry, the back the oldest. A repeated Put moves the
// key to the front with its new value.
//
// Thread safety: every operation may be called from any thread. Put, Del, Front,
// Back, Next and Prev hold the mutex for their whole run and are constant-time
// (apart from Next/Prev, which also read the index). Get, Has and Len take no lock
// of the list: Get and Has read the key index, Len an atomic count. The walks
// hold the mutex only while they step from one entry to the next, never while
// their callback runs, so the callback (and other threads) may Put, Del and Get
// on the same map during a walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "container/map.h"

namespace vask::container {

template <class K, class V, class Hash = std::hash<K>>
class LinkedMap {
 public:
  using Fn = std::function<bool(const K&, const V&)>;

  LinkedMap() = default;
  LinkedMap(const LinkedMap&) = delete;
  LinkedMap& operator=(const LinkedMap&) = delete;
  ~LinkedMap() = default;

  // Makes a new entry (k, v) at the front; when k was present its old entry is
  // unlinked, so the key moves to the front with its new value.
  void Put(const K& k, V v) {
    auto e = std::make_shared<Entry>(k, std::move(v));
    std::lock_guard l(mux_);
    auto [old, existed] = m_.Swap(k, e);
    if (existed) Unlink(std::move(old));
    e->older = newest_;
    if (newest_ != nullptr) newest_->newer = e.get();
    newest_ = e.get();
    if (oldest_ == nullptr) oldest_ = e.get();
    e->linked = true;
    if (!existed) len_.fetch_add(1);
  }

  // The value of key's entry and true, or V{} and false. Never waits for the
  // mutex; an entry found here stays readable even when removed meanwhile.
  std::pair<V, bool> Get(const K& key) const {
    try {
      auto [e, ok] = m_.Get(key);
      if (!ok) return {V{}, false};
      return {e->value, true};
    } catch (...) {
      return {V{}, false};
    }
  }

  bool Has(const K& key) const { return m_.Has(key); }

  int Len() const { return static_cast<int>(len_.load()); }

  // Unlinks key's entry and removes key from the index; false when absent.
  bool Del(const K& key) {
    std::lock_guard l(mux_);
    auto [e, ok] = m_.LoadAndDelete(key);
    if (!ok) return false;
    Unlink(std::move(e));
    len_.fetch_sub(1);
    return true;
  }

  // The key of the newest entry; K{} when empty.
  K Front() const {
    try {
      std::lock_guard l(mux_);
      return newest_ != nullptr ? newest_->key : K{};
    } catch (...) {
      return K{};
    }
  }

  // The key of the oldest entry; K{} when empty.
  K Back() const {
    std::lock_guard l(mux_);
    return oldest_ != nullptr ? oldest_->key : K{};
  }

  // Key and value of the entry just older than key; K{}, V{} when key is absent
  // or is the oldest.
  std::pair<K, V> Next(const K& key) const {
    std::lock_guard l(mux_);
    auto [e, ok] = m_.Get(key);
    if (!ok || e->older == nullptr) return {K{}, V{}};
    return {e->older->key, e->older->value};
  }

  // Key and value of the entry just newer than key, and whether key is present;
  // K{}, V{} when key is absent or is the newest.
  std::tuple<K, V, bool> Prev(const K& key) const {
    std::lock_guard l(mux_);
    auto [e, ok] = m_.Get(key);
    if (!ok) return {K{}, V{}, false};
    if (e->newer == nullptr) return {K{}, V{}, true};
    return {e->newer->key, e->newer->value, true};
  }

  // Calls f(k, v) from the newest entry to the oldest until f returns false.
  void FrontForEach(const Fn& f) const { Walk(f, /*to_older=*/true); }

  // Calls f(k, v) from the oldest entry to the newest until f returns false.
  void BackForEach(const Fn& f) const { Walk(f, /*to_older=*/false); }

 private:
  // Key and value never change after construction, so lock-free readers holding
  // the entry may read them; the links are guarded by mux_.
  struct Entry {
    Entry(const K& k, V v) : key(k), value(std::move(v)) {}
    const K key;
    const V value;
    Entry* newer = nullptr;
    Entry* older = nullptr;
    bool linked = false;
  };

  // Takes the entry out of the list. Its own links are kept: a walk standing on
  // it continues from them. Entries are only ever added at the front, so no entry
  // can later appear between an unlinked entry and the neighbours it noted, and
  // following the noted links (through other unlinked entries) reaches exactly the
  // next entry still linked. While a walk is active an unlinked entry is kept in
  // graveyard_ so those links stay valid. Requires mux_.
  void Unlink(std::shared_ptr<Entry> e) {
    if (e->newer != nullptr) {
      e->newer->older = e->older;
    } else {
      newest_ = e->older;
    }
    if (e->older != nullptr) {
      e->older->newer = e->newer;
    } else {
      oldest_ = e->newer;
    }
    e->linked = false;
    if (walkers_ > 0) graveyard_.push_back(std::move(e));
  }

  void Walk(const Fn& f, bool to_older) const {
    std::unique_lock l(mux_);
    ++walkers_;
    Entry* cur = to_older ? newest_ : oldest_;
    try {
      while (cur != nullptr) {
        K k = cur->key;
        V v = cur->value;
        l.unlock();
        bool go_on = f(k, v);
        l.lock();
        if (!go_on) break;
        do {
          cur = to_older ? cur->older : cur->newer;
        } while (cur != nullptr && !cur->linked);
      }
    } catch (...) {
      // A failure in f ends the walk quietly.
      if (!l.owns_lock()) l.lock();
    }
    // The last walk to end frees the entries unlinked while walks were running.
    std::vector<std::shared_ptr<Entry>> dead;
    if (--walkers_ == 0) dead.swap(graveyard_);
    l.unlock();
  }

  Map<K, std::shared_ptr<Entry>, Hash> m_;  // key index
  mutable std::mutex mux_;                  // guards the links and the fields below
  Entry* newest_ = nullptr;
  Entry* oldest_ = nullptr;
  mutable int walkers_ = 0;
  mutable std::vector<std::shared_ptr<Entry>> graveyard_;
  std::atomic<int64_t> len_{0};
};

}  // namespace vask::container
