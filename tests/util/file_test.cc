/*
 * Tries the file helpers in a fresh temporary directory and the pattern matcher on literal cases,
 * among them long inputs that would stall or overflow a backtracking, recursive engine.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vask::util {
namespace {

TEST(FileTest, IsFileExist) {
  std::string t = (std::filesystem::temp_directory_path() / "vask-util-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so t needs a writable buffer and names the real
  // directory only after this call.
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  std::string f = t + "/f";
  // The temporary stream closes at the end of the statement, so the byte is written before
  // ReadFile runs.
  std::ofstream(f) << "x";
  EXPECT_TRUE(IsFileExist(t));  // a directory counts
  EXPECT_TRUE(IsFileExist(f));
  EXPECT_FALSE(IsFileExist(t + "/none"));
  EXPECT_FALSE(IsFileExist(""));
  auto r = ReadFile(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "x");
  std::filesystem::remove_all(t);
}

TEST(FileTest, MatchString) {
  struct Case {
    const char* pattern;
    std::string text;
    bool want;
  } cases[] = {
      {"^[a-z]+$", "abc", true},
      {"b", "abc", true},  // anywhere in the text
      {"^b", "abc", false},
      {"(", "(", false},  // invalid pattern: no match
      {"a{2,}", "caab", true},
      {"^\\d{4}-\\d{2}-\\d{2}$", "2024-01-01", true},
      {"(a*)*b", std::string(100000, 'a'), false},          // linear time, no backtracking blow-up
      {"^(((((a)))))+$", std::string(1 << 16, 'a'), true},  // no deep recursion
  };
  for (const auto& c : cases) EXPECT_EQ(MatchString(c.pattern, c.text), c.want) << c.pattern;
}

}  // namespace
}  // namespace vask::util
