// Group commit of the cluster write: what concurrent writers' batches on one
// coordinator may share.
//
// Writers that call Level1::Batch at the same time queue their batches; one of
// them (the leader) takes the queue and commits the batches of one operation
// type as ONE transaction: one first message, one view and one confirmation
// per peer, one store write and one binary-log record on every node. The
// merged batch is what applying the batches one after another, in the order
// they were queued (each: its puts, then its deletes), leaves behind, so every
// batch is all-or-nothing with its group and the last write of a key wins.
//
//   BatchPacket g = MergeBatches({{&kv1, &dels1}, {&kv2, &dels2}});
//
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "level1/internode_types.h"

namespace vask::level1 {

using BatchRef =
    std::pair<const std::map<std::string, std::string>*, const std::vector<std::string>*>;

// The one batch equal to applying batches in order. A key ends either in the
// puts (its last value) or in the deletes (sorted, once), never in both.
// reput (when given) gets the keys one batch deletes and a later one puts
// again: the merged batch only puts them, and what a delete does besides the
// store (dropping the key's counter cell) is the caller's.
BatchPacket MergeBatches(const std::vector<BatchRef>& batches,
                         std::vector<std::string>* reput = nullptr);

// Bytes of keys and values of one batch (the group's size cap counts them).
size_t BatchBytes(const std::map<std::string, std::string>& kv,
                  const std::vector<std::string>& dels);

// Whether every key fits the batch layout (a name of at most
// stub::kMaxSectionKeyLen bytes): a batch that cannot be carried fails alone,
// never with the group it would have joined.
bool BatchCarriable(const std::map<std::string, std::string>& kv,
                    const std::vector<std::string>& dels);

// Whether batches may share a transaction: every batch is stored on every
// running node (option STORENODENUM 0 or not below the running set's size).
// Otherwise the storing nodes are chosen from each batch's own keys and a
// merged batch would move its rows.
inline bool GroupableStoreNum(int storeNum, size_t running) {
  return storeNum <= 0 || static_cast<size_t>(storeNum) >= running;
}

}  // namespace vask::level1
