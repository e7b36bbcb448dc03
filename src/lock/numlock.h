// Striped locks: a fixed set of locks ("stripes") chosen by a key, so that work
// on one key is serialised without a lock per key.
//
// Numlock: mutexes chosen by a number key (the key as unsigned 64-bit modulo the
// stripe count, so negative keys have stripes too).
// Strlock: read-write locks chosen by a seeded 64-bit hash (XXH3) of a text's
// bytes modulo the stripe count. The seed is drawn at random once per process, so
// the stripe of a text only holds within one process.
//
// Two keys may share a stripe and then exclude each other; a caller that holds
// two stripes of one lock takes them in a fixed order of its own. A stripe is
// unlocked on the thread that locked it.
//
// Thread safety: all operations may be called from any thread. The stripes are
// made up front; the lock holds no lock of its own besides them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pimo/sync/rwmutex.h"
#include <string_view>

namespace vask::lock {

class Numlock {
 public:
  // A lock of mux_num stripes (at least one).
  explicit Numlock(int mux_num);
  Numlock(const Numlock&) = delete;
  Numlock& operator=(const Numlock&) = delete;

  void Lock(int64_t key) { stripes_[Stripe(key)].lock(); }
  void Unlock(int64_t key) { stripes_[Stripe(key)].unlock(); }
  // Takes the key's stripe when it is free; false when it is held.
  bool TryLock(int64_t key) { return stripes_[Stripe(key)].try_lock(); }

  // The stripe number of a key.
  size_t Stripe(int64_t key) const { return static_cast<uint64_t>(key) % mux_num_; }
  size_t MuxNum() const { return mux_num_; }

 private:
  const size_t mux_num_;
  std::unique_ptr<std::mutex[]> stripes_;
};

class Strlock {
 public:
  // A lock of mux_num read-write stripes (at least one).
  explicit Strlock(int mux_num);
  Strlock(const Strlock&) = delete;
  Strlock& operator=(const Strlock&) = delete;

  // Exclusive.
  void Lock(std::string_view key) { stripes_[Stripe(key)].lock(); }
  void Unlock(std::string_view key) { stripes_[Stripe(key)].unlock(); }
  bool TryLock(std::string_view key) { return stripes_[Stripe(key)].try_lock(); }

  // Shared.
  void RLock(std::string_view key) { stripes_[Stripe(key)].lock_shared(); }
  void RUnlock(std::string_view key) { stripes_[Stripe(key)].unlock_shared(); }
  bool TryRLock(std::string_view key) { return stripes_[Stripe(key)].try_lock_shared(); }

  // The stripe number of a text in this process.
  size_t Stripe(std::string_view key) const;
  size_t MuxNum() const { return mux_num_; }

 private:
  friend class StrlockGuard;
  const size_t mux_num_;
  std::unique_ptr<pimo::RwMutex[]> stripes_;
};

// Holds one stripe of a Numlock for its scope. With std::try_to_lock it only
// tries: owns() says whether it got the stripe.
class NumlockGuard {
 public:
  NumlockGuard(Numlock& l, int64_t key) : l_(l), key_(key) { l_.Lock(key_); }
  NumlockGuard(Numlock& l, int64_t key, std::try_to_lock_t)
      : l_(l), key_(key), owns_(l_.TryLock(key_)) {}
  ~NumlockGuard() {
    if (owns_) l_.Unlock(key_);
  }
  NumlockGuard(const NumlockGuard&) = delete;
  NumlockGuard& operator=(const NumlockGuard&) = delete;
  bool owns() const { return owns_; }

 private:
  Numlock& l_;
  const int64_t key_;
  const bool owns_ = true;
};

// Holds one stripe of a Strlock for its scope, exclusively or shared.
class StrlockGuard {
 public:
  enum Mode { kWrite, kRead };
  StrlockGuard(Strlock& l, std::string_view key, Mode mode = kWrite)
      : mu_(l.stripes_[l.Stripe(key)]), mode_(mode) {
    if (mode_ == kWrite) {
      mu_.lock();
    } else {
      mu_.lock_shared();
    }
  }
  ~StrlockGuard() {
    if (mode_ == kWrite) {
      mu_.unlock();
    } else {
      mu_.unlock_shared();
    }
  }
  StrlockGuard(const StrlockGuard&) = delete;
  StrlockGuard& operator=(const StrlockGuard&) = delete;

 private:
  pimo::RwMutex& mu_;
  const Mode mode_;
};

}  // namespace vask::lock
