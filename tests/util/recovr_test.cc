#include "util/recovr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vask::util {
namespace {

TEST(RecovrTest, VoidCallableReportsWhetherItFinished) {
  int ran = 0;
  EXPECT_TRUE(Recovr([&] { ++ran; }));
  EXPECT_FALSE(Recovr([&] {
    ++ran;
    throw std::runtime_error("boom");
  }));
  EXPECT_FALSE(Recovr([] { throw 42; }));  // not only std::exception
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

TEST(RecovrTest, OtherValuesComeBackOptional) {
  EXPECT_EQ(Recovr([] { return 3; }), std::optional<int>(3));
  EXPECT_FALSE(Recovr([]() -> int { throw 1; }).has_value());
}

}  // namespace
}  // namespace vask::util
