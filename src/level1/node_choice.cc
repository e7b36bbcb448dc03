/*
 * Ranks candidate nodes by CRC score, with a std::map from score to id doing the sorting. ExcuNode
 * takes the map's last entry, while ExcuBatchNodes walks back over store_num entries. Nodes reach
 * the same answer only when they hold the same candidates and hash the same bytes.
 */
#include "level1/node_choice.h"

#include <algorithm>

#include "pimo/util/checksum.h"
#include "stub/byteio.h"

namespace vask::level1 {

uint32_t NodeScore(std::string_view k, int64_t id) {
  std::string b;
  b.reserve(k.size() + 8);
  b.append(k);
  stub::AppendBE64(b, static_cast<uint64_t>(id));
  return pimo::CRC32(b);
}

std::vector<int64_t> sortArr(const std::map<uint32_t, int64_t>& scores, int n) {
  std::vector<int64_t> out;
  // The map ascends by score, so the reverse walk gives the best first; an n of 0 or less yields
  // an empty list.
  for (auto it = scores.rbegin(); it != scores.rend() && static_cast<int>(out.size()) < n; ++it) {
    out.push_back(it->second);
  }
  return out;
}

pon::pon(const sys::Node& node, std::vector<int64_t> ids)
    : store_num(node.live.STORENODENUM.load()), uuids(std::move(ids)), node_(node) {}

std::map<uint32_t, int64_t> pon::Scores(std::string_view k) const {
  std::map<uint32_t, int64_t> scores;
  // A later candidate with the same score replaces the earlier one.
  for (int64_t id : uuids) scores[NodeScore(k, id)] = id;
  return scores;
}

int64_t pon::ExcuNode(std::string_view key) const {
  if (node_.live.CLUSTER_NUM.load() == 0) return node_.UUID.load();
  auto scores = Scores(key);
  if (scores.empty()) return 0;
  return scores.rbegin()->second;
}

std::vector<int64_t> pon::ExcuBatchNodes(const std::map<std::string, std::string>& kvmap,
                                         const std::vector<std::string>& dels) const {
  int n = store_num;
  if (n <= 0 || static_cast<size_t>(n) >= uuids.size()) return uuids;
  std::vector<std::string_view> keys;
  keys.reserve(kvmap.size() + dels.size());
  for (const auto& kv : kvmap) keys.push_back(kv.first);
  for (const auto& d : dels) keys.push_back(d);
  // Sorting puts and deletes together makes the hashed bytes independent of their order and kind:
  // putting "b" and deleting "a" hashes "ab", as does the reverse.
  std::sort(keys.begin(), keys.end());  // byte-wise: string_view compares as unsigned chars
  std::string joined;
  for (auto k : keys) joined.append(k);
  return sortArr(Scores(joined), n);
}

}  // namespace vask::level1
