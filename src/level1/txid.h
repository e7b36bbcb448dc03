// Fresh 64-bit ids for transactions, requests and links: _newTxId draws ids
// with util::NewTxId and draws again while the recent-id filter reTxId reports
// the id as seen, so an id is not reissued while the cluster may still use it.
// The handlers of Pon and Pon2 add every received transaction id with Seen.
//
// One TxIds per node (made when the cluster core starts). Thread safety:
// _newTxId and Seen may be called from any thread at once (the filter is safe
// for concurrent use; NewTxId's process counter never gives an id twice).
// The filter is split by id into stripes, each with its own lock: every send
// attempt and every received message passes here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "container/bloomfilter.h"
#include "sys/node.h"

namespace vask::level1 {

class TxIds {
 public:
  static constexpr int64_t kRecentIds = 131072;

  explicit TxIds(const sys::Node& node);
  // Tests: ids come from draw instead of util::NewTxId.
  TxIds(const sys::Node& node, std::function<int64_t()> draw);

  // A fresh positive id that the filter has not seen; it is added to the filter.
  int64_t _newTxId();
  // Remembers an id used elsewhere in the cluster.
  void Seen(int64_t txid);
  bool Contains(int64_t txid) const;

 private:
  const sys::Node& node_;
  std::function<int64_t()> draw_;
  // Stripes of the filter, chosen by a hash of the id. Each keeps twice its
  // share of kRecentIds, so the last kRecentIds ids stay in however unevenly
  // a window of them falls on the stripes (up to twice the mean).
  static constexpr int kStripes = 8;
  container::Bloomfilter& stripe(int64_t id) const;
  std::unique_ptr<container::Bloomfilter> reTxId[kStripes];
};

}  // namespace vask::level1
