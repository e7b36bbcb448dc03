#include "level1/core/responders.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "level1/node_choice.h"
#include "level1/row_envelope.h"
#include "pimo/util/bytes.h"
#include "tx_fakes.h"

namespace vask::level1 {
namespace {

using testing::Msg;
using testing::TxBench;

PonBean BatchFirst(int64_t txid, int64_t from, std::vector<int64_t> clusterNode) {
  PonBean pb = Msg(2, txid, from, true);
  pb.OpType = 1;
  pb.__set_ClusterNode(std::move(clusterNode));
  BatchPacket bp;
  bp.__set_Kvmap({{"2_0_t_1", "row"}});
  bp.__set_Dels({"2_0_t_2"});
  pb.__set_Batch(bp);
  return pb;
}

TEST(PasPonBatch, RunNodeMakesItsTaskAndSendsItsView) {
  TxBench b;
  b.peers.running = {1, 2, 3};
  Responders r(*b.ware);
  EXPECT_TRUE(r.pas_ponBatch(BatchFirst(100, 2, {1, 2, 3})).ok());
  auto t = b.ware->Get(100);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ptype(), 22);
  auto sent = b.peers.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, 2);
  EXPECT_FALSE(sent[0].pon2);
  const PonBean& v = sent[0].pb;
  EXPECT_EQ(v.Ptype, 22);
  EXPECT_EQ(v.OpType, 1);
  EXPECT_EQ(v.Txid, 100);
  EXPECT_EQ(v.Fromuuid, TxBench::kOwn);
  EXPECT_FALSE(v.IsFirst || v.IsVerify);
  EXPECT_EQ(v.ClusterNode, (std::vector<int64_t>{1, 2, 3}));
  pon choice(b.node, {1, 2, 3});
  EXPECT_EQ(v.ExecNode, choice.ExcuBatchNodes({{"2_0_t_1", "row"}}, {"2_0_t_2"}));
  // The coordinator's confirmation then commits it.
  auto res = b.ware->pubLiveTaskPB(Msg(2, 100, 2, false, true), 2);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(b.written.size(), 1u);
  EXPECT_TRUE(b.ware->inTrashTx(100));
}

TEST(PasPonBatch, ByNodeState) {
  struct Case {
    const char* name;
    sys::STATTYPE st;
    std::vector<int64_t> clusterNode;
    std::string err;  // "" none
    bool task;        // a task was made
  };
  const Case cases[] = {
      {"PROXY counted as running", sys::PROXY, {1, 2}, "501", false},
      {"READY counted as running", sys::READY, {1, 2}, "501", false},
      {"READY not counted", sys::READY, {2}, "", true},
      {"PROXY not counted", sys::PROXY, {2}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.node.SYS_STAT.store(c.st);
    Responders r(*b.ware);
    Error e = r.pas_ponBatch(BatchFirst(101, 2, c.clusterNode));
    EXPECT_EQ(e ? e.text() : "", c.err);
    EXPECT_EQ(b.ware->Has(101), c.task);
    EXPECT_TRUE(b.peers.sent().empty()) << "only a RUN node sends a view";
  }
}

// On a link's reader the first step is taken only where it needs no wait
// and no task of the txid is live; otherwise nothing is done (the pool takes
// it). Where taken, the outcome is the pool's: task, view, or "501".
TEST(PasPonBatch, OnTheReader) {
  struct Case {
    const char* name;
    PonBean msg;
    sys::STATTYPE st;
    bool liveTask;  // a task of the txid exists already
    bool taken;
    std::string err;  // taken: "" none
    bool view;
  };
  PonBean resent = BatchFirst(120, 2, {1, 2, 3});
  resent.IsVerify = true;
  const Case cases[] = {
      {"a new first message", BatchFirst(120, 2, {1, 2, 3}), sys::RUN, false, true, "", true},
      {"a first message of a live task", BatchFirst(120, 2, {1, 2, 3}), sys::RUN, true, false, "",
       false},
      {"a resent commit", resent, sys::RUN, false, false, "", false},
      {"a confirmation", Msg(2, 120, 2, false, true), sys::RUN, false, false, "", false},
      {"a view", Msg(22, 120, 2), sys::RUN, false, false, "", false},
      {"PROXY counted as running", BatchFirst(120, 2, {1, 2}), sys::PROXY, false, true, "501",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.peers.running = {1, 2, 3};
    b.node.SYS_STAT.store(c.st);
    Responders r(*b.ware);
    if (c.liveTask) b.ware->pubTaskPB(Msg(22, 120, 2, false, true));
    std::optional<Error> got = r.pas_ponBatchOnReader(c.msg);
    ASSERT_EQ(got.has_value(), c.taken);
    EXPECT_EQ(b.peers.sent().size(), c.view ? 1u : 0u);
    if (!c.taken) {
      EXPECT_EQ(b.ware->Has(120), c.liveTask) << "nothing done";
      continue;
    }
    EXPECT_EQ(*got ? got->text() : "", c.err);
    EXPECT_EQ(b.ware->Has(120), c.err.empty());
    if (!c.err.empty()) continue;
    // The task holds the batch: the coordinator's confirmation writes it.
    b.ware->pubLiveTaskPB(Msg(2, 120, 2, false, true), 2);
    ASSERT_EQ(b.written.size(), 1u);
    EXPECT_EQ(b.written[0].second.Batch.Kvmap, c.msg.Batch.Kvmap);
  }
}

// A store write in progress under the txid's lock stripe (another
// transaction's commit) makes the reader leave the first step to the pool
// rather than wait for it.
TEST(PasPonBatch, OnTheReaderNeverWaitsForAWrite) {
  TxBench b;
  b.peers.running = {1, 2};
  std::promise<void> entered, gate;
  std::shared_future<void> open = gate.get_future().share();
  b.seams.writePonBean = [&](int64_t, const PonBean&) {
    entered.set_value();
    open.wait();
    return Error();
  };
  Responders r(*b.ware);
  const int64_t other = 130 + TaskWare::kStripes;
  ASSERT_TRUE(r.pas_ponBatch(BatchFirst(other, 2, {1, 2})).ok());
  std::thread writer([&] { b.ware->pubLiveTaskPB(Msg(2, other, 2, false, true), 2); });
  entered.get_future().wait();
  auto took = std::async(std::launch::async, [&] {
    return r.pas_ponBatchOnReader(BatchFirst(130, 2, {1, 2}));
  });
  const bool returned = took.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.set_value();
  writer.join();
  ASSERT_TRUE(returned) << "the reader waited for a store write";
  EXPECT_FALSE(took.get().has_value());
  EXPECT_FALSE(b.ware->Has(130));
}

TEST(PasPonBatch, ReadyNodeCachesTheLaterCommit) {
  TxBench b;
  b.node.SYS_STAT.store(sys::READY);
  Responders r(*b.ware);
  ASSERT_TRUE(r.pas_ponBatch(BatchFirst(102, 2, {2})).ok());
  b.ware->pubLiveTaskPB(Msg(2, 102, 2, false, true), 2);
  EXPECT_TRUE(b.written.empty());
  ASSERT_EQ(b.cached.size(), 1u);
  EXPECT_EQ(b.cached[0].Txid, 102);
}

// Messages of a transaction that has no live task here: an abort or a late
// view is acknowledged; a commit is refused (the coordinator keeps owing this
// node the batch and sends it whole), with "514" once the txid is finished,
// except on a PROXY node, which drops it as it would with its task.
// None makes a task or writes.
TEST(PasPonBatch, MessagesWithoutTaskAckAbortsAndRefuseCommits) {
  struct Case {
    const char* name;
    PonBean pb;
    bool finished;
    const char* want;  // "": acknowledged
    sys::STATTYPE st = sys::RUN;
  };
  PonBean commit = Msg(2, 103, 2, false, true);
  PonBean abort = commit;
  abort.DoCommit = false;
  const Case cases[] = {
      {"commit", commit, false, "512"},
      {"commit while READY", commit, false, "512", sys::READY},
      {"commit while PROXY (dropped, as with its task)", commit, false, "", sys::PROXY},
      {"commit of a finished txid", commit, true, "514"},
      {"abort", abort, false, ""},
      {"late view", Msg(22, 103, 2), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    Responders r(*b.ware);
    b.node.SYS_STAT.store(c.st);
    if (c.finished) b.ware->putTrashTx(103);
    EXPECT_EQ(r.pas_ponBatch(c.pb).text(), c.want);
    EXPECT_FALSE(b.ware->Has(103));
    EXPECT_TRUE(b.written.empty());
    EXPECT_TRUE(b.cached.empty());
  }
}

// A commit resent from a coordinator's back log (the whole batch, with its
// commit time). Without a live task, RUN and READY hand it to the log at its
// commit time (where a READY node caches it) and finish the txid; a PROXY node
// acknowledges and drops it, like any commit it gets, and leaves the txid open
// for its catch-up. A finished txid is refused with "514" in every state. A
// live task takes it as its confirmation (a PROXY node's task drops it).
TEST(PasPonBatch, ResentCommitByNodeState) {
  constexpr int64_t kPbtime = 123456789;
  struct Case {
    const char* name;
    sys::STATTYPE st;
    bool finished;
    bool liveTask;
    const char* want;       // "": acknowledged
    bool logged;            // handed to the log
    bool trash;             // the txid is finished after
    bool reached = true;    // the node's catch-up would bring a batch of Pbtime
    bool atPbtime = false;  // logged at Pbtime though the task lives
  };
  const Case cases[] = {
      {"RUN", sys::RUN, false, false, "", true, true},
      {"READY", sys::READY, false, false, "", true, true},
      {"PROXY: dropped, left to the catch-up", sys::PROXY, false, false, "", false, false},
      {"RUN, finished", sys::RUN, true, false, "514", false, true},
      {"PROXY, finished", sys::PROXY, true, false, "514", false, true},
      {"RUN with its task", sys::RUN, false, true, "", true, true},
      {"PROXY with its task", sys::PROXY, false, true, "", false, true},
      // Older than the catch-up looks back: dropped, it would be lost.
      {"PROXY, out of the catch-up's reach", sys::PROXY, false, false, "", true, true, false},
      {"PROXY with its task, out of the catch-up's reach", sys::PROXY, false, true, "", true, true,
       false, true},
      {"RUN with its task, out of the catch-up's reach", sys::RUN, false, true, "", true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    std::vector<std::pair<int64_t, int64_t>> logged;  // (time, txid)
    b.seams.commitOrCache = [&logged](int64_t t, const PonBean& pb) {
      logged.emplace_back(t, pb.Txid);
      return Error();
    };
    b.seams.catchUpReaches = [&](int64_t t) {
      EXPECT_EQ(t, kPbtime);
      return c.reached;
    };
    b.node.SYS_STAT.store(c.st);
    Responders r(*b.ware);
    if (c.finished) b.ware->putTrashTx(104);
    if (c.liveTask) b.ware->pubTaskPB(Msg(22, 104, 2, true));
    PonBean pb = BatchFirst(104, 2, {1, 2});
    pb.IsVerify = true;
    pb.__set_Pbtime(pimo::Int64ToBytes(kPbtime));
    EXPECT_EQ(r.pas_ponBatch(pb).text(), c.want);
    if (!c.logged) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // A live task commits at the current time, like its plain confirmation.
      EXPECT_EQ(logged[0].first, c.liveTask && !c.atPbtime ? b.node.TimeNano() : kPbtime);
      EXPECT_EQ(logged[0].second, 104);
    }
    EXPECT_EQ(b.ware->inTrashTx(104), c.trash);
    EXPECT_FALSE(b.ware->Has(104));
    EXPECT_TRUE(b.written.empty() && b.cached.empty());
    EXPECT_TRUE(b.fatals.empty());
  }
}

// A resent commit whose write fails: the error is returned and goes to
// fatalError; the txid stays open.
TEST(PasPonBatch, ResentCommitWhoseWriteFailsStaysOpen) {
  TxBench b;
  Responders r(*b.ware);
  b.writeFails = Error::Text("io");
  PonBean pb = BatchFirst(105, 2, {1, 2});
  pb.IsVerify = true;
  pb.__set_Pbtime(pimo::Int64ToBytes(123456789));
  Error e = r.pas_ponBatch(pb);
  EXPECT_EQ(e.text(), "io");
  EXPECT_EQ(b.fatals.size(), 1u);
  EXPECT_FALSE(b.ware->inTrashTx(105));
  EXPECT_TRUE(b.written.empty());
}

PonBean Broadcast(int64_t v) {
  PonBean pb = Msg(1, 110, 3);
  pb.IsExcu = true;
  pb.__set_Key("3_1_ctr");
  pb.__set_Value(pimo::Int64ToBytes(v));
  return pb;
}

TEST(PasPonIncrkey, BroadcastNeverMovesACounterBack) {
  TxBench b;
  Responders r(*b.ware);
  b.store["3_1_ctr"] = pimo::Int64ToBytes(10);
  r.pas_ponIncrkey(Broadcast(9));
  r.pas_ponIncrkey(Broadcast(10));
  EXPECT_TRUE(b.kvs.empty());
  r.pas_ponIncrkey(Broadcast(11));
  ASSERT_EQ(b.kvs.size(), 1u);
  EXPECT_EQ(std::get<0>(b.kvs[0]), "3_1_ctr");
  EXPECT_EQ(std::get<1>(b.kvs[0]), 110);
  EXPECT_EQ(pimo::BytesToInt64(std::get<2>(b.kvs[0])), 11);
  EXPECT_EQ(b.evicted, std::vector<std::string>{"3_1_ctr"});
}

TEST(PasPonIncrkey, BroadcastInReadyIsCachedAndInProxyDropped) {
  TxBench b;
  Responders r(*b.ware);
  b.node.SYS_STAT.store(sys::READY);
  r.pas_ponIncrkey(Broadcast(5));
  ASSERT_EQ(b.cached.size(), 1u);
  ASSERT_TRUE(b.cached[0].__isset.Batch);
  EXPECT_EQ(b.cached[0].Batch.Kvmap.at("3_1_ctr"), pimo::Int64ToBytes(5));
  b.node.SYS_STAT.store(sys::PROXY);
  r.pas_ponIncrkey(Broadcast(6));
  EXPECT_EQ(b.cached.size(), 1u);
  EXPECT_TRUE(b.kvs.empty());
}

TEST(PasPonIncrkey, RequestAnsweredOnlyByTheExecutingNode) {
  TxBench b;
  b.node.SYS_STAT.store(sys::PROXY);
  Responders r(*b.ware);
  PonBean req = Msg(1, 111, 2);
  req.__set_Key("3_1_ctr");
  req.__set_ExecNode({3});
  r.pas_ponIncrkey(req);  // not ours
  req.__set_ExecNode({});
  r.pas_ponIncrkey(req);  // empty
  EXPECT_TRUE(b.peers.sent().empty());
  req.__set_ExecNode({TxBench::kOwn});
  r.pas_ponIncrkey(req);
  auto sent = b.peers.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, 2);
  EXPECT_EQ(sent[0].pb.Value, std::string(8, '\0'));
  EXPECT_EQ(sent[0].pb.ExecNode, std::vector<int64_t>{TxBench::kOwn});
}

TEST(PasPonSyncKey, CacheThenStoreThenZeros) {
  TxBench b;
  b.peers.running = {1, 2};
  Responders r(*b.ware);
  std::map<std::string, int64_t> cache;
  b.seams.counterCacheGet = [&](const std::string& k) -> std::optional<int64_t> {
    auto it = cache.find(k);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  };
  PonBean req = Msg(4, 120, 2, true);
  req.__set_Key("none");
  r.pas_ponSyncKey(req);
  b.store["stored"] = pimo::Int64ToBytes(7);
  req.__set_Key("stored");
  r.pas_ponSyncKey(req);
  // A cached key whose executing node is not this one is evicted after use.
  pon choice(b.node, {1, 2});
  std::string other;
  for (int i = 0; other.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (choice.ExcuNode(k) == 2) other = k;
  }
  cache[other] = 42;
  req.__set_Key(other);
  r.pas_ponSyncKey(req);
  auto sent = b.peers.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].pb.Value, std::string(8, '\0'));
  EXPECT_EQ(pimo::BytesToInt64(sent[1].pb.Value), 7);
  EXPECT_EQ(pimo::BytesToInt64(sent[2].pb.Value), 42);
  EXPECT_EQ(sent[2].pb.Key, other);
  EXPECT_EQ(b.evicted, std::vector<std::string>{other});
}

TEST(PasPonGetRemote, AnswersOnlyRowsStoredHere) {
  TxBench b;
  Responders r(*b.ware);
  auto stored = [](bool local) {
    stub::DataBeen d;
    d.IsLocal = local;
    d.Value = "row";
    return std::string(1, char(DTYPE_T)) + EncodeDataBean(d).value();
  };
  b.store["2_0_a"] = stored(true);
  b.store["2_0_b"] = stored(false);
  for (auto [key, has] : {std::pair{"2_0_a", true}, {"2_0_b", false}, {"2_0_c", false}}) {
    PonBean req = Msg(31, 130, 2, true);
    req.__set_Key(key);
    r.pas_ponGetRemote(req);
    auto sent = b.peers.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().pb.__isset.Value, has) << key;
    if (has) EXPECT_EQ(sent.back().pb.Value, "row");
  }
}

TEST(PasPonStat, JoinsTheAnnouncementAndAnswers) {
  TxBench b;
  b.peers.running = {1, 2};
  Responders r(*b.ware);
  PonBean pb = Msg(5, 140, 2, true);
  Stat s;
  s.stat = sys::RUN;
  s.Timenano = 0;
  pb.__set_stat(s);
  r.pas_ponStat(pb);
  ASSERT_TRUE(b.ware->Has(140));
  auto sent = b.peers.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].pon2);
  EXPECT_EQ(sent[0].pb.Ptype, 5);
  EXPECT_EQ(sent[0].to, 2);
  b.ware->pubLiveTaskPB(Msg(5, 140, 2, false, true), 2);
  ASSERT_EQ(b.peers.stats.size(), 1u);
  EXPECT_EQ(std::get<0>(b.peers.stats[0]), 2);
}

TEST(PasPonTime, AnswerByState) {
  struct Case {
    const char* name;
    sys::STATTYPE st;
    int64_t deviation;
    std::vector<int64_t> running;
    bool pass;
    int64_t runUUID;  // -1: the chosen time node's check
  };
  const Case cases[] = {
      {"RUN", sys::RUN, 0, {1, 5}, false, TxBench::kOwn},
      {"PROXY with deviation", sys::PROXY, 7, {5}, false, TxBench::kOwn},
      {"PROXY, someone running", sys::PROXY, 0, {5, 6}, false, 5},
      {"PROXY, nobody running", sys::PROXY, 0, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.node.SYS_STAT.store(c.st);
    b.node.TIME_DEVIATION.store(c.deviation);
    b.peers.running = c.running;
    Responders r(*b.ware);
    PonBean req = Msg(7, 150, 2, true);
    req.__set_ExecNode({2});
    r.pas_ponTime(req);
    auto sent = b.peers.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].pb.__isset.timeBean);
    EXPECT_EQ(sent[0].pb.timeBean.IsPass, c.pass);
    EXPECT_EQ(sent[0].pb.timeBean.RunUUID, c.runUUID);
    EXPECT_EQ(sent[0].pb.ExecNode, std::vector<int64_t>{2});
  }
}

TEST(PasPonTime, ReadyNodeChecksTheChosenTimeNode) {
  TxBench b;
  b.node.SYS_STAT.store(sys::READY);
  b.peers.remote = {2, 3};
  Responders r(*b.ware);
  pon choice(b.node, {2, 3, TxBench::kOwn});
  const int64_t t = choice.ExcuNode("time");
  for (int64_t named : {int64_t{2}, int64_t{3}, TxBench::kOwn}) {
    PonBean req = Msg(7, 151, 2, true);
    req.__set_ExecNode({named});
    r.pas_ponTime(req);
    auto sent = b.peers.sent();
    EXPECT_EQ(sent.back().pb.timeBean.IsPass, named == t) << named;
    EXPECT_EQ(sent.back().pb.timeBean.RunUUID, 0);
  }
  PonBean noExec = Msg(7, 152, 2, true);
  const size_t before = b.peers.sent().size();
  r.pas_ponTime(noExec);
  EXPECT_EQ(b.peers.sent().size(), before) << "no ExecNode: no answer";
}

}  // namespace
}  // namespace vask::level1
