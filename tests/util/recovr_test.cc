/*
 * Checks how Recovr turns the outcome of a callable into a return value, for callables returning
 * nothing, an Error, a Result or a plain value. A normal return passes through, while anything
 * thrown becomes an error with the text "500".
 */
#include "util/recovr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vask::util {
namespace {

TEST(RecovrTest, VoidCallableGivesAnErrorWhenItFails) {
  int ran = 0;
  EXPECT_TRUE(Recovr([&] { ++ran; }).ok());
  Error e = Recovr([&] {
    ++ran;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(e.text(), "500");
  // The outer text stays generic; the exception's own message is kept one level down, as the
  // cause.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "boom");
  EXPECT_EQ(Recovr([] { throw 42; }).text(), "500");  // not only std::exception
  // Both counting callables ran exactly once, the second one up to its throw.
  EXPECT_EQ(ran, 2);
}

TEST(RecovrTest, ErrorsAndResultsBecome500NeverEmptySuccess) {
  EXPECT_TRUE(Recovr([] { return Error(); }).ok());
  EXPECT_EQ(Recovr([] { return Error::Text("own"); }).text(), "own");
  Error e = Recovr([]() -> Error { throw std::logic_error("x"); });
  EXPECT_EQ(e.text(), "500");

  Result<int> ok = Recovr([] { return Result<int>(5); });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<std::string> bad = Recovr([]() -> Result<std::string> { throw std::bad_alloc(); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "500");
}

TEST(RecovrTest, OtherValuesComeBackAsResult) {
  Result<int> three = Recovr([] { return 3; });
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, 3);
  Result<int> failed = Recovr([]() -> int { throw 1; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "500");
}

}  // namespace
}  // namespace vask::util
