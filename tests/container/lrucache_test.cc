/*
 * Exercises the bounded string-keyed cache through its recency rule: both a successful Get and an
 * Add make a key the most recent, and an Add of a new key beyond the bound drops the least recent
 * one. Because Get reorders entries, the order of the checks matters as much as the order of the
 * Adds. The last test gives up exact contents and checks only what holds under any interleaving.
 */
#include "container/lrucache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vask::container {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsed) {
  LruCache<int64_t> c(2);
  c.Add("a", 1);
  c.Add("b", 2);
  EXPECT_EQ(c.Get("a"), std::make_pair(int64_t{1}, true));  // a is now the most recent
  c.Add("c", 3);
  EXPECT_EQ(c.Get("b"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(c.Get("a"), std::make_pair(int64_t{1}, true));
  EXPECT_EQ(c.Get("c"), std::make_pair(int64_t{3}, true));
  EXPECT_EQ(c.Len(), 2);
}

TEST(LruCache, AddingAPresentKeyReplacesAndNeverEvicts) {
  LruCache<int64_t> c(2);
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("a", 10);  // replaces a and makes it the most recent
  EXPECT_EQ(c.Len(), 2);
  // This Get is also a step of the test: it moves b ahead of a, so the Add of c evicts a.
  EXPECT_EQ(c.Get("b"), std::make_pair(int64_t{2}, true));
  c.Add("c", 3);  // now a is the least recently used
  EXPECT_EQ(c.Get("a"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(c.Get("b"), std::make_pair(int64_t{2}, true));
}

TEST(LruCache, RemoveAndRemoveMulti) {
  LruCache<int64_t> c(0);  // no bound
  for (int i = 0; i < 100; ++i) c.Add("k" + std::to_string(i), i);
  EXPECT_EQ(c.Len(), 100);
  c.RemoveMulti({});
  EXPECT_EQ(c.Len(), 100);
  c.Remove("absent");
  EXPECT_EQ(c.Len(), 100);
  c.Remove("k5");
  // The absent key and the second k2 remove nothing, so with k5 already gone 100 entries become
  // 97.
  c.RemoveMulti({"k1", "k2", "absent", "k2"});
  EXPECT_EQ(c.Len(), 97);
  for (const char* k : {"k1", "k2", "k5"}) EXPECT_FALSE(c.Get(k).second) << k;
  EXPECT_EQ(c.Get("k3"), std::make_pair(int64_t{3}, true));
  // A removed key can come back.
  c.Add("k5", 55);
  EXPECT_EQ(c.Get("k5"), std::make_pair(int64_t{55}, true));
}

TEST(LruCache, ConcurrentUseStaysBounded) {
  LruCache<int64_t, int64_t> c(32);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0; i < 5000; ++i) {
        // The threads start at keys 0, 19, 38 and 57 and cycle through 100 keys, more than the
        // bound of 32, so they overlap and force evictions.
        int64_t k = (t * 7919 + i) % 100;
        c.Add(k, k);
        auto [v, ok] = c.Get(k);
        // Another thread may evict or remove k between the Add and the Get, so a miss is allowed
        // but a wrong value is not.
        if (ok) EXPECT_EQ(v, k);
        if (i % 13 == 0) c.Remove(k);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c.Len(), 32);
}

}  // namespace
}  // namespace vask::container
