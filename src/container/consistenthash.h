// Consistenthash: a consistent-hash ring of node ids with many points per node.
// It names the node that owns a value; every node whose ring holds the same
// members names the same owner (the points come from CRC-64/XZ, a published
// checksum, so they are the same in every process).
//
// Thread safety: Add and Del hold the write lock for their whole run, Get the
// read lock; lookups from many threads run in parallel and wait only while a
// member is added or removed.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "pimo/sync/rwmutex.h"
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/map.h"

namespace vask::container {

class Consistenthash {
 public:
  // A ring with `replicas` points per member (8192 in the cluster core).
  explicit Consistenthash(int replicas);
  Consistenthash(const Consistenthash&) = delete;
  Consistenthash& operator=(const Consistenthash&) = delete;

  // Makes each id that is not yet a member a member with `replicas` points.
  void Add(const std::vector<int64_t>& keys);

  // The owner of `value` and true; 0 and false when the ring has no points.
  std::pair<int64_t, bool> Get(int64_t value) const;

  // Removes a member and its points; nothing happens for an id that is no member.
  void Del(int64_t key);

  // The number of points on the ring.
  size_t Len() const;

  // Ring point i of node `id`: CRC-64/XZ of i and id, each as 8 big-endian bytes.
  static uint64_t Point(int64_t i, int64_t id);

 private:
  const int replicas_;
  mutable pimo::RwMutex mux_;                // guards everything below
  std::vector<uint64_t> keys_;                   // the ring, ascending
  Map<uint64_t, int64_t> m_;                     // point -> owner
  std::unordered_map<int64_t, int8_t> members_;  // member ids
};

}  // namespace vask::container
