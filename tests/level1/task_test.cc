#include "level1/core/task.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cluster_fixture.h"
#include "pimo/pool/gopool.h"
#include "pimo/util/bytes.h"
#include "sys/errcode.h"
#include "tx_fakes.h"

namespace vask::level1 {
namespace {

using testing::Msg;
using testing::TxBench;

PonBean WithExec(PonBean pb, std::vector<int64_t> exec) {
  pb.__set_ExecNode(std::move(exec));
  return pb;
}
PonBean View(PonBean pb, std::vector<int64_t> exec, std::vector<int64_t> clus) {
  pb.__set_ExecNode(std::move(exec));
  pb.__set_ClusterNode(std::move(clus));
  return pb;
}
PonBean WithValue(PonBean pb, std::string v) {
  pb.__set_Value(std::move(v));
  return pb;
}

// Each step adds one message; `done` is whether the task has completed after it.
struct Step {
  PonBean pb;
  bool done;
};
struct CompletionCase {
  const char* name;
  std::vector<Step> steps;
  int8_t signal;  // value on C at the end (0: none)
};

TEST(TaskCompletion, RulesByKind) {
  // Peers as the fakes report them: running {1,2,3}, RUN peers {2,3}, linked {2,3,4}.
  const std::vector<CompletionCase> cases = {
      {"incr: first's first exec id answers",
       {{WithExec(Msg(1, 10, 1, true), {2, 3}), false},
        {Msg(1, 10, 3), false},
        {Msg(1, 10, 2), true}},
       1},
      {"incr: a first message without ExecNode never completes",
       {{Msg(1, 11, 1, true), false}, {Msg(1, 11, 2), false}, {Msg(1, 11, 3), false}},
       0},
      {"get: as incr, answer before first",
       {{Msg(3, 12, 2), false}, {WithExec(Msg(3, 12, 1, true), {2}), true}},
       1},
      {"load: as incr", {{WithExec(Msg(6, 13, 1, true), {4}), false}, {Msg(6, 13, 4), true}}, 1},
      {"syncKey: every RUN peer",
       {{Msg(4, 14, 1, true), false},
        {Msg(4, 14, 2), false},
        {Msg(4, 14, 4), false},
        {Msg(4, 14, 3), true}},
       1},
      {"syncKey: answers first, then the first message",
       {{Msg(4, 15, 2), false}, {Msg(4, 15, 3), false}, {Msg(4, 15, 1, true), true}},
       1},
      {"time: every linked peer in any state",
       {{Msg(7, 16, 1, true), false},
        {Msg(7, 16, 2), false},
        {Msg(7, 16, 3), false},
        {Msg(7, 16, 4), true}},
       1},
      {"seq: every linked peer",
       {{Msg(8, 17, 1, true), false},
        {Msg(8, 17, 2), false},
        {Msg(8, 17, 3), false},
        {Msg(8, 17, 4), true}},
       1},
      {"getRemote: some answer carries a value",
       {{Msg(31, 18, 1, true), false},
        {Msg(31, 18, 2), false},
        {WithValue(Msg(31, 18, 3), "v"), true}},
       1},
      {"batchProcess: first and confirmation",
       {{Msg(22, 19, 2, true), false}, {Msg(22, 19, 2, false, true), true}},
       1},
      {"batch: views then confirmation; views in another order match",
       {{View(Msg(2, 20, 1, true), {1, 2}, {1, 2, 3}), false},
        {View(Msg(22, 20, 2), {2, 1}, {3, 2, 1}), false},
        {View(Msg(22, 20, 3), {1, 2}, {2, 1, 3}), false},
        {Msg(2, 20, 1, false, true), true}},
       1},
      {"batch: confirmation first, completes on the last view",
       {{View(Msg(2, 21, 1, true), {1, 2}, {1, 2, 3}), false},
        {Msg(2, 21, 1, false, true), false},
        {View(Msg(22, 21, 2), {1, 2}, {1, 2, 3}), false},
        {View(Msg(22, 21, 3), {1, 2}, {1, 2, 3}), true}},
       1},
      {"batch: a view lacking a running id is a mismatch",
       {{View(Msg(2, 22, 1, true), {1, 2}, {1, 2, 3}), false},
        {Msg(2, 22, 1, false, true), false},
        {View(Msg(22, 22, 2), {1, 2}, {1, 2}), false},
        {View(Msg(22, 22, 3), {1, 2}, {1, 2, 3}), true}},
       2},
      {"batch: a view with one exec id more is a mismatch",
       {{View(Msg(2, 23, 1, true), {1, 2}, {1, 2, 3}), false},
        {View(Msg(22, 23, 2), {1, 2, 3}, {1, 2, 3}), false},
        {View(Msg(22, 23, 3), {1, 2}, {1, 2, 3}), false},
        {Msg(2, 23, 1, false, true), true}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.peers.running = {1, 2, 3};
    b.peers.remoteRun = {2, 3};
    b.peers.remote = {2, 3, 4};
    std::shared_ptr<task> t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto [got, e] = b.ware->pubTaskPB(c.steps[i].pb);
      ASSERT_TRUE(got != nullptr);
      if (t == nullptr) t = got;
      EXPECT_EQ(t, got) << "one task per txid";
      EXPECT_EQ(t->isDone(), c.steps[i].done);
    }
    auto sig = t->ch()->TryRecv();
    if (c.signal == 0) {
      EXPECT_FALSE(sig.has_value());
    } else {
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(*sig, c.signal);
    }
  }
}

TEST(TaskCompletion, GetRemoteCopiesTheValueIntoTheFirstMessage) {
  TxBench b;
  auto [t, e] = b.ware->pubTaskPB(Msg(31, 5, 1, true));
  b.ware->pubTaskPB(WithValue(Msg(31, 5, 2), "row"));
  ASSERT_TRUE(t->isDone());
  ASSERT_TRUE(t->getFirstPB()->__isset.Value);
  EXPECT_EQ(t->getFirstPB()->Value, "row");
}

TEST(TaskCompletion, SecondMessageOfASenderReplacesAndLateMessagesAreIgnored) {
  TxBench b;
  auto [t, e] = b.ware->pubTaskPB(WithExec(Msg(1, 7, 1, true), {2}));
  b.ware->pubTaskPB(WithValue(Msg(1, 7, 3), "a"));
  b.ware->pubTaskPB(WithValue(Msg(1, 7, 3), "b"));
  EXPECT_EQ(t->getPB(3)->Value, "b");
  b.ware->pubTaskPB(Msg(1, 7, 2));
  ASSERT_TRUE(t->isDone());
  EXPECT_TRUE(b.ware->inTrashTx(7)) << "a kind without an action still finishes";
  // A message for the finished task is logged and changes nothing.
  t->addPB(WithValue(Msg(1, 7, 3), "late"));
  EXPECT_EQ(t->getPB(3)->Value, "b");
  EXPECT_EQ(t->getAllPB().size(), 3u);
}

TEST(TaskBatch, CommitWritesFirstMessageAndFinishesIntoTrash) {
  TxBench b;
  b.peers.running = {1, 2};
  b.peers.remoteRun = {2};
  PonBean first = View(Msg(2, 40, 1, true), {1, 2}, {1, 2});
  BatchPacket bp;
  bp.__set_Dels({"k1", "k2"});
  first.__set_Batch(bp);
  first.Mode = 1;
  auto [t, e] = b.ware->pubTaskPB(first);
  PonBean view = View(Msg(22, 40, 2), {1, 2}, {1, 2});
  view.Mode = 3;
  b.ware->pubTaskPB(view);
  b.clock = 5'000;
  EXPECT_FALSE(b.ware->pubTaskPB(Msg(2, 40, 1, false, true)).second);
  ASSERT_TRUE(t->isDone());
  EXPECT_EQ(t->mode(), 3);
  ASSERT_EQ(b.written.size(), 1u);
  EXPECT_EQ(b.written[0].first, 5'000);
  EXPECT_EQ(b.written[0].second.Txid, 40);
  EXPECT_EQ(b.evicted, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_FALSE(b.ware->Has(40));
  EXPECT_TRUE(b.ware->inTrashTx(40));
  EXPECT_TRUE(t->onError().ok());
}

TEST(TaskBatch, AbortedConfirmationCompletesWithoutWriting) {
  TxBench b;
  b.peers.running = {1, 2};
  b.peers.remoteRun = {2};
  auto [t, e] = b.ware->pubTaskPB(View(Msg(2, 41, 1, true), {1, 2}, {1, 2}));
  b.ware->pubTaskPB(Msg(2, 41, 1, false, true));
  t->setVerifyDoCommit(false);  // the coordinator aborts before the view arrives
  b.ware->pubTaskPB(View(Msg(22, 41, 2), {1, 2}, {1, 2}));
  EXPECT_TRUE(t->isDone());
  EXPECT_TRUE(b.written.empty());
  EXPECT_TRUE(b.ware->inTrashTx(41));
}

TEST(TaskBatch, MismatchRecords505AndStaysUntilTheSweep) {
  TxBench b;
  b.peers.running = {1, 2};
  b.peers.remoteRun = {2};
  auto [t, e] = b.ware->pubTaskPB(View(Msg(2, 42, 1, true), {1, 2}, {1, 2}));
  b.ware->pubTaskPB(Msg(2, 42, 1, false, true));
  b.ware->pubTaskPB(View(Msg(22, 42, 2), {2}, {1, 2}));
  ASSERT_TRUE(t->isDone());
  EXPECT_EQ(t->onError().text(), "505");
  EXPECT_TRUE(b.written.empty());
  EXPECT_TRUE(b.ware->Has(42));
  EXPECT_FALSE(b.ware->inTrashTx(42));
}

TEST(TaskBatch, StandAloneCompletesOnItsOwnFirstMessage) {
  TxBench b;
  b.node.live.CLUSTER_NUM.store(0);
  b.peers.running = {1};
  auto [t, e] = b.ware->pubTaskPB(View(Msg(2, 43, 1, true), {1}, {1}));
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(t->isDone());
  EXPECT_EQ(b.written.size(), 1u);
  EXPECT_EQ(*t->ch()->TryRecv(), 1);
}

TEST(TaskBatch, WriteFailureGoesToFatalErrorAndTheTaskStillFinishes) {
  TxBench b;
  b.node.live.CLUSTER_NUM.store(0);
  b.peers.running = {1};
  b.writeFails = Error::Text("disk full");
  auto [t, e] = b.ware->pubTaskPB(View(Msg(2, 44, 1, true), {1}, {1}));
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(t->isDone());
  ASSERT_EQ(b.fatals.size(), 1u);
  EXPECT_EQ(b.fatals[0].text(), "disk full");
  EXPECT_TRUE(b.ware->inTrashTx(44));
}

TEST(TaskBatch, PeerCommitAppliesByNodeState) {
  struct Case {
    sys::STATTYPE st;
    size_t written, cached;
  };
  for (auto c : {Case{sys::RUN, 1, 0}, Case{sys::READY, 0, 1}, Case{sys::PROXY, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.st));
    TxBench b;
    b.node.SYS_STAT.store(c.st);
    auto [t, e] = b.ware->pubTaskPB(Msg(22, 45, 2, true));
    EXPECT_TRUE(b.ware->pubTaskPB(Msg(22, 45, 2, false, true)).second.ok());
    EXPECT_TRUE(t->isDone());
    EXPECT_EQ(b.written.size(), c.written);
    EXPECT_EQ(b.cached.size(), c.cached);
    EXPECT_TRUE(b.ware->inTrashTx(45));
  }
}

TEST(TaskBatch, PeerAbortAppliesNothing) {
  TxBench b;
  b.ware->pubTaskPB(Msg(22, 46, 2, true));
  PonBean abort = Msg(22, 46, 2, false, true);
  abort.DoCommit = false;
  b.ware->pubTaskPB(abort);
  EXPECT_TRUE(b.written.empty());
  EXPECT_TRUE(b.ware->inTrashTx(46));
}

// The coordinator stops waiting (time-out) while the last view may be on its
// way: settleBatch decides under the task's mutex. Written before: committed,
// with the time and the peers its back-log record names. Not written: the
// confirmation becomes an abort and a later view completes without writing.
TEST(TaskBatch, SettleDecidesBetweenCompletionAndTimeOut) {
  struct Case {
    const char* name;
    bool viewFirst;
    std::vector<int64_t> viewExec;
    bool wrote, noMatch;
  } cases[] = {
      {"view in before the time-out", true, {1, 2}, true, false},
      {"view after the time-out", false, {1, 2}, false, false},
      {"differing view", true, {2}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.peers.running = {1, 2};
    b.peers.remoteRun = {2};
    b.peers.remote = {2, 5};  // 5: linked, not running
    std::vector<std::pair<int64_t, std::vector<int64_t>>> commits;
    b.seams.commitBatch = [&](int64_t t, const PonBean&, const std::vector<int64_t>& peers) {
      commits.emplace_back(t, peers);
      return Error();
    };
    auto [t, e] = b.ware->pubTaskPB(View(Msg(2, 47, 1, true), {1, 2}, {1, 2}));
    b.ware->pubTaskPB(Msg(2, 47, 1, false, true));
    const PonBean view = View(Msg(22, 47, 2), c.viewExec, {1, 2});
    if (c.viewFirst) b.ware->pubLiveTaskPB(view, 2);
    b.clock = 9'000;
    const task::LocalCommit lc = t->settleBatch();
    if (!c.viewFirst) b.ware->pubLiveTaskPB(view, 2);
    EXPECT_TRUE(t->isDone());
    EXPECT_EQ(lc.wrote, c.wrote);
    EXPECT_EQ(lc.noMatch, c.noMatch);
    EXPECT_EQ(commits.size(), c.wrote ? 1u : 0u);
    EXPECT_TRUE(b.written.empty()) << "the coordinator commits through commitBatch";
    if (c.wrote) {
      EXPECT_EQ(lc.peers, (std::vector<int64_t>{2, 5}));
      EXPECT_EQ(lc.time, commits[0].first);
      EXPECT_EQ(commits[0].second, lc.peers);
      EXPECT_EQ(t->settleBatch().wrote, true) << "settled once, the answer stays";
    }
  }
}

// A commit resent from a back log is applied at most once per txid, even when
// a copy races a finishing task: written at its Pbtime, then refused "514".
TEST(TaskBatch, ResentCommitIsAppliedOnce) {
  TxBench b;
  b.node.SYS_STAT.store(sys::READY);  // written in any state
  PonBean resend = View(Msg(2, 48, 9, true, true), {1, 9}, {1, 9});
  resend.__set_Pbtime(pimo::Int64ToBytes(777));
  resend.__set_Batch(BatchPacket());
  EXPECT_FALSE(b.ware->applyResentCommit(resend));
  EXPECT_EQ(b.ware->applyResentCommit(resend).text(), "514");
  ASSERT_EQ(b.written.size(), 1u);
  EXPECT_EQ(b.written[0].first, 777);

  // A live task of the txid takes it as its confirmation, from its coordinator only.
  b.node.SYS_STAT.store(sys::RUN);
  auto [t, e] = b.ware->pubTaskPB(Msg(22, 49, 9, true));
  PonBean other = resend;
  other.Txid = 49;
  other.Fromuuid = 8;
  EXPECT_TRUE(b.ware->applyResentCommit(other));
  EXPECT_FALSE(t->isDone());
  other.Fromuuid = 9;
  EXPECT_FALSE(b.ware->applyResentCommit(other));
  EXPECT_TRUE(t->isDone());
  EXPECT_EQ(b.written.size(), 2u);
  EXPECT_TRUE(b.ware->inTrashTx(49));
}

TEST(TaskWareRegistry, UnknownPtypeMakesNoTask) {
  TxBench b;
  auto [t, e] = b.ware->pubTaskPB(Msg(9, 50, 1, true));
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(e);
  EXPECT_EQ(b.ware->Len(), 0);
  EXPECT_EQ(b.ware->ExpiryLen(), 0);
  EXPECT_EQ(b.ware->pubLiveTaskPB(Msg(9, 50, 2), 2), std::nullopt);
}

TEST(TaskWareRegistry, LiveTaskHandOverChecksTheSender) {
  TxBench b;
  EXPECT_EQ(b.ware->pubLiveTaskPB(Msg(22, 60, 2), 2), std::nullopt) << "no live task";
  // A peer's batch task whose coordinator is node 2.
  b.ware->pubTaskPB(Msg(22, 60, 2, true));
  // A confirmation from another peer, forged or not, is refused.
  auto r = b.ware->pubLiveTaskPB(Msg(22, 60, 3, false, true), 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // A message that claims another sender than the link's peer is refused.
  r = b.ware->pubLiveTaskPB(Msg(22, 60, 2, false, true), 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(b.ware->Get(60)->isDone());
  // Another peer cannot make itself the coordinator with a first message of
  // its own (its batch would replace the coordinator's), then confirm it.
  r = b.ware->pubLiveTaskPB(Msg(22, 60, 3, true), 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(b.ware->Get(60)->coordinator(), 2);
  r = b.ware->pubLiveTaskPB(Msg(22, 60, 3, false, true), 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(b.ware->Get(60)->isDone());
  // The coordinator's confirmation on its own link is taken.
  r = b.ware->pubLiveTaskPB(Msg(22, 60, 2, false, true), 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(b.ware->inTrashTx(60));
  ASSERT_EQ(b.written.size(), 1u);
  EXPECT_EQ(b.written[0].second.Fromuuid, 2) << "the coordinator's batch is the one written";
}

// A peer's view is taken on the coordinator's link reader only while the
// batch task waits for its confirmation: there adding it cannot complete the
// task, so no write runs on the reader. Anything else goes the pool's way.
TEST(TaskWareRegistry, UnconfirmedViewIsTakenOnlyWhereItCannotComplete) {
  const PonBean view = View(Msg(22, 80, 2), {1, 2}, {1, 2});
  struct Case {
    const char* name;
    bool confirmed;  // the coordinator's confirmation is in
    PonBean msg;
    int64_t link;
    bool taken;
  } cases[] = {
      {"a view before the confirmation", false, view, 2, true},
      {"a view after the confirmation", true, view, 2, false},
      {"a view from another node than the link's peer", false, view, 3, false},
      {"a view of no live task", false, View(Msg(22, 81, 2), {1, 2}, {1, 2}), 2, false},
      {"a confirmation", false, Msg(22, 80, 2, false, true), 2, false},
      {"a first message", false, Msg(22, 80, 2, true), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.peers.running = {1, 2};
    b.peers.remoteRun = {2};
    b.peers.remote = {2};
    int commits = 0;
    b.seams.commitBatch = [&](int64_t, const PonBean&, const std::vector<int64_t>&) {
      commits++;
      return Error();
    };
    auto [t, e] = b.ware->pubTaskPB(View(Msg(2, 80, 1, true), {1, 2}, {1, 2}));
    if (c.confirmed) b.ware->pubTaskPB(Msg(2, 80, 1, false, true));
    std::optional<Error> r = b.ware->pubUnconfirmedView(c.msg, c.link);
    EXPECT_EQ(r.has_value(), c.taken);
    EXPECT_FALSE(t->isDone());
    EXPECT_EQ(commits, 0);
    if (!c.taken) continue;
    EXPECT_FALSE(*r);
    // The view counts: the confirmation completes the task with its write.
    b.ware->pubTaskPB(Msg(2, 80, 1, false, true));
    EXPECT_TRUE(t->isDone());
    EXPECT_EQ(commits, 1);
  }
}

// The reader's take of a view never waits for a write in progress: not for
// the coordinator's own (its task's lock is held across the store write while
// a peer's retried view comes in), nor for another transaction's whose txid
// shares the registry's lock stripe. Either way the view goes the pool's way.
TEST(TaskWareRegistry, UnconfirmedViewNeverWaitsForAWrite) {
  struct Case {
    const char* name;
    bool sameStripe;  // else the view's own task writes
  } cases[] = {{"the task's own write", false}, {"a write of the same lock stripe", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.peers.running = {1, 2};
    b.peers.remoteRun = {2};
    b.peers.remote = {2};
    std::promise<void> entered, gate;
    std::shared_future<void> open = gate.get_future().share();
    auto blockWrite = [&] {
      entered.set_value();
      open.wait();
    };
    b.seams.commitBatch = [&](int64_t, const PonBean&, const std::vector<int64_t>&) {
      blockWrite();
      return Error();
    };
    b.seams.writePonBean = [&](int64_t, const PonBean&) {
      blockWrite();
      return Error();
    };
    const PonBean view = View(Msg(22, 80, 2), {1, 2}, {1, 2});
    b.ware->pubTaskPB(View(Msg(2, 80, 1, true), {1, 2}, {1, 2}));
    std::thread writer;
    if (c.sameStripe) {
      // This node is a peer of another coordinator's batch, confirmed now.
      const int64_t other = 80 + TaskWare::kStripes;
      b.ware->pubTaskPB(View(Msg(22, other, 2, true), {1, 2}, {1, 2}));
      writer = std::thread([&] { b.ware->pubLiveTaskPB(Msg(22, other, 2, false, true), 2); });
    } else {
      ASSERT_TRUE(b.ware->pubUnconfirmedView(view, 2).has_value());
      writer = std::thread([&] { b.ware->pubTaskPB(Msg(2, 80, 1, false, true)); });
    }
    entered.get_future().wait();
    auto took = std::async(std::launch::async, [&] { return b.ware->pubUnconfirmedView(view, 2); });
    const bool returned = took.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate.set_value();
    writer.join();
    EXPECT_TRUE(returned) << "the reader waited for a store write";
    EXPECT_FALSE(took.get().has_value()) << "taken without its locks";
  }
}

TEST(TaskWareRegistry, CounterBroadcastJoinsFromAnyLink) {
  TxBench b;
  b.ware->pubTaskPB(WithExec(Msg(1, 61, 1, true), {3}));
  PonBean bc = Msg(1, 61, 3);
  bc.IsExcu = true;
  auto r = b.ware->pubLiveTaskPB(bc, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(b.ware->inTrashTx(61)) << "completed";
}

// A counter broadcast names the node whose request it answers, so it joins a
// counter task from any link. Shaped like one, a message must not join a batch
// task of the same txid: as a first message it would replace the batch that
// the peer writes, as a confirmation it would commit or abort the batch.
TEST(TaskWareRegistry, CounterBroadcastJoinsNoBatchTask) {
  struct Case {
    const char* name;
    bool coordinator;  // this node coordinates the batch (else node 2 does)
    bool first, verify, commit;
    int64_t from, link;
  } cases[] = {
      {"a first message of another node", false, true, false, true, 3, 3},
      {"a first message naming the coordinator", false, true, false, true, 2, 3},
      {"a confirmation of another node", false, false, true, true, 3, 3},
      {"a confirmation naming the coordinator", false, false, true, true, 2, 3},
      {"a confirmation from the coordinator itself", false, false, true, true, 2, 2},
      {"an abort of another node", false, false, true, false, 3, 3},
      {"a view at the coordinator", true, false, false, true, 2, 2},
      {"a confirmation at the coordinator", true, false, true, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxBench b;
    b.peers.running = {1, 2};
    b.peers.remoteRun = {2};
    b.peers.remote = {2};
    const int64_t coordinator = c.coordinator ? 1 : 2;
    PonBean first = View(Msg(c.coordinator ? 2 : 22, 62, coordinator, true), {1, 2}, {1, 2});
    BatchPacket rows;
    rows.__set_Kvmap({{"row", "coordinator's"}});
    first.__set_Batch(rows);
    auto [t, e] = b.ware->pubTaskPB(first);
    if (c.coordinator) b.ware->pubTaskPB(Msg(2, 62, 1, false, true));

    PonBean bc = View(Msg(1, 62, c.from, c.first, c.verify), {1, 2}, {1, 2});
    bc.IsExcu = true;
    bc.DoCommit = c.commit;
    bc.__set_Key("k");
    bc.__set_Value(pimo::Int64ToBytes(5));
    if (c.first) {
      BatchPacket other;
      other.__set_Kvmap({{"row", "forged"}});
      bc.__set_Batch(other);
    }
    std::optional<Error> r = b.ware->pubLiveTaskPB(bc, c.link);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << "refused";
    EXPECT_FALSE(t->isDone());
    EXPECT_TRUE(b.written.empty());
    EXPECT_EQ(t->coordinator(), coordinator);
    EXPECT_EQ(t->getFirstPB()->Batch.Kvmap.at("row"), "coordinator's");
    EXPECT_EQ(t->getAllPB().count(c.from), c.from == coordinator ? 1u : 0u);
    EXPECT_EQ(t->verifyPB().has_value(), c.coordinator);

    // The exchange goes on as if the message had never come.
    const PonBean next =
        c.coordinator ? View(Msg(22, 62, 2), {1, 2}, {1, 2}) : Msg(2, 62, 2, false, true);
    r = b.ware->pubLiveTaskPB(next, 2);
    EXPECT_TRUE(r && !*r) << "taken";
    EXPECT_TRUE(t->isDone());
    EXPECT_EQ(t->ch()->TryRecv(), std::optional<int8_t>(1));
    EXPECT_EQ(b.written.size(), 1u);
    if (!b.written.empty()) {
      EXPECT_EQ(b.written.front().second.Batch.Kvmap.at("row"), "coordinator's");
    }
  }
}

TEST(TaskWareRegistry, SweepRemovesTasksOlderThanAnHour) {
  TxBench b;
  const int64_t sec = 1'000'000'000;
  const int64_t t0 = b.clock.load();
  b.ware->pubTaskPB(Msg(1, 70, 1, true));  // created at t0
  b.clock = t0 + 2 * sec;
  b.ware->pubTaskPB(Msg(1, 71, 1, true));  // created at t0 + 2 s
  b.clock = t0 + 3601 * sec;
  b.timers.Advance(std::chrono::hours(1));  // first tick
  EXPECT_FALSE(b.ware->Has(70)) << "3601 s old";
  EXPECT_TRUE(b.ware->Has(71)) << "3599 s old";
  EXPECT_FALSE(b.ware->inTrashTx(70)) << "expired ids do not enter the finished set";
  EXPECT_EQ(b.ware->ExpiryLen(), 1);
  b.clock = t0 + 7201 * sec;
  b.timers.Advance(std::chrono::hours(1));  // the sweep goes on every hour
  EXPECT_FALSE(b.ware->Has(71));
  EXPECT_EQ(b.ware->Len(), 0);
  EXPECT_EQ(b.ware->ExpiryLen(), 0);
}

TEST(TaskWait, TimesOutCompletesOrReturnsAtOnce) {
  TxBench b;
  b.peers.remoteRun = {2};
  // Done earlier: no wait even though C still holds the signal.
  auto [done, e1] = b.ware->pubTaskPB(Msg(4, 80, 1, true));
  b.ware->pubTaskPB(Msg(4, 80, 2));
  ASSERT_TRUE(done->isDone());
  EXPECT_TRUE(done->waitWithTimeout(std::chrono::seconds(5)).ok());

  // Never completes: the timer of the timer service ends the wait with 506.
  auto [open, e2] = b.ware->pubTaskPB(Msg(4, 81, 1, true));
  std::atomic<bool> finished{false};
  Error got;
  std::thread w([&] {
    got = open->waitWithTimeout(std::chrono::seconds(5));
    finished = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] {
    b.timers.Advance(std::chrono::seconds(1));
    return finished.load();
  }));
  w.join();
  EXPECT_EQ(got.text(), "506");
  EXPECT_TRUE(b.ware->Has(81)) << "a timed-out task stays registered";

  // Completes while waited for.
  auto [late, e3] = b.ware->pubTaskPB(Msg(4, 82, 1, true));
  finished = false;
  std::thread w2([&] {
    got = late->waitWithTimeout(std::chrono::hours(1));
    finished = true;
  });
  b.ware->pubTaskPB(Msg(4, 82, 2));
  EXPECT_TRUE(testing::WaitFor([&] { return finished.load(); }));
  w2.join();
  EXPECT_TRUE(got.ok());
}

TEST(TaskState, ClusterNumUpdateRule) {
  struct Case {
    sys::STATTYPE announced;
    int clus, n, want;
  };
  const Case cases[] = {
      {sys::RUN, 1, 3, 3},    // raised to (3+1)/2+1
      {sys::RUN, 2, 2, 2},    // already (2+1)/2+1
      {sys::RUN, 4, 3, 4},    // never lowered by RUN
      {sys::RUN, 0, 3, 0},    // stand-alone stays
      {sys::PROXY, 5, 3, 5},  // n below clus: unchanged
      {sys::PROXY, 3, 3, 3},  // n == clus: set to (3+1)/2+1 = 3
      {sys::PROXY, 2, 4, 3},  // raised
      {sys::PROXY, 5, 5, 4},  // lowered to (5+1)/2+1
      {sys::PROXY, 0, 0, 0},  // nobody running
      {sys::READY, 1, 3, 1},  // READY changes nothing
  };
  for (const auto& c : cases) {
    std::atomic<int> clus{c.clus};
    UpdateClusterNum(clus, c.announced, c.n);
    EXPECT_EQ(clus.load(), c.want) << int(c.announced) << " clus " << c.clus << " n " << c.n;
  }
}

PonBean Announce(int64_t txid, int64_t from, sys::STATTYPE st, int64_t at) {
  PonBean pb = Msg(5, txid, from, true);
  Stat s;
  s.stat = st;
  s.Timenano = at;
  pb.__set_stat(s);
  return pb;
}

TEST(TaskState, PeerAnnouncementRecordsStateAndAdjustsClusterSize) {
  TxBench b;
  b.node.live.CLUSTER_NUM.store(1);
  b.peers.running = {1, 2, 3};
  int rechecks = 0;
  b.seams.checkAndSetRunToReady = [&] { ++rechecks; };
  b.ware->pubTaskPB(Announce(90, 2, sys::RUN, 0));
  EXPECT_TRUE(b.peers.stats.empty()) << "applied only on the confirmation";
  b.ware->pubTaskPB(Msg(5, 90, 2, false, true));
  ASSERT_EQ(b.peers.stats.size(), 1u);
  EXPECT_EQ(std::get<0>(b.peers.stats[0]), 2);
  EXPECT_EQ(std::get<1>(b.peers.stats[0]), sys::RUN);
  EXPECT_EQ(rechecks, 0);
  EXPECT_EQ(b.node.live.CLUSTER_NUM.load(), 3);
  EXPECT_TRUE(b.ware->inTrashTx(90));

  b.ware->pubTaskPB(Announce(91, 3, sys::PROXY, 0));
  b.ware->pubTaskPB(Msg(5, 91, 3, false, true));
  EXPECT_EQ(rechecks, 1);
}

TEST(TaskState, FinalClusterSizeIsNeverAdjusted) {
  TxBench b;
  b.node.EditOptions([](sys::Options& o) { o.CLUSTER_NUM_FINAL = true; });
  b.node.live.CLUSTER_NUM.store(1);
  b.peers.running = {1, 2, 3};
  b.ware->pubTaskPB(Announce(92, 2, sys::RUN, 0));
  b.ware->pubTaskPB(Msg(5, 92, 2, false, true));
  EXPECT_EQ(b.node.live.CLUSTER_NUM.load(), 1);
}

TEST(TaskState, OwnAnnouncementSetsOwnStateWithTheDelay) {
  TxBench b;
  std::vector<std::pair<sys::STATTYPE, int64_t>> set;
  b.seams.setStat = [&](sys::STATTYPE st, int64_t delay) { set.emplace_back(st, delay); };
  const int64_t now = b.clock.load();
  b.ware->pubTaskPB(Announce(93, TxBench::kOwn, sys::PROXY, now + 500));
  b.ware->pubTaskPB(Msg(5, 93, TxBench::kOwn, false, true));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].first, sys::PROXY);
  EXPECT_EQ(set[0].second, 500);
  EXPECT_TRUE(b.peers.stats.empty());
}

TEST(TaskState, AnnouncementWithoutStateIsCaught) {
  TxBench b;
  auto [t, e] = b.ware->pubTaskPB(Msg(5, 94, 2, true));
  EXPECT_TRUE(b.ware->pubTaskPB(Msg(5, 94, 2, false, true)).second.ok());
  EXPECT_TRUE(t->isDone());
  EXPECT_TRUE(t->onError().ok());
}

// A short job goes to the node's worker pool and runs there once; when the pool
// refuses it (closing) it runs on the caller's thread instead of being lost.
TEST(TaskWareJobs, ShortJobRunsOnceOnThePoolOrElseInline) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "pool closed" : "pool open");
    TxBench b;
    b.ware->seams().goExec = nullptr;  // the node's pool, as in a node
    b.node.goPool = std::make_unique<pimo::GoPool>(1, 1, 16);
    if (closed) b.node.goPool->Close();
    std::atomic<int> runs{0};
    std::atomic<bool> onCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    b.ware->goExec([&] {
      runs++;
      if (std::this_thread::get_id() == caller) onCaller = true;
    });
    b.node.goPool->Close();  // runs what was queued, joins the workers
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(onCaller.load(), closed);
    b.node.goPool.reset();
  }
}

}  // namespace
}  // namespace vask::level1
