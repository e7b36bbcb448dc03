// The operation frame: routing (serve here or forward), forwarding both ways
// for every operation, slots, the shared checks, the catcher of failures and
// the stripes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "key/key.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "level2/table_def.h"
#include "util/checksum.h"

namespace vask::level2 {
namespace {

using testing::Def;
using testing::FakeCluster;

// Records what reached the peer and answers with a fixed reply.
struct Recorder {
  // Guards calls, because the cluster's api slots may be used from several threads at once. The
  // tests read calls without it, once the operation under test has returned.
  std::mutex mu;
  std::vector<std::pair<int64_t, int8_t>> calls;  // (uuid, op)
  // Left as it is, the reply carries no error text, which the schema operations and row updates
  // take as success.
  stub::TableParam reply;
  std::optional<stub::TableParam> operator()(const stub::TableParam&, int64_t uuid, int8_t op) {
    std::lock_guard<std::mutex> g(mu);
    calls.emplace_back(uuid, op);
    return reply;
  }
};

// Makes a new Recorder fc's forwarding target.
std::shared_ptr<Recorder> RecordForwards(FakeCluster& fc) {
  // Shared ownership is needed here. The forwarding target is a std::function that copies what it
  // captures, so a Recorder captured by value would log the calls in a copy that the test never
  // sees.
  auto rec = std::make_shared<Recorder>();
  fc.SetProxy(
      [rec](const stub::TableParam& tp, int64_t u, int8_t op) { return (*rec)(tp, u, op); });
  return rec;
}

// Declared ahead because the routing tests use it before its definition, which stands next to the
// two-hop test.
Stub SampleRow();

// ---- routing ----

struct WriteRoute {
  const char* name;
  bool run;
  std::vector<int64_t> peers;
  // Becomes option CLUSTER_NUM, the number of running nodes the cluster needs. With two peers and
  // clus 3 the write stays here and answers "502"; with one peer and clus 1 it is forwarded.
  int clus;
  bool forwarded;
  std::string err;  // answer when served here ("" success)
};

TEST(FrameTest, WriteSideForwardsOnlyFromANodeThatIsNotRunningToEnoughRunningNodes) {
  // With clus 0 the count alone would be met by no peers at all, yet the stand-alone node that is
  // not running answers "502" and does not forward: at least one running peer is needed as well.
  const WriteRoute cases[] = {
      {"stand-alone running", true, {}, 0, false, ""},
      {"stand-alone not running", false, {}, 0, false, "502"},
      {"not running, two peers, clus 3", false, {7, 8}, 3, false, "502"},
      {"not running, one peer, clus 1", false, {7}, 1, true, ""},
      {"not running, one peer, clus 0", false, {7}, 0, true, ""},
      {"running with a peer", true, {7}, 2, false, ""},
  };
  for (const WriteRoute& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster fc([&](sys::Options& o) { o.CLUSTER_NUM = c.clus; });
    fc.SetRun(c.run);
    fc.SetPeers(c.peers);
    auto rec = RecordForwards(fc);
    Level2 l2(fc.node, fc.api(), nullptr);
    Error e = l2.CreateTable(Def("t", {{"a", ""}}));
    EXPECT_EQ(rec->calls.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      // CreateTable leaves with uuid 0, unlike the keyed writes of the next test, which name the
      // executing node.
      EXPECT_EQ(rec->calls[0], (std::pair<int64_t, int8_t>{0, OP_CreateTable}));
      EXPECT_FALSE(e) << e.text();
    } else {
      EXPECT_EQ(e.ok() ? std::string() : e.text(), c.err);
    }
  }
}

// Writes that read a key and write it back run on the key's executing node:
// a running node forwards its own callers' updates, deletes and schema
// operations there, serves a forwarded one itself (no second hop), and keeps
// inserts. A node that is not running sends such writes to the executing node.
TEST(FrameTest, KeyedWritesRunOnTheKeysExecutingNode) {
  struct Case {
    const char* name;
    bool run;
    // 0 is a call by this node's own user; 1 is a call that a peer has already forwarded once.
    int call;
    int64_t excu;         // 0: this node
    int64_t forwardedTo;  // -1: served here
  };
  // The first two cases differ in call alone: the same executing node 7 gets the user's call but
  // not the forwarded one. Without that difference, two nodes that disagree on the executing node
  // could pass a write back and forth.
  const Case cases[] = {
      {"running, executed by peer 7", true, 0, 7, 7},
      {"running, forwarded call, executed by peer 7", true, 1, 7, -1},
      {"running, executed here", true, 0, 0, -1},
      {"not running, executed by peer 8", false, 0, 8, 8},
  };
  using Op = std::function<Error(Level2&, int call)>;
  const std::vector<std::pair<int8_t, Op>> ops = {
      {OP_Update, [](Level2& l, int call) { return l.Update(call, SampleRow()); }},
      {OP_Delete, [](Level2& l, int call) { return l.Delete(call, SampleRow()); }},
      {OP_AlterTable,
       [](Level2& l, int call) {
         // AlterTable takes no call argument, so the forwarded form has to come in through
         // ServeProxy, with the definition packed into a param as a peer would send it.
         stub::TableParam tp;
         tp.__set_Stub(Def("t", {{"a", ""}}));
         return call == 0 ? l.AlterTable(tp.Stub)
                          : Error::Text(l.ServeProxy(OP_AlterTable, tp).Err);
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [op, run] : ops) {
      SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(op));
      // With two peers and a need of one, the node that is not running has enough running nodes to
      // forward to, so the executing node alone decides the target.
      FakeCluster fc([&](sys::Options& o) { o.CLUSTER_NUM = 1; });
      fc.SetRun(c.run);
      fc.SetPeers({7, 8});
      fc.SetExcuNode(c.excu);
      auto rec = RecordForwards(fc);
      Level2 l2(fc.node, fc.api(), nullptr);
      (void)run(l2, c.call);
      // The operation's own answer is dropped: table t was never created in this store, so what
      // matters is where the call went.
      if (c.forwardedTo < 0) {
        EXPECT_TRUE(rec->calls.empty());
      } else {
        // Stops the test here when nothing was forwarded, before calls[0] is read from an empty
        // vector.
        ASSERT_EQ(rec->calls.size(), 1u);
        EXPECT_EQ(rec->calls[0], (std::pair<int64_t, int8_t>{c.forwardedTo, op}));
      }
    }
    // Inserts write fresh keys: a running node keeps them.
    if (c.run) {
      // A fresh cluster and recorder, so that calls left by the operations above cannot be taken
      // for a forwarded insert.
      FakeCluster fc([&](sys::Options& o) { o.CLUSTER_NUM = 1; });
      fc.SetPeers({7, 8});
      fc.SetExcuNode(c.excu);
      auto rec = RecordForwards(fc);
      Level2 l2(fc.node, fc.api(), nullptr);
      (void)l2.Insert(c.call, SampleRow());
      EXPECT_TRUE(rec->calls.empty());
    }
  }
}

struct ReadRoute {
  const char* name;
  bool run;
  std::vector<int64_t> peers;
  // The balancer's answer: 0 keeps the read here, another value is the uuid of the peer that
  // should serve it.
  int64_t lb;
  int call;
  int64_t forwardedTo;  // -1: not forwarded
};

TEST(FrameTest, ReadSideForwardsWhenNotRunningOrWhenTheBalancerNamesAPeerForALocalCall) {
  // A node that is not running passes on even a forwarded read, as long as a peer runs, and names
  // no peer (uuid 0). A running node follows the balancer for call 0 alone: with answer 9, call 0
  // goes to 9 and call 1 is served here, which ends the chain after one hop.
  const ReadRoute cases[] = {
      {"stand-alone not running", false, {}, 0, 0, -1},
      {"not running, a peer runs, forwarded call", false, {7}, 0, 1, 0},
      {"not running, a peer runs, local call", false, {7}, 0, 0, 0},
      {"running, balancer names 9, local call", true, {9}, 9, 0, 9},
      {"running, balancer names 9, forwarded call", true, {9}, 9, 1, -1},
      {"running, balancer says here", true, {9}, 0, 0, -1},
  };
  for (const ReadRoute& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster fc;
    fc.SetRun(c.run);
    fc.SetPeers(c.peers);
    fc.SetLB(c.lb);
    auto rec = RecordForwards(fc);
    // Table t does not exist in the local store, so a result of 5 proves that the peer's Seq was
    // handed back.
    rec->reply.Seq = 5;
    Level2 l2(fc.node, fc.api(), nullptr);
    Stub row;
    row.Tablename = "t";
    Result<int64_t> r = l2.SelectId(c.call, row);
    if (c.forwardedTo >= 0) {
      ASSERT_EQ(rec->calls.size(), 1u);
      EXPECT_EQ(rec->calls[0], (std::pair<int64_t, int8_t>{c.forwardedTo, OP_SelectId}));
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value(), 5);
    } else {
      EXPECT_TRUE(rec->calls.empty());
      if (!c.run) {
        // A read on a stand-alone node that is not running answers "501", where the write table
        // above expects "502" in the same state.
        EXPECT_EQ(r.error().text(), "501");
      }
    }
  }
}

TEST(FrameTest, ForwardedAnswers) {
  FakeCluster fc;
  // Not running with one peer: each call below goes to the proxy installed just before it, and
  // none reaches the local store.
  fc.SetRun(false);
  fc.SetPeers({7});
  Level2 l2(fc.node, fc.api(), nullptr);
  Stub row;
  row.Tablename = "t";

  // No answer: "520"; the definition lists are empty instead.
  fc.SetProxy([](const stub::TableParam&, int64_t, int8_t) { return std::nullopt; });
  EXPECT_EQ(l2.Insert(0, Def("t", {{"a", "1"}})).error().text(), "520");
  EXPECT_EQ(l2.SelectId(0, row).error().text(), "520");
  Result<Stubs> defs = l2.LoadTableInfo();
  ASSERT_TRUE(defs.ok());
  EXPECT_TRUE(defs.value().empty());

  // The peer's error text is the error, whole; its code when it is one.
  fc.SetProxy([](const stub::TableParam&, int64_t, int8_t) {
    stub::TableParam a;
    a.Seq = 99;  // ignored next to an error
    a.Err = "409";
    return std::optional<stub::TableParam>(a);
  });
  Error e = l2.CreateTable(Def("t", {{"a", ""}}));
  EXPECT_EQ(e.text(), "409");
  EXPECT_EQ(e.code(), 409);
  // Insert returns its id from Seq, so it has to look at Err first; otherwise this refused insert
  // would come back as a new row with id 99.
  EXPECT_FALSE(l2.Insert(0, Def("t", {{"a", "1"}})).ok());

  // Texts that are not codes never reach the caller: the store's not-found
  // text is a missing row, anything else an undefined failure.
  const std::pair<std::string, std::string> texts[] = {
      {"leveldb: not found", "410"}, {"Corruption: bad block", "500"}, {"0410", "500"}};
  for (const auto& [peer, want] : texts) {
    // The capture copies peer by name, since a structured binding cannot be captured directly in
    // C++17. Each round replaces the proxy of the round before.
    fc.SetProxy([peer = peer](const stub::TableParam&, int64_t, int8_t) {
      stub::TableParam a;
      a.Err = peer;
      return std::optional<stub::TableParam>(a);
    });
    // Update returns a plain Error and SelectById a Result, so both kinds of return are checked
    // for the same translation.
    EXPECT_EQ(l2.Update(0, Def("t", {{"a", "1"}})).text(), want) << peer;
    EXPECT_EQ(l2.SelectById(0, SampleRow()).error().text(), want) << peer;
  }

  // An answer of a row operation that carries neither a row nor an error is
  // no row, not an empty one.
  fc.SetProxy([](const stub::TableParam&, int64_t, int8_t) {
    return std::optional<stub::TableParam>(stub::TableParam());
  });
  row.ID = 1;
  EXPECT_EQ(l2.SelectById(0, row).error().text(), "410");
  // Nor is it a new row of id 0: an insert that got no id failed.
  EXPECT_EQ(l2.Insert(0, Def("t", {{"a", "1"}})).error().text(), "520");
  EXPECT_EQ(l2.InsertMq(0, Def("t", {{"msg", "1"}})).error().text(), "520");
}

// ---- every operation through two hops: A (not running) -> B.ServeProxy ->
// B (not running either) -> C. What C receives must be what A sent, and C's
// answer must come back to A's caller unchanged.

struct Hop {
  const char* name;
  int8_t op;
  // Returns text rather than the result itself, so that operations with four different result
  // types fit in one table.
  std::function<std::string(Level2&)> call;      // runs the operation on A, describes the result
  // Fills a fresh param; fields it leaves alone stay unset, as in a real answer to that kind of
  // operation.
  std::function<void(stub::TableParam&)> reply;  // C's answer
  std::string want;
};

Stub SampleRow() {
  // The explicit length keeps the zero byte: built from the bare literal the string would end at
  // once and be empty. Together with the empty column b this checks that binary and empty values
  // survive the wire form.
  Stub r = Def("orders", {{"a", std::string("\x00\x01", 2)}, {"b", ""}}, {{"a", 0}});
  r.ID = 12;
  return r;
}

// The Show overloads put the outcome first ("seq", "row", "rows", "ok" or "err"), so an error can
// never compare equal to a value.
std::string Show(const Result<int64_t>& r) {
  return r.ok() ? "seq " + std::to_string(r.value()) : "err " + r.error().text();
}
std::string Show(const Error& e) { return e ? "err " + e.text() : "ok"; }
std::string Show(const Result<Stub>& r) {
  return r.ok() ? "row " + r.value().Tablename + "/" + std::to_string(r.value().ID)
                : "err " + r.error().text();
}
std::string Show(const Result<Stubs>& r) {
  if (!r.ok()) return "err " + r.error().text();
  std::string s = "rows";
  for (const Stub& x : r.value()) s += " " + x.Tablename + "/" + std::to_string(x.ID);
  return s;
}

void SeqReply(stub::TableParam& p) { p.Seq = 77; }
void RowReply(stub::TableParam& p) { p.__set_Stub(SampleRow()); }
void RowsReply(stub::TableParam& p) {
  Stub a = SampleRow();
  // The second row differs in id, so a lost, repeated or swapped row changes the text: "rows
  // orders/12 orders/13".
  Stub b = SampleRow();
  b.ID = 13;
  p.__set_StubArray({a, b});
}
void ErrReply(stub::TableParam& p) { p.Err = "413"; }
// An untouched param is a full answer for operations that return just an Error: an empty Err means
// success. The same param is a failure for an insert, as ForwardedAnswers shows.
void NoReply(stub::TableParam&) {}

TEST(FrameTest, EveryOperationTravelsAsItsNumberedParamAndComesBack) {
  const std::string big(25, 'v');  // an index value of 20 bytes or more travels whole
  const Hop hops[] = {
      {"Insert", OP_Insert, [](Level2& l) { return Show(l.Insert(0, SampleRow())); }, SeqReply,
       "seq 77"},
      {"InsertMq", OP_InsertMq, [](Level2& l) { return Show(l.InsertMq(0, SampleRow())); },
       SeqReply, "seq 77"},
      {"SelectId", OP_SelectId, [](Level2& l) { return Show(l.SelectId(0, SampleRow())); },
       SeqReply, "seq 77"},
      {"SelectIdByIdx", OP_SelectIdByIdx,
       [&](Level2& l) { return Show(l.SelectIdByIdx(0, "orders", "a", big)); }, SeqReply, "seq 77"},
      {"SelectById", OP_SelectById, [](Level2& l) { return Show(l.SelectById(0, SampleRow())); },
       RowReply, "row orders/12"},
      {"SelectsByIdLimit", OP_SelectsByIdLimit,
       [](Level2& l) { return Show(l.SelectsByIdLimit(0, SampleRow(), 3, 9)); }, RowsReply,
       "rows orders/12 orders/13"},
      {"SelectByIdx", OP_SelectByIdx,
       [](Level2& l) { return Show(l.SelectByIdx(0, "orders", "a", "")); }, RowReply,
       "row orders/12"},
      {"SelectsByIdx", OP_SelectsByIdx,
       [](Level2& l) { return Show(l.SelectsByIdx(0, "orders", "a", "x")); }, RowsReply,
       "rows orders/12 orders/13"},
      {"SelectsByIdxLimit", OP_SelectsByIdxLimit,
       [](Level2& l) {
         // The empty value in the middle of the list and the negative limit must reach the far
         // side as given; neither may be dropped or treated as a missing argument on the way.
         return Show(l.SelectsByIdxLimit(0, "orders", "a", {"x", "", "y"}, 2, -4));
       },
       RowsReply, "rows orders/12 orders/13"},
      {"Update", OP_Update, [](Level2& l) { return Show(l.Update(0, SampleRow())); }, NoReply,
       "ok"},
      {"Delete", OP_Delete, [](Level2& l) { return Show(l.Delete(0, SampleRow())); }, ErrReply,
       "err 413"},
      {"CreateTable", OP_CreateTable, [](Level2& l) { return Show(l.CreateTable(SampleRow())); },
       NoReply, "ok"},
      {"AlterTable", OP_AlterTable, [](Level2& l) { return Show(l.AlterTable(SampleRow())); },
       ErrReply, "err 413"},
      {"CreateTableMq", OP_CreateTableMq,
       [](Level2& l) { return Show(l.CreateTableMq(SampleRow())); }, NoReply, "ok"},
      {"DropTable", OP_DropTable, [](Level2& l) { return Show(l.DropTable(SampleRow())); }, NoReply,
       "ok"},
      {"LoadTableInfo", OP_LoadTableInfo, [](Level2& l) { return Show(l.LoadTableInfo()); },
       RowsReply, "rows orders/12 orders/13"},
      {"LoadMQTableInfo", OP_LoadMQTableInfo, [](Level2& l) { return Show(l.LoadMQTableInfo()); },
       RowsReply, "rows orders/12 orders/13"},
      {"DeleteBatches", OP_DeleteBatches,
       [](Level2& l) { return Show(l.DeleteBatches(0, "orders", -5, 40)); }, NoReply, "ok"},
      {"DeleteBatch", OP_DeleteBatch,
       [](Level2& l) {
         return Show(l.DeleteBatch(0, "orders", {3, 1, 3}));
       },
       NoReply, "ok"},
      {"SelectByIdxDescLimit", OP_SelectByIdxDescLimit,
       [](Level2& l) { return Show(l.SelectByIdxDescLimit(0, "orders", "a", "x", 8, 2)); },
       RowsReply, "rows orders/12 orders/13"},
      {"SelectByIdxAscLimit", OP_SelectByIdxAscLimit,
       [](Level2& l) { return Show(l.SelectByIdxAscLimit(0, "orders", "a", "x", -1, 0)); },
       RowsReply, "rows orders/12 orders/13"},
      {"SelectIdByIdxSeq", OP_SelectIdByIdxSeq,
       [](Level2& l) { return Show(l.SelectIdByIdxSeq(0, "orders", "a", "x", 4)); }, SeqReply,
       "seq 77"},
  };
  // Pins the number of rows, so a new operation needs both a row here and a new count.
  // ServingSideRefusesUnusableRequests uses 23 and 0 as unknown numbers and would have to follow.
  static_assert(sizeof(hops) / sizeof(hops[0]) == 22);
  for (const Hop& h : hops) {
    SCOPED_TRACE(h.name);
    FakeCluster a, b, c;
    // With both nodes stopped and one peer each, A forwards its user's call and B forwards what it
    // is asked to serve. C is no node with a table layer: B's proxy plays its part.
    a.SetRun(false);
    a.SetPeers({2});
    b.SetRun(false);
    b.SetPeers({3});
    Level2 la(a.node, a.api(), nullptr);
    Level2 lb(b.node, b.api(), nullptr);
    std::vector<stub::TableParam> sent, arrived;
    std::vector<int8_t> ops;
    // B serves the request inside A's call, on the same thread, so the vectors need no lock and
    // are complete when h.call returns.
    a.SetProxy([&](const stub::TableParam& tp, int64_t, int8_t op) {
      sent.push_back(tp);
      ops.push_back(op);
      return std::optional<stub::TableParam>(lb.ServeProxy(op, tp));
    });
    b.SetProxy([&](const stub::TableParam& tp, int64_t, int8_t op) {
      arrived.push_back(tp);
      ops.push_back(op);
      stub::TableParam r;
      h.reply(r);
      return std::optional<stub::TableParam>(r);
    });
    EXPECT_EQ(h.call(la), h.want);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(arrived.size(), 1u);
    // One entry comes from each link, so the operation number must be the same on both hops.
    EXPECT_EQ(ops, (std::vector<int8_t>{h.op, h.op}));
    // Each link encodes and decodes the param, so equality here also means that nothing was lost
    // in the wire form or when B unpacked the request and packed it again.
    EXPECT_TRUE(sent[0] == arrived[0]);
  }
}

TEST(FrameTest, ServingSideRefusesUnusableRequests) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  stub::TableParam noStub;
  // The node is running, so "401" comes from the missing row and not from the node's state.
  for (int8_t op : {OP_Insert, OP_Update, OP_Delete, OP_CreateTable, OP_DropTable, OP_SelectById}) {
    // The cast makes the message show a number; an int8_t would be streamed as a character.
    EXPECT_EQ(l2.ServeProxy(op, noStub).Err, "401") << int(op);
  }
  // An absent index value is refused, while an empty one is a legal search: the two-hop test sends
  // "" through SelectByIdx and gets a row.
  stub::TableParam noValue;
  noValue.TableName = "t";
  noValue.IdxName = "a";
  EXPECT_EQ(l2.ServeProxy(OP_SelectByIdx, noValue).Err, "401");
  EXPECT_EQ(l2.ServeProxy(OP_SelectsByIdxLimit, noValue).Err, "401");
  // A range whose last id does not fit 64 bits.
  stub::TableParam range;
  range.TableName = "t";
  // Start + Limit would be four above the largest int64, so the end of the range has to be checked
  // before it is computed.
  range.Start = std::numeric_limits<int64_t>::max() - 1;
  range.Limit = 5;
  EXPECT_EQ(l2.ServeProxy(OP_DeleteBatches, range).Err, "401");
  // An unknown number answers the request unchanged.
  range.TopicKey = "k";
  EXPECT_TRUE(l2.ServeProxy(23, range) == range);
  EXPECT_TRUE(l2.ServeProxy(0, range) == range);
}

TEST(FrameTest, ArgumentsRefusedBeforeAnySlotOrForward) {
  FakeCluster fc([](sys::Options& o) {
    o.COCURRENT_PUT = 0;  // a slot would be a time-out, not 401
    o.COCURRENT_GET = 0;
    o.ReadTimeout = std::chrono::milliseconds(1);
    o.WaitTimeout = std::chrono::milliseconds(1);
  });
  Level2 l2(fc.node, fc.api(), nullptr);
  Stub noId = SampleRow();
  noId.ID = 0;
  // In the last case the distance from the smallest int64 to 1 is 2^63 + 1, which is more than an
  // int64 can hold, so the range is refused although both ends are valid numbers.
  const std::pair<const char*, std::function<Error()>> cases[] = {
      {"Delete id 0", [&] { return l2.Delete(0, noId); }},
      {"SelectIdByIdx no table", [&] { return l2.SelectIdByIdx(0, "", "a", "v").error(); }},
      {"SelectByIdx no index", [&] { return l2.SelectByIdx(0, "t", "", "v").error(); }},
      {"SelectsByIdx no index", [&] { return l2.SelectsByIdx(0, "t", "", "v").error(); }},
      {"Desc no table", [&] { return l2.SelectByIdxDescLimit(0, "", "a", "v", 1, 1).error(); }},
      {"Asc no table", [&] { return l2.SelectByIdxAscLimit(0, "", "a", "v", 1, 1).error(); }},
      {"Seq 0", [&] { return l2.SelectIdByIdxSeq(0, "t", "a", "v", 0).error(); }},
      {"Limit start -1", [&] { return l2.SelectsByIdxLimit(0, "t", "a", {"v"}, -1, 1).error(); }},
      {"Limit 0", [&] { return l2.SelectsByIdxLimit(0, "t", "a", {"v"}, 0, 0).error(); }},
      {"range overflow",
       [&] { return l2.DeleteBatches(0, "t", std::numeric_limits<int64_t>::min(), 1); }},
  };
  for (const auto& [name, run] : cases) {
    EXPECT_EQ(run().text(), "401") << name;
  }
  // A request that waits for a slot in vain is counted, as the next test shows, so zero here means
  // that these calls never got as far as the slots.
  EXPECT_EQ(l2.putCount(), 0);
  EXPECT_EQ(l2.getCount(), 0);
  EXPECT_EQ(fc.proxies.load(), 0);
}

// ---- slots ----

TEST(FrameTest, NoSlotWithinTheTimeOutAnswers506AndCountsTheRequest) {
  FakeCluster fc([](sys::Options& o) {
    o.COCURRENT_PUT = 0;
    o.COCURRENT_GET = 0;
    o.ReadTimeout = std::chrono::milliseconds(5);
    o.WaitTimeout = std::chrono::milliseconds(5);
  });
  Level2 l2(fc.node, fc.api(), nullptr);
  EXPECT_EQ(l2.CreateTable(Def("t", {{"a", ""}})).text(), "506");
  EXPECT_EQ(l2.DropTable(Def("t", {{"a", ""}})).text(), "506");
  EXPECT_EQ(l2.SelectId(0, SampleRow()).error().text(), "506");
  // The counters hold requests made, not requests served: two writes and one read, all timed out.
  // ccPut and ccGet count slots held at the moment and stay at 0.
  EXPECT_EQ(l2.putCount(), 2);
  EXPECT_EQ(l2.getCount(), 1);
  EXPECT_EQ(l2.ccPut(), 0);
  EXPECT_EQ(l2.ccGet(), 0);
  EXPECT_TRUE(fc.Keys("2_5_").empty());

  // The schema listing takes no slot.
  EXPECT_TRUE(l2.LoadTableInfo().ok());

  // The hooks must give the same figures as the counters above. CountGet is still 1 because the
  // schema listing in between was not counted.
  sys::Hooks hooks;
  l2.BindHooks(hooks);
  EXPECT_EQ(hooks.CountPut(), 2);
  EXPECT_EQ(hooks.CountGet(), 1);
  EXPECT_EQ(hooks.CcPut(), 0);
  EXPECT_EQ(hooks.CcGet(), 0);
}

TEST(FrameTest, SlotIsHeldForTheWholeOperationAndGivenBack) {
  FakeCluster fc([](sys::Options& o) {
    o.COCURRENT_PUT = 1;
    o.ReadTimeout = std::chrono::milliseconds(20);
  });
  // Forwarding is used to stop the operation midway: the proxy below blocks, and the slot stays
  // taken for as long as it does.
  fc.SetRun(false);
  fc.SetPeers({7});
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  fc.SetProxy([&](const stub::TableParam&, int64_t, int8_t) {
    std::unique_lock<std::mutex> g(mu);
    inside = true;
    cv.notify_all();
    // The wait gives up mu while it sleeps, which lets the main thread look at inside and later
    // set release.
    cv.wait(g, [&] { return release; });
    return std::optional<stub::TableParam>(stub::TableParam());
  });
  Level2 l2(fc.node, fc.api(), nullptr);
  std::thread t([&] { EXPECT_FALSE(l2.CreateTable(Def("t", {{"a", ""}}))); });
  {
    std::unique_lock<std::mutex> g(mu);
    // Once inside is set the thread has passed the slot, so the checks that follow do not depend
    // on timing.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return inside; }));
  }
  EXPECT_EQ(l2.ccPut(), 1);
  // The one slot is taken: another write waits out option read.
  EXPECT_EQ(l2.AlterTable(Def("t", {{"a", ""}})).text(), "506");
  // Still 1: the write that timed out never had a slot, so it must not give one back. It does
  // count as a request, hence 2 in the next check.
  EXPECT_EQ(l2.ccPut(), 1);
  EXPECT_EQ(l2.putCount(), 2);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  // The slot is given back after the proxy returns, so ccPut can be read as 0 only when the thread
  // has finished.
  t.join();
  EXPECT_EQ(l2.ccPut(), 0);
  EXPECT_EQ(l2.putCount(), 2);
}

// ---- the catcher ----

TEST(FrameTest, AFailureInsideAnOperationAnswers500AndGivesTheSlotBack) {
  FakeCluster fc;
  ClusterApi api = fc.api();
  // The slots throw instead of returning an Error, which is a different way to fail from the store
  // texts in the next test. The return type is spelled out because a body that only throws would
  // be deduced as void.
  api.Has = [](const std::string&) -> bool { throw std::runtime_error("store broke"); };
  api.GetLocalLike = [](const std::string&) -> Result<db::KV> {
    throw std::runtime_error("store broke");
  };
  logging::Logging errLog;
  std::vector<std::string> lines;
  errLog.SetConsoleSink([&](std::string_view l) { lines.emplace_back(l); });
  Level2 l2(fc.node, api, &errLog);

  Error e = l2.CreateTable(Def("t", {{"a", ""}}));
  EXPECT_EQ(e.text(), "500");
  EXPECT_EQ(e.code(), sys::ERR_UNDEFINED);
  EXPECT_EQ(l2.ccPut(), 0);
  EXPECT_TRUE(fc.Keys("2_5_").empty());
  // The lines may be written in the background, so lines is not read until that work is done.
  errLog.WaitBackground();
  ASSERT_FALSE(lines.empty());
  // The user gets the bare "500"; the name of the operation and the text of the exception are
  // found in the log alone.
  EXPECT_NE(lines[0].find("CreateTable"), std::string::npos);
  EXPECT_NE(lines[0].find("store broke"), std::string::npos);

  // The serving side answers the caught failure as "500", never success.
  stub::TableParam req;
  req.__set_Stub(Def("t", {{"a", ""}}));
  EXPECT_EQ(l2.ServeProxy(OP_CreateTable, req).Err, "500");

  // The schema listing has no catcher: its caller sees the failure.
  EXPECT_THROW((void)l2.LoadTableInfo(), std::runtime_error);
  // The catalogue reload catches it and keeps the catalogue.
  l2.loadtableInfo();
  EXPECT_TRUE(l2.Vask.GetTableList()->empty());
}

TEST(FrameTest, StoreTextsOfALocalBodyBecomeCodes) {
  FakeCluster fc;
  ClusterApi api = fc.api();
  std::string text;
  // Takes text by reference, so setting it in the loop changes the next answer without building a
  // new Level2. Nothing is stored, so table t stays undefined and can be created again in each
  // round.
  api.Batch = [&text](int16_t, const db::KV&, const std::vector<std::string>&) {
    return Error::Text(text);
  };
  Level2 l2(fc.node, api, nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"IO error: No space left on device", "500"}, {"leveldb: not found", "410"}, {"505", "505"}};
  for (const auto& [t, want] : cases) {
    text = t;
    EXPECT_EQ(l2.CreateTable(Def("t", {{"a", ""}})).text(), want) << t;
  }
}

TEST(FrameTest, AForwardThatThrowsAnswers500) {
  FakeCluster fc;
  fc.SetRun(false);
  fc.SetPeers({7});
  fc.SetProxy([](const stub::TableParam&, int64_t, int8_t) -> std::optional<stub::TableParam> {
    throw std::runtime_error("link broke");
  });
  Level2 l2(fc.node, fc.api(), nullptr);
  // One read and one write, since each side has its own slots and both must be free again after
  // the exception.
  EXPECT_EQ(l2.SelectsByIdx(0, "t", "a", "v").error().text(), "500");
  EXPECT_EQ(l2.Insert(0, SampleRow()).error().text(), "500");
  EXPECT_EQ(l2.ccGet(), 0);
  EXPECT_EQ(l2.ccPut(), 0);
}

// ---- shared checks ----

TEST(FrameTest, StateChecksPriority) {
  struct Case {
    const char* name;
    bool run;
    std::vector<int64_t> peers;
    int clus;
    bool withRow;
    std::string table;
    bool columns;
    // The expected answers of checkStat and checkOp, "" for success.
    std::string stat, op;
  };
  // The order of the checks shows where several things are wrong at once. An empty name wins over
  // the node's state in both checks. A missing row is "401" for checkOp, while checkStat passes
  // over it and reports the state, "502". "501" needs enough running nodes without this one;
  // otherwise it is "502".
  const Case cases[] = {
      {"ok", true, {}, 0, true, "t", true, "", ""},
      {"not running, alone", false, {}, 0, true, "t", true, "502", "502"},
      {"not running, enough peers", false, {7}, 1, true, "t", true, "501", "501"},
      {"running, too few", true, {}, 2, true, "t", true, "502", "502"},
      {"no row, not running", false, {}, 0, false, "", false, "502", "401"},
      {"empty name, not running", false, {}, 0, true, "", true, "401", "401"},
      {"no columns, running", true, {}, 0, true, "t", false, "", "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster fc([&](sys::Options& o) { o.CLUSTER_NUM = c.clus; });
    fc.SetRun(c.run);
    fc.SetPeers(c.peers);
    Level2 l2(fc.node, fc.api(), nullptr);
    Stub row;
    row.Tablename = c.table;
    if (c.columns) row.__set_Field({{"a", "1"}});
    const Stub* p = c.withRow ? &row : nullptr;
    Error s = l2.checkStat(p);
    Error o = l2.checkOp(p);
    EXPECT_EQ(s.ok() ? "" : s.text(), c.stat);
    EXPECT_EQ(o.ok() ? "" : o.text(), c.op);
  }
}

TEST(FrameTest, DefinitionAndNameChecks) {
  // Each pair is the longest accepted length and the first refused one.
  const std::string c80(80, 'c'), c81(81, 'c'), n127(127, 'n'), n128(128, 'n');
  EXPECT_EQ(Level2::checkTableStruct(nullptr).text(), "401");
  // The address of a temporary cannot be taken directly; the cast to a const reference allows it,
  // and the temporary lives until the end of the full expression, past the check.
  EXPECT_EQ(Level2::checkTableStruct(&static_cast<const Stub&>(Def("", {{"a", ""}}))).text(),
            "401");
  Stub none;
  none.Tablename = "t";
  EXPECT_EQ(Level2::checkTableStruct(&none).text(), "401");
  Stub empty = Def("t", {});
  EXPECT_EQ(Level2::checkTableStruct(&empty).text(), "401");
  Stub ok80 = Def("t", {{c80, ""}});
  EXPECT_FALSE(Level2::checkTableStruct(&ok80));
  // One column that is too long is enough, even beside a good one, and it has its own code, "408",
  // where the other faults give "401".
  Stub bad81 = Def("t", {{c81, ""}, {"a", ""}});
  EXPECT_EQ(Level2::checkTableStruct(&bad81).text(), "408");

  // All three names are at their limit at once. The 127-byte column passes here although
  // checkTableStruct stops at 80, so the two checks do not replace each other.
  EXPECT_FALSE(Level2::checkNames(Def(std::string(32767, 't'), {{n127, ""}}, {{n127, 0}})));
  EXPECT_EQ(Level2::checkNames(Def(std::string(32768, 't'), {{"a", ""}})).text(), "401");
  EXPECT_EQ(Level2::checkNames(Def("t", {{n128, ""}})).text(), "401");
  EXPECT_EQ(Level2::checkNames(Def("t", {{"a", ""}}, {{n128, 0}})).text(), "401");
}

TEST(FrameTest, IndexValueText) {
  // The text is kept up to 19 bytes; from 20 bytes on it is replaced by the decimal CRC64.
  const std::string v19(19, 'x'), v20(20, 'x');
  EXPECT_EQ(Level2::idxValue(v19), v19);
  EXPECT_EQ(Level2::idxValue(""), "");
  EXPECT_EQ(Level2::idxValue(v20), std::to_string(util::CRC64(v20)));
  // Digits get no special treatment: the length decides, so this 24-digit text is hashed too.
  EXPECT_EQ(Level2::idxValue("123456789012345678901234"),
            std::to_string(util::CRC64("123456789012345678901234")));
}

// ---- stripes ----

TEST(FrameTest, StripesAreTakenOnceEachInAscendingOrder) {
  lock::Strlock l(8);
  // Keys on three distinct stripes, and one more on the highest of them.
  std::map<size_t, std::string> byStripe;
  for (int i = 0; byStripe.size() < 3; ++i) {
    const std::string k = "k" + std::to_string(i);
    byStripe.emplace(l.Stripe(k), k);
  }
  auto it = byStripe.begin();
  // Each declarator is evaluated in full before the next, so low is read before the iterator moves
  // on to mid.
  const std::string low = it->second, mid = (++it)->second, high = byStripe.rbegin()->second;
  std::string twin;
  // The other prefix makes twin a different key from high, although both share a stripe.
  for (int i = 0; twin.empty(); ++i) {
    const std::string k = "t" + std::to_string(i);
    if (l.Stripe(k) == l.Stripe(high)) twin = k;
  }
  {
    // The keys come out of order, and the highest stripe is wanted twice, first for reading and
    // then for writing. The guard has to merge the two into one lock of the stronger kind.
    StripeGuard g(l, {{high, StripeGuard::kRead},
                      {low, StripeGuard::kRead},
                      {twin, StripeGuard::kWrite},
                      {mid, StripeGuard::kRead}});
    const std::vector<size_t> s = g.Stripes();
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    EXPECT_EQ(std::set<size_t>(s.begin(), s.end()).size(), s.size());
    // The shared stripe is held for writing: no reader gets in; the others
    // are held for reading only.
    std::thread([&] {
      // The attempts run on another thread because the question is whether somebody else is kept
      // out. High was asked for reading, so a refused reader proves that twin's write request won.
      EXPECT_FALSE(l.TryRLock(high));
      EXPECT_FALSE(l.TryLock(low));
      EXPECT_TRUE(l.TryRLock(low));
      l.RUnlock(low);
    }).join();
  }
  // The guard has gone out of scope, so even the stripe it held for writing is free again.
  EXPECT_TRUE(l.TryLock(high));
  l.Unlock(high);
}

TEST(FrameTest, AGuardOfManyKeysHoldsEachStripeOnce) {
  // Few stripes: the thread sanitizer tracks at most 64 locks held by one
  // thread.
  lock::Strlock l(48);
  std::vector<std::string> keys;
  std::set<size_t> distinct;
  for (int i = 0; i < 60000; ++i) {
    keys.push_back("2_0_1_id_" + std::to_string(i));
    distinct.insert(l.Stripe(keys.back()));
  }
  std::vector<StripeGuard::Want> wants;
  for (const std::string& k : keys) wants.push_back({k, StripeGuard::kWrite});
  // 60000 keys share at most 48 stripes, so nearly every key repeats a stripe. Locking one of them
  // a second time for writing on the same thread would block forever.
  StripeGuard g(l, wants);
  // The set iterates in ascending order, so this comparison checks the order of the stripes as
  // well as their number.
  EXPECT_EQ(g.Stripes(), std::vector<size_t>(distinct.begin(), distinct.end()));
}

TEST(FrameTest, OpposingStripeOrdersDoNotDeadlock) {
  lock::Strlock l(2);
  std::string a, b;
  // Goes on until a key on stripe 0 (a) and one on stripe 1 (b) have been found.
  for (int i = 0; a.empty() || b.empty(); ++i) {
    const std::string k = "x" + std::to_string(i);
    (l.Stripe(k) == 0 ? a : b) = k;
  }
  std::atomic<int> done{0};
  auto run = [&](const std::string& first, const std::string& second) {
    for (int i = 0; i < 2000; ++i) {
      // If the guard locked in the order given, one thread could hold stripe 0 and wait for 1
      // while the other held 1 and waited for 0. Sorted, both take stripe 0 first. The many rounds
      // make such an overlap likely.
      StripeGuard g(l, {{first, StripeGuard::kWrite}, {second, StripeGuard::kRead}});
    }
    done.fetch_add(1);
  };
  std::thread t1(run, a, b), t2(run, b, a);
  // A deadlock would show as a test that hangs here, not as a failed expectation.
  t1.join();
  t2.join();
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace vask::level2
