/*
 * Pins how transaction ids are put together and shows that they stay positive and distinct while
 * the clock stands still. The counter behind them is shared state that outlives a single test, so
 * the tests that depend on its position call SetTxCounter first. Time comes from the node's
 * localClock, which lets a test freeze it or count its readings.
 */
#include "util/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "util/bytes.h"
#include "util/checksum.h"

namespace vask::util {
namespace {

TEST(IdTest, TxIdLayout) {
  // High half: CRC-32 of (UUID, time); low half: the counter's low 32 bits.
  const int64_t uuid = 12345, now = 1700000000123456789;
  const uint32_t c = CRC32(Int64ToBytes(uuid) + Int64ToBytes(now));
  // The counter is advanced before use, so 41 here puts 42 in the low half.
  SetTxCounter(41);
  const int64_t id = NewTxId(uuid, now);
  const int64_t raw = static_cast<int64_t>((static_cast<uint64_t>(c) << 32) | 42u);
  EXPECT_EQ(id, raw < 0 ? -raw : raw);
}

TEST(IdTest, TxIdOfEdges) {
  // c fills the high half and the low 32 bits of k the low half, then the sign is dropped:
  // 0x80000000 with 1 is INT64_MIN + 1, which becomes INT64_MAX. A want of 0 means the pair gives
  // no usable id.
  struct Case {
    uint32_t c;
    uint64_t k;
    int64_t want;
  } cases[] = {
      {0, 1, 1},
      {0, uint64_t{1} << 31, int64_t{1} << 31},  // low half read unsigned
      {0, uint64_t{1} << 32, 0},                 // would be 0: not an id
      {1, uint64_t{1} << 32, int64_t{1} << 32},  // counter wrapped, high half kept
      {0x80000000u, 0, 0},                       // the minimum has no absolute value
      {0xffffffffu, 0xffffffffu, 1},             // -1 -> 1
      {0x80000000u, 1, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(TxIdOf(c.c, c.k), c.want) << c.c << " " << c.k;
}

TEST(IdTest, TxIdsInOneNanosecondDifferAcrossCounterWraps) {
  sys::Node node;
  node.UUID = 7;
  node.localClock = [] { return int64_t{1700000000000000000}; };  // a clock that stands still
  // Six ids from each start cross a boundary: from 2^32 - 3 the low halves run 0xfffffffe,
  // 0xffffffff, 0, 1, 2, 3.
  for (uint64_t start :
       {uint64_t{0}, (uint64_t{1} << 31) - 3, (uint64_t{1} << 32) - 3, (uint64_t{1} << 33) - 3}) {
    SetTxCounter(start);
    std::set<int64_t> ids;
    for (int i = 0; i < 6; ++i) {
      int64_t id = NewTxId(node);
      EXPECT_GT(id, 0) << start;
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 6u) << start;
  }
}

TEST(IdTest, TxIdsFromManyThreadsInOneNanosecondAreDistinct) {
  sys::Node node;
  node.UUID = 9;
  node.localClock = [] { return int64_t{42}; };
  SetTxCounter(0);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own got[t], sized beforehand, so no lock is needed; t is
    // captured by value because the loop goes on changing it.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewTxId(node));
    });
  }
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // UUID and time are the same for every id, so distinct results depend on no two threads drawing
  // the same counter value.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

TEST(IdTest, NewUUIDUsesTheNodeClock) {
  sys::Node node;
  int64_t t = 1;
  node.localClock = [&] { return t++; };
  std::set<uint32_t> ids;
  for (int i = 0; i < 20; ++i) {
    uint32_t id = NewUUID(node);
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  // t starts at 1, so 20 ids at 100 readings each leave it at 2001 or more.
  EXPECT_GE(t, 20 * 100 + 1);  // 100 readings per id
}

}  // namespace
}  // namespace vask::util
