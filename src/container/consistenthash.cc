/*
 * Places each member at hashed points on a sorted ring and gives a value to the owner of the first
 * point at or above its hash. Add and Del sort keys_ again before they release the lock, since Get
 * searches it by bisection. m_ then turns the point found into an id.
 */
#include "container/consistenthash.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "pimo/util/checksum.h"

namespace vask::container {

namespace {

void PutBE64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

Consistenthash::Consistenthash(int replicas) : replicas_(replicas) {}

uint64_t Consistenthash::Point(int64_t i, int64_t id) {
  char b[16];
  PutBE64(b, static_cast<uint64_t>(i));
  PutBE64(b + 8, static_cast<uint64_t>(id));
  return pimo::CRC64(std::string_view(b, sizeof(b)));
}

void Consistenthash::Add(const std::vector<int64_t>& keys) {
  std::unique_lock l(mux_);
  for (int64_t id : keys) {
    // Skips present members and repeats within the list, whose points would otherwise be pushed
    // twice.
    if (!members_.emplace(id, 1).second) continue;
    for (int i = 0; i < replicas_; ++i) {
      uint64_t p = Point(i, id);
      keys_.push_back(p);
      m_.Put(p, id);  // a point produced twice belongs to the last id
    }
  }
  std::sort(keys_.begin(), keys_.end());
}

std::pair<int64_t, bool> Consistenthash::Get(int64_t value) const {
  char b[8];
  PutBE64(b, static_cast<uint64_t>(value));
  uint64_t h = pimo::CRC64(std::string_view(b, sizeof(b)));
  std::shared_lock l(mux_);
  if (keys_.empty()) return {0, false};
  // With points 10, 40 and 90, hash 41 goes to 90 and hash 91 wraps to 10.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), h);
  if (it == keys_.end()) it = keys_.begin();  // wrap to the smallest point
  return m_.Get(*it);
}

void Consistenthash::Del(int64_t key) {
  std::unique_lock l(mux_);
  if (members_.find(key) == members_.end()) return;
  keys_.clear();
  // Range walks a copy of each shard without holding its lock, so m_.Del inside the callback
  // cannot deadlock.
  m_.Range([&](const uint64_t& point, const int64_t& owner) {
    if (owner == key) {
      m_.Del(point);
    } else {
      keys_.push_back(point);
    }
    return true;
  });
  std::sort(keys_.begin(), keys_.end());
  members_.erase(key);
}

size_t Consistenthash::Len() const {
  std::shared_lock l(mux_);
  return keys_.size();
}

}  // namespace vask::container
