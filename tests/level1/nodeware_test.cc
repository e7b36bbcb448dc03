// The peer registry and its send primitives against scripted peers: each peer's
// sender records what it is asked to send and answers (or not) as the test
// says; time is a manual clock, so attempts and time-outs cost no real time.
#include "level1/core/nodeware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "level1/core/core.h"
#include "level1/link/vkcontext.h"
#include "level1/manual_timers.h"
#include "level1/txmessage.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::level1 {
namespace {

using std::chrono::seconds;
using testing::ManualTimers;
using ExPtr = std::shared_ptr<sys::Exception>;

// One packet a scripted peer was asked to send.
struct Sent {
  std::string kind;
  int64_t id = 0;
  std::map<int64_t, int8_t> acks;  // SyncTxMerge
};

// A scripted sender: records every call; `script` may answer (on the calling
// thread, as a fast peer's reader would).
class ScriptedConn : public Ivnet {
 public:
  std::function<void(const Sent&)> script;
  Error sendErr;

  std::vector<Sent> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t Count(const std::string& kind) {
    size_t n = 0;
    for (const Sent& s : Calls()) n += s.kind == kind ? 1 : 0;
    return n;
  }

  Error Auth(vkContext*, std::string_view) override { return rec({"Auth"}); }
  Error Auth2(vkContext*, std::string_view) override { return rec({"Auth2"}); }
  Error BroadToken(vkContext*, int64_t id, const TokenTrans&, bool) override {
    return rec({"BroadToken", id});
  }
  Error CommitTx(vkContext*, int64_t, int64_t) override { return Error(); }
  Error CommitTx2(vkContext*, int64_t, int64_t, bool) override { return Error(); }
  Error Ping(vkContext*, int64_t) override { return rec({"Ping"}); }
  Error Pon(vkContext*, std::string_view, int64_t id) override { return rec({"Pon", id}); }
  Error Pon2(vkContext*, const PonBean&, int64_t id) override { return rec({"Pon2", id}); }
  Error Pon3(vkContext*, std::string_view, int64_t id, bool) override { return rec({"Pon3", id}); }
  Error PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) override { return Error(); }
  Error Pong(vkContext*, std::string_view) override { return rec({"Pong"}); }
  Error ProxyCall(vkContext*, int64_t id, std::string_view, int8_t, int8_t) override {
    return rec({"ProxyCall", id});
  }
  Error PubMq(vkContext*, int64_t id, int8_t, std::string_view) override {
    return rec({"PubMq", id});
  }
  Error PullData(vkContext*, int64_t id, const LogDataBean&) override {
    return rec({"PullData", id});
  }
  Error ReInit(vkContext*, int64_t id, const SysBean&) override { return rec({"ReInit", id}); }
  Error SyncNode(vkContext*, const Node&, bool) override { return rec({"SyncNode"}); }
  Error SyncTx(vkContext*, int64_t id, int8_t) override { return rec({"SyncTx", id}); }
  Error SyncTxMerge(vkContext*, const std::map<int64_t, int8_t>& m) override {
    Sent s{"SyncTxMerge"};
    s.acks = m;
    return rec(s);
  }
  Error Time(vkContext*, int64_t, int64_t, int16_t, bool) override { return rec({"Time"}); }

 private:
  Error rec(const Sent& s) {
    {
      std::lock_guard l(mu_);
      calls_.push_back(s);
    }
    if (script) script(s);
    return sendErr;
  }
  std::mutex mu_;
  std::vector<Sent> calls_;
};

class NodeWareTest : public ::testing::Test {
 protected:
  NodeWareTest() : ids(node), ware(node, ids, timers, replies, delNodeMap, nullptr, nullptr) {
    node.UUID.store(100);
  }

  // A registered peer link with a scripted sender.
  std::shared_ptr<ScriptedConn> AddPeer(int64_t uuid, sys::STATTYPE stat = sys::RUN,
                                        std::string addr = "") {
    auto conn = std::make_shared<ScriptedConn>();
    auto vc = vkContext::NewWithConn(ids._newTxId(), conn, nullptr, false);
    vc->SetRemoteUuid(uuid);
    vc->SetStat(stat);
    vc->SetRemoteAddr(addr.empty() ? "127.0.0.1:" + std::to_string(7000 + uuid) : addr);
    EXPECT_FALSE(ware.add(vc));
    links[uuid] = vc;
    return conn;
  }

  // Runs fn on its own thread (it blocks as a real caller would) and moves the
  // clock whenever something is armed, until fn has returned.
  template <class R>
  R Drive(std::function<R()> fn) {
    auto fut = std::async(std::launch::async, fn);
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "operation did not end";
      if (std::chrono::steady_clock::now() > deadline) break;
      Nanos next;
      if (timers.NextDue(&next)) {
        timers.Advance(next);
      } else {
        fut.wait_for(std::chrono::milliseconds(1));
      }
    }
    return fut.get();
  }

  static PonBean Bean(int64_t txid) {
    PonBean pb;
    pb.Ptype = 2;
    pb.Txid = txid;
    pb.Fromuuid = 100;
    return pb;
  }

  sys::Node node;
  TxIds ids;
  ManualTimers timers;
  ReplyRegistries replies;
  container::MapL<std::string, uint8_t> delNodeMap;
  NodeWare ware;
  std::map<int64_t, std::shared_ptr<vkContext>> links;
};

// A silent peer: every attempt is one 5 s slice with a fresh message id, and
// the time-out turns into 506 for that peer.
TEST_F(NodeWareTest, SendPbAttemptsWithinTimeout) {
  struct Case {
    Nanos timeout;
    size_t attempts;
  } cases[] = {{Nanos(0), 0}, {seconds(5), 1}, {seconds(7), 2}, {seconds(30), 6}};
  int64_t uuid = 1;
  for (const Case& c : cases) {
    auto conn = AddPeer(uuid);
    sys::Exception ex;
    Error e = Drive<Error>([&] { return ware.sendPb(ex, Bean(9), PON, uuid, c.timeout, false); });
    EXPECT_EQ(e.text(), "506") << c.timeout.count();
    EXPECT_EQ(ex.Code.load(), sys::ERR_TIMEOUT);
    EXPECT_TRUE(ex.Map().Has(uuid));
    std::vector<Sent> calls = conn->Calls();
    ASSERT_EQ(calls.size(), c.attempts) << c.timeout.count();
    std::set<int64_t> idsSeen;
    for (const Sent& s : calls) {
      EXPECT_EQ(s.kind, "Pon");
      idsSeen.insert(s.id);
    }
    EXPECT_EQ(idsSeen.size(), c.attempts) << "each attempt has its own id";
    EXPECT_EQ(replies.await.Size(), 0u) << "registrations removed";
    uuid++;
  }
}

// A late acknowledgement of an earlier attempt is dropped; the acknowledgement
// of the current attempt ends the send.
TEST_F(NodeWareTest, LateAckOfEarlierAttemptIsDropped) {
  auto conn = AddPeer(1);
  std::vector<int64_t> sentIds;
  std::mutex mu;
  conn->script = [&](const Sent& s) {
    std::lock_guard l(mu);
    sentIds.push_back(s.id);
    if (sentIds.size() == 2) {
      EXPECT_FALSE(replies.await.Deliver(sentIds[0], 1)) << "first attempt's id is gone";
      ware.OnAck(s.id, 0);
    }
  };
  sys::Exception ex;
  Error e = Drive<Error>([&] { return ware.sendPb(ex, Bean(9), PON2, 1, seconds(30), false); });
  EXPECT_FALSE(e);
  EXPECT_EQ(ex.Code.load(), 0);
  EXPECT_EQ(conn->Count("Pon2"), 2u);
}

// Acknowledgement 1 is not an error of the send: the Exception says 512.
TEST_F(NodeWareTest, FailedAckGives512) {
  auto conn = AddPeer(1);
  conn->script = [&](const Sent& s) { ware.OnAck(s.id, 1); };
  sys::Exception ex;
  Error e = Drive<Error>([&] { return ware.sendPb(ex, Bean(9), PON, 1, seconds(30), false); });
  EXPECT_FALSE(e);
  EXPECT_EQ(ex.Code.load(), sys::ERR_BATCHFAIL);
  EXPECT_TRUE(ex.Map().Has(1));
  EXPECT_EQ(conn->Count("Pon"), 1u);
}

TEST_F(NodeWareTest, BroadcastSyncCollectsEveryPeer) {
  auto ok = AddPeer(1);
  auto failing = AddPeer(2);
  auto silent = AddPeer(3);
  ok->script = [&](const Sent& s) { ware.OnAck(s.id, 0); };
  failing->script = [&](const Sent& s) { ware.OnAck(s.id, 1); };
  ExPtr ex = Drive<ExPtr>([&] { return ware.broadcastSync(Bean(9), PON, seconds(10), false); });
  EXPECT_GT(ex->Code.load(), 0);
  EXPECT_FALSE(ex->Map().Has(1));
  EXPECT_TRUE(ex->Map().Has(2));
  EXPECT_TRUE(ex->Map().Has(3));
  EXPECT_EQ(silent->Count("Pon"), 2u);
}

TEST_F(NodeWareTest, EmptyRegistryFanOutsEndAtOnce) {
  ExPtr a = ware.broadcastSync(Bean(1), PON, seconds(30), true);
  ExPtr b = ware.broadcastReinit(SysBean());
  EXPECT_EQ(a->Code.load(), 0);
  EXPECT_EQ(b->Code.load(), 0);
  ware.broadcastMQ(2, "x");
  ware.broadcast(Bean(1), PON, seconds(30), false);
  EXPECT_EQ(timers.Pending(), 0u);
  // singleBroad to an unknown id sends nothing and is no error.
  EXPECT_FALSE(ware.singleBroad(Bean(1), 42, PON, seconds(30), false));
}

// With the resend flag a timed-out peer is resent to in the background; with
// the back-log flag, after the fourth failed acknowledgement (or an
// acknowledgement 0) the peer leaves the transaction's back-log record.
TEST_F(NodeWareTest, BackgroundResendWithBackLog) {
  auto conn = AddPeer(1);
  std::vector<std::pair<int64_t, int64_t>> removed;
  ware.seams.RemoveBackLogUUid = [&](int64_t txid, int64_t uuid) {
    removed.push_back({txid, uuid});
  };
  int pon = 0;
  conn->script = [&](const Sent& s) {
    // The first pass (5 s) stays silent; the resend is refused four times.
    if (++pon > 1) ware.OnAck(s.id, 1);
  };
  sys::Exception ex;
  Error e = Drive<Error>([&] { return ware.sendPb(ex, Bean(77), PON, 1, seconds(5), true); });
  EXPECT_EQ(e.text(), "506");
  timers.Advance(seconds(1));
  for (int i = 0; i < 10 && removed.empty(); i++) timers.Advance(seconds(5));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], std::make_pair(int64_t{77}, int64_t{1}));
  EXPECT_EQ(pon, 1 + 4);
  EXPECT_EQ(timers.Pending(), 0u);
}

// Acknowledgements queued on one link in one drain go out as one map; a later
// result for the same id replaces the earlier one.
TEST_F(NodeWareTest, AcksMergeIntoOneMessage) {
  auto conn = AddPeer(1);
  auto vc = links[1];
  ware.syncTxAck(vc, 1, 5, 0);
  ware.syncTxAck(vc, 1, 5, 1);
  ware.syncTxAck(vc, 1, 6, 0);
  timers.RunDue();
  std::vector<Sent> calls = conn->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "SyncTxMerge");
  EXPECT_EQ(calls[0].acks, (std::map<int64_t, int8_t>{{5, 1}, {6, 0}}));
  EXPECT_EQ(vc->mergeCount().load(), 0);
  // The merge lock was released: the next acknowledgement starts a new drain.
  ware.syncTxAck(vc, 1, 7, 0);
  timers.RunDue();
  ASSERT_EQ(conn->Count("SyncTxMerge"), 2u);
}

// With mergeOnCaller (the core's setting) the thread that queues an
// acknowledgement sends it at once, with no timer-service step; a send that
// fails goes on through the timer service's retries, and once it went out the
// next acknowledgement is again sent by its caller.
TEST_F(NodeWareTest, AcksSentByTheCallerAndRetriedAfterAFailure) {
  ware.mergeOnCaller = true;
  auto conn = AddPeer(1);
  auto vc = links[1];
  ware.syncTxAck(vc, 1, 5, 0);
  std::vector<Sent> calls = conn->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].acks, (std::map<int64_t, int8_t>{{5, 0}}));
  EXPECT_EQ(vc->mergeCount().load(), 0);

  conn->sendErr = Error::Text("write failed");
  ware.syncTxAck(vc, 1, 6, 1);
  const size_t failed = conn->Count("SyncTxMerge");
  EXPECT_GE(failed, 2u);
  conn->sendErr = Error();
  for (int i = 0; i < 5 && conn->Count("SyncTxMerge") == failed; i++) timers.RunDue();
  calls = conn->Calls();
  ASSERT_EQ(calls.size(), failed + 1);
  EXPECT_EQ(calls.back().acks, (std::map<int64_t, int8_t>{{6, 1}}));
  timers.RunDue();  // the loop ends and lets the merge lock go

  ware.syncTxAck(vc, 1, 7, 0);
  calls = conn->Calls();
  ASSERT_EQ(calls.size(), failed + 2);
  EXPECT_EQ(calls.back().acks, (std::map<int64_t, int8_t>{{7, 0}}));
}

// Merged acknowledgements reach their waiters: 0 closes the slot (done),
// other values are delivered; unknown ids are dropped.
TEST_F(NodeWareTest, ReceivedAcksReachWaiters) {
  std::vector<std::pair<ReplyKind, int8_t>> got;
  replies.await.Register(10, [&](ReplyKind k, int8_t v) { got.push_back({k, v}); });
  replies.await.Register(11, [&](ReplyKind k, int8_t v) { got.push_back({k, v}); });
  ware.OnAcks({{10, 0}, {11, 1}, {12, 1}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(ReplyKind::kDone, int8_t{0}));
  EXPECT_EQ(got[1], std::make_pair(ReplyKind::kValue, int8_t{1}));
  EXPECT_EQ(replies.await.Size(), 0u);
}

// Forwarding: candidates are tried in turn until one answers; no further one
// is called.
TEST_F(NodeWareTest, ProxyForwardsToFirstPeerThatAnswers) {
  std::vector<std::shared_ptr<ScriptedConn>> conns = {AddPeer(1), AddPeer(2), AddPeer(3)};
  AddPeer(4, sys::READY);  // not running: never a candidate
  std::atomic<int> called{0};
  std::atomic<int64_t> answeredBy{0};
  for (int i = 0; i < 3; i++) {
    const int64_t uuid = i + 1;
    conns[i]->script = [&, uuid](const Sent& s) {
      if (++called == 2) {
        stub::TableParam reply;
        reply.__set_Err("from " + std::to_string(uuid));
        answeredBy = uuid;
        ASSERT_FALSE(ware.OnProxyReply(s.id, util::SnappyEncode(util::TEncode(reply).value())));
      }
    };
  }
  auto [tp, ex] = Drive<std::pair<std::optional<stub::TableParam>, ExPtr>>(
      [&] { return ware.broadcastRunNodeProxy("req", 0, 3, 1); });
  ASSERT_TRUE(tp.has_value());
  EXPECT_EQ(tp->Err, "from " + std::to_string(answeredBy.load()));
  EXPECT_EQ(ex->Code.load(), 0);
  EXPECT_EQ(called.load(), 2);
}

TEST_F(NodeWareTest, ProxyFailures) {
  // No running peer: no reply, code 0.
  AddPeer(1, sys::READY);
  auto r0 = ware.broadcastRunNodeProxy("req", 0, 3, 1);
  EXPECT_FALSE(r0.first.has_value());
  EXPECT_EQ(r0.second->Code.load(), 0);
  // A send that fails is not waited for: 518.
  auto conn = AddPeer(2);
  conn->sendErr = Error::Text("too much blocking data");
  auto r1 = ware.broadcastRunNodeProxy("req", 2, 3, 1);
  EXPECT_FALSE(r1.first.has_value());
  EXPECT_EQ(r1.second->Code.load(), sys::ERR_BROADCAST);
  // A silent peer: 506 after option wait.
  conn->sendErr = Error();
  auto r2 = Drive<std::pair<std::optional<stub::TableParam>, ExPtr>>(
      [&] { return ware.broadcastRunNodeProxy("req", 2, 3, 1); });
  EXPECT_EQ(r2.second->Code.load(), sys::ERR_TIMEOUT);
}

// pubMq and ReInit keep one message id over all their attempts.
TEST_F(NodeWareTest, SameIdOverAttempts) {
  auto conn = AddPeer(1);
  Error e = Drive<Error>([&] { return ware.pubMq(1, 0, 2, "x", seconds(10)); });
  EXPECT_EQ(e.text(), "506");
  ASSERT_EQ(conn->Count("PubMq"), 10u);
  std::set<int64_t> mqIds;
  for (const Sent& s : conn->Calls()) mqIds.insert(s.id);
  EXPECT_EQ(mqIds.size(), 1u);

  auto conn2 = AddPeer(2);
  int reinits = 0;
  conn2->script = [&](const Sent& s) {
    if (++reinits == 3) ware.OnAck(s.id, 0);
  };
  ExPtr ex = Drive<ExPtr>([&] { return ware.broadcastReinit(SysBean()); });
  EXPECT_EQ(reinits, 3);
  std::set<int64_t> riIds;
  for (const Sent& s : conn2->Calls()) riIds.insert(s.id);
  EXPECT_EQ(riIds.size(), 1u);
  // Peer 1 never acknowledges: after 30 attempts its id is named with 506.
  EXPECT_EQ(ex->Code.load(), sys::ERR_TIMEOUT);
  EXPECT_TRUE(ex->Map().Has(1));
  EXPECT_FALSE(ex->Map().Has(2));
  EXPECT_EQ(conn->Count("ReInit"), 30u);
}

TEST_F(NodeWareTest, SingleRequestAndAnswer) {
  auto conn = AddPeer(1);
  int n = 0;
  conn->script = [&](const Sent& s) {
    if (++n == 2) {  // the second attempt is answered
      PonBean answer = Bean(5);
      answer.__set_SyncId(s.id);
      ware.OnPon3Answer(s.id, answer);
    }
  };
  auto [pb, err] = Drive<std::pair<std::optional<PonBean>, Error>>(
      [&] { return ware.pon3(1, 0, false, Bean(5), seconds(10)); });
  EXPECT_FALSE(err);
  ASSERT_TRUE(pb.has_value());
  EXPECT_EQ(pb->Txid, 5);
  std::vector<Sent> calls = conn->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].id, calls[1].id) << "a request gets a new id per attempt";

  // An answer keeps the request's id on every attempt and ends with "506".
  auto [none, err2] = Drive<std::pair<std::optional<PonBean>, Error>>(
      [&] { return ware.pon3(1, 4242, true, Bean(5), seconds(10)); });
  EXPECT_EQ(err2.text(), "506");
  std::vector<Sent> answers = conn->Calls();
  ASSERT_EQ(answers.size(), 4u);
  for (size_t i = 2; i < answers.size(); i++) EXPECT_EQ(answers[i].id, 4242);
  // Nothing to this node itself.
  EXPECT_FALSE(ware.broadToken(0, node.UUID.load(), TokenTrans(), false).has_value());
}

// A named-lock request keeps one message id on every attempt, so that the
// receiver can tell a resend from a new request; the answer on the third
// attempt is the result.
TEST_F(NodeWareTest, BroadTokenRequestKeepsItsIdAcrossAttempts) {
  auto conn = AddPeer(1);
  int sends = 0;
  conn->script = [&](const Sent& s) {
    if (++sends < 3) return;  // the first two attempts go unanswered
    TokenTrans a;
    a.ReqType = 4;
    a.Str = "answered";
    ware.OnTokenAnswer(s.id, a);
  };
  TokenTrans req;
  req.ReqType = 4;
  req.Str = "name";
  auto ans = Drive<std::optional<TokenTrans>>([&] { return ware.broadToken(0, 1, req, false); });
  ASSERT_TRUE(ans.has_value());
  EXPECT_EQ(ans->Str, "answered");
  std::set<int64_t> ids;
  for (const Sent& s : conn->Calls()) ids.insert(s.id);
  EXPECT_EQ(conn->Count("BroadToken"), 3u);
  EXPECT_EQ(ids.size(), 1u) << "a resent request must carry its first id";
}

// A failure raised inside a send primitive (here: the peer's sender) comes back
// as "500", never as an empty success: a broadcast whose code stayed 0 reads as
// acknowledged by every peer, a request without error as answered.
TEST_F(NodeWareTest, RecoveredFailureIsNeverSuccess) {
  auto conn = AddPeer(1);
  conn->script = [](const Sent&) { throw std::runtime_error("sender broke"); };
  using Answer = std::pair<std::optional<PonBean>, Error>;
  using Pulled = std::pair<std::optional<LogDataBean>, Error>;
  using Proxied = std::pair<std::optional<stub::TableParam>, ExPtr>;
  ExPtr sync = Drive<ExPtr>([&] { return ware.broadcastSync(Bean(9), PON, seconds(10), false); });
  EXPECT_EQ(sync->Error().text(), "500");
  ExPtr reinit = Drive<ExPtr>([&] { return ware.broadcastReinit(SysBean()); });
  EXPECT_EQ(reinit->Error().text(), "500");
  auto [tp, proxyEx] = Drive<Proxied>([&] { return ware.broadcastRunNodeProxy("req", 0, 3, 1); });
  EXPECT_FALSE(tp.has_value());
  EXPECT_EQ(proxyEx->Error().text(), "500");
  auto [pb, pon3Err] = Drive<Answer>([&] { return ware.pon3(1, 0, false, Bean(5), seconds(10)); });
  EXPECT_FALSE(pb.has_value());
  EXPECT_EQ(pon3Err.text(), "500");
  for (bool noWait : {false, true}) {
    SCOPED_TRACE(noWait ? "no wait" : "wait");
    auto [ldb, pullErr] =
        Drive<Pulled>([&] { return ware.pullData(1, 0, LogDataBean(), seconds(10), noWait); });
    EXPECT_FALSE(ldb.has_value());
    EXPECT_EQ(pullErr.text(), "500");
  }
}

TEST_F(NodeWareTest, RegistryAddRefusals) {
  auto conn = AddPeer(1);
  // Already registered: 515, stays registered.
  EXPECT_EQ(ware.add(links[1]).text(), "515");
  EXPECT_TRUE(ware.isRegistered(links[1]));
  // Another link to a registered id, or to this node's own id: refused and closed.
  for (int64_t uuid : {int64_t{1}, node.UUID.load()}) {
    auto vc =
        vkContext::NewWithConn(ids._newTxId(), std::make_shared<ScriptedConn>(), nullptr, false);
    vc->SetRemoteUuid(uuid);
    EXPECT_EQ(ware.add(vc).text(), "515");
    EXPECT_TRUE(vc->isClose());
    EXPECT_TRUE(vc->DoReconn()) << "no redial of a refused link";
    EXPECT_FALSE(ware.isRegistered(vc));
  }
  EXPECT_EQ(ware.Len(), 1);
}

TEST_F(NodeWareTest, RunCacheAndNodeDescription) {
  delNodeMap.Put("10.0.0.2:7002", 1);
  AddPeer(2, sys::RUN, "10.0.0.2:7002");
  AddPeer(3, sys::RUN);
  AddPeer(4, sys::READY);
  EXPECT_FALSE(delNodeMap.Has("10.0.0.2:7002")) << "a linked node is no longer removed";
  EXPECT_EQ(links[2]->RemoteHost(), "10.0.0.2");

  node.SYS_STAT.store(sys::RUN);
  std::vector<int64_t> run = ware.GetAllRunUUID();
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run.back(), 100);
  EXPECT_EQ(std::set<int64_t>(run.begin(), run.end() - 1), (std::set<int64_t>{2, 3}));
  node.SYS_STAT.store(sys::READY);
  EXPECT_EQ(ware.GetAllRunUUID().size(), 2u) << "the cache itself never holds this node";

  ware.setStat(4, sys::RUN, 0);
  EXPECT_EQ(ware.GetAllRunUUID().size(), 3u);
  ware.del(links[3]);
  EXPECT_TRUE(links[3]->isClose());
  EXPECT_EQ(ware.GetAllRunUUID().size(), 2u);

  Node me = ware.GetUUIDNode();
  EXPECT_EQ(me.UUID, 100);
  EXPECT_EQ(me.Ns, node.opt.NAMESPACE);
  EXPECT_EQ(me.Nodekv,
            (std::map<int64_t, std::string>{{2, "10.0.0.2:7002"}, {4, links[4]->RemoteAddr()}}));
  EXPECT_EQ(ware.LenByAddr("10.0.0.2:7002"), 1);

  ware.close();
  EXPECT_EQ(ware.Len(), 0);
  EXPECT_TRUE(links[2]->DoReconn());
}

// Links registered, re-stated and removed on several threads at once (the
// readers of several links do so): the RUN set read afterwards holds exactly
// the RUN peers. A set computed before another thread's change must never
// replace the one computed after it.
TEST_F(NodeWareTest, RunCacheFollowsConcurrentChanges) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<vkContext>> vcs;
    for (int i = 0; i < kThreads; i++) {
      auto vc =
          vkContext::NewWithConn(ids._newTxId(), std::make_shared<ScriptedConn>(), nullptr, false);
      vc->SetRemoteUuid(1000 + i);
      vc->SetStat(i % 2 == 0 ? sys::RUN : sys::READY);
      vc->SetRemoteAddr("127.0.0.1:" + std::to_string(9000 + i));
      vcs.push_back(vc);
    }
    auto together = [&](const std::function<void(int)>& fn) {
      std::atomic<int> ready{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < kThreads; i++) {
        ts.emplace_back([&, i] {
          ready++;
          while (ready.load() < kThreads) std::this_thread::yield();
          fn(i);
        });
      }
      for (auto& t : ts) t.join();
    };
    together([&](int i) { EXPECT_FALSE(ware.add(vcs[i])); });
    std::vector<int64_t> run = ware.GetAllRunUUID();
    EXPECT_EQ(std::set<int64_t>(run.begin(), run.end()), (std::set<int64_t>{1000, 1002, 1004}));
    together([&](int i) { ware.setStat(1000 + i, sys::RUN, 0); });
    run = ware.GetAllRunUUID();
    EXPECT_EQ(run.size(), static_cast<size_t>(kThreads));
    together([&](int i) { ware.del(vcs[i]); });
    EXPECT_TRUE(ware.GetAllRunUUID().empty());
    if (::testing::Test::HasFailure()) break;
  }
}

// Waits (bounded) until pred holds.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Shutting the core down while callers wait for peers that never answer: the
// waiting callers (on the handler pool, as message handlers will be, and on a
// thread of their own) are released with a time-out instead of waiting for a
// timer that will never fire, and Shutdown returns.
TEST(CoreShutdown, ReleasesCallersThatWait) {
  sys::Node node;
  node.UUID.store(100);
  auto timers = std::make_unique<ManualTimers>();  // nothing fires unless moved
  auto core = std::make_unique<Core>(node, nullptr, nullptr, std::move(timers));
  auto vc = vkContext::NewWithConn(1, std::make_shared<ScriptedConn>(), nullptr, false);
  vc->SetRemoteUuid(7);
  ASSERT_FALSE(core->nodeWare().add(vc));
  std::atomic<int> released{0};
  Error pooled, own;
  core->pool().Go([&] {
    pooled = core->nodeWare().pon3(7, 0, false, PonBean(), std::chrono::hours(1)).second;
    ++released;
  });
  std::thread caller([&] {
    sys::Exception ex;
    own = core->nodeWare().sendPb(ex, PonBean(), PON, 7, std::chrono::hours(1), false);
    ++released;
  });
  ASSERT_TRUE(WaitUntil(
      [&] { return core->replies().awaitPB.Size() == 1 && core->replies().await.Size() == 1; }));
  std::atomic<bool> down{false};
  std::thread stopper([&] {
    core->Shutdown();
    down = true;
  });
  const bool ok = WaitUntil([&] { return down.load() && released.load() == 2; });
  EXPECT_TRUE(ok) << "Shutdown or a caller still waits";
  if (!ok) {
    // Leave them waiting rather than hang the test run.
    stopper.detach();
    caller.detach();
    (void)core.release();
    return;
  }
  stopper.join();
  caller.join();
  EXPECT_EQ(pooled.text(), "506");
  EXPECT_EQ(own.text(), "506");
}

}  // namespace
}  // namespace vask::level1
