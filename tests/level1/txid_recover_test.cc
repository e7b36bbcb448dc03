/*
 * Checks that TxIds hands out positive ids it has not seen, from scripted and built-in draws, and
 * that errRecover turns exceptions into error 500.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "level1/recover.h"
#include "level1/txid.h"

namespace vask::level1 {
namespace {

TEST(TxIdTest, RedrawsWhileSeen) {
  sys::Node node;
  std::vector<int64_t> draws = {5, 5, -3, 0, 6, 5, 6, 7};
  size_t next = 0;
  // at() throws once the script runs out, which ends a redraw loop that would otherwise never
  // stop; next has already moved on by then, hence size + 1, or 9, below.
  TxIds ids(node, [&] { return draws.at(next++); });
  EXPECT_EQ(ids._newTxId(), 5);
  EXPECT_EQ(ids._newTxId(), 6);  // 5 again, -3 and 0 are drawn again
  ids.Seen(7);
  EXPECT_TRUE(ids.Contains(7));
  EXPECT_THROW(ids._newTxId(), std::out_of_range);  // 5, 6 and 7 are all seen
  EXPECT_EQ(next, draws.size() + 1);                // every draw was tried, then one past the end
}

TEST(TxIdTest, RealIdsArePositiveAndDistinct) {
  sys::Node node;
  node.UUID = 42;
  TxIds ids(node);
  std::set<int64_t> seen;
  for (int i = 0; i < 10000; i++) {
    int64_t id = ids._newTxId();
    EXPECT_GT(id, 0);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(ErrRecoverTest, FailuresBecome500) {
  logging::Logging log;
  std::string lines;
  log.SetConsoleSink([&](std::string_view l) { lines.append(l); });

  Error e = errRecover(&log, "Batch", []() -> Error { throw std::runtime_error("bad bytes"); });
  EXPECT_EQ(e.text(), "500");
  EXPECT_NE(lines.find("Batch"), std::string::npos);
  EXPECT_NE(lines.find("bad bytes"), std::string::npos);

  // An int is not a std::exception, so this needs a catch of everything.
  Result<int> r = errRecover(&log, "GetValue", []() -> Result<int> { throw 7; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "500");

  // The log may be null, and a callable returning void yields an Error.
  Error v = errRecover(nullptr, "reader", [] { throw std::logic_error("x"); });
  EXPECT_EQ(v.text(), "500");

  Result<std::string> s = errRecover(&log, "plain", [] { return std::string("ok"); });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "ok");
  EXPECT_TRUE(errRecover(&log, "void", [] {}).ok());
  // An error that is returned, not thrown, keeps its own code.
  EXPECT_EQ(errRecover(&log, "err", [] { return Error::Code(519); }).text(), "519");
}

}  // namespace
}  // namespace vask::level1
