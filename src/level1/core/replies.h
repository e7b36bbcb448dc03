// Replies<T>: the registry of awaited replies keyed by message id, for waiters
// that do not block a thread. A sender registers a callback for a fresh id
// BEFORE it sends; the reader of the link that receives the reply calls Deliver
// (a value) or Done (an acknowledgement of success, i.e. the slot is closed
// without a value); the sender's attempt timer calls Cancel when it gives up.
// Exactly one of them finds the registration: that one runs the callback
// (Deliver/Done) or learns that the attempt timed out (Cancel returns true).
// A reply for an id that is not (or no longer) registered is dropped.
//
//   replies.Register(id, [=](ReplyKind k, T v) { timers.Post(...); });
//   conn.Send(..., id);
//   timer: if (replies.Cancel(id)) onTimeout();
//
// The callback runs on the delivering thread (a link's reader) and must not
// block: it records the outcome and hands further work to the timer service.
//
// Thread safety: all operations from any thread; the map is locked by stripes
// of the id, and no lock is held while a callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vask::level1 {

// What ended a wait for a reply.
enum class ReplyKind {
  kValue,    // a reply value arrived
  kDone,     // acknowledged as done (closed slot, no value)
  kTimeout,  // nothing arrived in time
};

template <class T>
class Replies {
 public:
  using Fn = std::function<void(ReplyKind, T)>;

  explicit Replies(int stripes) : stripes_(stripes > 0 ? stripes : 1) {}
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  // Registers fn for id, replacing an earlier registration of the same id.
  void Register(int64_t id, Fn fn) {
    Stripe& s = stripe(id);
    std::lock_guard l(s.mu);
    s.m[id] = std::move(fn);
  }

  // Delivers a value; false (dropped) when id is not registered.
  bool Deliver(int64_t id, T v) {
    Fn fn;
    if (!take(id, &fn)) return false;
    fn(ReplyKind::kValue, std::move(v));
    return true;
  }

  // Closes the slot of id without a value (acknowledged as done).
  bool Done(int64_t id) {
    Fn fn;
    if (!take(id, &fn)) return false;
    fn(ReplyKind::kDone, T{});
    return true;
  }

  // Removes the registration without running its callback; true when it was
  // still registered (the waiter's attempt has timed out).
  bool Cancel(int64_t id) {
    Fn fn;
    return take(id, &fn);
  }

  bool Registered(int64_t id) {
    Stripe& s = stripe(id);
    std::lock_guard l(s.mu);
    return s.m.count(id) > 0;
  }

  size_t Size() {
    size_t n = 0;
    for (Stripe& s : stripes_) {
      std::lock_guard l(s.mu);
      n += s.m.size();
    }
    return n;
  }

 private:
  struct Stripe {
    std::mutex mu;
    std::unordered_map<int64_t, Fn> m;
  };
  Stripe& stripe(int64_t id) {
    return stripes_[static_cast<uint64_t>(id) % stripes_.size()];
  }
  bool take(int64_t id, Fn* out) {
    Stripe& s = stripe(id);
    std::lock_guard l(s.mu);
    auto it = s.m.find(id);
    if (it == s.m.end()) return false;
    *out = std::move(it->second);
    s.m.erase(it);
    return true;
  }

  std::vector<Stripe> stripes_;
};

}  // namespace vask::level1
