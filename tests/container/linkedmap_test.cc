#include "container/linkedmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vask::container {
namespace {

using LM = LinkedMap<int64_t, std::string>;

std::vector<int64_t> BackKeys(const LM& m) {
  std::vector<int64_t> keys;
  m.BackForEach([&](const int64_t& k, const std::string&) {
    keys.push_back(k);
    return true;
  });
  return keys;
}

std::vector<int64_t> FrontKeys(const LM& m) {
  std::vector<int64_t> keys;
  m.FrontForEach([&](const int64_t& k, const std::string&) {
    keys.push_back(k);
    return true;
  });
  return keys;
}

// Keys 1, 2, 3 put in order, then 1 again: 1 moves to the front.
class LinkedMapOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Put(1, "a");
    m.Put(2, "b");
    m.Put(3, "c");
    m.Put(1, "a2");
  }
  LM m;
};

TEST_F(LinkedMapOrder, RepeatedPutMovesKeyToFront) {
  EXPECT_EQ(BackKeys(m), (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(FrontKeys(m), (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ(m.Front(), 1);
  EXPECT_EQ(m.Back(), 2);
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.Get(1), std::make_pair(std::string("a2"), true));
}

TEST_F(LinkedMapOrder, NeighboursOfAKey) {
  EXPECT_EQ(m.Next(3), std::make_pair(int64_t{2}, std::string("b")));
  EXPECT_EQ(m.Prev(3), std::make_tuple(int64_t{1}, std::string("a2"), true));
  // 1 is the newest: no newer neighbour, but present.
  EXPECT_EQ(m.Prev(1), std::make_tuple(int64_t{0}, std::string(), true));
  // 2 is the oldest: no older neighbour.
  EXPECT_EQ(m.Next(2), std::make_pair(int64_t{0}, std::string()));
  EXPECT_EQ(m.Prev(99), std::make_tuple(int64_t{0}, std::string(), false));
  EXPECT_EQ(m.Next(99), std::make_pair(int64_t{0}, std::string()));
}

TEST_F(LinkedMapOrder, DelUnlinksAndAbsentDelChangesNothing) {
  EXPECT_TRUE(m.Del(3));
  EXPECT_FALSE(m.Del(3));
  EXPECT_FALSE(m.Del(42));
  EXPECT_EQ(m.Get(3), std::make_pair(std::string(), false));
  EXPECT_FALSE(m.Has(3));
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(BackKeys(m), (std::vector<int64_t>{2, 1}));
  // The neighbours were joined.
  EXPECT_EQ(m.Next(1), std::make_pair(int64_t{2}, std::string("b")));
  EXPECT_TRUE(m.Del(2));
  EXPECT_TRUE(m.Del(1));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Front(), 0);
  EXPECT_EQ(m.Back(), 0);
  EXPECT_TRUE(BackKeys(m).empty());
}

TEST(LinkedMap, EmptyValueIsAPresentEntry) {
  LM m;
  m.Put(5, "");
  EXPECT_EQ(m.Get(5), std::make_pair(std::string(), true));
  EXPECT_TRUE(m.Has(5));
}

TEST(LinkedMap, WalkEndsWhenFReturnsFalse) {
  LM m;
  for (int64_t k = 1; k <= 5; ++k) m.Put(k, "v");
  int calls = 0;
  m.BackForEach([&](const int64_t&, const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  calls = 0;
  m.FrontForEach([&](const int64_t&, const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(LinkedMap, WalkThatDeletesEveryEntryVisitsAllAndEmptiesTheMap) {
  for (bool from_back : {true, false}) {
    LM m;
    for (int64_t k = 1; k <= 6; ++k) m.Put(k, std::to_string(k));
    std::vector<int64_t> seen;
    auto f = [&](const int64_t& k, const std::string& v) {
      EXPECT_EQ(v, std::to_string(k));
      seen.push_back(k);
      EXPECT_TRUE(m.Del(k));
      return true;
    };
    if (from_back) {
      m.BackForEach(f);
      EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    } else {
      m.FrontForEach(f);
      EXPECT_EQ(seen, (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
    }
    EXPECT_EQ(m.Len(), 0);
    EXPECT_TRUE(BackKeys(m).empty());
  }
}

// Entries removed before the walk reaches them are skipped, also when the entry
// being handled is removed together with its successors.
TEST(LinkedMap, WalkSkipsEntriesRemovedAheadOfIt) {
  LM m;
  for (int64_t k = 1; k <= 8; ++k) m.Put(k, "v");
  std::vector<int64_t> seen;
  m.BackForEach([&](const int64_t& k, const std::string&) {
    seen.push_back(k);
    if (k == 2) {
      m.Del(2);  // the current entry
      m.Del(3);  // and the two after it
      m.Del(4);
    }
    if (k == 5) m.Del(7);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 5, 6, 8}));
  EXPECT_EQ(BackKeys(m), (std::vector<int64_t>{1, 5, 6, 8}));
}

TEST(LinkedMap, KeyMovedDuringWalkIsNotLost) {
  LM m;
  for (int64_t k = 1; k <= 4; ++k) m.Put(k, "v");
  std::vector<int64_t> seen;
  m.BackForEach([&](const int64_t& k, const std::string&) {
    seen.push_back(k);
    if (k == 2) m.Put(2, "moved");  // re-put of the current key goes to the front
    return true;
  });
  // 2 is visited at its old place; its new entry (put during the walk) may be visited too.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ((std::vector<int64_t>(seen.begin(), seen.begin() + 4)),
            (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(BackKeys(m), (std::vector<int64_t>{1, 3, 4, 2}));
}

TEST(LinkedMap, FailureInsideWalkEndsItQuietly) {
  LM m;
  for (int64_t k = 1; k <= 3; ++k) m.Put(k, "v");
  int calls = 0;
  m.BackForEach([&](const int64_t&, const std::string&) -> bool {
    ++calls;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(calls, 1);
  // The map is still usable: the walk released the mutex.
  m.Put(4, "v");
  EXPECT_EQ(BackKeys(m), (std::vector<int64_t>{1, 2, 3, 4}));
}

// Walks run while other threads put and delete: no entry is visited twice, the
// walk sees only values that were put, and the map ends consistent.
TEST(LinkedMap, WalksAgainstConcurrentPutAndDel) {
  LinkedMap<int64_t, int64_t> m;
  constexpr int64_t kKeys = 2000;
  for (int64_t k = 0; k < kKeys; ++k) m.Put(k, k * 10);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int64_t k = t; k < kKeys; k += 3) {
        m.Del(k);
        if (k % 2 == 0) m.Put(k, k * 10);
      }
    });
  }
  std::thread walker([&] {
    do {
      m.BackForEach([&](const int64_t& k, const int64_t& v) {
        EXPECT_EQ(v, k * 10);
        (void)m.Get(k);
        return true;
      });
    } while (!done.load());
  });
  for (auto& w : writers) w.join();
  done.store(true);
  walker.join();
  EXPECT_EQ(m.Len(), kKeys / 2);
  std::vector<int64_t> keys;
  m.BackForEach([&](const int64_t& k, const int64_t&) {
    keys.push_back(k);
    return true;
  });
  ASSERT_EQ(keys.size(), static_cast<size_t>(kKeys / 2));
  for (int64_t k : keys) EXPECT_EQ(k % 2, 0);
}

}  // namespace
}  // namespace vask::container
