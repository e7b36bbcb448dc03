/*
 * Pins the big-endian layout of the integer conversions and how they treat input that is too
 * short, too long or empty.
 */
#include "util/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::util {
namespace {

using namespace std::string_literals;

TEST(BytesTest, UtilSharesTheBigEndianReaders) {
  // The two bytes are read as 0x0100, not padded on the right to eight; the s suffix keeps the
  // NUL.
  EXPECT_EQ(BytesToInt64("\x01\x00"s), 256);
  EXPECT_EQ(BytesToInt64("\x00\x00\x00\x00\x00\x00\x01\x00\x07"s), 256);  // ninth ignored
  EXPECT_EQ(BytesToInt16(""), 0);
}

TEST(BytesTest, IntArrayRoundTripAndTrailingBytes) {
  std::vector<int64_t> in = {0, -1, INT64_MIN, INT64_MAX, 256};
  std::string bs = IntArrayToBytes(in);
  ASSERT_EQ(bs.size(), 40u);
  // The fifth value, 256, starts at 4 * 8 = 32.
  EXPECT_EQ(bs.substr(32), "\x00\x00\x00\x00\x00\x00\x01\x00"s);
  EXPECT_EQ(BytesToIntArray(bs), in);
  EXPECT_EQ(BytesToIntArray(bs + "\x01\x02\x03"s), in);  // fewer than 8 trailing: ignored
  EXPECT_TRUE(BytesToIntArray("\x01\x02"s).empty());
  EXPECT_TRUE(IntArrayToBytes({}).empty());
}

}  // namespace
}  // namespace vask::util
