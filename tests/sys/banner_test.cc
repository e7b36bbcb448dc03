#include "sys/banner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::sys {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  out.push_back(s.substr(start));  // after the last line feed
  return out;
}

TEST(BannerTest, SizeAndFrame) {
  const std::string& b = StartBanner();
  ASSERT_EQ(b.size(), 981u);
  EXPECT_EQ(b.front(), '\n');
  EXPECT_EQ(b.back(), '\t');
  std::vector<std::string> lines = Lines(b);
  ASSERT_EQ(lines.size(), 13u);  // empty first, eleven drawn, the closing tab
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "\t");
  const std::string indent(14, ' ');
  for (size_t i = 1; i <= 11; ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.size(), 88u) << i;
    EXPECT_EQ(l.substr(0, 14), indent) << i;
    const std::string draw = l.substr(14);
    EXPECT_EQ(draw.find_first_not_of("= "), std::string::npos) << i;
    if (i == 1 || i == 11) {
      EXPECT_EQ(draw, std::string(74, '='));
    } else {
      EXPECT_EQ(draw.substr(0, 3), "===");
      EXPECT_EQ(draw.substr(71), "===");
      EXPECT_NE(draw.substr(3, 68).find(' '), std::string::npos);  // not a solid rule
    }
  }
  // The letters are drawn: the inner rows are not all blank.
  EXPECT_NE(lines[5].substr(17, 68).find('='), std::string::npos);
}

}  // namespace
}  // namespace vask::sys
