#include "container/consistenthash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pimo/util/checksum.h"

namespace vask::container {
namespace {

std::string BE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// The owner of a value computed straight from the point formula: the node of the
// smallest point at or above the value's hash, else of the smallest point.
int64_t BruteOwner(const std::vector<int64_t>& ids, int replicas, int64_t value) {
  const uint64_t h = pimo::CRC64(BE64(static_cast<uint64_t>(value)));
  bool have_above = false;
  uint64_t best_above = 0, smallest = std::numeric_limits<uint64_t>::max();
  int64_t owner_above = 0, owner_smallest = 0;
  for (int64_t id : ids) {
    for (int64_t i = 0; i < replicas; ++i) {
      uint64_t p = pimo::CRC64(BE64(static_cast<uint64_t>(i)) + BE64(static_cast<uint64_t>(id)));
      if (p >= h && (!have_above || p < best_above)) {
        have_above = true;
        best_above = p;
        owner_above = id;
      }
      if (p <= smallest) {
        smallest = p;
        owner_smallest = id;
      }
    }
  }
  return have_above ? owner_above : owner_smallest;
}

TEST(Consistenthash, EmptyRingReportsNotFound) {
  Consistenthash ring(8192);
  EXPECT_EQ(ring.Get(42), std::make_pair(int64_t{0}, false));
  ring.Add({7});
  EXPECT_TRUE(ring.Get(42).second);
  ring.Del(7);
  EXPECT_EQ(ring.Get(42), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(ring.Len(), 0u);

  Consistenthash no_points(0);  // members but no points
  no_points.Add({1, 2});
  EXPECT_FALSE(no_points.Get(42).second);
}

TEST(Consistenthash, OwnersMatchThePointFormula) {
  const std::vector<int64_t> ids = {1001, -5, 0x7fffffffffffff00};
  Consistenthash ring(8192);
  ring.Add(ids);
  EXPECT_EQ(ring.Len(), 3u * 8192);
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{123456789},
                    std::numeric_limits<int64_t>::min(), int64_t{0x5a5a5a5a}}) {
    auto [owner, ok] = ring.Get(v);
    ASSERT_TRUE(ok);
    EXPECT_EQ(owner, BruteOwner(ids, 8192, v)) << "value " << v;
  }
}

TEST(Consistenthash, SameMembersGiveSameOwnerWhateverTheOrder) {
  Consistenthash a(8192), b(8192);
  a.Add({11, 22});
  b.Add({22});
  b.Add({11});
  b.Add({22});  // already a member: adds no points
  EXPECT_EQ(b.Len(), 2u * 8192);
  int owners_11 = 0;
  for (int64_t v = 0; v < 200; ++v) {
    EXPECT_EQ(a.Get(v), b.Get(v)) << v;
    owners_11 += a.Get(v).first == 11;
  }
  // Both members own part of the ring.
  EXPECT_GT(owners_11, 0);
  EXPECT_LT(owners_11, 200);
}

// A value hashing above the largest point belongs to the owner of the smallest.
TEST(Consistenthash, LookupWrapsAround) {
  constexpr int kReplicas = 4;
  const std::vector<int64_t> ids = {1, 2};
  Consistenthash ring(kReplicas);
  ring.Add(ids);
  uint64_t largest = 0, smallest = std::numeric_limits<uint64_t>::max();
  int64_t owner_smallest = 0;
  for (int64_t id : ids) {
    for (int64_t i = 0; i < kReplicas; ++i) {
      uint64_t p = Consistenthash::Point(i, id);
      EXPECT_EQ(p, pimo::CRC64(BE64(i) + BE64(id)));
      largest = std::max(largest, p);
      if (p < smallest) {
        smallest = p;
        owner_smallest = id;
      }
    }
  }
  int64_t v = 0;
  for (; v < 10'000'000; ++v) {
    if (pimo::CRC64(BE64(static_cast<uint64_t>(v))) > largest) break;
  }
  ASSERT_LT(v, 10'000'000) << "no value above the largest point";
  EXPECT_EQ(ring.Get(v), std::make_pair(owner_smallest, true));
}

TEST(Consistenthash, DelRemovesExactlyTheMembersPoints) {
  Consistenthash ring(8192);
  ring.Add({1, 2});
  ring.Del(2);
  EXPECT_EQ(ring.Len(), 8192u);
  for (int64_t v = 0; v < 100; ++v) EXPECT_EQ(ring.Get(v), std::make_pair(int64_t{1}, true));
  ring.Del(2);  // no member: nothing changes
  ring.Del(99);
  EXPECT_EQ(ring.Len(), 8192u);
  ring.Add({1});  // already a member
  EXPECT_EQ(ring.Len(), 8192u);
  // B can come back and the owners are those of a fresh ring.
  ring.Add({2});
  Consistenthash fresh(8192);
  fresh.Add({1, 2});
  for (int64_t v = 0; v < 100; ++v) EXPECT_EQ(ring.Get(v), fresh.Get(v)) << v;
}

}  // namespace
}  // namespace vask::container
