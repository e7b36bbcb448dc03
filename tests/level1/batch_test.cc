// The cluster-wide write (Level1::Batch) between nodes of one process over
// loopback: the real links, handlers, tasks, responders and log administrator
// of each node's cluster service. Node states are set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/temp_dir.h"
#include "level1/batch_log.h"
#include "level1/binlog_files.h"
#include "level1/cluster_fixture.h"
#include "level1/core/level1.h"
#include "level1/core/vklog.h"
#include "level1/node_choice.h"
#include "level1/row_envelope.h"
#include "pimo/util/bytes.h"
#include "sys/failpoint.h"
#include "util/compress.h"

namespace vask::level1 {
namespace {

using testing::ClusterNode;
using testing::ClusterOpts;
using testing::WaitFor;
using testing::WaitMeshSettled;

constexpr auto kRead = std::chrono::seconds(2);  // first step 1 s per peer, views 2 s
constexpr auto kWait = std::chrono::seconds(1);  // confirmations

// The commit of one batch as a coordinator sends it (first step and
// confirmation in one, from node `from`): the form a test hands to a node's
// commit paths directly.
PonBean CommitBean(int64_t txid, int64_t from, const db::KV& put,
                   const std::vector<std::string>& del) {
  PonBean pb;
  pb.Ptype = 2;
  pb.OpType = 1;
  pb.Txid = txid;
  pb.Fromuuid = from;
  pb.IsPass = pb.IsFirst = pb.DoCommit = true;
  pb.IsExcu = pb.IsVerify = false;
  pb.Mode = 0;
  BatchPacket bp;
  bp.__set_Kvmap(put);
  bp.__set_Dels(del);
  pb.__set_Batch(bp);
  return pb;
}

// The back-log form of a commit that a coordinator (node 99) resends, logged at t.
PonBean ResentBean(int64_t txid, int64_t t, const db::KV& put,
                   const std::vector<std::string>& del) {
  PonBean pb = CommitBean(txid, 99, put, del);
  pb.IsVerify = true;
  pb.__set_Pbtime(pimo::Int64ToBytes(t));
  return pb;
}

struct Node {
  explicit Node(int clus, std::string root = "", std::chrono::milliseconds heartbeat = {})
      : n(Opts(clus, std::move(root), heartbeat)) {
    n.node.EditOptions([](sys::Options& o) {
      o.ReadTimeout = kRead;
      o.WaitTimeout = kWait;
    });
  }
  static ClusterOpts Opts(int clus, std::string root, std::chrono::milliseconds heartbeat) {
    ClusterOpts o;
    o.clus = clus;
    o.heartbeat = heartbeat;
    o.root = std::move(root);
    o.attempt = std::chrono::milliseconds(200);
    return o;
  }
  ClusterNode n;
  Level1& l1() { return n.svc->level1(); }
  TaskWare& tasks() { return n.svc->core().taskWare(); }
  std::vector<int64_t> Txids() { return testing::LoggedTxids(n.node.opt.DBFILEDIR + "/bin"); }
  db::KV Stored(const std::string& prefix = "2_") { return n.l0->GetByPrefix(prefix).value(); }
  bool Has(const std::string& k) { return n.l0->Get(k).ok(); }
  std::optional<std::vector<int64_t>> BackLog(int64_t txid) {
    auto e = n.svc->vklog()->GetPonBeanByBack("1_2_" + std::to_string(txid));
    if (e.err) return std::nullopt;
    return e.ids;
  }
  int64_t Id() { return n.Id(); }
};

// n nodes on loopback in a full mesh, every one RUN unless states says other.
class Cluster {
 public:
  // heartbeat: the links' keep-alive period (0: the fixture's short one).
  explicit Cluster(size_t n, std::vector<sys::STATTYPE> states = {}, int clus = 1,
                   std::chrono::milliseconds heartbeat = {}) {
    for (size_t i = 0; i < n; i++) nodes_.push_back(std::make_unique<Node>(clus, "", heartbeat));
    for (size_t i = 0; i < n; i++) {
      Node& x = *nodes_[i];
      x.n.Start();
      x.n.node.SYS_STAT.store(i < states.size() ? states[i] : sys::RUN);
    }
    for (size_t i = 1; i < n; i++)
      EXPECT_FALSE(nodes_[i]->n.svc->client2Serve(nodes_[0]->n.Addr()));
    // The others link by themselves and may race for a pair: a count of links
    // can be complete while a duplicate is still closing a registered one.
    std::vector<ClusterNode*> all;
    for (auto& x : nodes_) all.push_back(&x->n);
    EXPECT_TRUE(WaitMeshSettled(all));
  }
  Node& operator[](size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Whether the node's error log shows what (waits a little: the log is buffered).
bool Logged(Node& x, const std::string& what) {
  return WaitFor([&] { return x.n.ErrorLog().find(what) != std::string::npos; },
                 std::chrono::seconds(5));
}

std::string RowOf(Node& x, const std::string& k) {
  auto raw = x.n.l0->Get(k);
  if (!raw.ok()) return "";
  auto d = decodeDataBeen(raw.value());
  return d.ok() ? d->Value : "";
}

TEST(Batch, ANodeAloneCommitsWithoutPeers) {
  // clus 0: stand-alone, written while the task is made; clus 1 with no peer:
  // written when its confirmation is added.
  for (int clus : {0, 1}) {
    SCOPED_TRACE(clus);
    Node x(clus);
    x.n.Start();
    x.n.node.SYS_STAT.store(sys::RUN);
    ASSERT_FALSE(x.l1().Batch(1, {{"2_0_t_id_1", "row"}, {"2_k", "v"}}, {}));
    ASSERT_FALSE(x.l1().Batch(3, {}, {"2_k"}));
    EXPECT_EQ(RowOf(x, "2_0_t_id_1"), "row");
    EXPECT_FALSE(x.Has("2_k"));
    EXPECT_EQ(x.Txids().size(), 2u);
    EXPECT_TRUE(x.Stored("1_2_").empty()) << "no peer: no back log";
    EXPECT_EQ(x.tasks().Len(), 0);
  }
}

TEST(Batch, OnlyARunningNodeOfAFullEnoughClusterCoordinates) {
  struct Case {
    const char* name;
    sys::STATTYPE st;
    int clus;
  } cases[] = {
      {"READY", sys::READY, 1}, {"PROXY", sys::PROXY, 1}, {"fewer than clus", sys::RUN, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node x(c.clus);
    x.n.Start();
    x.n.node.SYS_STAT.store(c.st);
    EXPECT_EQ(x.l1().Batch(1, {{"2_k", "v"}}, {}).text(), "501");
    EXPECT_FALSE(x.Has("2_k"));
    EXPECT_EQ(x.tasks().Len(), 0);
    EXPECT_EQ(x.n.ErrorLog().find("Batch err:"), std::string::npos);
  }
}

// Batches from every node (rows, plain keys, deletes, an empty one) end on all
// three nodes: equal stores, equal binary logs, no back log left.
TEST(Batch, ThreeNodesCommitTheSameBatchesInTheSameOrder) {
  Cluster c(3);
  std::vector<std::pair<std::map<std::string, std::string>, std::vector<std::string>>> batches = {
      {{{"2_0_t_id_1", "row one"}, {"2_2_t_id", "x"}}, {}},
      {{{"2_0_t_id_2", std::string(3000, 'r')}}, {}},
      {{}, {}},
      {{{"2_k", "v"}}, {"2_2_t_id"}},
      {{}, {"2_0_t_id_1", "2_missing"}},
  };
  for (size_t i = 0; i < batches.size(); i++) {
    Node& coord = c[i % 3];
    ASSERT_FALSE(
        coord.l1().Batch(static_cast<int16_t>(1 + i % 3), batches[i].first, batches[i].second))
        << i;
  }
  const db::KV want = c[0].Stored();
  EXPECT_EQ(want.size(), 2u);
  EXPECT_EQ(RowOf(c[0], "2_0_t_id_2"), std::string(3000, 'r'));
  EXPECT_EQ(want.at("2_k"), "v");
  const std::vector<int64_t> logged = c[0].Txids();
  EXPECT_EQ(logged.size(), batches.size());
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].Stored(), want);
    EXPECT_EQ(c[i].Txids(), logged);
    EXPECT_TRUE(c[i].Stored("1_2_").empty());
    EXPECT_TRUE(WaitFor([&] { return c[i].tasks().Len() == 0; }));
  }
}

// Writers on every node at once: every batch commits, and the stores agree.
TEST(Batch, ConcurrentWritersOnEveryNodeAllCommit) {
  Cluster c(3);
  constexpr int kThreads = 9, kEach = 15;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string k = "2_w_" + std::to_string(t) + "_" + std::to_string(i);
        if (c[t % 3].l1().Batch(1, {{k, std::to_string(i)}}, {})) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  const db::KV want = c[0].Stored();
  EXPECT_EQ(want.size(), static_cast<size_t>(kThreads * kEach));
  // Batches of one coordinator's concurrent writers may share a transaction:
  // at most one logged record per batch, the same records on every node
  // (transactions of different coordinators may arrive in either order).
  auto sortedTxids = [&](size_t i) {
    std::vector<int64_t> t = c[i].Txids();
    std::sort(t.begin(), t.end());
    return t;
  };
  const std::vector<int64_t> logged = sortedTxids(0);
  EXPECT_LE(logged.size(), want.size());
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(c[i].Stored(), want);
    EXPECT_TRUE(c[i].Stored("1_2_").empty());
    EXPECT_EQ(sortedTxids(i), logged);
  }
}

// Starts x in state st on a clock it shares with other nodes: its own clock
// plus *shift, which the test moves forward.
void StartOnClock(Node& x, sys::STATTYPE st, const std::shared_ptr<std::atomic<int64_t>>& shift) {
  auto clock = x.n.node.localClock;
  x.n.node.localClock = [clock, shift] { return clock() + shift->load(); };
  x.n.Start();
  x.n.node.SYS_STAT.store(st);
}

// Keeps in seen the txid of the latest first message that x takes (its task
// is made on the link's reader).
void RecordFirstSteps(Node& x, std::atomic<int64_t>& seen) {
  HandlerSeams& s = x.n.svc->handlers().seams;
  auto inner = s.pas_ponBatchOnReader;
  s.pas_ponBatchOnReader = [inner, &seen](PonBean pb) {
    seen = pb.Txid;
    return inner(std::move(pb));
  };
}

// Starts three nodes in RUN and links them into a mesh; false when the links
// did not come up.
bool StartLinked(Node& a, Node& b, Node& c) {
  for (Node* x : {&a, &b, &c}) {
    x->n.Start();
    x->n.node.SYS_STAT.store(sys::RUN);
  }
  if (a.n.svc->client2Serve(b.n.Addr()) || a.n.svc->client2Serve(c.n.Addr()) ||
      b.n.svc->client2Serve(c.n.Addr())) {
    return false;
  }
  return WaitMeshSettled({&a.n, &b.n, &c.n});
}

// One group at a time, and a first step held on purpose is never taken for a
// slow one: with the 100 ms default, a loaded machine let the writers queued
// behind it start a group of their own before it was let go.
Level1::GroupLimits HeldFirstLimits() {
  return {.leaders = 1, .slowAfter = std::chrono::minutes(5)};
}

// Holds the first step of the coordinator's first transaction on one peer
// until `queued` more writers wait on the coordinator, so that they form one
// group behind it.
void HoldFirstUntilQueued(Node& coord, Node& peer, size_t queued) {
  HandlerSeams& s = peer.n.svc->handlers().seams;
  auto inner = s.pas_ponBatch;
  auto held = std::make_shared<std::atomic<bool>>(false);
  // Held on the pool: the first step is not taken on the reader.
  s.pas_ponBatchOnReader = nullptr;
  s.pas_ponBatch = [&coord, inner, held, queued](const PonBean& pb) {
    if (pb.IsFirst && !pb.IsVerify && !held->exchange(true)) {
      EXPECT_TRUE(WaitFor([&] { return coord.l1().GroupQueued() >= queued; }));
    }
    return inner(pb);
  };
}

// One writer's batch: a row, its index key, and the delete of a key every
// batch puts (the last write of a shared key wins, in queue order).
struct Writer {
  std::map<std::string, std::string> kv;
  std::vector<std::string> dels;
  Error result;
};
std::vector<Writer> Writers(int n, const std::string& tag) {
  std::vector<Writer> w(n);
  for (int i = 0; i < n; i++) {
    const std::string id = tag + std::to_string(i);
    w[i].kv = {{"2_0_t_id_" + id, "row " + id}, {"2_2_t_" + id, id}};
    if (i > 0) w[i].dels = {"2_2_t_" + tag + std::to_string(i - 1)};
  }
  return w;
}
void RunWriters(Node& coord, std::vector<Writer>& ws) {
  std::vector<std::thread> ts;
  for (auto& w : ws) ts.emplace_back([&] { w.result = coord.l1().Batch(1, w.kv, w.dels); });
  for (auto& t : ts) t.join();
}

// Concurrent writers on one coordinator share one transaction (one record in
// every binary log) and each batch is whole on every node. The writers queue
// behind a lone transaction of a key of its own, held on a peer until all of
// them wait: sharing no key with it, they leave together as the next group
// (queued behind a writer of theirs, the ones sharing its keys could cut
// them into groups of one). Every node logs the same records, not always in
// the same order: a group's confirmations overlap the next group's first
// step, so a next group that shares no key with it can reach a peer first.
TEST(Batch, ConcurrentWritersOfOneCoordinatorShareATransaction) {
  Cluster c(3);
  c[0].l1().SetGroupLimits(HeldFirstLimits());
  constexpr int kWriters = 8;
  HoldFirstUntilQueued(c[0], c[1], kWriters);
  Error lone;
  std::thread first([&] { lone = c[0].l1().Batch(1, {{"2_lone", "v"}}, {}); });
  // The lone transaction leads before the writers queue.
  EXPECT_TRUE(WaitFor([&] { return c[0].tasks().Len() > 0; }));
  std::vector<Writer> ws = Writers(kWriters, "g");
  RunWriters(c[0], ws);
  first.join();
  EXPECT_FALSE(lone) << lone.text();
  for (const Writer& w : ws) EXPECT_FALSE(w.result) << w.result.text();
  auto sortedTxids = [&](size_t i) {
    std::vector<int64_t> t = c[i].Txids();
    std::sort(t.begin(), t.end());
    return t;
  };
  const std::vector<int64_t> logged = sortedTxids(0);
  EXPECT_EQ(logged.size(), 2u) << "the writers did not form one group";
  const db::KV want = c[0].Stored();
  for (const Writer& w : ws) {
    EXPECT_EQ(RowOf(c[0], w.kv.begin()->first), w.kv.begin()->second);
  }
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].Stored(), want);
    EXPECT_EQ(sortedTxids(i), logged);
    EXPECT_TRUE(c[i].Stored("1_2_").empty());
  }
  const auto [groups, batches] = c[0].l1().GroupCounts();
  EXPECT_EQ(batches, kWriters + 1);
  EXPECT_EQ(groups, static_cast<int64_t>(logged.size()));
}

// A group held by a peer that never sends its view lets the next group start:
// a writer queued behind it commits while the held one is still waiting for
// its time-out ("506").
TEST(Batch, AGroupHeldByASilentPeerHoldsNoWriterBehindIt) {
  Cluster c(3);
  c[0].l1().SetGroupLimits({.leaders = 1, .slowAfter = std::chrono::milliseconds(50)});
  HandlerSeams& s = c[2].n.svc->handlers().seams;
  auto inner = s.pas_ponBatch;
  std::atomic<int64_t> heldTxid{0};
  // Held on the pool: the first step is not taken on the reader.
  s.pas_ponBatchOnReader = nullptr;
  s.pas_ponBatch = [&](const PonBean& pb) {
    if (pb.IsFirst && !pb.IsVerify) {
      int64_t none = 0;
      if (heldTxid.compare_exchange_strong(none, pb.Txid) || heldTxid == pb.Txid) {
        return Error();  // acknowledged, no view
      }
    }
    return inner(pb);
  };
  std::atomic<bool> heldDone{false};
  Error held;
  std::thread a([&] {
    held = c[0].l1().Batch(1, {{"2_held", "v"}}, {});
    heldDone = true;
  });
  ASSERT_TRUE(WaitFor([&] { return heldTxid.load() != 0; }));
  EXPECT_FALSE(c[0].l1().Batch(1, {{"2_next", "v"}}, {}));
  EXPECT_FALSE(heldDone.load()) << "the next writer waited for the held group";
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(c[i].Has("2_next")) << i;
  a.join();
  EXPECT_EQ(held.text(), "506");
  for (size_t i = 0; i < 3; i++) EXPECT_FALSE(c[i].Has("2_held")) << i;
}

// A writer that leads a group of batches queued ahead of its own stays at the
// queue's front while it leads. When that group's slot comes free (its first
// step held by a peer past slowAfter), the writer queued behind the leader
// gets the slot and commits while the held group still waits for its time-out
// ("506"): the slot is not handed to the busy leader, which would look at it
// only once its group is over.
TEST(Batch, TheSlotOfALeaderAtTheQueueFrontGoesToTheWriterBehindIt) {
  Cluster c(3);
  c[0].l1().SetGroupLimits({.leaders = 1, .slowAfter = std::chrono::milliseconds(300)});
  std::atomic<bool> aSent{false};
  std::atomic<int64_t> groupsAtW{0};
  HandlerSeams& s = c[1].n.svc->handlers().seams;
  auto inner = s.pas_ponBatch;
  // Held on the pool: the first step is not taken on the reader.
  s.pas_ponBatchOnReader = nullptr;
  s.pas_ponBatch = [&](const PonBean& pb) {
    if (pb.IsFirst && !pb.IsVerify && pb.Batch.Kvmap.count("2_a") > 0) {
      aSent = true;
      return Error();  // acknowledged, no view
    }
    return inner(pb);
  };
  // The batch of a (another operation type) is queued first and is led by l,
  // which queues behind it: a waits until its transaction is on its way.
  c[0].l1().SetGroupQueuedHook([&](const std::map<std::string, std::string>& kv) {
    if (kv.count("2_a") > 0) WaitFor([&] { return aSent.load(); });
  });
  Error a, l, w;
  std::thread ta([&] { a = c[0].l1().Batch(2, {{"2_a", "v"}}, {}); });
  ASSERT_TRUE(WaitFor([&] { return c[0].l1().GroupQueued() == 1; }));
  std::thread tl([&] { l = c[0].l1().Batch(1, {{"2_l", "v"}}, {}); });
  ASSERT_TRUE(WaitFor([&] { return aSent.load(); }));
  std::thread tw([&] {
    w = c[0].l1().Batch(1, {{"2_w", "v"}}, {});
    // Counted before its writers are woken: 1 when only w's group is over.
    groupsAtW = c[0].l1().GroupCounts().first;
  });
  tw.join();
  tl.join();
  ta.join();
  EXPECT_EQ(groupsAtW.load(), 1) << "the writer behind the leader waited for its group";
  EXPECT_FALSE(w) << w.text();
  EXPECT_FALSE(l) << l.text();
  EXPECT_EQ(a.text(), "506");
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(WaitFor([&] { return c[i].Has("2_w") && c[i].Has("2_l"); })) << i;
    EXPECT_FALSE(c[i].Has("2_a")) << i;
  }
}

// Memory that runs out while a writer queues, while a group is taken from the
// queue (its list, the reservation of its keys part way through), while its
// leader takes the slot, or before the group's first step starts leaves no
// writer waiting: each gets its batch committed by a later group or "500"
// (then it is written nowhere), and the slot and the keys come free: writers
// of the same keys afterwards all commit.
TEST(Batch, RunningOutOfMemoryWhileFormingAGroupLeavesNoWriterWaiting) {
  constexpr int kWriters = 6;
  // failed: the writers answered "500". A writer failing to queue or to take
  // the group it would lead fails alone (the others form the next group); a
  // group formed and failing before its first step fails whole.
  struct Case {
    const char* point;
    int hit;
    int failed;
  } cases[] = {{"batch-group-queue", 3, 1},
               {"batch-group-take", 1, 1},
               {"batch-group-key", 5, 1},
               {"batch-group-lead", 1, 1},
               {"batch-group-slow", 1, kWriters}};
  struct Run {
    Cluster c{3};
    std::vector<Writer> ws = Writers(kWriters, "m");
    std::vector<Writer> again = Writers(kWriters, "m");
    std::vector<std::atomic<bool>> threw = std::vector<std::atomic<bool>>(kWriters);
    std::atomic<int> returned{0};
    Error lone;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.point);
    // Left alive when a writer is never released (its thread still uses it).
    auto* run = new Run;
    Cluster& c = run->c;
    c[0].l1().SetGroupLimits(HeldFirstLimits());
    const bool failsToQueue = std::string(k.point) == "batch-group-queue";
    HoldFirstUntilQueued(c[0], c[1], failsToQueue ? kWriters - 1 : kWriters);
    std::vector<std::thread> ts;
    ts.emplace_back([run] {
      run->lone = run->c[0].l1().Batch(1, {{"2_lone", "v"}}, {});
      run->returned++;
    });
    // The lone transaction leads before the writers queue: they form one group.
    EXPECT_TRUE(WaitFor([&] { return c[0].tasks().Len() > 0; }));
    sys::failpoint::Arm(k.point, k.hit, [] { throw std::bad_alloc(); });
    for (int i = 0; i < kWriters; i++) {
      ts.emplace_back([run, i] {
        Writer& w = run->ws[i];
        try {
          w.result = run->c[0].l1().Batch(1, w.kv, w.dels);
        } catch (...) {
          run->threw[i] = true;
        }
        run->returned++;
      });
    }
    if (!WaitFor([&] { return run->returned.load() == kWriters + 1; }, std::chrono::seconds(30))) {
      for (auto& t : ts) t.detach();
      sys::failpoint::DisarmAll();
      ADD_FAILURE() << "a writer was never answered";
      continue;
    }
    for (auto& t : ts) t.join();
    sys::failpoint::DisarmAll();
    EXPECT_FALSE(run->lone) << run->lone.text();
    int failed = 0;
    for (int i = 0; i < kWriters; i++) {
      const Writer& w = run->ws[i];
      const std::string& row = w.kv.begin()->first;
      SCOPED_TRACE(row);
      EXPECT_FALSE(run->threw[i].load()) << "a failure escaped Batch";
      if (w.result) {
        EXPECT_EQ(w.result.text(), "500");
        failed++;
        for (size_t n = 0; n < 3; n++) EXPECT_FALSE(c[n].Has(row)) << n;
      } else {
        for (size_t n = 0; n < 3; n++) EXPECT_EQ(RowOf(c[n], row), w.kv.begin()->second) << n;
      }
    }
    EXPECT_EQ(failed, k.failed);
    EXPECT_EQ(c[0].l1().GroupQueued(), 0u);
    // The same keys again, from concurrent writers: a slot or a key still held
    // would keep them waiting.
    std::vector<Writer>& again = run->again;
    for (Writer& w : again) w.kv.begin()->second = "again";
    run->returned = 0;
    std::vector<std::thread> ta;
    for (Writer& w : again) {
      ta.emplace_back([run, &w] {
        w.result = run->c[0].l1().Batch(1, w.kv, w.dels);
        run->returned++;
      });
    }
    if (!WaitFor([&] { return run->returned.load() == kWriters; }, std::chrono::seconds(30))) {
      for (auto& t : ta) t.detach();
      ADD_FAILURE() << "later writers of the same keys never committed";
      continue;
    }
    for (auto& t : ta) t.join();
    for (const Writer& w : again) {
      EXPECT_FALSE(w.result) << w.result.text();
      for (size_t n = 0; n < 3; n++) EXPECT_EQ(RowOf(c[n], w.kv.begin()->first), "again") << n;
    }
    delete run;
  }
}

// Many writers, groups of at most two batches: a writer that leads a group
// of batches queued before its own still waits for its own batch's group.
// Every batch reported committed is in the store of every node.
TEST(Batch, EveryAcknowledgedBatchOfManyWritersIsStored) {
  Cluster c(2);
  c[0].l1().SetGroupLimits({.leaders = 3, .maxBatches = 2});
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<bool>> ok(kThreads, std::vector<bool>(kEach, false));
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kEach; j++) {
        const std::string k = "2_w" + std::to_string(i) + "_" + std::to_string(j);
        ok[i][j] = !c[0].l1().Batch(1, {{k, "v"}}, {});
      }
    });
  }
  for (auto& t : ts) t.join();
  int lost = 0, acknowledged = 0;
  for (int i = 0; i < kThreads; i++) {
    for (int j = 0; j < kEach; j++) {
      if (!ok[i][j]) continue;
      acknowledged++;
      const std::string k = "2_w" + std::to_string(i) + "_" + std::to_string(j);
      // A commit that timed out on a loaded machine comes with its resend.
      if (!c[0].Has(k) || !WaitFor([&] { return c[1].Has(k); }, std::chrono::seconds(10))) lost++;
    }
  }
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(lost, 0) << "batches reported committed but never written";
}

// A coordinator shut down while a batch waits for a silent peer's view
// releases the writer with the time-out it would get ("506"): the timer that
// would end the wait is dropped with the timer service.
TEST(Batch, ShutdownReleasesAWriterWaitingForViews) {
  // Left alive when the writer is never released (its thread still uses it).
  auto* c = new Cluster(3);
  HandlerSeams& s = (*c)[2].n.svc->handlers().seams;
  auto inner = s.pas_ponBatch;
  std::atomic<int64_t> heldTxid{0};
  // Held on the pool: the first step is not taken on the reader.
  s.pas_ponBatchOnReader = nullptr;
  s.pas_ponBatch = [&heldTxid, inner](const PonBean& pb) {
    if (pb.IsFirst && !pb.IsVerify) {
      heldTxid = pb.Txid;
      return Error();  // acknowledged, no view
    }
    return inner(pb);
  };
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> done = result->get_future();
  std::thread a([c, result] { result->set_value((*c)[0].l1().Batch(1, {{"2_held", "v"}}, {})); });
  // Confirmed: the writer waits for the views.
  ASSERT_TRUE(WaitFor([&] {
    const int64_t txid = heldTxid.load();
    std::shared_ptr<task> t = txid != 0 ? (*c)[0].tasks().Get(txid) : nullptr;
    return t && t->verifyPB().has_value();
  }));
  (*c)[0].n.svc->core().Shutdown();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    a.detach();
    FAIL() << "the writer was never released";
  }
  a.join();
  EXPECT_EQ(done.get().text(), "506");
  delete c;
}

// A peer that fails a grouped transaction fails every batch of the group, and
// only those: a batch reported committed is whole on every node, a failed one
// is nowhere.
TEST(Batch, AFailingPeerFailsEachBatchOfItsGroup) {
  struct Case {
    const char* name;
    std::function<void(Cluster&)> spoil;
    const char* code;
  } cases[] = {
      {"a PROXY peer the coordinator counts as running",
       [](Cluster& c) { c[2].n.node.SYS_STAT.store(sys::PROXY); }, "512"},
      {"a peer with another store option",
       [](Cluster& c) { c[2].n.node.live.STORENODENUM.store(1); }, "505"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The keep-alive tells every node of a peer's new state: slowed down here,
    // so that the coordinator still counts the PROXY peer as running when the
    // group leaves (else the group fails with "505", or commits without it).
    Cluster c(3, {}, 1, std::chrono::seconds(30));
    c[0].l1().SetGroupLimits(HeldFirstLimits());
    constexpr int kWriters = 6;
    // Every writer waits, once queued, until all are: the peer turns bad
    // then, before any of them leads (holding a peer's first step instead
    // does not hold the transaction: that step may reach a peer after the
    // other peer's view and then be taken without the handler).
    auto queued = std::make_shared<std::atomic<int>>(0);
    auto spoiled = std::make_shared<std::atomic<bool>>(false);
    Cluster* cl = &c;
    c[0].l1().SetGroupQueuedHook([queued, spoiled, cl, &k](const auto&) {
      if (queued->fetch_add(1) + 1 == kWriters) {
        k.spoil(*cl);
        spoiled->store(true);
      }
      EXPECT_TRUE(WaitFor([&] { return spoiled->load(); }));
    });
    std::vector<Writer> ws = Writers(kWriters, "f");
    RunWriters(c[0], ws);
    c[0].l1().SetGroupQueuedHook(nullptr);
    ASSERT_TRUE(spoiled->load());
    int failed = 0;
    for (const Writer& w : ws) {
      SCOPED_TRACE(w.kv.begin()->first);
      if (w.result) {
        EXPECT_TRUE(w.result.text() == "505" || w.result.text() == "512") << w.result.text();
        if (w.result.text() == k.code) failed++;
        for (size_t i = 0; i < 3; i++) {
          for (const auto& [key, v] : w.kv) EXPECT_FALSE(c[i].Has(key)) << i;
        }
      } else {
        for (size_t i = 0; i < 2; i++) {
          EXPECT_EQ(RowOf(c[i], w.kv.begin()->first), w.kv.begin()->second) << i;
        }
      }
    }
    EXPECT_GE(failed, kWriters - 1) << "the queued group fails in one transaction";
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(c[i].Stored("1_2_").empty()) << i;
  }
}

// Holds the first first step that peer handles (on the pool: then it is not
// taken on the reader) until go is set; entered is set once it is held.
struct FirstStepHold {
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
};
FirstStepHold HoldFirstStep(Node& peer) {
  FirstStepHold h;
  HandlerSeams& s = peer.n.svc->handlers().seams;
  s.pas_ponBatchOnReader = nullptr;
  s.pas_ponBatch = [entered = h.entered, go = h.go, inner = s.pas_ponBatch](const PonBean& pb) {
    if (pb.IsFirst && !pb.IsVerify && !entered->exchange(true)) {
      EXPECT_TRUE(WaitFor([&] { return go->load(); }));
    }
    return inner(pb);
  };
  return h;
}

// Runs one batch on c[0], holds its first step on c[1] until each call of
// queued (started in list order) waits behind it, then lets them go: the
// queued calls form one group (if they may share a transaction). Gives each
// call's outcome, the held one first.
std::vector<Error> RunQueuedBehindOne(Cluster& c,
                                      const std::vector<std::function<Error()>>& queued) {
  c[0].l1().SetGroupLimits(HeldFirstLimits());
  const FirstStepHold hold = HoldFirstStep(c[1]);
  const auto& entered = hold.entered;
  const auto& go = hold.go;
  std::vector<Error> results(queued.size() + 1);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { results[0] = c[0].l1().Batch(1, {{"2_lead", "v"}}, {}); });
  EXPECT_TRUE(WaitFor([&] { return entered->load(); }));
  for (size_t i = 0; i < queued.size(); i++) {
    ts.emplace_back([&, i] { results[i + 1] = queued[i](); });
    EXPECT_TRUE(WaitFor([&] { return c[0].l1().GroupQueued() == i + 1; }));
  }
  *go = true;
  for (auto& t : ts) t.join();
  return results;
}

// With several groups allowed in their first phase at once, a group starts
// beside a held one only with keys the held one does not write: a batch of
// another key commits while the held group waits for a peer; one that writes
// the held group's key stays queued until the held group's local write, and
// is written after it on every node.
TEST(Batch, GroupsInTheirFirstPhaseAtOnceShareNoKey) {
  struct Case {
    const char* name;
    std::string key;
    bool waits;
  } cases[] = {
      {"another key", "2_other", false},
      {"the held group's key", "2_held", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(3);
    c[0].l1().SetGroupLimits({.leaders = 2, .slowAfter = std::chrono::minutes(5)});
    const FirstStepHold hold = HoldFirstStep(c[1]);
    const auto& entered = hold.entered;
    const auto& go = hold.go;
    Error held, next;
    std::atomic<bool> nextDone{false};
    std::thread a([&] { held = c[0].l1().Batch(1, {{"2_held", "first"}}, {}); });
    ASSERT_TRUE(WaitFor([&] { return entered->load(); }));
    std::thread b([&] {
      next = c[0].l1().Batch(1, {{k.key, "second"}}, {});
      nextDone = true;
    });
    if (k.waits) {
      EXPECT_TRUE(WaitFor([&] { return c[0].l1().GroupQueued() == 1 || nextDone.load(); }));
      EXPECT_FALSE(nextDone.load()) << "committed beside a group that writes its key";
      EXPECT_EQ(c[0].l1().GroupQueued(), 1u);
    } else {
      EXPECT_TRUE(WaitFor([&] { return nextDone.load(); }));
      for (size_t i = 0; i < 3; i++) EXPECT_TRUE(c[i].Has(k.key)) << i;
    }
    *go = true;
    a.join();
    b.join();
    EXPECT_FALSE(held) << held.text();
    EXPECT_FALSE(next) << next.text();
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      auto v = c[i].n.l0->Get(k.key);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v.value(), "second");
    }
  }
}

// Writers of different operation types queued behind one transaction: the
// last queued write of a key wins on every node, as for writers of one type.
TEST(Batch, QueuedWritersOfMixedTypesKeepTheirQueueOrder) {
  struct Step {
    int16_t optype;
    std::map<std::string, std::string> kv;
    std::vector<std::string> dels;
  };
  struct Case {
    const char* name;
    std::vector<Step> queued;  // in queue order
    std::optional<std::string> want;
  } cases[] = {
      {"a put, then a put of another type",
       {{2, {{"2_k", "first"}}, {}}, {1, {{"2_k", "second"}}, {}}},
       "second"},
      {"a put, then a delete of another type", {{2, {{"2_k", "first"}}, {}}, {1, {}, {"2_k"}}}, {}},
      {"a delete, then a put of another type",
       {{3, {}, {"2_k"}}, {1, {{"2_k", "second"}}, {}}},
       "second"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(3);
    ASSERT_FALSE(c[0].l1().Batch(1, {{"2_k", "before"}}, {}));
    std::vector<std::function<Error()>> calls;
    for (const Step& st : k.queued) {
      calls.push_back([&c, &st] { return c[0].l1().Batch(st.optype, st.kv, st.dels); });
    }
    for (const Error& e : RunQueuedBehindOne(c, calls)) EXPECT_FALSE(e) << e.text();
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      auto got = c[i].n.l0->Get("2_k");
      EXPECT_EQ(got.ok() ? std::optional<std::string>(got.value()) : std::nullopt, k.want);
    }
  }
}

// A counter deleted by one queued batch and put again by a later one of the
// same group: the coordinator's counter cell is dropped as for the delete
// alone, so the next value follows the put.
TEST(Batch, AGroupThatDeletesThenPutsACounterDropsItsCell) {
  Cluster c(3);
  std::vector<int64_t> running;
  for (size_t i = 0; i < 3; i++) running.push_back(c[i].Id());
  std::string key;
  for (int i = 0; key.empty(); i++) {
    const std::string k = "2_ctr" + std::to_string(i);
    if (pon(c[0].n.node, running).ExcuNode(k) == c[0].Id()) key = k;
  }
  for (int64_t v = 1; v <= 3; v++) ASSERT_EQ(c[0].l1().GetAndIncrKey(key).value(), v);
  const std::vector<std::string> del{key};
  const std::map<std::string, std::string> reset{{key, pimo::Int64ToBytes(1)}};
  for (const Error& e : RunQueuedBehindOne(c, {[&] { return c[0].l1().Batch(1, {}, del); },
                                               [&] { return c[0].l1().Batch(1, reset, {}); }})) {
    EXPECT_FALSE(e) << e.text();
  }
  EXPECT_EQ(c[0].l1().GroupCounts().second, 3) << "the two batches did not queue";
  EXPECT_EQ(c[0].l1().GetAndIncrKey(key).value(), 2);
}

// READY peers are sent the batch but no view is awaited from them; they cache
// the commit and apply it when their cache log is replayed.
TEST(Batch, ReadyPeersCacheTheCommitAndReplayIt) {
  Cluster c(3, {sys::RUN, sys::READY, sys::READY});
  ASSERT_FALSE(c[0].l1().Batch(1, {{"2_0_t_id_1", "row"}}, {"2_gone"}));
  EXPECT_EQ(RowOf(c[0], "2_0_t_id_1"), "row");
  for (size_t i = 1; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(c[i].Has("2_0_t_id_1"));
    ASSERT_FALSE(c[i].n.svc->vklog()->LoadCacheLog());
    EXPECT_EQ(RowOf(c[i], "2_0_t_id_1"), "row");
    EXPECT_EQ(c[i].Txids(), c[0].Txids());
  }
  EXPECT_TRUE(c[0].Stored("1_2_").empty());
}

// A failed batch leaves nothing on any node, and the peers' tasks are closed
// (the coordinator's stays for the expiry sweep: a late view finds it).
TEST(Batch, RefusedOrDifferingPeerAbortsEverywhere) {
  struct Case {
    const char* name;
    std::function<void(Cluster&)> spoil;
    const char* code;
    const char* logLine;
  } cases[] = {
      {"a PROXY peer the coordinator counts as running",
       [](Cluster& c) { c[2].n.node.SYS_STAT.store(sys::PROXY); }, "512", "Batch err:512"},
      {"a peer with another store option",
       [](Cluster& c) { c[2].n.node.live.STORENODENUM.store(1); }, "505", "no match Batch:txid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(3);
    k.spoil(c);
    EXPECT_EQ(c[0].l1().Batch(2, {{"2_0_t_id_1", "row"}, {"2_k", "v"}}, {}).text(), k.code);
    EXPECT_TRUE(Logged(c[0], k.logLine));
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(c[i].Stored().empty());
      EXPECT_TRUE(c[i].Stored("1_2_").empty());
      EXPECT_TRUE(c[i].Txids().empty());
      if (i > 0) EXPECT_TRUE(WaitFor([&] { return c[i].tasks().Len() == 0; }));
    }
  }
}

// A peer that acknowledges the first message but never sends its view: "506"
// after the read time-out; its view arriving later closes the coordinator's
// task without a write.
TEST(Batch, SilentPeerGives506AndALateViewWritesNothing) {
  Cluster c(3);
  std::mutex mu;
  std::optional<PonBean> seen;
  // Held on the pool: the first step is not taken on the reader.
  c[2].n.svc->handlers().seams.pas_ponBatchOnReader = nullptr;
  c[2].n.svc->handlers().seams.pas_ponBatch = [&](const PonBean& pb) {
    std::lock_guard l(mu);
    if (pb.IsFirst && !seen) seen = pb;
    return Error();
  };
  EXPECT_EQ(c[0].l1().Batch(1, {{"2_k", "v"}}, {}).text(), "506");
  PonBean first;
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(seen.has_value());
    first = *seen;
  }
  EXPECT_TRUE(Logged(c[0], "batch over time:txid" + std::to_string(first.Txid)));
  ASSERT_TRUE(c[0].tasks().Has(first.Txid));

  PonBean view;
  view.Ptype = 22;
  view.OpType = first.OpType;
  view.Txid = first.Txid;
  view.Fromuuid = c[2].Id();
  view.IsPass = true;
  view.IsFirst = view.IsExcu = view.IsVerify = false;
  view.DoCommit = true;
  view.Mode = 0;
  view.__set_ExecNode(first.ExecNode);
  view.__set_ClusterNode(first.ClusterNode);
  ASSERT_FALSE(c[2].n.svc->pubSingleTx(view, c[0].Id()));
  EXPECT_TRUE(WaitFor([&] { return !c[0].tasks().Has(first.Txid); }));
  EXPECT_TRUE(c[0].tasks().inTrashTx(first.Txid));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_FALSE(c[i].Has("2_k")) << i;
    EXPECT_TRUE(c[i].Txids().empty()) << i;
  }
}

// Holds a node's confirmations of batches (IsVerify) until opened: the node is
// unreachable for the commit while it took part in the first step.
class Gate {
 public:
  void Install(Node& x) {
    HandlerSeams& s = x.n.svc->handlers().seams;
    auto inner = s.pubLiveTask;
    s.pubLiveTask = [this, inner](const PonBean& pb, int64_t peer) {
      if (pb.Ptype == 2 && pb.IsVerify) {
        std::unique_lock l(mu_);
        if (!txid_) txid_ = pb.Txid;
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
      }
      return inner(pb, peer);
    };
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::optional<int64_t> txid() {
    std::lock_guard l(mu_);
    return txid_;
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::optional<int64_t> txid_;
};

// A peer unreachable during the commit: Batch succeeds, the coordinator's back
// log names the peer, and the background resend (the whole batch, in its
// back-log form) reaches it later, even after its own task expired; then the
// peer leaves the back log.
TEST(Batch, UnreachablePeerGetsTheCommitLaterAndLeavesTheBackLog) {
  Cluster c(3);
  Gate gate;
  gate.Install(c[2]);
  ASSERT_FALSE(c[0].l1().Batch(1, {{"2_0_t_id_5", "row"}}, {}));
  ASSERT_TRUE(gate.txid().has_value());
  const int64_t txid = *gate.txid();
  EXPECT_EQ(c[0].BackLog(txid), std::vector<int64_t>{c[2].Id()});
  EXPECT_EQ(RowOf(c[1], "2_0_t_id_5"), "row");
  EXPECT_FALSE(c[2].Has("2_0_t_id_5"));

  c[2].tasks().delExpired(txid);  // the peer's task is gone by the time the commit comes
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return c[2].Has("2_0_t_id_5"); }));
  EXPECT_TRUE(WaitFor([&] { return !c[0].BackLog(txid).has_value(); }));
  EXPECT_EQ(c[2].n.l0->Get("2_0_t_id_5").value(), c[1].n.l0->Get("2_0_t_id_5").value());
  EXPECT_EQ(c[2].Txids(), std::vector<int64_t>{txid}) << "applied once";
}

// A trim of the back-log record that fails does not cost the peers that timed
// out their resend: the unreachable peer still gets the commit.
TEST(Batch, FailedTrimStillResendsToTheUnreachablePeer) {
  Cluster c(3);
  Gate gate;
  gate.Install(c[2]);
  sys::failpoint::Arm("batch-trim", 1, [] { throw std::bad_alloc(); });
  ASSERT_FALSE(c[0].l1().Batch(1, {{"2_0_t_id_6", "row"}}, {}));
  sys::failpoint::DisarmAll();
  ASSERT_TRUE(gate.txid().has_value());
  const int64_t txid = *gate.txid();
  std::vector<int64_t> kept = c[0].BackLog(txid).value_or(std::vector<int64_t>{});
  std::sort(kept.begin(), kept.end());
  std::vector<int64_t> both{c[1].Id(), c[2].Id()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(kept, both) << "the failed trim left the record whole";
  c[2].tasks().delExpired(txid);  // the held commit finds no task: only a resend brings it
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return c[2].Has("2_0_t_id_6"); })) << "no resend after the trim failed";
  EXPECT_EQ(RowOf(c[2], "2_0_t_id_6"), "row");
}

// A group's writers are answered before what is left of its transactions
// (the back log's trim, the background resends) runs on its leader: with a
// peer unreachable for the commits of several groups, every writer succeeds,
// every group's record keeps that peer alone, and the resends bring the peer
// every batch before the records go.
//
// The batches share no key: two groups of one key whose commits to a slow peer
// both timed out reach that peer in no set order (a known limit, README).
TEST(Batch, EveryGroupsUnreachablePeerGetsItsCommitsLater) {
  Cluster c(3);
  c[0].l1().SetGroupLimits(HeldFirstLimits());
  constexpr int kWriters = 4;
  HoldFirstUntilQueued(c[0], c[1], kWriters - 1);
  Gate gate;
  gate.Install(c[2]);
  std::vector<Writer> ws = Writers(kWriters, "u");
  for (Writer& w : ws) w.dels.clear();
  RunWriters(c[0], ws);
  for (const Writer& w : ws) EXPECT_FALSE(w.result) << w.result.text();
  const std::vector<int64_t> logged = c[0].Txids();
  ASSERT_FALSE(logged.empty());
  EXPECT_LT(logged.size(), ws.size()) << "no group formed";
  for (int64_t txid : logged) {
    EXPECT_EQ(c[0].BackLog(txid), std::vector<int64_t>{c[2].Id()}) << txid;
  }
  const db::KV want = c[0].Stored();
  EXPECT_NE(c[2].Stored(), want);
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return c[2].Stored() == want; }));
  EXPECT_TRUE(WaitFor([&] { return c[0].Stored("1_2_").empty(); }));
}

// The coordinator's own write carries the back-log record naming every linked
// peer, and happens before any confirmation leaves: a coordinator that dies
// right there still owes every peer the commit at its next start.
TEST(Batch, CoordinatorWritesItsBackLogWithTheBatchBeforeAnyConfirmation) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  Cluster c(3);
  struct Seen {
    bool rowHere = false, onPeers = false;
    std::optional<std::vector<int64_t>> back;
  } seen;
  bool hit = false;
  sys::failpoint::Arm("batch-after-local-write", 1, [&] {
    hit = true;
    seen.rowHere = c[0].Has("2_k");
    seen.onPeers = c[1].Has("2_k") || c[2].Has("2_k");
    auto keys = c[0].n.l0->GetKeysPrefix("1_2_");
    if (!keys.ok() || keys->size() != 1) return;
    auto e = c[0].n.svc->vklog()->GetPonBeanByBack(keys->front());
    if (!e.err) seen.back = e.ids;
  });
  ASSERT_FALSE(c[0].l1().Batch(1, {{"2_k", "v"}}, {}));
  sys::failpoint::DisarmAll();
  ASSERT_TRUE(hit);
  EXPECT_TRUE(seen.rowHere);
  EXPECT_FALSE(seen.onPeers);
  ASSERT_TRUE(seen.back.has_value());
  std::vector<int64_t> want = {c[1].Id(), c[2].Id()};
  std::sort(want.begin(), want.end());
  std::sort(seen.back->begin(), seen.back->end());
  EXPECT_EQ(*seen.back, want);
  // Every peer acknowledged: the record is gone.
  EXPECT_TRUE(c[0].Stored("1_2_").empty());
  EXPECT_TRUE(c[1].Has("2_k") && c[2].Has("2_k"));
#endif
}

// Two writers of one key, the second queued while the first one's commit is
// still on its way to the peers: every node ends with the second value. The
// first group's local write is done, but its key stays reserved until its
// peers have applied it; started earlier, the second group would reach the
// peers first and be overwritten there by the first one's late commit.
TEST(Batch, GroupsSharingAKeyCommitOnEveryNodeInQueueOrder) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  Cluster c(3);
  std::thread second;
  std::atomic<bool> secondDone{false};
  Error secondErr;
  sys::failpoint::Arm("batch-before-commit-sent", 1, [&] {
    second = std::thread([&] {
      secondErr = c[0].l1().Batch(1, {{"2_k", "second"}}, {});
      secondDone = true;
    });
    // Holds the first commit back while the second writer may run (bounded:
    // it may only finish after that commit).
    WaitFor([&] { return secondDone.load(); }, std::chrono::seconds(3));
  });
  ASSERT_FALSE(c[0].l1().Batch(1, {{"2_k", "first"}}, {}));
  second.join();
  sys::failpoint::DisarmAll();
  ASSERT_FALSE(secondErr);
  const std::string want = c[0].n.l0->Get("2_k").value();
  EXPECT_NE(want.find("second"), std::string::npos);
  for (size_t i = 1; i < c.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(WaitFor([&] { return c[i].Has("2_k"); }, std::chrono::seconds(5)));
    auto got = c[i].n.l0->Get("2_k");
    EXPECT_EQ(got.ok() ? got.value() : "", want) << "the nodes disagree";
  }
#endif
}

// A batch a node got from binary-log data (a catch-up pull, an import) is
// never applied again from a coordinator's back log: the resend is refused,
// so an old batch cannot overwrite newer ones.
TEST(Batch, BatchTakenFromBinaryLogDataRefusesItsResend) {
  Node x(1);
  x.n.Start();
  x.n.node.SYS_STAT.store(sys::RUN);
  batchLog rec;
  rec.txid = 4242;
  rec.timenano = x.n.node.TimeNano();
  rec.batch.__set_Kvmap({{"2_k", "old"}});
  rec.batch.__set_Dels({});
  ASSERT_FALSE(x.n.svc->vklog()->parseGzfile(util::GzipWrite(rec.toBuffer().value()).value(), ""));
  ASSERT_FALSE(x.l1().Batch(2, {{"2_k", "new"}}, {}));

  const PonBean resend = ResentBean(4242, rec.timenano, {{"2_k", "old"}}, {});
  EXPECT_EQ(x.tasks().applyResentCommit(resend).text(), "514");
  EXPECT_EQ(x.n.l0->Get("2_k").value(), "new");
}

// Background resends of a coordinator's commits reach a restarted peer in any
// order (each waits for the link on its own). A peer still catching up keeps
// them in its cache log like any commit it receives: written at once, a batch
// resent after a later one of the same writer would undo the later one's
// delete, and the catch-up (which starts after the newest time in its binary
// log) would not mend it.
TEST(Batch, ResendsToACatchingUpPeerWaitForTheCatchUpOrder) {
  Node x(1);
  x.n.Start();
  x.n.node.SYS_STAT.store(sys::READY);
  const int64_t t0 = x.n.node.TimeNano();
  // p puts the writer's key; q, acknowledged after p, deletes it.
  const PonBean p = ResentBean(5001, t0, {{"2_p", "v"}}, {});
  const PonBean q = ResentBean(5002, t0 + 1000000, {{"2_q", "v"}}, {"2_p"});
  ASSERT_FALSE(x.tasks().applyResentCommit(q));
  ASSERT_FALSE(x.tasks().applyResentCommit(p));
  EXPECT_FALSE(x.Has("2_p")) << "a resent commit written out of order on a catching-up node";
  EXPECT_TRUE(x.Txids().empty());
  // A repeated resend is refused: the cached commit stands for it.
  EXPECT_EQ(x.tasks().applyResentCommit(p).text(), "514");

  // The catch-up brings both in the coordinator's order, then the cache log is
  // replayed (without what the catch-up applied) and the node runs.
  std::string data;
  for (const PonBean& pb : {p, q}) {
    batchLog rec;
    rec.txid = pb.Txid;
    rec.timenano = pimo::BytesToInt64(pb.Pbtime);
    rec.batch = pb.Batch;
    data += rec.toBuffer().value();
  }
  ASSERT_FALSE(x.n.svc->vklog()->parseGzfile(util::GzipWrite(data).value(), "", true));
  ASSERT_FALSE(x.n.svc->vklog()->LoadCacheLog([&] { x.n.node.SYS_STAT.store(sys::RUN); }));
  EXPECT_FALSE(x.Has("2_p"));
  EXPECT_TRUE(x.Has("2_q"));
  EXPECT_EQ(x.Txids(), (std::vector<int64_t>{5001, 5002}));
}

// A coordinator that stopped right after its own write (its peers never saw a
// confirmation, and their tasks are gone) resends the commit from its back
// log when it starts again: every node ends with the batch, the record goes.
// Stopped between its store write and its binary-log append, it also logs the
// batch at its start, so its log and its store agree.
TEST(Batch, RestartedCoordinatorResendsItsBackLog) {
  struct Case {
    const char* stopAt;  // "": both writes made
  };
  for (const Case& tc : {Case{""}, Case{"batch-after-store"}}) {
    SCOPED_TRACE(tc.stopAt);
#ifndef VASK_FAILPOINTS
    if (*tc.stopAt) continue;
#endif
    vask::testing::TempDir root;
    auto a = std::make_unique<Node>(1, root.path());
    Node b(1), c(1);
    for (Node* x : {a.get(), &b, &c}) {
      x->n.Start();
      x->n.node.SYS_STAT.store(sys::RUN);
    }
    const int64_t aId = a->Id();
    PonBean first = CommitBean(a->n.svc->core().ids()._newTxId(), aId, {{"2_0_t_id_1", "row"}}, {});
    first.__set_ExecNode({aId, b.Id(), c.Id()});
    first.__set_ClusterNode({aId, b.Id(), c.Id()});
    struct Stop {};
#ifdef VASK_FAILPOINTS
    if (*tc.stopAt) sys::failpoint::Arm(tc.stopAt, 1, [] { throw Stop{}; });
#endif
    try {
      ASSERT_FALSE(
          a->n.svc->vklog()->commitWithBackLog(a->n.node.TimeNano(), first, {b.Id(), c.Id()}));
      ASSERT_FALSE(*tc.stopAt) << "the failure point was not reached";
    } catch (const Stop&) {
      EXPECT_TRUE(a->Txids().empty());
    }
#ifdef VASK_FAILPOINTS
    sys::failpoint::DisarmAll();
#endif
    a->n.Stop();
    a.reset();

    Node again(1, root.path());
    again.n.Start();
    again.n.node.SYS_STAT.store(sys::RUN);
    ASSERT_EQ(again.Id(), aId);
    ASSERT_FALSE(again.n.svc->client2Serve(b.n.Addr()));
    ASSERT_FALSE(again.n.svc->client2Serve(c.n.Addr()));
    EXPECT_TRUE(WaitFor([&] { return b.Has("2_0_t_id_1") && c.Has("2_0_t_id_1"); }));
    EXPECT_TRUE(WaitFor([&] { return !again.BackLog(first.Txid).has_value(); }));
    EXPECT_EQ(RowOf(again, "2_0_t_id_1"), "row");
    EXPECT_EQ(RowOf(b, "2_0_t_id_1"), "row");
    EXPECT_EQ(again.Txids(), std::vector<int64_t>{first.Txid});
    EXPECT_EQ(b.Txids(), std::vector<int64_t>{first.Txid});
    EXPECT_EQ(c.Txids(), std::vector<int64_t>{first.Txid});
  }
}

// A coordinator commits p on every node, then stops right after its own write
// of q, which deletes p's key (no peer saw q). At its restart it catches up
// from a peer before the back-log resend of q reaches that peer: the peer's
// log answers with p among its newest records. The coordinator must not apply
// p again over q, or p's key is back on it alone once q reaches the peers.
TEST(Batch, CatchUpOfARestartedCoordinatorKeepsItsUnconfirmedCommit) {
  vask::testing::TempDir root;
  auto a = std::make_unique<Node>(1, root.path());
  Node b(1), c(1);
  ASSERT_TRUE(StartLinked(*a, b, c));
  ASSERT_FALSE(a->l1().Batch(1, {{"2_9_p", "p"}}, {}));
  ASSERT_TRUE(b.Has("2_9_p") && c.Has("2_9_p"));

  const int64_t aId = a->Id();
  PonBean q = CommitBean(a->n.svc->core().ids()._newTxId(), aId, {{"2_9_q", "q"}}, {"2_9_p"});
  q.__set_ExecNode({aId, b.Id(), c.Id()});
  q.__set_ClusterNode({aId, b.Id(), c.Id()});
  ASSERT_FALSE(a->n.svc->vklog()->commitWithBackLog(a->n.node.TimeNano(), q, {b.Id(), c.Id()}));
  const std::vector<int64_t> logged = a->Txids();
  ASSERT_EQ(logged.size(), 2u);
  a->n.Stop();
  a.reset();
  // The others go on committing while it is down.
  ASSERT_TRUE(WaitFor([&] { return b.n.Peers() == 1 && c.n.Peers() == 1; }));
  ASSERT_FALSE(b.l1().Batch(1, {{"2_9_r", "r"}}, {}));

  // The resends of q are held at the peers until the catch-up is done.
  Gate gb, gc;
  gb.Install(b);
  gc.Install(c);
  Node again(1, root.path());
  again.n.Start();
  again.n.node.SYS_STAT.store(sys::READY);
  ASSERT_EQ(again.Id(), aId);
  ASSERT_FALSE(again.n.svc->client2Serve(b.n.Addr()));
  ASSERT_FALSE(again.n.svc->client2Serve(c.n.Addr()));
  ASSERT_TRUE(WaitFor([&] { return again.n.Peers() == 2; }));
  ASSERT_TRUE(again.n.svc->vklog()->pullData(b.Id()));
  ASSERT_FALSE(again.n.svc->vklog()->LoadCacheLog([&] { again.n.node.SYS_STAT.store(sys::RUN); }));
  EXPECT_FALSE(again.Has("2_9_p")) << "p applied again over q";
  EXPECT_TRUE(again.Has("2_9_r"));
  std::vector<int64_t> txids = again.Txids();
  ASSERT_EQ(txids.size(), 3u) << "a record of its own logged twice";
  EXPECT_EQ(std::vector<int64_t>(txids.begin(), txids.begin() + 2), logged);

  gb.Open();
  gc.Open();
  EXPECT_TRUE(WaitFor([&] { return b.Has("2_9_q") && c.Has("2_9_q"); }));
  EXPECT_TRUE(WaitFor([&] { return !again.BackLog(q.Txid).has_value(); }));
  for (Node* x : {&again, &b, &c}) {
    EXPECT_FALSE(x->Has("2_9_p")) << x->Id();
    EXPECT_TRUE(x->Has("2_9_q")) << x->Id();
    EXPECT_TRUE(x->Has("2_9_r")) << x->Id();
  }
}

// The coordinator dies (kill -9) right after the local write of a grouped
// transaction, before any peer got its confirmation: the data directory as it
// was at that moment is restarted, and every batch of the group, and every
// batch acknowledged before it, ends on every node.
TEST(Batch, CoordinatorKilledInAGroupCommitLosesNoBatch) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  namespace fs = std::filesystem;
  vask::testing::TempDir root, image;
  auto a = std::make_unique<Node>(1, root.path());
  Node b(1), c(1);
  ASSERT_TRUE(StartLinked(*a, b, c));
  a->l1().SetGroupLimits(HeldFirstLimits());
  constexpr int kWriters = 6;
  HoldFirstUntilQueued(*a, b, kWriters - 1);

  // From the kill on, the peers hear nothing more of the dead coordinator's
  // commits (its confirmations and resends are dropped unapplied).
  std::atomic<bool> dead{false};
  for (Node* x : {&b, &c}) {
    HandlerSeams& s = x->n.svc->handlers().seams;
    auto live = s.pubLiveTask;
    s.pubLiveTask = [&dead, live](const PonBean& pb, int64_t peer) -> std::optional<Error> {
      if (dead && pb.Ptype == 2 && pb.IsVerify) return Error();
      return live(pb, peer);
    };
    auto respond = s.pas_ponBatch;
    // Held on the pool: the first step is not taken on the reader.
    s.pas_ponBatchOnReader = nullptr;
    s.pas_ponBatch = [&dead, respond](const PonBean& pb) {
      if (dead && pb.IsVerify) return Error();
      return respond(pb);
    };
  }
  // The second local write is the group's: the image of the data directory
  // taken there is what a kill -9 leaves.
  std::atomic<int> acknowledgedBefore{-1};
  std::atomic<int> acknowledged{0};
  // (The first transaction is over before the group starts, the group's
  // batches sharing a key with it; the kill leaves one transaction owed: the
  // order in which a restarted coordinator's resends reach a peer is not the
  // commit order.)
  sys::failpoint::Arm("batch-after-local-write", 2, [&] {
    EXPECT_TRUE(WaitFor([&] { return acknowledged.load() == 1; }));
    acknowledgedBefore = acknowledged.load();
    fs::copy(root.path(), image.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    dead = true;
  });
  std::vector<Writer> ws = Writers(kWriters, "k");
  std::vector<std::thread> ts;
  // The first writer's transaction starts alone; the others queue behind it.
  for (auto& w : ws) {
    ts.emplace_back([&] {
      w.result = a->l1().Batch(1, w.kv, w.dels);
      if (!w.result) acknowledged++;
    });
    if (ts.size() == 1) EXPECT_TRUE(WaitFor([&] { return a->tasks().Len() > 0; }));
  }
  for (auto& t : ts) t.join();
  sys::failpoint::DisarmAll();
  // The kill came in the group's commit: the first transaction (one batch)
  // was acknowledged by then, none of the group's batches was.
  ASSERT_EQ(acknowledgedBefore.load(), 1) << "the failure point was not reached";
  // The writers queued behind the first transaction form at least one group
  // (how many depends on when each is woken); a group that writes after the
  // image is past the kill and is no part of what the restart must bring.
  EXPECT_GE(a->l1().GroupCounts().first, 2);
  EXPECT_EQ(a->l1().GroupCounts().second, kWriters);
  // The peers hold nothing of the group: only the restart can bring it.
  for (Node* x : {&b, &c}) {
    int rows = 0;
    for (const Writer& w : ws) rows += x->Has(w.kv.begin()->first) ? 1 : 0;
    EXPECT_EQ(rows, 1);
  }
  const int64_t aId = a->Id();
  a->n.Stop();
  a.reset();

  dead = false;
  Node again(1, image.path());
  again.n.Start();
  again.n.node.SYS_STAT.store(sys::RUN);
  ASSERT_EQ(again.Id(), aId);
  // What the kill left on the coordinator's disk: the first transaction and
  // the group written at the kill.
  std::vector<const Writer*> onDisk;
  for (const Writer& w : ws) {
    if (RowOf(again, w.kv.begin()->first) == w.kv.begin()->second) onDisk.push_back(&w);
  }
  ASSERT_GE(onDisk.size(), 2u) << "the group written at the kill is not on disk";
  ASSERT_FALSE(again.n.svc->client2Serve(b.n.Addr()));
  ASSERT_FALSE(again.n.svc->client2Serve(c.n.Addr()));
  for (const Writer* wp : onDisk) {
    const Writer& w = *wp;
    SCOPED_TRACE(w.kv.begin()->first);
    for (Node* x : {&again, &b, &c}) {
      EXPECT_TRUE(WaitFor([&] { return RowOf(*x, w.kv.begin()->first) == w.kv.begin()->second; }));
    }
  }
  EXPECT_TRUE(WaitFor([&] { return again.Stored("1_2_").empty(); }));
  const db::KV want = again.Stored();
  EXPECT_EQ(b.Stored(), want);
  EXPECT_EQ(c.Stored(), want);
  EXPECT_EQ(b.Txids(), again.Txids());
  EXPECT_EQ(c.Txids(), again.Txids());
#endif
}

// The coordinator's binary-log append failed after its store write (a full
// disk): the batch is committed, and the back-log record stays although every
// peer acknowledged, so that the next start logs the batch.
TEST(Batch, CoordinatorWhoseLogAppendFailedLogsTheBatchAtItsNextStart) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  vask::testing::TempDir root;
  auto a = std::make_unique<Node>(1, root.path());
  Node b(1), c(1);
  ASSERT_TRUE(StartLinked(*a, b, c));
  struct Stop {};
  sys::failpoint::Arm("batch-after-store", 1, [] { throw Stop{}; });
  ASSERT_FALSE(a->l1().Batch(1, {{"2_k", "v"}}, {}));
  sys::failpoint::DisarmAll();
  EXPECT_TRUE(b.Has("2_k") && c.Has("2_k"));
  EXPECT_TRUE(a->Has("2_k"));
  EXPECT_EQ(a->Stored("1_2_").size(), 1u);
  const int64_t aId = a->Id();
  a->n.Stop();
  a.reset();

  Node again(1, root.path());
  again.n.Start();
  again.n.node.SYS_STAT.store(sys::RUN);
  ASSERT_EQ(again.Id(), aId);
  ASSERT_EQ(again.Txids().size(), 1u);
  EXPECT_EQ(again.Txids(), b.Txids());
  ASSERT_FALSE(again.n.svc->client2Serve(b.n.Addr()));
  ASSERT_FALSE(again.n.svc->client2Serve(c.n.Addr()));
  // The peers hold it already: their refusals empty the record.
  EXPECT_TRUE(WaitFor([&] { return again.Stored("1_2_").empty(); }));
  EXPECT_EQ(b.Txids().size(), 1u);
#endif
}

// A peer that applied a commit and stopped before its acknowledgement left
// (so the coordinator resends it) and then took a later update of the same key:
// after its restart the resend is refused and the later update stays.
TEST(Batch, RestartedPeerRefusesTheResendOfACommitItLogged) {
  vask::testing::TempDir root;
  auto x = std::make_unique<Node>(1, root.path());
  x->n.Start();
  x->n.node.SYS_STAT.store(sys::RUN);
  const int64_t t = x->n.node.TimeNano();
  const PonBean p = ResentBean(4243, t, {{"2_k", "old"}}, {});
  ASSERT_FALSE(x->n.svc->vklog()->writePonBean(t, p));  // applied; no acknowledgement left
  ASSERT_FALSE(x->l1().Batch(2, {{"2_k", "new"}}, {}));
  x->n.Stop();
  x.reset();

  Node again(1, root.path());
  again.n.Start();
  again.n.node.SYS_STAT.store(sys::RUN);
  ASSERT_TRUE(WaitFor([&] { return again.tasks().inTrashTx(p.Txid); }))
      << "the start-up does not learn the logged transactions";
  EXPECT_EQ(again.tasks().applyResentCommit(p).text(), "514");
  EXPECT_EQ(again.n.l0->Get("2_k").value(), "new");
  EXPECT_EQ(again.Txids().size(), 2u);
}

// A peer that took part in the first step stops and starts again (its task and
// its memory of the transaction are gone) and links again before the
// confirmation reaches it, while another peer is slow to send its view. Every
// node must end with the batch when Batch reports it committed, and none with
// it otherwise, in every order of the peer's catch-up and the coordinator's
// write:
// - the peer was RUN and sent its view; it catches up (from logs that do not
//   hold the batch yet) and runs again before the coordinator writes;
// - the same, but the coordinator decides while the peer is still READY: its
//   view no longer matches and the batch is aborted everywhere;
// - the peer was READY (no view awaited) and catches up before, or after, the
//   coordinator writes; it runs once the confirmation came.
TEST(Batch, PeerRestartedBeforeItsConfirmationEndsWithTheBatch) {
  struct Case {
    const char* name;
    sys::STATTYPE atFirstStep;
    bool catchUpBeforeWrite;
    bool holdCommit = false;  // the restarted peer gets the commit only after its catch-up
  } cases[] = {
      {"RUN peer, runs again before the write", sys::RUN, true},
      {"RUN peer, still READY at the write", sys::RUN, false},
      {"READY peer, pulls before the write", sys::READY, true},
      {"READY peer, pulls after the write", sys::READY, false},
      {"READY peer, pulls after the write and before its commit", sys::READY, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    vask::testing::TempDir root;
    Node a(1);
    auto p = std::make_unique<Node>(1, root.path());
    Node q(1);
    // Time for the peer's restart and catch-up while the views are awaited.
    a.n.node.EditOptions([](sys::Options& o) { o.ReadTimeout = std::chrono::seconds(40); });
    for (Node* x : {&a, p.get(), &q}) {
      x->n.Start();
      x->n.node.SYS_STAT.store(x == p.get() ? tc.atFirstStep : sys::RUN);
    }
    ASSERT_FALSE(a.n.svc->client2Serve(p->n.Addr()));
    ASSERT_FALSE(a.n.svc->client2Serve(q.n.Addr()));
    ASSERT_FALSE(p->n.svc->client2Serve(q.n.Addr()));
    // p may be READY here: the links alone must have settled.
    ASSERT_TRUE(WaitMeshSettled({&a.n, &p->n, &q.n}, false));

    // q's view is held until `release`; the first message is acknowledged at once.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::optional<int64_t> txid;
    std::thread heldView;
    {
      HandlerSeams& s = q.n.svc->handlers().seams;
      auto inner = s.pas_ponBatch;
      s.pas_ponBatchOnReader = nullptr;
      s.pas_ponBatch = [&, inner](const PonBean& pb) {
        if (!pb.IsFirst || pb.IsVerify) return inner(pb);
        std::lock_guard l(mu);
        txid = pb.Txid;
        heldView = std::thread([&, inner, pb] {
          {
            std::unique_lock l2(mu);
            cv.wait_for(l2, std::chrono::seconds(60), [&] { return release; });
          }
          (void)inner(pb);
        });
        return Error();
      };
    }
    auto openView = [&] {
      std::lock_guard l(mu);
      release = true;
      cv.notify_all();
    };
    const std::string key = "2_0_t_id_77";
    std::future<Error> result = std::async(std::launch::async, [&] {
      return a.l1().Batch(1, {{key, "row"}}, {});
    });
    // On every way out the view goes (so that Batch returns) before the wait
    // for Batch's result.
    struct Joiner {
      std::function<void()> open;
      std::mutex& mu;
      std::thread& held;
      ~Joiner() {
        open();
        std::thread t;
        {
          std::lock_guard l(mu);
          t = std::move(held);
        }
        if (t.joinable()) t.join();
      }
    } joiner{openView, mu, heldView};
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard l(mu);
      return txid.has_value();
    }));
    int64_t tx;
    {
      std::lock_guard l(mu);
      tx = *txid;
    }
    // p has its task, and the coordinator its view when it was RUN.
    ASSERT_TRUE(WaitFor([&] { return p->tasks().Has(tx); }));
    if (tc.atFirstStep == sys::RUN) {
      ASSERT_TRUE(WaitFor([&] {
        std::shared_ptr<task> t = a.tasks().Get(tx);
        return t && t->getAllPB().count(p->Id()) > 0;
      }));
    }

    const int64_t pId = p->Id();
    p->n.Stop();
    p.reset();
    ASSERT_TRUE(WaitFor([&] { return a.n.Peers() == 1 && q.n.Peers() == 1; }));
    Node again(1, root.path());
    again.n.Start();
    ASSERT_EQ(again.Id(), pId);
    ASSERT_TRUE(again.n.node.IsREADY());
    Gate held;  // opened (if held) before `again` stops
    if (tc.holdCommit) held.Install(again);
    ASSERT_FALSE(again.n.svc->client2Serve(a.n.Addr()));
    ASSERT_FALSE(again.n.svc->client2Serve(q.n.Addr()));
    ASSERT_TRUE(WaitMeshSettled({&again.n, &a.n, &q.n}, false));  // again is READY
    EXPECT_FALSE(again.tasks().Has(tx));
    EXPECT_FALSE(again.tasks().inTrashTx(tx));

    SyncTx& tick = again.n.svc->syncTx();
    auto runs = [&] {
      for (int i = 0; i < 10 && !again.n.node.IsRUN(); i++) tick.RunTick();
      return again.n.node.IsRUN();
    };
    auto seenRun = [&](Node& viewer) {
      auto vc = viewer.n.svc->nodeWare().GetVkContext(pId);
      return vc && vc->stat() == sys::RUN;
    };
    if (tc.catchUpBeforeWrite) {
      if (tc.atFirstStep == sys::RUN) {
        ASSERT_TRUE(runs());
        ASSERT_TRUE(WaitFor([&] { return seenRun(a) && seenRun(q); }));
      } else {
        tick.RunTick();  // pulls every peer, then stays READY
        ASSERT_TRUE(again.n.node.IsREADY());
      }
      EXPECT_FALSE(again.Has(key)) << "the coordinator wrote before it had every view";
    }
    openView();
    const Error e = result.get();
    if (tc.atFirstStep == sys::RUN && !tc.catchUpBeforeWrite) {
      EXPECT_EQ(e.text(), "505");
    } else {
      EXPECT_FALSE(e) << e.text();
    }
    ASSERT_TRUE(runs());
    if (tc.holdCommit) {
      EXPECT_TRUE(again.Has(key)) << "not brought by the catch-up";
      held.Open();
    }

    const bool committed = !e;
    for (Node* x : {&a, &again, &q}) {
      SCOPED_TRACE(x->Id());
      if (committed) {
        EXPECT_TRUE(WaitFor([&] { return RowOf(*x, key) == "row"; }, std::chrono::seconds(10)))
            << "a committed batch is missing";
      } else {
        EXPECT_FALSE(x->Has(key));
      }
    }
    EXPECT_TRUE(WaitFor([&] { return a.Stored("1_2_").empty(); }, std::chrono::seconds(10)));
    // Row envelopes differ by how a node got the batch (a pulled row is stored
    // in full): the rows' values must agree.
    auto rows = [](Node& x) {
      std::map<std::string, std::string> out;
      for (const auto& [k, v] : x.Stored()) out[k] = RowOf(x, k);
      return out;
    };
    const std::map<std::string, std::string> want = rows(a);
    EXPECT_EQ(rows(again), want);
    EXPECT_EQ(rows(q), want);
    EXPECT_EQ(again.Txids(), a.Txids());
    EXPECT_EQ(q.Txids(), a.Txids());
  }
}

// A peer that refuses the confirmation is sent the whole batch at once; one
// that refuses that too stays in the back-log record (for the resend at the
// coordinator's next start) without the batch, and gets no background resend.
TEST(Batch, PeerRefusingEveryFormOfTheCommitStaysInTheBackLog) {
  Cluster c(3);
  std::mutex mu;
  int confirmations = 0, wholeBatches = 0;
  HandlerSeams& s = c[2].n.svc->handlers().seams;
  auto live = s.pubLiveTask;
  s.pubLiveTask = [&, live](const PonBean& pb, int64_t peer) -> std::optional<Error> {
    if (pb.Ptype == 2 && pb.IsVerify && pb.DoCommit) {
      std::lock_guard l(mu);
      (pb.IsFirst ? wholeBatches : confirmations)++;
      return Error::Text("refused");
    }
    return live(pb, peer);
  };
  ASSERT_FALSE(c[0].l1().Batch(1, {{"2_k", "v"}}, {}));
  const std::vector<int64_t> logged = c[0].Txids();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(c[0].BackLog(logged[0]), std::vector<int64_t>{c[2].Id()});
  {
    std::lock_guard l(mu);
    EXPECT_GE(confirmations, 1);
    EXPECT_GE(wholeBatches, 1) << "the refusing peer was not sent the whole batch";
  }
  EXPECT_TRUE(c[1].Has("2_k"));
  EXPECT_FALSE(c[2].Has("2_k"));
}

// A PROXY peer drops the commits it is sent (its catch-up brings them once it
// is made READY again, from the newest time of its binary log). One that holds
// no task of a transaction (it linked, or lost the task, after the first step)
// must not write that commit either: written at its commit time, the batch
// would move the peer's newest time past the commits it dropped before, which
// its catch-up would then never bring.
TEST(Batch, ProxyPeerWithoutTheTaskLeavesTheCommitToItsCatchUp) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  // One clock for both nodes, moved forward by the test.
  auto shift = std::make_shared<std::atomic<int64_t>>(0);
  Node a(1), p(1);
  StartOnClock(a, sys::RUN, shift);
  StartOnClock(p, sys::PROXY, shift);
  ASSERT_FALSE(p.n.svc->client2Serve(a.n.Addr()));
  ASSERT_TRUE(WaitFor([&] { return a.n.Peers() == 1 && p.n.Peers() == 1; }));

  // p takes part in the first step of every batch (its task is made on the
  // link's reader); the txid of the latest one is kept.
  std::atomic<int64_t> firstSeen{0};
  RecordFirstSteps(p, firstSeen);

  // Dropped by p (PROXY, with its task).
  ASSERT_FALSE(a.l1().Batch(1, {{"2_0_t_id_1", "zero"}}, {}));
  EXPECT_FALSE(p.Has("2_0_t_id_1"));

  // Later by more than the catch-up's overlap; p loses its task of this one
  // between the first step and the commit.
  shift->fetch_add(int64_t{20} * 1000000000);
  sys::failpoint::Arm("batch-before-commit-sent", 1, [&] { p.tasks().delExpired(firstSeen); });
  ASSERT_FALSE(a.l1().Batch(1, {{"2_0_t_id_2", "one"}}, {}));
  sys::failpoint::DisarmAll();
  EXPECT_FALSE(p.Has("2_0_t_id_2")) << "a PROXY peer wrote a commit";

  // Made READY, p catches up from a and runs: it ends with both batches.
  SyncTx& tick = p.n.svc->syncTx();
  ASSERT_FALSE(tick.tryProxyToReady());
  for (int i = 0; i < 10 && !p.n.node.IsRUN(); i++) tick.RunTick();
  ASSERT_TRUE(p.n.node.IsRUN());
  EXPECT_EQ(RowOf(p, "2_0_t_id_1"), "zero");
  EXPECT_EQ(RowOf(p, "2_0_t_id_2"), "one");
  EXPECT_EQ(p.Txids(), a.Txids());
  EXPECT_TRUE(WaitFor([&] { return a.Stored("1_2_").empty(); }, std::chrono::seconds(10)));
#endif
}

// A PROXY peer that holds no task of a transaction is sent the whole batch
// (its back-log form, with its commit time) on three ways: the background
// resend after its commit timed out, the resend at once after it refused the
// commit (it was turned PROXY right after), and the resend from the back log
// at the coordinator's next start. Like any commit a PROXY node gets, it is
// acknowledged and dropped: written at its commit time it would move the
// peer's newest binary-log time past the commits dropped before, which its
// catch-up, once READY again, would then never bring. Made READY and running,
// the peer ends with every batch and the coordinator's log.
TEST(Batch, ProxyPeerDropsTheWholeBatchResentToItAndCatchesItUp) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  enum class Path { kTimedOut, kRefused, kCoordinatorRestarted };
  struct Case {
    const char* name;
    Path path;
  } cases[] = {
      {"background resend after a time-out", Path::kTimedOut},
      {"resend at once after a refusal", Path::kRefused},
      {"resend from the back log at the coordinator's start", Path::kCoordinatorRestarted},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One clock for every node, moved forward by the test.
    auto shift = std::make_shared<std::atomic<int64_t>>(0);
    auto start = [shift](Node& x, sys::STATTYPE st) { StartOnClock(x, st, shift); };
    vask::testing::TempDir root;
    auto a = std::make_unique<Node>(1, root.path());
    Node p(1);
    start(*a, sys::RUN);
    start(p, sys::PROXY);
    ASSERT_FALSE(p.n.svc->client2Serve(a->n.Addr()));
    ASSERT_TRUE(WaitFor([&] { return a->n.Peers() == 1 && p.n.Peers() == 1; }));

    std::atomic<int64_t> firstSeen{0};
    RecordFirstSteps(p, firstSeen);

    // Dropped by p (PROXY, with its task).
    ASSERT_FALSE(a->l1().Batch(1, {{"2_0_t_id_1", "zero"}}, {}));
    EXPECT_FALSE(p.Has("2_0_t_id_1"));
    // The next one later by more than the catch-up's overlap.
    shift->fetch_add(int64_t{20} * 1000000000);

    const std::string key = "2_0_t_id_2";
    Gate gate;  // opened (if installed) before p stops
    std::unique_ptr<Node> again;
    int64_t tx = 0;
    switch (tc.path) {
      case Path::kTimedOut: {
        // p's commits are held past the coordinator's wait; p loses its task
        // meanwhile.
        gate.Install(p);
        ASSERT_FALSE(a->l1().Batch(1, {{key, "one"}}, {}));
        tx = firstSeen;
        EXPECT_EQ(a->BackLog(tx), std::vector<int64_t>{p.Id()});
        p.tasks().delExpired(tx);
        gate.Open();
        break;
      }
      case Path::kRefused: {
        // p loses its task, refuses the commit (READY then), and is turned
        // PROXY right after its refusal.
        {
          HandlerSeams& s = p.n.svc->handlers().seams;
          auto inner = s.pas_ponBatch;
          s.pas_ponBatch = [inner, &p](const PonBean& pb) {
            Error e = inner(pb);
            if (e && !pb.IsFirst && pb.IsVerify) p.n.node.SYS_STAT.store(sys::PROXY);
            return e;
          };
        }
        sys::failpoint::Arm("batch-before-commit-sent", 1, [&] {
          p.tasks().delExpired(firstSeen);
          p.n.node.SYS_STAT.store(sys::READY);
        });
        ASSERT_FALSE(a->l1().Batch(1, {{key, "one"}}, {}));
        sys::failpoint::DisarmAll();
        tx = firstSeen;
        ASSERT_TRUE(p.n.node.IsPROXY()) << "the commit was not refused";
        break;
      }
      case Path::kCoordinatorRestarted: {
        // a stops right after its own write (p never saw this transaction),
        // and starts again.
        const int64_t aId = a->Id();
        PonBean q = CommitBean(a->n.svc->core().ids()._newTxId(), aId, {{key, "one"}}, {});
        q.__set_ExecNode({aId, p.Id()});
        q.__set_ClusterNode({aId});
        tx = q.Txid;
        ASSERT_FALSE(a->n.svc->vklog()->commitWithBackLog(a->n.node.TimeNano(), q, {p.Id()}));
        a->n.Stop();
        a.reset();
        ASSERT_TRUE(WaitFor([&] { return p.n.Peers() == 0; }));
        again = std::make_unique<Node>(1, root.path());
        start(*again, sys::RUN);
        ASSERT_EQ(again->Id(), aId);
        ASSERT_FALSE(again->n.svc->client2Serve(p.n.Addr()));
        a = std::move(again);
        break;
      }
    }
    ASSERT_NE(tx, 0);
    // Acknowledged: the coordinator owes p nothing more; p holds nothing of it.
    EXPECT_TRUE(WaitFor([&] { return !a->BackLog(tx).has_value(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(p.Has(key)) << "a PROXY peer wrote a resent commit";
    EXPECT_TRUE(p.Txids().empty());
    EXPECT_FALSE(p.tasks().inTrashTx(tx));

    // Made READY, p catches up from a and runs: it ends with both batches.
    SyncTx& tick = p.n.svc->syncTx();
    ASSERT_FALSE(tick.tryProxyToReady());
    for (int i = 0; i < 10 && !p.n.node.IsRUN(); i++) tick.RunTick();
    ASSERT_TRUE(p.n.node.IsRUN());
    EXPECT_EQ(RowOf(p, "2_0_t_id_1"), "zero");
    EXPECT_EQ(RowOf(p, key), "one");
    EXPECT_EQ(p.Txids(), a->Txids());
    EXPECT_EQ(a->Txids().size(), 2u);
  }
#endif
}

// A peer that wrote later batches while RUN (one commit to it had timed out)
// and only then was turned PROXY gets the older commit resent from the back log
// at the coordinator's next start. Its catch-up, once READY again, starts 3 s
// before its newest binary-log time and would not bring a batch older than
// that: dropped there, the batch would be lost on the peer for good. It is
// written at its commit time instead, which leaves the newest time as it is;
// so when the peer still holds the transaction's task.
TEST(Batch, ProxyPeerKeepsAResentCommitOlderThanItsCatchUpReaches) {
  for (bool withTask : {false, true}) {
    SCOPED_TRACE(withTask ? "with its task" : "without its task");
    auto shift = std::make_shared<std::atomic<int64_t>>(0);
    auto start = [shift](Node& x, sys::STATTYPE st) { StartOnClock(x, st, shift); };
    vask::testing::TempDir root;
    auto a = std::make_unique<Node>(1, root.path());
    Node p(1);
    start(*a, sys::RUN);
    start(p, sys::RUN);
    const int64_t aId = a->Id();

    // a commits, p's commit is missed: the back log names p.
    const std::string key = "2_0_t_id_1";
    PonBean q = CommitBean(a->n.svc->core().ids()._newTxId(), aId, {{key, "one"}}, {});
    q.__set_ExecNode({aId, p.Id()});
    q.__set_ClusterNode({aId, p.Id()});
    const int64_t tx = q.Txid;
      if (withTask) {
      // p's task of the transaction, as its first step makes it.
      PonBean first = q;
      first.Ptype = 22;
      ASSERT_FALSE(p.tasks().pubTaskPB(first).second);
      ASSERT_TRUE(p.tasks().Has(tx));
    }
    ASSERT_FALSE(a->n.svc->vklog()->commitWithBackLog(a->n.node.TimeNano(), q, {p.Id()}));
    a->n.Stop();
    a.reset();

    // p, still RUN, writes a later batch (well past the catch-up's overlap), and
    // is then turned PROXY.
    shift->fetch_add(int64_t{20} * 1000000000);
    PonBean later =
        CommitBean(p.n.svc->core().ids()._newTxId(), p.Id(), {{"2_0_t_id_2", "two"}}, {});
    ASSERT_FALSE(p.n.svc->vklog()->writePonBean(p.n.node.TimeNano(), later));
    p.n.node.SYS_STAT.store(sys::PROXY);

    // a starts again and resends the commit from its back log.
    auto again = std::make_unique<Node>(1, root.path());
    start(*again, sys::RUN);
    ASSERT_EQ(again->Id(), aId);
    ASSERT_FALSE(again->n.svc->client2Serve(p.n.Addr()));
    a = std::move(again);
    EXPECT_TRUE(WaitFor([&] { return !a->BackLog(tx).has_value(); }, std::chrono::seconds(10)));

    // Made READY, p catches up from a and runs: it holds the older batch too.
    SyncTx& tick = p.n.svc->syncTx();
    ASSERT_FALSE(tick.tryProxyToReady());
    for (int i = 0; i < 10 && !p.n.node.IsRUN(); i++) tick.RunTick();
    ASSERT_TRUE(p.n.node.IsRUN());
    EXPECT_EQ(RowOf(p, key), "one") << "the resent commit was lost";
    EXPECT_EQ(RowOf(p, "2_0_t_id_2"), "two");
    auto logged = p.Txids();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), tx), 1);
    EXPECT_FALSE(p.tasks().Has(tx));
  }
}

// A peer that lost its task after the first step but whose catch-up brought
// the batch before the commit reached it refuses the commit as finished, and
// the whole batch that follows too: it holds the batch once, and stays named
// in the back-log record (refused again at the coordinator's next start).
TEST(Batch, PeerThatPulledTheBatchBeforeItsCommitHoldsItOnce) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  Cluster c(2);
  Node& a = c[0];
  Node& p = c[1];
  std::atomic<int64_t> firstSeen{0};
  RecordFirstSteps(p, firstSeen);
  // After the coordinator's write, before its commit: p loses its task and
  // pulls a's binary log, which holds the batch.
  bool pulled = false;
  sys::failpoint::Arm("batch-before-commit-sent", 1, [&] {
    p.tasks().delExpired(firstSeen);
    pulled = p.n.svc->vklog()->pullData(a.Id());
  });
  const std::string key = "2_0_t_id_9";
  ASSERT_FALSE(a.l1().Batch(1, {{key, "row"}}, {}));
  sys::failpoint::DisarmAll();
  ASSERT_TRUE(pulled);
  const int64_t tx = firstSeen;
  ASSERT_TRUE(p.tasks().inTrashTx(tx));

  EXPECT_EQ(RowOf(p, key), "row");
  EXPECT_EQ(p.Txids(), a.Txids()) << "the batch was applied twice";
  EXPECT_EQ(a.BackLog(tx), std::vector<int64_t>{p.Id()});
  // Refused as finished: the commit, then the whole batch.
  const std::string refused = "TrashTx txid:" + std::to_string(tx);
  auto count = [&] {
    const std::string log = p.n.ErrorLog();
    size_t n = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
      n++;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return count() >= 2; }, std::chrono::seconds(5)));
#endif
}

// A peer whose write of a commit fails (nothing written, or the binary-log
// record written and the store write failed after it) has not got the batch:
// it refuses the commit, leaves RUN for PROXY as after any failed write of a
// committed batch, and the coordinator keeps it in the batch's back-log
// record. Made READY, the peer pulls the batch from the coordinator (its own
// binary-log record of it, where there is one, is not taken for the batch
// being in its store) and runs again with it.
TEST(Batch, PeerWhoseCommitWriteFailsStaysOwedAndCatchesTheBatchUp) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  struct Case {
    const char* name;
    const char* point;  // thrown at, on the peer's commit write
    bool logged;        // the peer's binary log holds the batch afterwards
  } cases[] = {
      {"the write throws before anything is written", "peer-commit-write", false},
      {"the store write fails after the binary-log append", "write-after-binlog", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node a(1), p(1);
    for (Node* x : {&a, &p}) {
      // Two nodes: the announcements do not move the minimum cluster size.
      x->n.node.EditOptions([](sys::Options& o) { o.CLUSTER_NUM_FINAL = true; });
      x->n.Start();
      x->n.node.SYS_STAT.store(sys::RUN);
    }
    ASSERT_FALSE(p.n.svc->client2Serve(a.n.Addr()));
    ASSERT_TRUE(WaitMeshSettled({&a.n, &p.n}));
    std::atomic<int64_t> firstSeen{0};
    RecordFirstSteps(p, firstSeen);

    ASSERT_FALSE(a.l1().Batch(1, {{"2_0_t_id_1", "before"}}, {}));
    ASSERT_EQ(RowOf(p, "2_0_t_id_1"), "before");

    const std::string key = "2_0_t_id_2";
    sys::failpoint::Arm(tc.point, 1, [] { throw std::bad_alloc(); });
    // Committed: the coordinator wrote it.
    ASSERT_FALSE(a.l1().Batch(1, {{key, "row"}}, {}));
    sys::failpoint::DisarmAll();
    const int64_t tx = firstSeen;
    EXPECT_EQ(RowOf(a, key), "row");
    EXPECT_FALSE(p.Has(key));
    EXPECT_TRUE(p.n.node.IsPROXY()) << "the failed write left the peer in RUN";
    EXPECT_EQ(a.BackLog(tx), std::vector<int64_t>{p.Id()}) << "the peer is no longer owed";
    const std::vector<int64_t> logged = p.Txids();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), tx), tc.logged ? 1 : 0);

    // Made READY, p catches up from a and runs with the batch.
    SyncTx& tick = p.n.svc->syncTx();
    ASSERT_TRUE(WaitFor([&] { return !tick.Announcing(); }));
    ASSERT_FALSE(tick.tryProxyToReady());
    for (int i = 0; i < 10 && !p.n.node.IsRUN(); i++) tick.RunTick();
    ASSERT_TRUE(p.n.node.IsRUN());
    EXPECT_EQ(RowOf(p, "2_0_t_id_1"), "before");
    EXPECT_EQ(RowOf(p, key), "row") << "the peer ran again without the batch";
  }
#endif
}

}  // namespace
}  // namespace vask::level1
