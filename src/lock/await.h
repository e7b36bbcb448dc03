// Await<T>: the registry of pending replies keyed by request id, through which a
// task that sent a request waits for the answer another task receives.
//
// The pattern: the sender draws a fresh id and registers a reply queue with Get
// (or Register, whose guard runs DelAndClose on every way out) BEFORE it sends,
// then waits on the queue with a time-out. The task that receives the answer calls
// DelAndPut: the reply lands in the queue and the registration is removed, so a
// second answer with the same id, or an answer arriving after the sender gave up
// (DelAndClose), is dropped.
//
// Thread safety: all operations may be called from any thread. The three
// operations on one id run under that id's stripe of a Numlock, so a reply is
// either delivered before the close or dropped after it, never put into a closed
// queue. DelAndPut never waits for the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "container/map.h"
#include "lock/numlock.h"
#include "lock/replyqueue.h"

namespace vask::lock {

template <class T>
class Await {
 public:
  using Queue = ReplyQueue<T>;

  // An empty registry whose Numlock has `muxlimit` stripes.
  explicit Await(int muxlimit) : mux_(muxlimit) {}
  Await(const Await&) = delete;
  Await& operator=(const Await&) = delete;

  // The queue registered for id, or a new one registered for it.
  std::shared_ptr<Queue> Get(int64_t id) {
    NumlockGuard g(mux_, id);
    return m_.LoadOrStore(id, std::make_shared<Queue>()).first;
  }

  // When a queue is registered for id: puts v into it and removes the
  // registration. Otherwise nothing.
  void DelAndPut(int64_t id, T v) {
    try {
      NumlockGuard g(mux_, id);
      auto [q, ok] = m_.LoadAndDelete(id);
      if (ok) q->Put(std::move(v));
    } catch (...) {
      // A failure here only loses this reply; the waiter times out.
    }
  }

  // When a queue is registered for id: closes it (its waiter receives nothing)
  // and removes the registration. Otherwise nothing.
  void DelAndClose(int64_t id) {
    try {
      NumlockGuard g(mux_, id);
      auto [q, ok] = m_.LoadAndDelete(id);
      if (ok) q->Close();
    } catch (...) {
    }
  }

  // A registration that runs DelAndClose(id) when it goes out of scope.
  class Pending {
   public:
    Pending(Await& a, int64_t id) : a_(&a), id_(id), q_(a.Get(id)) {}
    ~Pending() {
      if (a_ != nullptr) a_->DelAndClose(id_);
    }
    Pending(Pending&& o) noexcept
        : a_(std::exchange(o.a_, nullptr)), id_(o.id_), q_(std::move(o.q_)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;

    int64_t id() const { return id_; }
    const std::shared_ptr<Queue>& queue() const { return q_; }

   private:
    Await* a_;
    int64_t id_;
    std::shared_ptr<Queue> q_;
  };

  // Registers id and returns the guard that removes the registration.
  Pending Register(int64_t id) { return Pending(*this, id); }

 private:
  Numlock mux_;
  container::Map<int64_t, std::shared_ptr<Queue>> m_;
};

}  // namespace vask::lock
