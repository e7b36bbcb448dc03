#include "sys/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sys/errcode.h"
#include "sys/recover.h"

namespace vask {
namespace {

TEST(ErrorTest, CauseIsKeptButNotCompared) {
  const Error root = Error::Text("disk full");
  const Error mid = Error::Text("write binlog").WithCause(root);
  const Error top = Error::Code(sys::ERR_UNDEFINED).WithCause(mid);
  EXPECT_EQ(top.text(), "500");  // what a peer receives stays the bare code
  EXPECT_EQ(top.code(), sys::ERR_UNDEFINED);
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "write binlog");
  EXPECT_EQ(top.Describe(), "500: write binlog: disk full");
  EXPECT_EQ(top, Error::Code(sys::ERR_UNDEFINED));
  EXPECT_EQ(Error::Text("x").cause(), nullptr);
  // A success takes no cause, and an empty cause is none.
  EXPECT_TRUE(Error().WithCause(root).ok());
  EXPECT_EQ(Error().WithCause(root).cause(), nullptr);
  EXPECT_EQ(Error::Text("x").WithCause(Error()).cause(), nullptr);
}

TEST(ErrorTest, ResultFromAnEmptyErrorIsAFailure) {
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "500");
  // A log line shows that no failure was given: a fault of the caller.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().Describe(), "500: result made from an empty error");
}

TEST(CaughtErrorTest, CaughtFailureBecomes500WithItsText) {
  struct Case {
    const char* name;
    void (*raise)();
    const char* cause;
  };
  const Case cases[] = {
      {"std exception", [] { throw std::runtime_error("bad bytes"); }, "bad bytes"},
      {"other type", [] { throw 7; }, "unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    try {
      c.raise();
    } catch (...) {
      e = CaughtError();
    }
    EXPECT_EQ(e.text(), "500");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), c.cause);
  }
  // Outside a handler there is nothing to describe.
  EXPECT_EQ(CaughtError().text(), "500");
  EXPECT_EQ(CaughtError().cause(), nullptr);
}

TEST(RecoverTest, FailureHookRunsOnlyOnFailure) {
  int calls = 0;
  std::string seen;
  auto note = [&](const Error& e) {
    ++calls;
    seen = e.Describe();
  };
  EXPECT_EQ(Recover([] { return Error::Code(519); }, note).text(), "519");  // own errors pass
  EXPECT_EQ(calls, 0);
  Result<int> r = Recover([]() -> Result<int> { throw std::logic_error("x"); }, note);
  EXPECT_EQ(r.error().text(), "500");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "500: x");
  // A failing hook is dropped; the result is still the "500" error.
  Error e = Recover([] { throw 1; }, [](const Error&) { throw 2; });
  EXPECT_EQ(e.text(), "500");
}

}  // namespace
}  // namespace vask
