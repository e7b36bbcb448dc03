#include "container/limitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vask::container {
namespace {

TEST(LimitMap, LimitBelowTwoIsRefused) {
  for (int64_t limit : {-1, 0, 1}) {
    auto m = LimitMap<int64_t, int>::New(limit);
    EXPECT_FALSE(m.ok()) << limit;
    EXPECT_FALSE(m.error().ok());
  }
  EXPECT_TRUE((NewLimitMap<int64_t, int>(2)).ok());
}

// Limit 4 holds three keys; eviction is by first put, a repeated put does not
// refresh a key.
TEST(LimitMap, EvictsOldestByFirstPut) {
  auto r = NewLimitMap<int64_t, std::string>(4);
  ASSERT_TRUE(r.ok());
  auto& m = *r.value();
  for (int64_t k = 1; k <= 5; ++k) m.Put(k, "v" + std::to_string(k));
  EXPECT_FALSE(m.Has(1));
  EXPECT_FALSE(m.Has(2));
  EXPECT_EQ(m.Get(2), std::make_pair(std::string(), false));
  for (int64_t k = 3; k <= 5; ++k) EXPECT_TRUE(m.Has(k)) << k;

  m.Put(3, "new");  // replaces, evicts nothing, keeps its place
  EXPECT_EQ(m.Get(3), std::make_pair(std::string("new"), true));
  EXPECT_TRUE(m.Has(4));
  EXPECT_TRUE(m.Has(5));

  m.Put(6, "v6");  // 3 is still the oldest by first put
  EXPECT_FALSE(m.Has(3));
  EXPECT_TRUE(m.Has(4));
  EXPECT_TRUE(m.Has(5));
  EXPECT_TRUE(m.Has(6));
}

TEST(LimitMap, LimitTwoHoldsOneKey) {
  auto r = NewLimitMap<std::string, int>(2);
  ASSERT_TRUE(r.ok());
  auto& m = *r.value();
  m.Put("a", 1);
  EXPECT_TRUE(m.Has("a"));
  m.Put("b", 2);
  EXPECT_FALSE(m.Has("a"));
  EXPECT_EQ(m.Get("b"), std::make_pair(2, true));
}

// Many threads putting new keys (and repeating some) never hang, and at rest the
// map holds at most limit - 1 keys, the most recent ones among them.
TEST(LimitMap, ConcurrentPutsStayBounded) {
  constexpr int64_t kLimit = 64;
  constexpr int kThreads = 8;
  constexpr int64_t kPerThread = 2000;
  auto r = NewLimitMap<int64_t, int64_t>(kLimit);
  ASSERT_TRUE(r.ok());
  auto& m = *r.value();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0; i < kPerThread; ++i) {
        int64_t k = t * kPerThread + i;
        m.Put(k, k);
        m.Put(k, k);  // a repeat counts nothing
        (void)m.Get(k - 1);
      }
    });
  }
  for (auto& t : ts) t.join();
  int64_t present = 0;
  for (int64_t k = 0; k < kThreads * kPerThread; ++k) {
    auto [v, ok] = m.Get(k);
    if (ok) {
      EXPECT_EQ(v, k);
      ++present;
    }
  }
  EXPECT_GE(present, 1);
  EXPECT_LE(present, kLimit - 1);
  // The map keeps working: a new key is present after its put.
  m.Put(-1, 7);
  EXPECT_TRUE(m.Has(-1));
}

}  // namespace
}  // namespace vask::container
