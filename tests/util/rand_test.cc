/*
 * Checks that Rand gives 0 for a bound of zero or below and otherwise stays from 0 up to, but not
 * including, the bound.
 */
#include "util/rand.h"

#include <gtest/gtest.h>

#include <set>

namespace vask::util {
namespace {

TEST(RandTest, NonPositiveBoundGivesZero) {
  for (int64_t n : {int64_t{0}, int64_t{-5}, INT64_MIN}) EXPECT_EQ(Rand(n), 0) << n;
}

TEST(RandTest, StaysInRange) {
  // With a bound of 1, only 0 can pass.
  for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{1000}, INT64_MAX}) {
    for (int i = 0; i < 50; ++i) {
      int64_t r = Rand(n);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, n);
    }
  }
  EXPECT_TRUE(RandStrict(10).ok());
}

}  // namespace
}  // namespace vask::util
