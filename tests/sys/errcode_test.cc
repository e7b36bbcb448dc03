/*
 * Checks that an error code's text is its decimal number, and that an exception object which
 * collects ids while tasks run becomes an error through its code alone. Ids put in never make it
 * fail, and a code of zero or below means no error.
 */
#include "sys/errcode.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sys/exception.h"

namespace vask::sys {
namespace {

TEST(ErrorsTest, TextIsTheDecimalCode) {
  const std::vector<std::pair<ErrCodeType, const char*>> cases = {
      {ERR_FILENOTEXIST, "201"}, {ERR_UNDEFINED, "500"}, {ERR_TIMEOUT, "506"},
      {ERR_SETSTAT, "519"},      {ERR_LOADLOG, "522"},   {ERR_AUTH_NOPASS, "1301"},
  };
  for (const auto& [code, text] : cases) {
    Error e = util::Errors(code);
    EXPECT_TRUE(e) << text;
    EXPECT_EQ(e.text(), text);
    EXPECT_EQ(e.code(), code);
  }
}

TEST(ExceptionTest, CodeZeroIsNoErrorEvenWithNodes) {
  Exception ex = NewException();
  EXPECT_FALSE(ex.Error());
  // The id 7 goes in twice, yet the walk below counts two entries, so a repeated id is held once.
  ex.Put(7);
  ex.Put(9);
  ex.Put(7);
  EXPECT_FALSE(ex.Error());
  int n = 0;
  ex.Map().Range([&](const int64_t& id, const int8_t& v) {
    EXPECT_TRUE(id == 7 || id == 9);
    EXPECT_EQ(v, 0);
    ++n;
    return true;
  });
  EXPECT_EQ(n, 2);
}

TEST(ExceptionTest, PositiveCodeGivesItsError) {
  Exception ex = NewException();
  ex.Code = -1;
  EXPECT_FALSE(ex.Error());
  ex.Code = ERR_BATCHFAIL;
  EXPECT_EQ(ex.Error().text(), "512");
}

TEST(ExceptionTest, FilledByConcurrentTasks) {
  Exception ex = NewException();
  std::vector<std::thread> tasks;
  for (int64_t id = 1; id <= 8; ++id) {
    tasks.emplace_back([&ex, id] {
      ex.Put(id);
      ex.Code = ERR_TIMEOUT;
    });
  }
  // The code is read after all joins. Each task stores the same one, so 506 results whichever
  // finishes last.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ex.Error().text(), "506");
  for (int64_t id = 1; id <= 8; ++id) EXPECT_TRUE(ex.Map().Has(id));
}

}  // namespace
}  // namespace vask::sys
