// The node state machine over real links between nodes of one process: the
// state driver's ticks (run by hand, or by the driver itself), catch-up,
// announcements, the transitions, the minimum cluster size, the start-up
// resend of the back log and the index cleanup.
#include "level1/core/vstat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "key/key.h"
#include "level1/cluster_fixture.h"
#include "level1/core/vklog.h"
#include "level1/link/ivnet_serv.h"
#include "pimo/util/bytes.h"

namespace vask::level1 {
namespace {

using testing::ClusterNode;
using testing::ClusterOpts;
using testing::WaitFor;

// Short send attempts: a message lost with a link that the mesh replaced is
// sent again soon over the link that stays.
ClusterOpts Clus(int n = 1) {
  ClusterOpts o;
  o.clus = n;
  o.attempt = std::chrono::milliseconds(200);
  return o;
}

SyncTx& Tx(ClusterNode& n) { return n.svc->syncTx(); }

// The state that `viewer` has recorded for `peer` (-1: not linked).
int ViewOf(ClusterNode& viewer, ClusterNode& peer) {
  auto vc = viewer.svc->nodeWare().GetVkContext(peer.Id());
  return vc ? vc->stat() : -1;
}

// Links every node to the first one and waits for the full mesh.
void Mesh(const std::vector<ClusterNode*>& ns) {
  for (size_t i = 1; i < ns.size(); ++i) ASSERT_FALSE(ns[i]->svc->client2Serve(ns[0]->Addr()));
  // States are this file's subject: only the links must have settled.
  ASSERT_TRUE(testing::WaitMeshSettled(ns, /*withStat=*/false));
}

// Ticks n until it is RUN (bounded).
bool TickToRun(ClusterNode& n, int ticks = 5) {
  for (int i = 0; i < ticks && !n.node.IsRUN(); ++i) Tx(n).RunTick();
  return n.node.IsRUN();
}

PonBean CommitOf(ClusterNode& n, const std::string& k, const std::string& v) {
  PonBean pb;
  pb.Txid = n.svc->core().ids()._newTxId();
  pb.Ptype = 2;
  pb.Fromuuid = 7;
  pb.IsFirst = true;
  pb.DoCommit = true;
  pb.Batch.__set_Kvmap({{k, v}});
  pb.__isset.Batch = true;
  return pb;
}

// Starts `run` and `ready`, links them and brings `run` to RUN; `ready` stays
// READY and has recorded run's RUN.
void StartRunAndReady(ClusterNode& run, ClusterNode& ready) {
  for (ClusterNode* n : {&run, &ready}) n->Start();
  ASSERT_NO_FATAL_FAILURE(Mesh({&run, &ready}));
  ASSERT_TRUE(TickToRun(run));
  ASSERT_TRUE(WaitFor([&] { return ViewOf(ready, run) == sys::RUN; }));
}

// `run` commits k=v as the coordinator: it logs the batch as its own write,
// then sends `ready` the first message and the confirmation, and waits until
// `ready` is done with the transaction (a READY node caches the commit).
void CommitToReadyPeer(ClusterNode& run, ClusterNode& ready, const std::string& k,
                       const std::string& v) {
  PonBean first = CommitOf(run, k, v);
  first.Fromuuid = run.Id();
  first.Ptype = 22;
  ASSERT_FALSE(run.svc->vklog()->writePonBean(run.node.TimeNano(), first));
  PonBean verify = first;
  verify.IsFirst = false;
  verify.IsVerify = true;
  ASSERT_FALSE(run.svc->pubSingleTx(first, ready.Id()));
  ASSERT_FALSE(run.svc->pubSingleTx(verify, ready.Id()));
  ASSERT_TRUE(WaitFor([&] { return ready.svc->core().taskWare().inTrashTx(first.Txid); }));
}

// A stand-alone node is RUN after the driver's first tick and has replayed its
// cache log; by hand and with the driver ticking by itself.
TEST(VstatTest, StandAloneNodeRunsAtFirstTickAndReplaysTheCacheLog) {
  vask::testing::TempDir root;
  {
    // A commit cached while READY, left in the cache log by a stop.
    ClusterOpts o = Clus(0);
    o.root = root.path();
    ClusterNode n(o);
    n.Start();
    ASSERT_FALSE(n.svc->vklog()->WriteCacheLog(CommitOf(n, "2_0_t_1", "cached")));
  }
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "driver ticking" : "one tick by hand");
    ClusterOpts o = Clus(0);
    o.root = root.path();
    o.stateDriver = automatic;
    o.stateTick = std::chrono::milliseconds(50);
    ClusterNode n(o);
    n.Start();
    if (automatic) {
      ASSERT_TRUE(WaitFor([&] { return n.node.IsRUN(); }));
    } else {
      EXPECT_TRUE(n.node.IsREADY());
      Tx(n).RunTick();
      ASSERT_TRUE(n.node.IsRUN());
    }
    Result<std::string> v = n.l0->Get("2_0_t_1");
    ASSERT_TRUE(v.ok()) << "cache log replayed at RUN";
  }
}

// Option clus 3: one linked peer is not enough; with two pulled peers the node
// checks the clock and announces RUN, which the peers record.
TEST(VstatTest, ClusThreeNeedsTwoPulledPeers) {
  ClusterNode a(Clus(3)), b(Clus(3)), c(Clus(3));
  for (ClusterNode* n : {&a, &b, &c}) n->Start();
  Mesh({&a, &b});
  for (int i = 0; i < 3; ++i) Tx(a).RunTick();
  EXPECT_TRUE(a.node.IsREADY());
  EXPECT_TRUE(Tx(a).statAdmin.pulled().empty()) << "nothing pulled below the cluster size";

  ASSERT_FALSE(c.svc->client2Serve(a.Addr()));
  ASSERT_TRUE(testing::WaitMeshSettled({&a, &b, &c}, /*withStat=*/false));
  ASSERT_TRUE(TickToRun(a));
  EXPECT_EQ(Tx(a).statAdmin.pulled(), (std::set<int64_t>{b.Id(), c.Id()}));
  EXPECT_TRUE(WaitFor([&] { return ViewOf(b, a) == sys::RUN && ViewOf(c, a) == sys::RUN; }));
  EXPECT_TRUE(b.node.IsREADY() && c.node.IsREADY());
}

// The pulled set is a set of ids: a peer that left and another that came keep
// its size, but the newcomer must still be pulled before RUN.
TEST(VstatTest, PulledSetIsComparedById) {
  ClusterNode a(Clus()), b(Clus()), c(Clus());
  for (ClusterNode* n : {&a, &b, &c}) n->Start();
  Mesh({&a, &b});
  Tx(a).statAdmin.pullData();
  ASSERT_EQ(Tx(a).statAdmin.pulled(), std::set<int64_t>{b.Id()});
  b.Stop();
  ASSERT_TRUE(WaitFor([&] { return a.Peers() == 0; }));
  ASSERT_FALSE(c.svc->client2Serve(a.Addr()));
  ASSERT_TRUE(WaitFor([&] { return a.Peers() == 1 && c.Peers() == 1; }));
  EXPECT_FALSE(Tx(a).statAdmin.isSyncOver());
  // Even a left-over entry of the same count does not stand for the newcomer.
  Tx(a).statAdmin.put(b.Id());
  EXPECT_FALSE(Tx(a).statAdmin.isSyncOver());
  Tx(a).RunTick();
  EXPECT_EQ(Tx(a).statAdmin.pulled(), std::set<int64_t>{c.Id()});
  EXPECT_TRUE(TickToRun(a));
}

// A READY node that cached commits while catching up reaches RUN once it
// pulled its peers, and replays what it cached: both nodes end with the same
// rows.
TEST(VstatTest, ReadyNodeWithCachedCommitsCatchesUpAndReplays) {
  ClusterNode a(Clus()), b(Clus());
  ASSERT_NO_FATAL_FAILURE(StartRunAndReady(a, b));
  for (int i = 1; i <= 2; i++) {
    ASSERT_NO_FATAL_FAILURE(
        CommitToReadyPeer(a, b, "2_0_t_" + std::to_string(i), "v" + std::to_string(i)));
  }
  EXPECT_FALSE(b.l0->Has("2_0_t_1")) << "cached while READY";
  EXPECT_TRUE(TickToRun(b, 6));
  EXPECT_EQ(b.l0->GetByPrefix("2_0_").value().size(), 2u);
  EXPECT_EQ(b.l0->GetByPrefix("2_0_").value(), a.l0->GetByPrefix("2_0_").value());
}

// The cached commit carries the READY node's clock at caching, later than the
// time its coordinator logged it with; when the cluster then stays idle, no
// pulled record is newer than the cached one. The node still catches up and
// reaches RUN with the commit (it held back in READY for ever before).
TEST(VstatTest, ReadyNodeCatchesUpWhenTheClusterIsIdleAfterOneCachedCommit) {
  ClusterNode a(Clus()), b(Clus());
  ASSERT_NO_FATAL_FAILURE(StartRunAndReady(a, b));
  ASSERT_NO_FATAL_FAILURE(CommitToReadyPeer(a, b, "2_0_t_1", "v1"));
  ASSERT_FALSE(b.l0->Has("2_0_t_1")) << "cached while READY";
  EXPECT_TRUE(TickToRun(b, 8));
  EXPECT_TRUE(b.l0->Has("2_0_t_1"));
}

// A commit that the READY node cached and also pulled is not replayed over
// the pulled log: there a later batch (which this node never received, e.g.
// its delivery failed) deleted the key again.
TEST(VstatTest, CachedCommitAlsoPulledIsNotReplayedOverNewerPulledBatches) {
  ClusterNode a(Clus()), b(Clus());
  ASSERT_NO_FATAL_FAILURE(StartRunAndReady(a, b));
  ASSERT_NO_FATAL_FAILURE(CommitToReadyPeer(a, b, "2_0_t_1", "v1"));
  // The next batch deletes the key; only a has it.
  PonBean del = CommitOf(a, "2_0_t_2", "v2");
  del.Batch.__set_Dels({"2_0_t_1"});
  ASSERT_FALSE(a.svc->vklog()->writePonBean(a.node.TimeNano(), del));
  ASSERT_FALSE(a.l0->Has("2_0_t_1"));
  ASSERT_TRUE(TickToRun(b, 8));
  EXPECT_TRUE(b.l0->Has("2_0_t_2"));
  EXPECT_FALSE(b.l0->Has("2_0_t_1")) << "an old cached batch replayed over a newer pulled one";
}

// The on-RUN hooks run when the node enters RUN and again on every ReInit
// from a peer; a hook that fails does not stop the others.
TEST(VstatTest, OnRunHooksRunAtRunAndOnReInit) {
  ClusterNode a(Clus()), b(Clus());
  for (ClusterNode* n : {&a, &b}) n->Start();
  Mesh({&a, &b});
  std::atomic<int> runs{0};
  Tx(b).statAdmin.addInject(1, [] { throw std::runtime_error("reload failed"); });
  Tx(b).statAdmin.addInject(2, [&] { runs++; });
  ASSERT_TRUE(TickToRun(b));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  ASSERT_EQ(a.svc->BroadcastReinit(nullptr)->Code.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
}

// A READY node linked to a PROXY peer never counts as caught up.
TEST(VstatTest, ReadyNodeLinkedToProxyPeerIsNeverCaughtUp) {
  ClusterNode a(Clus()), b(Clus());
  for (ClusterNode* n : {&a, &b}) n->Start();
  Mesh({&a, &b});
  // Pulled while READY, then turned PROXY: still not a peer to be caught up with.
  Tx(a).statAdmin.pullData();
  ASSERT_EQ(Tx(a).statAdmin.pulled(), std::set<int64_t>{b.Id()});
  Tx(b).fatalError(Error::Text("disk gone"));
  ASSERT_TRUE(b.node.IsPROXY());
  ASSERT_TRUE(WaitFor([&] { return ViewOf(a, b) == sys::PROXY; }));
  for (int i = 0; i < 4; ++i) Tx(a).RunTick();
  EXPECT_TRUE(a.node.IsREADY());
  EXPECT_FALSE(Tx(a).statAdmin.isSyncOver());
}

// Once five nodes are RUN, CLUSTER_NUM is at least 4 on every node, except on
// one whose option clus_final keeps its configured value.
TEST(VstatTest, ClusterNumFollowsTheRunCountUnlessFinal) {
  std::vector<std::unique_ptr<ClusterNode>> ns;
  for (int i = 0; i < 5; ++i) ns.push_back(std::make_unique<ClusterNode>(Clus(1)));
  ns[4]->node.EditOptions([](sys::Options& o) { o.CLUSTER_NUM_FINAL = true; });
  std::vector<ClusterNode*> all;
  for (auto& n : ns) {
    n->Start();
    all.push_back(n.get());
  }
  Mesh(all);
  for (ClusterNode* n : all) ASSERT_TRUE(TickToRun(*n));
  // A node records a peer's RUN before it adapts its minimum size: wait for
  // both (bounded) before reading the sizes.
  EXPECT_TRUE(WaitFor([&] {
    for (ClusterNode* n : all) {
      if (n->svc->nodeWare().GetAllRunUUID().size() != 5) return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (all[i]->node.live.CLUSTER_NUM.load() < 4) return false;
    }
    return true;
  }));
  for (int i = 0; i < 4; ++i) EXPECT_GE(all[i]->node.live.CLUSTER_NUM.load(), 4) << i;
  EXPECT_EQ(all[4]->node.live.CLUSTER_NUM.load(), 1);
}

// Lost links that leave fewer nodes than CLUSTER_NUM move a RUN node to READY
// with an empty pulled set, and its peers learn it.
TEST(VstatTest, LostLinksMoveRunToReady) {
  ClusterNode a(Clus(3)), b(Clus(3)), c(Clus(3));
  for (ClusterNode* n : {&a, &b, &c}) n->Start();
  Mesh({&a, &b, &c});
  for (ClusterNode* n : {&a, &b, &c}) ASSERT_TRUE(TickToRun(*n));
  ASSERT_FALSE(Tx(a).statAdmin.pulled().empty());
  ASSERT_TRUE(WaitFor([&] { return ViewOf(b, a) == sys::RUN; }));
  c.Stop();
  ASSERT_TRUE(WaitFor([&] { return a.node.IsREADY() && b.node.IsREADY(); }));
  EXPECT_TRUE(Tx(a).statAdmin.pulled().empty());
  EXPECT_TRUE(WaitFor([&] { return ViewOf(b, a) == sys::READY && ViewOf(a, b) == sys::READY; }));
}

// A peer set aside by its operator leaves fewer RUN nodes than CLUSTER_NUM:
// the others fall back to READY (and start a new catch-up); the PROXY peer
// stays PROXY.
TEST(VstatTest, PeerTurningProxyMovesOthersBelowClusterNumToReady) {
  ClusterNode a(Clus(3)), b(Clus(3)), c(Clus(3));
  for (ClusterNode* n : {&a, &b, &c}) n->Start();
  Mesh({&a, &b, &c});
  for (ClusterNode* n : {&a, &b, &c}) ASSERT_TRUE(TickToRun(*n));
  ASSERT_TRUE(WaitFor([&] {
    return a.svc->nodeWare().GetAllRunUUID().size() == 3 &&
           b.svc->nodeWare().GetAllRunUUID().size() == 3;
  }));
  ASSERT_FALSE(c.node.hooks.TryRunToProxy());
  EXPECT_TRUE(WaitFor([&] { return a.node.IsREADY() && b.node.IsREADY(); }));
  EXPECT_TRUE(Tx(a).statAdmin.pulled().empty());
  EXPECT_TRUE(c.node.IsPROXY());
  // a may fall to READY on b's announcement before c's own one reaches it.
  EXPECT_TRUE(WaitFor([&] { return ViewOf(a, c) == sys::PROXY; })) << ViewOf(a, c);
  Tx(a).RunTick();
  EXPECT_TRUE(a.node.IsREADY()) << "not caught up while a PROXY peer is linked";
}

// Operator transitions: "519" outside their start state; RUN -> PROXY stays
// across ticks until PROXY -> READY; a fatal error logs its line and sets PROXY.
TEST(VstatTest, OperatorTransitionsAndFatalError) {
  ClusterNode n(Clus(0));
  n.Start();
  auto& h = n.node.hooks;
  EXPECT_EQ(h.TryRunToProxy().text(), "519") << "READY";
  EXPECT_EQ(h.TryProxyToReady().text(), "519") << "READY";
  ASSERT_TRUE(TickToRun(n));
  EXPECT_EQ(h.TryProxyToReady().text(), "519") << "RUN";
  ASSERT_FALSE(h.TryRunToProxy());
  EXPECT_TRUE(n.node.IsPROXY());
  for (int i = 0; i < 3; ++i) Tx(n).RunTick();
  EXPECT_TRUE(n.node.IsPROXY()) << "the driver leaves PROXY alone";
  ASSERT_FALSE(h.TryProxyToReady());
  EXPECT_TRUE(n.node.IsREADY());
  ASSERT_TRUE(TickToRun(n));

  Tx(n).fatalError(Error::Text("write failed"));
  EXPECT_TRUE(n.node.IsPROXY());
  const std::string line =
      "Fatal Error: set stat to PROXY,[" + std::to_string(n.Id()) + "] Error:write failed";
  EXPECT_NE(n.logs->SysLog().find(line), std::string::npos) << n.logs->SysLog();
  Tx(n).RunTick();
  EXPECT_TRUE(n.node.IsPROXY());
}

// A peer that never answers PullData and holds its acknowledgements of Pon2
// beyond the ones the test lets through.
class GateHandlers : public MessageHandlers {
 public:
  explicit GateHandlers(VnetService& svc) : svc_(svc) {}
  void Pon2(const std::shared_ptr<vkContext>& vc, const PonBean&, int64_t id) override {
    pon2++;
    std::lock_guard l(mu_);
    if (allow_ == 0) {
      held_.emplace_back(vc, id);
      return;
    }
    allow_--;
    svc_.nodeWare().syncTxAck(vc, vc->RemoteUuid(), id, 0);
  }
  void PullData(const std::shared_ptr<vkContext>&, int64_t, const LogDataBean&) override {
    pulls++;
  }
  // Acknowledges the held messages and lets `more` further ones through.
  void Release(int more) {
    std::lock_guard l(mu_);
    allow_ = more;
    for (auto& [vc, id] : held_) svc_.nodeWare().syncTxAck(vc, vc->RemoteUuid(), id, 0);
    held_.clear();
  }
  std::atomic<int> pon2{0}, pulls{0};

 private:
  VnetService& svc_;
  std::mutex mu_;
  int allow_ = 0;
  std::vector<std::pair<std::shared_ptr<vkContext>, int64_t>> held_;
};

// statLock is free while a catch-up run waits for PullData answers and while
// an announcement waits for acknowledgements: link-loss handling and operators
// go on meanwhile, and an announcement overtaken by a later transition does
// not undo it when it completes.
TEST(VstatTest, StatLockIsFreeDuringNetworkWaits) {
  ClusterNode a(Clus()), b(Clus());
  a.node.EditOptions([](sys::Options& o) {
    o.WaitTimeout = std::chrono::seconds(3);
    o.ReadTimeout = std::chrono::seconds(3);
  });
  for (ClusterNode* n : {&a, &b}) n->Start();
  GateHandlers gate(*b.svc);
  b.svc->link().SetHandlers(&gate);
  Mesh({&a, &b});

  // Catch-up: the tick waits for b's answer to PullData.
  std::thread tick([&] { Tx(a).RunTick(); });
  ASSERT_TRUE(WaitFor([&] { return gate.pulls.load() > 0; }));
  {
    std::unique_lock l(Tx(a).statLock, std::try_to_lock);
    EXPECT_TRUE(l.owns_lock()) << "held during the pull";
  }
  Tx(a).checkAndResetStat();
  tick.join();
  EXPECT_TRUE(Tx(a).statAdmin.pulled().empty()) << "a failed pull adds nothing";

  // Announcement: RUN -> PROXY waits for b's acknowledgement of the state.
  a.node.SetStat(sys::RUN, 0);
  ASSERT_FALSE(Tx(a).tryRunToProxy());
  ASSERT_TRUE(WaitFor([&] { return gate.pon2.load() > 0; }));
  EXPECT_FALSE(Tx(a).tryProxyToReady()) << "statLock held while announcing";
  EXPECT_TRUE(a.node.IsREADY());
  // The PROXY announcement completes (first and confirmation); the READY one
  // that follows it is held: the overtaken PROXY is not set again meanwhile.
  gate.Release(1);
  ASSERT_TRUE(WaitFor([&] { return gate.pon2.load() >= 3; }));
  EXPECT_TRUE(a.node.IsREADY()) << "the overtaken PROXY announcement set PROXY again";
  gate.Release(1000);
  ASSERT_TRUE(
      WaitFor([&] { return gate.pon2.load() >= 4 && a.svc->core().taskWare().Len() == 0; }));
  EXPECT_TRUE(a.node.IsREADY());
}

// The service's shutdown ends at once while the state machine waits for a
// silent peer (a PullData answer in a tick, acknowledgements of an
// announcement), long before the peer's waits would time out.
TEST(VstatTest, ShutdownDoesNotWaitForASilentPeer) {
  for (const bool announcing : {false, true}) {
    SCOPED_TRACE(announcing ? "announcement" : "catch-up");
    ClusterNode a(Clus()), b(Clus());
    a.node.EditOptions([](sys::Options& o) {
      o.WaitTimeout = std::chrono::seconds(120);
      o.ReadTimeout = std::chrono::seconds(120);
    });
    for (ClusterNode* n : {&a, &b}) n->Start();
    GateHandlers gate(*b.svc);
    b.svc->link().SetHandlers(&gate);
    Mesh({&a, &b});
    std::thread tick;
    if (announcing) {
      a.node.SetStat(sys::RUN, 0);
      ASSERT_FALSE(Tx(a).tryRunToProxy());
      ASSERT_TRUE(WaitFor([&] { return gate.pon2.load() > 0; }));
    } else {
      tick = std::thread([&] { Tx(a).RunTick(); });
      ASSERT_TRUE(WaitFor([&] { return gate.pulls.load() > 0; }));
    }
    std::atomic<bool> done{false};
    std::thread stop([&] {
      a.svc->Shutdown();
      done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, std::chrono::seconds(20)));
    gate.Release(1000);  // a hung shutdown ends here instead of blocking the run
    stop.join();
    if (tick.joinable()) tick.join();
  }
}

// Index cleanup: nothing below 1000 pending numbers; one round of 1000 at
// 1000, which deletes this node's records of the round locally and moves the
// cursor. No counter is deleted, whether or not entries of its value are
// left: an insert may have drawn a number that no store shows yet.
TEST(VstatTest, IndexCleanupRoundsKeepCounters) {
  struct Case {
    const char* name;
    int64_t pending;
    bool round;
  } cases[] = {
      {"999 pending", 999, false},
      {"1000 pending", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterNode n(Clus(0));
    n.Start();
    const int64_t base = 5000;
    n.node.MAXDELSEQCURSOR.store(base);
    n.node.MAXDELSEQ.store(base + c.pending);
    db::KV kv{
        // Value "v" of index i of table t: entry 4 is left.
        {"3_2_" + std::to_string(base + 5), "2_1_t_i_v_3"},
        {"2_1_t_i_v_4", "row"},
        {"2_2_t_i_v", pimo::Int64ToBytes(4)},
        // Value "w": no entry left; its counter stays all the same.
        {"3_2_" + std::to_string(base + 6), "2_1_t_i_w_1"},
        {"2_2_t_i_w", pimo::Int64ToBytes(1)},
        // Beyond the round.
        {"3_2_" + std::to_string(base + 1000), "2_1_t_i_x_1"},
    };
    ASSERT_FALSE(n.l0->Batch(kv, {}));
    Tx(n).RunCleanTick();

    EXPECT_EQ(!n.l0->Has("3_2_" + std::to_string(base + 5)), c.round);
    EXPECT_EQ(!n.l0->Has("3_2_" + std::to_string(base + 6)), c.round);
    EXPECT_TRUE(n.l0->Has("3_2_" + std::to_string(base + 1000)));
    EXPECT_EQ(pimo::BytesToInt64(n.l0->Get("2_2_t_i_v").value()), 4);
    EXPECT_EQ(pimo::BytesToInt64(n.l0->Get("2_2_t_i_w").value()), 1);
    EXPECT_EQ(n.node.MAXDELSEQCURSOR.load(), c.round ? base + 1000 : base);
    Result<std::string> cur = n.l0->Get("3_1_del_cursor");
    if (c.round) {
      ASSERT_TRUE(cur.ok());
      EXPECT_EQ(pimo::BytesToInt64(*cur), base + 1000);
    } else {
      EXPECT_FALSE(cur.ok());
    }
  }
}

// At start a back-log record older than 10 days is deleted without a resend;
// a younger one is resent to every peer it names.
TEST(VstatTest, ExpiredBackLogRecordIsDeletedAtStartWithoutResend) {
  std::vector<std::pair<int64_t, int64_t>> resent;  // txid, peer
  ClusterNode* self = nullptr;
  ClusterOpts o = Clus();
  o.beforeServe = [&](VnetService& svc) {
    LogAdmin& vk = *svc.vklog();
    sys::Node& node = self->node;
    PonBean pb;
    pb.Ptype = 2;
    pb.Txid = 101;
    auto clock = node.localClock;
    node.localClock = [clock] { return clock() - int64_t{11} * 24 * 3600 * 1000000000; };
    vk.WriteBackLog(pb, {42});
    node.localClock = clock;
    pb.Txid = 102;
    vk.WriteBackLog(pb, {43, 44});
    svc.syncTx().seams.resend = [&](const PonBean& p, int64_t peer) {
      resent.emplace_back(p.Txid, peer);
    };
  };
  ClusterNode n(o);
  self = &n;
  n.Start();
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, (std::vector<std::pair<int64_t, int64_t>>{{102, 43}, {102, 44}}));
  EXPECT_FALSE(n.l0->Has(key::KeyLevel1.BackKey("101")));
  EXPECT_TRUE(n.l0->Has(key::KeyLevel1.BackKey("102")));
}

// A node that joins while its peers keep committing catches up, reaches RUN
// within a few ticks and then holds exactly the committed data: every batch
// committed before, during and after its catch-up (each batch puts a key and
// deletes the one of the batch before it).
TEST(VstatTest, NodeJoiningUnderLoadReachesRunWithEveryBatch) {
  ClusterOpts o = Clus(2);
  ClusterNode a(o), b(o), c(o);
  for (ClusterNode* n : {&a, &b, &c}) {
    n->node.EditOptions([](sys::Options& op) { op.CLUSTER_NUM_FINAL = true; });
  }
  for (ClusterNode* n : {&a, &b}) n->Start();
  Mesh({&a, &b});
  ASSERT_TRUE(TickToRun(a));
  ASSERT_TRUE(TickToRun(b));
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  auto writer = [&](ClusterNode& n, const std::string& tag) {
    std::string prev;
    for (int i = 0; !stop.load() && i < 5000; ++i) {
      const std::string k = "2_0_t_" + tag + std::to_string(i);
      std::vector<std::string> dels;
      if (!prev.empty()) dels.push_back(prev);
      if (!n.svc->level1().Batch(1, {{k, "v"}}, dels)) {
        prev = k;
        committed++;
      }
    }
  };
  std::thread wa([&] { writer(a, "a"); });
  std::thread wb([&] { writer(b, "b"); });
  ASSERT_TRUE(WaitFor([&] { return committed.load() > 20; }));
  c.Start();
  ASSERT_FALSE(c.svc->client2Serve(a.Addr()));
  ASSERT_TRUE(testing::WaitMeshSettled({&a, &b, &c}, /*withStat=*/false));
  const int before = committed.load();
  bool run = false;
  for (int i = 0; i < 20 && !run; ++i) {
    Tx(c).RunTick();
    run = c.node.IsRUN();
  }
  ASSERT_TRUE(WaitFor([&] { return committed.load() > before + 20; }));
  stop = true;
  wa.join();
  wb.join();
  EXPECT_TRUE(run) << "c stayed READY under load";
  auto keys = [](ClusterNode& n) {
    std::string out;
    const db::KV kv = n.l0->GetByPrefix("2_0_").value();
    for (const auto& [k, v] : kv) out += k + " ";
    return out;
  };
  EXPECT_TRUE(WaitFor([&] { return keys(a) == keys(c) && keys(b) == keys(c); }))
      << "a: " << keys(a) << "\nb: " << keys(b) << "\nc: " << keys(c);
  EXPECT_EQ(a.l0->GetByPrefix("2_0_").value().size(), 2u);
}

// A third node joins while both running nodes write, with the state driver
// ticking by itself on a short period: once its catch-up has pulled every
// peer, it is RUN within two ticks, and the running nodes stay RUN (their
// writers keep committing). Every transition is in the nodes' logs.
TEST(VstatTest, NodeJoiningUnderLoadRunsWithinTwoTicksOfItsCatchUp) {
  ClusterOpts o = Clus(1);
  o.stateDriver = true;
  o.stateTick = std::chrono::milliseconds(300);
  ClusterNode a(o), b(o), c(o);
  for (ClusterNode* n : {&a, &b}) n->Start();
  ASSERT_NO_FATAL_FAILURE(Mesh({&a, &b}));
  ASSERT_TRUE(WaitFor([&] { return a.node.IsRUN() && b.node.IsRUN(); }));
  ASSERT_TRUE(testing::WaitMeshSettled({&a, &b}));

  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::atomic<int> refused{0};
  auto writer = [&](ClusterNode& n, const std::string& tag) {
    for (int i = 0; !stop.load(); ++i) {
      const std::string k = "2_0_t_" + tag + std::to_string(i);
      if (n.svc->level1().Batch(1, {{k, "v"}}, {})) {
        refused++;
      } else {
        committed++;
      }
    }
  };
  std::vector<std::thread> ws;
  for (int i = 0; i < 4; i++) {
    ws.emplace_back([&, i] { writer(a, "a" + std::to_string(i) + "_"); });
    ws.emplace_back([&, i] { writer(b, "b" + std::to_string(i) + "_"); });
  }
  ASSERT_TRUE(WaitFor([&] { return committed.load() > 200; }));
  c.Start();
  ASSERT_FALSE(c.svc->client2Serve(a.Addr()));
  const bool run = WaitFor([&] { return c.node.IsRUN(); }, std::chrono::seconds(60));
  const uint64_t ranAt = Tx(c).Ticks();
  const uint64_t caughtUp = Tx(c).CaughtUpAt();
  const int refusedAtRun = refused.load();
  const int before = committed.load();
  const bool goesOn = WaitFor([&] { return committed.load() > before + 200; });
  stop = true;
  for (auto& w : ws) w.join();
  ASSERT_TRUE(run) << "c did not reach RUN";
  EXPECT_TRUE(goesOn) << "the writers stopped committing once c ran";
  ASSERT_GT(caughtUp, 0u);
  EXPECT_LE(ranAt - caughtUp, 2u) << "RUN came " << ranAt - caughtUp << " ticks after the catch-up";
  EXPECT_TRUE(a.node.IsRUN() && b.node.IsRUN());
  (void)refusedAtRun;
  EXPECT_TRUE(WaitFor([&] {
    return vask::testing::Slurp(c.node.opt.ROOTPATHLOG + "/vask_sys.log")
               .find("node state READY -> RUN: ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace vask::level1
