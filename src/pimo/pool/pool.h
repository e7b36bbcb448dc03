// Pool<T>: a free list of reusable elements of one type.
//
// Get hands out an element reset to its empty state, taken from the free list or
// made new; Put gives one back. The free list keeps at most `maxIdle` elements and
// refuses those that `keep` rejects (for example buffers that grew very large), so
// an idle pool never pins more than a bounded amount of memory. An element that is
// never given back is simply destroyed by its owner.
//
// Thread safety: Get, Put and Idle may be called from any thread at once. An
// element belongs to one caller between Get and Put; the element type itself need
// not be thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vask::pimo {

template <class T>
class Pool {
 public:
  using Ptr = std::unique_ptr<T>;

  // make: builds a new element; reset: applied to every element handed out;
  // keep (optional): false drops an element at Put instead of keeping it.
  Pool(std::function<Ptr()> make, std::function<void(T&)> reset, size_t maxIdle = 64,
       std::function<bool(const T&)> keep = nullptr)
      : make_(std::move(make)),
        reset_(std::move(reset)),
        keep_(std::move(keep)),
        maxIdle_(maxIdle) {}

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An element from the free list, or a new one; reset either way.
  Ptr Get() {
    Ptr e;
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        e = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!e) e = make_();
    if (reset_) reset_(*e);
    return e;
  }

  // Gives the element back and clears the caller's reference. False (and nothing
  // changes) when the reference was already empty.
  bool Put(Ptr& e) {
    if (!e) return false;
    Ptr mine = std::move(e);
    if (keep_ && !keep_(*mine)) return true;  // dropped: too costly to keep idle
    std::lock_guard l(mu_);
    if (free_.size() < maxIdle_) free_.push_back(std::move(mine));
    return true;
  }
  bool Put(Ptr&& e) { return Put(e); }

  // The number of idle elements kept now.
  size_t Idle() const {
    std::lock_guard l(mu_);
    return free_.size();
  }

 private:
  const std::function<Ptr()> make_;
  const std::function<void(T&)> reset_;
  const std::function<bool(const T&)> keep_;
  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<Ptr> free_;
};

}  // namespace vask::pimo
