/*
 * Checks the array and map helpers on small literals: which ones copy rather than modify, how
 * duplicates count, and how plain and concurrent maps convert into each other, with null pointers
 * standing for absent values.
 */
#include "util/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vask::util {
namespace {

using V = std::vector<int64_t>;

TEST(ArrayTest, SliceAscCopiesWithoutTouchingInput) {
  V in = {3, -1, 2, 2};
  EXPECT_EQ(ArraySliceAsc(in), (V{-1, 2, 2, 3}));
  EXPECT_EQ(in, (V{3, -1, 2, 2}));
}

TEST(ArrayTest, Equal) {
  V a = {3, 1, 2}, b = {1, 2, 3}, c = {1, 2}, d = {1, 2, 2}, e = {1, 1, 2}, empty;
  EXPECT_TRUE(ArrayEqual(a, b));
  EXPECT_FALSE(ArrayEqual(a, c));  // lengths differ
  EXPECT_FALSE(ArrayEqual(d, e));  // same length and members, other counts
  EXPECT_TRUE(ArrayEqual(empty, V{}));
  // The element type is spelled out because nullptr gives the compiler nothing to deduce it from.
  EXPECT_FALSE(ArrayEqual<int64_t>(nullptr, &empty));  // absent is never equal
  EXPECT_FALSE(ArrayEqual<int64_t>(&empty, nullptr));
  EXPECT_FALSE(ArrayEqual<int64_t>(nullptr, nullptr));
}

TEST(ArrayTest, ContainSubAndToMap) {
  V a = {5, 1, 5, 2};
  EXPECT_TRUE(ArrayContain(a, int64_t{2}));
  EXPECT_FALSE(ArrayContain(a, int64_t{3}));
  // Both 5s go and the rest keep their order: {5, 1, 5, 2} becomes {1, 2}.
  EXPECT_EQ(ArraySub2(a, int64_t{5}), (V{1, 2}));
  EXPECT_EQ(ArraySub2(a, int64_t{9}), a);
  auto m = ArrayToMap2(a, int8_t{1});
  // Four elements give three keys, since the repeated 5 collapses into one.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(5), 1);
}

TEST(ArrayTest, ConcurrentMapConversions) {
  // The explicit length keeps the single NUL byte; a bare "\0" literal would convert to an empty
  // string.
  std::unordered_map<std::string, std::string> plain = {{"a", "1"}, {"b", std::string("\0", 1)}};
  auto sync = Map2SyncMap(plain);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->Get("b").first, std::string("\0", 1));
  EXPECT_EQ(SyncMap2Map(*sync), plain);

  auto keys = MapToArray(*sync);
  // Sorting keeps the comparison independent of the map's key order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  container::Map<int64_t, int8_t> ids;
  ids.Put(7, 1);
  EXPECT_EQ(MapToArray(ids), (V{7}));

  // Absent in, absent out.
  const std::unordered_map<std::string, int8_t>* noPlain = nullptr;
  const container::Map<std::string, int8_t>* noSync = nullptr;
  const container::Map<int64_t, int8_t>* noIds = nullptr;
  EXPECT_EQ(Map2SyncMap(noPlain), nullptr);
  EXPECT_FALSE(SyncMap2Map(noSync).has_value());
  EXPECT_FALSE(MapToArray(noIds).has_value());
}

}  // namespace
}  // namespace vask::util
