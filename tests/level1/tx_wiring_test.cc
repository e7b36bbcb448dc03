// Transactions between two nodes of one process through the wired cluster
// service: the real links, the message handlers, the task registry and
// responders, and the log administrator that the service owns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "key/key.h"
#include "level1/batch_log.h"
#include "level1/binlog_files.h"
#include "level1/cluster_fixture.h"
#include "pimo/util/bytes.h"
#include "util/compress.h"

namespace vask::level1 {
namespace {

using testing::ClusterNode;
using testing::ClusterOpts;
using testing::WaitFor;

struct Peer {
  explicit Peer(ClusterOpts o = {}) : n(o) {}
  ClusterNode n;
  LogAdmin& vk() { return *n.svc->vklog(); }
  TaskWare& tasks() { return n.svc->core().taskWare(); }
  std::vector<int64_t> Txids() { return testing::LoggedTxids(n.node.opt.DBFILEDIR + "/bin"); }
  db::KV Table() { return n.l0->GetByPrefix("2_").value(); }
};

void Link(Peer& from, Peer& to) {
  ASSERT_FALSE(from.n.svc->client2Serve(to.n.Addr()));
  ASSERT_TRUE(WaitFor([&] { return from.n.Peers() == 1 && to.n.Peers() == 1; }));
}

// The first message of a two-step write that `from` coordinates: a row (with
// the record marker inside its value) and a counter.
PonBean FirstOf(Peer& from, int i) {
  PonBean pb;
  pb.Txid = from.n.svc->core().ids()._newTxId();
  pb.Ptype = 2;
  pb.Fromuuid = from.n.Id();
  pb.IsFirst = true;
  pb.DoCommit = true;
  pb.Batch.__set_Kvmap({{"2_0_t_id_" + std::to_string(i), "row||||" + std::to_string(i)},
                        {"2_2_t_id", pimo::Int64ToBytes(i)}});
  pb.__isset.Batch = true;
  return pb;
}

PonBean ConfirmationOf(const PonBean& first) {
  PonBean v = first;
  v.IsFirst = false;
  v.IsVerify = true;
  v.DoCommit = true;
  return v;
}

// A coordinates three writes with B over Pon: B's responder opens its task and
// answers with its view, which reaches A's task through A's handlers; A writes
// its own part, then its confirmation makes B's task commit through B's log
// administrator. Both end with the same rows and binary-log ids; a repeated
// confirmation is refused ("514", acknowledgement 1) and written nowhere.
TEST(TxWiring, TwoStepWriteCommitsOnThePeerExactlyOnce) {
  Peer a, b;
  a.n.Start();
  b.n.Start();
  a.n.node.SYS_STAT.store(sys::RUN);
  b.n.node.SYS_STAT.store(sys::RUN);
  Link(b, a);

  std::vector<int64_t> ids;
  std::vector<PonBean> firsts;
  for (int i = 1; i <= 3; i++) {
    const PonBean first = FirstOf(a, i);
    ids.push_back(first.Txid);
    firsts.push_back(first);
    auto [task, err] = a.tasks().pubTaskPB(first);
    ASSERT_TRUE(task);
    ASSERT_FALSE(err);
    ASSERT_FALSE(a.n.svc->pubSingleTx(first, b.n.Id()));
    // B's view arrives at A's task.
    ASSERT_TRUE(WaitFor([&] { return task->getPB(b.n.Id()).has_value(); }));
    const PonBean view = *task->getPB(b.n.Id());
    EXPECT_EQ(view.Ptype, 22);
    EXPECT_FALSE(view.IsFirst);
    EXPECT_NE(std::find(view.ClusterNode.begin(), view.ClusterNode.end(), b.n.Id()),
              view.ClusterNode.end());
    EXPECT_TRUE(b.tasks().Has(first.Txid));

    ASSERT_FALSE(a.vk().writePonBean(a.n.node.TimeNano(), first));
    ASSERT_FALSE(a.n.svc->pubSingleTx(ConfirmationOf(first), b.n.Id()));
    ASSERT_TRUE(WaitFor([&] { return b.tasks().inTrashTx(first.Txid); }));
    EXPECT_FALSE(b.tasks().Has(first.Txid));
  }
  EXPECT_EQ(b.Txids(), ids);
  EXPECT_EQ(a.Txids(), ids);
  EXPECT_EQ(b.Table(), a.Table());
  EXPECT_EQ(b.Table().at("2_2_t_id"), pimo::Int64ToBytes(3));

  // The transaction is finished on B: a repeat is refused and not written.
  EXPECT_TRUE(a.n.svc->pubSingleTx(ConfirmationOf(firsts[0]), b.n.Id()));
  EXPECT_EQ(b.Txids(), ids);
}

// A READY peer caches the commit instead of writing it; the replay that
// precedes RUN writes it once, in the order of arrival.
TEST(TxWiring, ReadyPeerCachesCommitsUntilTheReplay) {
  Peer a, b;
  a.n.Start();
  b.n.Start();
  a.n.node.SYS_STAT.store(sys::RUN);
  ASSERT_TRUE(b.n.node.IsREADY());
  Link(b, a);

  std::vector<int64_t> ids;
  for (int i = 1; i <= 2; i++) {
    const PonBean first = FirstOf(a, i);
    ids.push_back(first.Txid);
    ASSERT_FALSE(a.n.svc->pubSingleTx(first, b.n.Id()));
    ASSERT_FALSE(a.n.svc->pubSingleTx(ConfirmationOf(first), b.n.Id()));
    ASSERT_TRUE(WaitFor([&] { return b.tasks().inTrashTx(first.Txid); }));
  }
  EXPECT_TRUE(b.Txids().empty());
  EXPECT_TRUE(b.Table().empty());

  ASSERT_FALSE(b.vk().LoadCacheLog([&] { b.n.node.SYS_STAT.store(sys::RUN); }));
  EXPECT_TRUE(b.n.node.IsRUN());
  EXPECT_EQ(b.Txids(), ids);
  EXPECT_EQ(b.Table().size(), 3u);
  EXPECT_EQ(b.Table().at("2_2_t_id"), pimo::Int64ToBytes(2));
  // Drained: a second replay writes nothing.
  ASSERT_FALSE(b.vk().LoadCacheLog());
  EXPECT_EQ(b.Txids(), ids);
}

// Values Snappy cannot shorten, with the record marker inside.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 24);
  }
  return s.replace(n / 2, 4, "||||");
}

// B catches up with A over PullData through A's message handlers and A's log
// administrator: three rotated files and the live log; the import hooks reach
// B's log administrator.
TEST(TxWiring, PeerCatchesUpThroughTheHandlersAndTheHooksImport) {
  Peer a, b;
  a.n.node.EditOptions([](sys::Options& o) { o.BINLOGSIZE = 1; });  // rotate at 1 MB
  a.n.Start();
  b.n.Start();
  for (int i = 1; i <= 10; i++) {
    PonBean pb;
    pb.Txid = 1000 + i;
    pb.Batch.__set_Kvmap({{"2_0_t_id_" + std::to_string(i), Noise(400 << 10, i)},
                          {"2_2_t_id", pimo::Int64ToBytes(i)}});
    pb.__isset.Batch = true;
    ASSERT_FALSE(a.vk().writePonBean(a.n.node.TimeNano(), pb));
  }
  ASSERT_EQ(testing::RotatedFiles(a.n.node.opt.DBFILEDIR + "/bin"), 3u);
  Link(b, a);

  EXPECT_EQ(b.n.node.hooks.SyncCount(), 0);
  ASSERT_TRUE(b.vk().pullData(a.n.Id()));
  EXPECT_EQ(b.n.node.hooks.SyncCount(), 10);
  EXPECT_EQ(b.Table(), a.Table());
  EXPECT_EQ(b.Table().size(), 11u);
  EXPECT_EQ(a.Txids().size(), 10u);
  EXPECT_EQ(b.Txids(), a.Txids());

  // Imports of binary-log data through the hooks: a normal one, and a forced
  // one whose limit 1 stops it after two records; keys outside the tables are
  // refused ("522").
  auto gz = [](std::vector<std::pair<int64_t, std::string>> recs) {
    std::string data;
    for (const auto& [txid, k] : recs) {
      batchLog bl;
      bl.txid = txid;
      bl.timenano = 2'000'000'000'000'000'000;
      bl.batch.__set_Kvmap({{k, "imported"}});
      data += bl.toBuffer().value();
    }
    return util::GzipWrite(data).value();
  };
  ASSERT_FALSE(b.n.node.hooks.LoadData2VASK(gz({{5001, "2_9_x"}}), ""));
  EXPECT_EQ(b.n.l0->Get("2_9_x").value(), "imported");
  ASSERT_FALSE(b.n.node.hooks.ForcedCoverageData2VASK(
      gz({{5002, "2_9_y"}, {5003, "2_9_z"}, {5004, "2_9_w"}}), "", 1));
  EXPECT_TRUE(b.n.l0->Get("2_9_y").ok());
  EXPECT_TRUE(b.n.l0->Get("2_9_z").ok());
  EXPECT_FALSE(b.n.l0->Get("2_9_w").ok());
  EXPECT_EQ(b.n.node.hooks.LoadData2VASK(gz({{5005, "0_0_UUID"}}), "").text(), "522");
  EXPECT_EQ(b.n.node.hooks.SyncCount(), 13);
}

// A commit that a peer has not confirmed stays in the coordinator's back log;
// the cluster service resends it when it starts again, the peer writes it, and
// its acknowledgement removes it from the back log.
TEST(TxWiring, BackLogIsResentAtStartAndClearedByTheAcknowledgement) {
  ClusterOpts o;
  o.attempt = std::chrono::milliseconds(200);
  Peer a(o), b(o);
  a.n.Start();
  b.n.Start();
  b.n.node.SYS_STAT.store(sys::RUN);

  PonBean commit = ConfirmationOf(FirstOf(a, 7));
  commit.IsFirst = true;  // a resent commit carries the whole batch
  commit.__set_Pbtime(pimo::Int64ToBytes(a.n.node.TimeNano()));
  ASSERT_FALSE(a.vk().writePonBean(a.n.node.TimeNano(), commit));
  a.vk().WriteBackLog(commit, {b.n.Id()});
  const std::string backKey = key::KeyLevel1.BackKey(std::to_string(commit.Txid));
  ASSERT_TRUE(a.n.l0->Get(backKey).ok());

  a.n.Stop();
  a.n.Start();
  Link(b, a);
  ASSERT_TRUE(WaitFor([&] { return !a.n.l0->Get(backKey).ok(); }));
  EXPECT_EQ(b.Txids(), std::vector<int64_t>{commit.Txid});
  EXPECT_EQ(b.Table(), a.Table());
  EXPECT_TRUE(b.tasks().inTrashTx(commit.Txid));
}

}  // namespace
}  // namespace vask::level1
