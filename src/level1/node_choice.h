// The choice of the node that executes an operation on a key and of the nodes
// that store a write batch, made the same way on every node without a message:
// rendezvous hashing over the candidate node ids the caller supplies. Each
// candidate's score for a byte string K is the CRC-32 (IEEE) of K followed by
// the candidate's id as 8 big-endian bytes; scores compare as unsigned 32-bit
// numbers and the highest win.
//
// A pon is a short-lived value made by one caller; it reads the node's options
// (clus, UUID) at call time and is not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/node.h"

namespace vask::level1 {

// The score of candidate id for the bytes k.
uint32_t NodeScore(std::string_view k, int64_t id);

// The ids of the n highest scores, highest first; all of them when fewer than n
// distinct scores were recorded.
std::vector<int64_t> sortArr(const std::map<uint32_t, int64_t>& scores, int n);

class pon {
 public:
  // store_num starts as option store (STORENODENUM; 0 means every node).
  pon(const sys::Node& node, std::vector<int64_t> uuids);

  int store_num = 0;
  std::vector<int64_t> uuids;  // the candidates, in the caller's order

  // The executing node of key: this node's id when option clus is 0 (whatever
  // the candidates), 0 when there is no candidate, else the highest score's id.
  int64_t ExcuNode(std::string_view key) const;

  // The storing nodes of a batch: every candidate (in the caller's order) when
  // store_num is 0 or not below their number; otherwise the store_num highest
  // scores for the sorted, joined put and delete keys.
  std::vector<int64_t> ExcuBatchNodes(const std::map<std::string, std::string>& kvmap,
                                      const std::vector<std::string>& dels) const;

 private:
  std::map<uint32_t, int64_t> Scores(std::string_view k) const;

  const sys::Node& node_;
};

}  // namespace vask::level1
