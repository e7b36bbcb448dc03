// Merging the batches of a group commit: the merged batch leaves what the
// batches applied one after another leave. The expectation is computed by
// applying the batches to a plain map, independently of the merge.
#include "level1/core/batch_group.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vask::level1 {
namespace {

using KV = std::map<std::string, std::string>;
using Dels = std::vector<std::string>;

// A store as the batches leave it: each batch puts, then deletes.
KV Apply(KV store, const std::vector<std::pair<KV, Dels>>& batches) {
  for (const auto& [kv, dels] : batches) {
    for (const auto& [k, v] : kv) store[k] = v;
    for (const auto& k : dels) store.erase(k);
  }
  return store;
}

KV ApplyMerged(KV store, const BatchPacket& m) {
  for (const auto& [k, v] : m.Kvmap) store[k] = v;
  for (const auto& k : m.Dels) store.erase(k);
  return store;
}

TEST(BatchGroup, MergedBatchLeavesWhatTheBatchesInOrderLeave) {
  struct Case {
    const char* name;
    std::vector<std::pair<KV, Dels>> batches;
    Dels reput;  // deleted by one batch, put again by a later one
  } cases[] = {
      {"disjoint", {{{{"a", "1"}}, {}}, {{{"b", "2"}}, {"c"}}}},
      {"a later put of a key wins", {{{{"a", "1"}}, {}}, {{{"a", "2"}}, {}}}},
      {"a later delete removes an earlier put", {{{{"a", "1"}, {"b", "1"}}, {}}, {{}, {"a"}}}},
      {"a later put revives an earlier delete", {{{}, {"a"}}, {{{"a", "3"}}, {}}}, {"a"}},
      {"a later put revives a put-and-delete",
       {{{{"a", "1"}, {"b", "1"}}, {"a"}}, {{{"a", "2"}}, {}}},
       {"a"}},
      {"put and delete of a key in one batch", {{{{"a", "1"}}, {"a"}}, {{{"b", "1"}}, {}}}},
      {"delete, put, delete", {{{}, {"a"}}, {{{"a", "1"}}, {}}, {{}, {"a", "a"}}}},
      {"empty batches", {{{}, {}}, {{}, {}}}},
  };
  const KV before = {{"a", "0"}, {"c", "0"}, {"z", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BatchRef> refs;
    for (const auto& [kv, dels] : c.batches) refs.emplace_back(&kv, &dels);
    Dels reput{"stale"};
    const BatchPacket m = MergeBatches(refs, &reput);
    EXPECT_EQ(reput, c.reput);
    EXPECT_EQ(ApplyMerged(before, m), Apply(before, c.batches));
    // A key is put or deleted, never both, and deleted once.
    for (size_t i = 0; i < m.Dels.size(); i++) {
      EXPECT_EQ(m.Kvmap.count(m.Dels[i]), 0u) << m.Dels[i];
      if (i > 0) EXPECT_LT(m.Dels[i - 1], m.Dels[i]);
    }
  }
}

TEST(BatchGroup, WhatMayShareATransaction) {
  EXPECT_TRUE(GroupableStoreNum(0, 3));
  EXPECT_TRUE(GroupableStoreNum(3, 3));
  EXPECT_TRUE(GroupableStoreNum(5, 3));
  EXPECT_FALSE(GroupableStoreNum(2, 3));
  EXPECT_TRUE(BatchCarriable({{std::string(127, 'k'), "v"}}, {std::string(127, 'd')}));
  EXPECT_FALSE(BatchCarriable({{std::string(128, 'k'), "v"}}, {}));
  EXPECT_FALSE(BatchCarriable({}, {std::string(128, 'd')}));
}

}  // namespace
}  // namespace vask::level1
