/*
 * Checks the concurrent Map and its counting form MapL, first by single calls and then with
 * threads and callbacks changing the map during a walk. Lookups return a value and a presence
 * flag, so a stored empty value can be told from an absent key. The threaded tests give each
 * thread its own keys or let all race for the same ones, and join the threads before checking the
 * final count.
 */
#include "container/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vask::container {
namespace {

TEST(MapTest, EmptyValuesAreFoundAndAbsentKeysAreNot) {
  Map<std::string, std::string> m;
  m.Put("k", "");
  EXPECT_EQ(m.Get("k"), std::make_pair(std::string(), true));
  EXPECT_EQ(m.Get("x"), std::make_pair(std::string(), false));
  EXPECT_TRUE(m.Has("k"));
  EXPECT_FALSE(m.Has("x"));

  Map<int64_t, std::shared_ptr<int>> p;
  p.Put(1, nullptr);
  // The stored null equals the default value of an absent key, so only the flag proves the entry
  // exists.
  EXPECT_TRUE(p.Get(1).second);
  EXPECT_EQ(p.Get(1).first, nullptr);
}

TEST(MapTest, SwapDelAndLoadAndDelete) {
  Map<int64_t, int> m;
  EXPECT_EQ(m.Swap(1, 10), std::make_pair(0, false));
  EXPECT_EQ(m.Swap(1, 11), std::make_pair(10, true));
  EXPECT_EQ(m.Get(1).first, 11);
  m.Put(1, 12);  // Put replaces
  EXPECT_EQ(m.LoadAndDelete(1), std::make_pair(12, true));
  EXPECT_EQ(m.LoadAndDelete(1), std::make_pair(0, false));
  // The value 0 is what a miss returns as well, so Del has to report presence rather than look at
  // the value.
  m.Put(2, 0);
  EXPECT_TRUE(m.Del(2));
  EXPECT_FALSE(m.Del(2));
  EXPECT_FALSE(m.Has(2));
}

TEST(MapTest, PointerKeysCompareByIdentity) {
  // Equal contents at two addresses: a map that compared the pointed-to values would wrongly find
  // &b.
  int a = 1, b = 1;
  Map<const int*, int8_t> m;
  m.Put(&a, 1);
  EXPECT_TRUE(m.Has(&a));
  EXPECT_FALSE(m.Has(&b));
}

TEST(MapTest, RangeOnEmptyMapNeverCalls) {
  Map<int64_t, int> m;
  int calls = 0;
  m.Range([&](const int64_t&, const int&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
}

TEST(MapTest, RangeStopsWhenCallbackReturnsFalse) {
  Map<int64_t, int> m;
  for (int64_t k : {1, 2, 3}) m.Put(k, 0);
  int calls = 0;
  m.Range([&](const int64_t&, const int&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(MapTest, RangeVisitsEachKeyOnceAndCallbackMayChangeTheMap) {
  Map<int64_t, int64_t> m;
  for (int64_t k = 0; k < 1000; ++k) m.Put(k, k * 2);
  std::multiset<int64_t> seen;
  m.Range([&](const int64_t& k, const int64_t& v) {
    EXPECT_EQ(v, k * 2);
    seen.insert(k);
    // Every operation of the same map is allowed from inside the walk.
    EXPECT_TRUE(m.Has(k));
    // Writing back the same v keeps the check of v against k * 2 valid, even if the walk reads the
    // entry after this.
    m.Put(k, v);
    m.Swap(k, v);
    EXPECT_TRUE(m.Del(k));
    // The offset lies outside 0 to 999, so the added key never collides with one still to be
    // visited. It is deleted before the callback returns, so the final walk can expect an empty
    // map.
    m.Put(k + 100000, 1);  // new keys may or may not be seen
    EXPECT_TRUE(m.Del(k + 100000));
    return true;
  });
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), 1000u);  // none twice
  int left = 0;
  m.Range([&](const int64_t&, const int64_t&) {
    ++left;
    return true;
  });
  EXPECT_EQ(left, 0);
}

TEST(MapTest, RangeWhileOtherThreadsChangeTheMap) {
  Map<int64_t, int64_t> m;
  for (int64_t k = 0; k < 500; ++k) m.Put(k, k);  // stable keys
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t i = 0; !stop.load(); ++i) {
      // The writer's keys stay in 1000 to 1499, apart from the stable ones. Each delete hits the
      // key half a cycle away: i = 0 puts 1000 and deletes 1250, and i = 250 puts 1250 and deletes
      // 1000.
      m.Put(1000 + i % 500, i);
      m.Del(1000 + (i + 250) % 500);
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::multiset<int64_t> seen;
    m.Range([&](const int64_t& k, const int64_t&) {
      seen.insert(k);
      return true;
    });
    // Keys nobody touches must appear exactly once in each walk, whatever the writer does
    // meanwhile.
    for (int64_t k = 0; k < 500; ++k) ASSERT_EQ(seen.count(k), 1u) << k;
    // The writer's keys may be missed, but one that was seen must not be seen twice, even if it
    // was deleted and put again during the walk.
    for (int64_t k : seen) ASSERT_EQ(seen.count(k), 1u) << k;
  }
  stop = true;
  writer.join();
}

TEST(MapLTest, CountsKeysNotCalls) {
  MapL<std::string, int8_t> m;
  m.Put("a", 1);
  m.Put("a", 2);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_FALSE(m.Del("x"));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_TRUE(m.Del("a"));
  EXPECT_FALSE(m.Del("a"));
  EXPECT_EQ(m.Len(), 0);
}

TEST(MapLTest, ThousandTasksPutAndDeleteTheirOwnKeys) {
  MapL<int64_t, int8_t> m;
  constexpr int kThreads = 10, kPerThread = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread owns 100 consecutive keys, for example 300 to 399 for t = 3, so its Del must
        // find the key it has just put.
        int64_t k = t * kPerThread + i;
        m.Put(k, 1);
        EXPECT_TRUE(m.Del(k));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Len(), 0);
}

TEST(MapLTest, SameNewKeyFromManyTasksCountsOnce) {
  MapL<int64_t, int8_t> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&m] {
      // All eight threads put the same 200 keys. Of the 1600 calls only the one that first inserts
      // a key may raise the count.
      for (int64_t k = 0; k < 200; ++k) m.Put(k, 1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Len(), 200);
  ts.clear();
  std::atomic<int> removed{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // Exactly one of the eight racing deletes of a key may return true, so the total is 200
      // rather than 1600.
      for (int64_t k = 0; k < 200; ++k) removed += m.Del(k) ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(removed.load(), 200);
  EXPECT_EQ(m.Len(), 0);
}

TEST(MapLTest, RangeMayDeleteAndKeepsCountExact) {
  MapL<int64_t, int> m;
  for (int64_t k = 0; k < 10; ++k) m.Put(k, 0);
  int visited = 0;
  // Deleting the entry being visited must neither cut the walk short nor leave the count behind.
  m.Range([&](const int64_t& k, const int&) {
    ++visited;
    EXPECT_TRUE(m.Del(k));
    return true;
  });
  EXPECT_EQ(visited, 10);
  EXPECT_EQ(m.Len(), 0);
}

}  // namespace
}  // namespace vask::container
