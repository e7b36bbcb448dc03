// The message handlers against a scripted peer: each received message is handed
// to the handler as the link's pool would, and the test reads back what the
// peer was sent (merged acknowledgements, answers) and what the handler did
// through its seams.
#include "level1/core/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "level1/link/link.h"
#include "level1/link/vkcontext.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "pimo/pool/gopool.h"
#include "pimo/util/bytes.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::level1 {
namespace {

constexpr int64_t kSelf = 1;
constexpr int64_t kPeer = 2;
constexpr auto kBound = std::chrono::seconds(20);

// What the scripted peer was sent, in order.
struct Sent {
  std::string kind;
  int64_t id = 0;
  std::map<int64_t, int8_t> acks;  // SyncTxMerge
  std::string body;                // Pon3 bean bytes, ProxyCall payload
  int8_t pType = 0, ctype = 0;
  bool ack = false;
};

class ScriptedPeer : public Ivnet {
 public:
  std::function<void(const Sent&)> script;

  // Waits (bounded) until pred holds over everything sent so far.
  bool WaitFor(const std::function<bool(const std::vector<Sent>&)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBound, [&] { return pred(sent_); });
  }
  std::vector<Sent> All() {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Every (id, result) acknowledged so far, in arrival order.
  std::vector<std::pair<int64_t, int8_t>> Acks() {
    std::vector<std::pair<int64_t, int8_t>> out;
    for (const Sent& s : All()) {
      for (const auto& a : s.acks) out.push_back(a);
    }
    return out;
  }

  Error Auth(vkContext*, std::string_view) override { return Error(); }
  Error Auth2(vkContext*, std::string_view) override { return Error(); }
  Error BroadToken(vkContext*, int64_t id, const TokenTrans&, bool) override {
    return rec({"BroadToken", id});
  }
  Error CommitTx(vkContext*, int64_t, int64_t) override { return Error(); }
  Error CommitTx2(vkContext*, int64_t, int64_t, bool) override { return Error(); }
  Error Ping(vkContext*, int64_t) override { return Error(); }
  Error Pon(vkContext*, std::string_view, int64_t id) override { return rec({"Pon", id}); }
  Error Pon2(vkContext*, const PonBean&, int64_t id) override { return rec({"Pon2", id}); }
  Error Pon3(vkContext*, std::string_view bs, int64_t id, bool ack) override {
    Sent s{"Pon3", id};
    s.body = std::string(bs);
    s.ack = ack;
    return rec(s);
  }
  Error PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) override { return Error(); }
  Error Pong(vkContext*, std::string_view) override { return Error(); }
  Error ProxyCall(vkContext*, int64_t id, std::string_view p, int8_t pType, int8_t ctype) override {
    Sent s{"ProxyCall", id};
    s.body = std::string(p);
    s.pType = pType;
    s.ctype = ctype;
    return rec(s);
  }
  Error PubMq(vkContext*, int64_t id, int8_t, std::string_view) override {
    return rec({"PubMq", id});
  }
  Error PullData(vkContext*, int64_t id, const LogDataBean&) override {
    return rec({"PullData", id});
  }
  Error ReInit(vkContext*, int64_t id, const SysBean&) override { return rec({"ReInit", id}); }
  Error SyncNode(vkContext*, const Node&, bool) override { return Error(); }
  // The next SyncTx fails as an allocation failure would (nothing sent).
  std::atomic<bool> throwOnSyncTx{false};

  Error SyncTx(vkContext*, int64_t id, int8_t result) override {
    if (throwOnSyncTx.exchange(false)) throw std::bad_alloc();
    Sent s{"SyncTx", id};
    s.acks = {{id, result}};
    return rec(s);
  }
  Error SyncTxMerge(vkContext*, const std::map<int64_t, int8_t>& m) override {
    Sent s{"SyncTxMerge"};
    s.acks = m;
    return rec(s);
  }
  Error Time(vkContext*, int64_t, int64_t, int16_t, bool) override { return Error(); }

 private:
  Error rec(const Sent& s) {
    {
      std::lock_guard l(mu_);
      sent_.push_back(s);
    }
    cv_.notify_all();
    if (script) script(s);
    return Error();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// What the handlers handed to the seams.
struct Effects {
  std::mutex mu;
  std::map<std::string, int> calls;
  std::vector<std::string> published;
  std::map<std::string, std::vector<int64_t>> args;  // the last call's
  void Note(const std::string& what, std::vector<int64_t> a = {}) {
    std::lock_guard l(mu);
    calls[what]++;
    args[what] = std::move(a);
  }
  int Count(const std::string& what) {
    std::lock_guard l(mu);
    return calls[what];
  }
};

class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest()
      : core(node, nullptr, nullptr),
        link(node, core, core.timers(), core.pool(), LinkConfig{}),
        h(node, core, nullptr, nullptr) {
    node.UUID.store(kSelf);
    link.SetHandlers(&h);
    peer = std::make_shared<ScriptedPeer>();
    vc = vkContext::NewWithConn(core.ids()._newTxId(), peer, &core, false);
    vc->SetRemoteUuid(kPeer);
    vc->SetRemoteAddr("127.0.0.1:7002");
    vc->SetAuth();
    EXPECT_FALSE(core.add(vc));
    // Answers this node sends wait for their acknowledgement: the peer gives it.
    peer->script = [this](const Sent& s) {
      if (s.kind == "Pon3" && s.ack) core.nodeWare().OnAck(s.id, 0);
    };
    BindSeams();
  }
  ~HandlersTest() override {
    link.Shutdown();
    core.Shutdown();
  }

  void BindSeams() {
    HandlerSeams& s = h.seams;
    s.inTrash = [this](int64_t txid) { return txid == trashed; };
    s.pubLiveTask = [this](const PonBean& pb, int64_t peer) -> std::optional<Error> {
      EXPECT_EQ(peer, kPeer);
      if (pb.Txid != liveTx) return std::nullopt;
      fx.Note("task");
      return liveResult;
    };
    s.pas_ponIncrkey = [this](const PonBean&) { fx.Note("pas_ponIncrkey"); };
    s.pas_ponBatch = [this](const PonBean&) {
      fx.Note("pas_ponBatch");
      return batchResult;
    };
    s.pas_ponStat = [this](const PonBean&) { fx.Note("pas_ponStat"); };
    s.pas_ponTime = [this](const PonBean&) { fx.Note("pas_ponTime"); };
    s.ClusPub = [this](int8_t, const std::string& p) {
      fx.Note("ClusPub");
      std::lock_guard l(fx.mu);
      fx.published.push_back(p);
    };
    s.syncRunInject = [this] { fx.Note("syncRunInject"); };
    s.ServePullData = [this](int64_t uuid, int64_t id, const LogDataBean& ldb) {
      fx.Note("ServePullData", {uuid, id, ldb.Type, ldb.LastTime, ldb.Txid});
    };
    s.processTokenTrans = [this](const TokenTrans& tt, int64_t uuid, int64_t id) {
      fx.Note("processTokenTrans", {tt.TokenFlag, uuid, id});
    };
    s.GetLocal = [this](const std::string& key) -> Result<std::string> {
      auto it = store.find(key);
      if (it == store.end()) return Error::Text("not found");
      return it->second;
    };
  }

  static PonBean Bean(int16_t ptype, int64_t txid, int64_t from = kPeer) {
    PonBean pb;
    pb.Ptype = ptype;
    pb.Txid = txid;
    pb.Fromuuid = from;
    pb.IsFirst = true;
    return pb;
  }
  static std::string Own(const PonBean& pb) { return EncodePonBean(pb).value(); }

  // A message taken on the reader: acknowledged there with ack, the one packet
  // sent since sentBefore.
  void ExpectAckedOnReader(size_t sentBefore, int64_t id, int8_t ack) {
    const std::vector<Sent> all = peer->All();
    ASSERT_EQ(all.size(), sentBefore + 1) << "not acknowledged on the reader";
    EXPECT_EQ(all.back().kind, "SyncTx");
    EXPECT_EQ(all.back().acks, (std::map<int64_t, int8_t>{{id, ack}}));
  }
  // The acknowledgement of message id, once sent (bounded wait).
  std::optional<int8_t> AckOf(int64_t id) {
    std::optional<int8_t> ack;
    peer->WaitFor([&](const std::vector<Sent>& all) {
      for (const Sent& s : all) {
        if (auto it = s.acks.find(id); it != s.acks.end()) {
          ack = it->second;
          return true;
        }
      }
      return false;
    });
    return ack;
  }

  // The acknowledgement of the n-th acknowledged message (counting from 0).
  std::optional<std::pair<int64_t, int8_t>> NthAck(size_t n) {
    if (!peer->WaitFor([&](const std::vector<Sent>& all) {
          size_t c = 0;
          for (const Sent& s : all) c += s.acks.size();
          return c > n;
        })) {
      return std::nullopt;
    }
    return peer->Acks()[n];
  }

  sys::Node node;
  Core core;
  LinkLayer link;
  Handlers h;
  std::shared_ptr<ScriptedPeer> peer;
  std::shared_ptr<vkContext> vc;
  Effects fx;
  std::map<std::string, std::string> store;
  int64_t trashed = 500;
  int64_t liveTx = 600;
  Error liveResult;
  Error batchResult = Error::Code(501);
};

// Message → acknowledgement and effect. Each row runs after the previous one's
// acknowledgement arrived, so repeats of one id are never merged together.
TEST_F(HandlersTest, AcknowledgementsAndEffects) {
  const std::string hello = util::SnappyEncode("hello");
  // A Snappy block announcing 1 GiB: refused before anything is inflated.
  const std::string huge = std::string("\x80\x80\x80\x80\x04", 5) + "xyz";
  struct Row {
    const char* what;
    std::function<void()> send;
    int64_t ackId;  // 0: not acknowledged
    int8_t ack;
    std::map<std::string, int> effects;  // totals after the row
  };
  PonBean excu = Bean(1, 700, 3);  // counter broadcast naming its requester
  excu.IsExcu = true;
  const std::vector<Row> rows = {
      {"Pon batch, responder fails",
       [&] { h.Pon(vc, Own(Bean(2, 10)), 11); },
       11,
       1,
       {{"pas_ponBatch", 1}}},
      {"Pon repeated after the error",
       [&] { h.Pon(vc, Own(Bean(2, 10)), 11); },
       11,
       0,
       {{"pas_ponBatch", 1}}},
      {"Pon of a finished transaction",
       [&] { h.Pon(vc, Own(Bean(2, trashed)), 12); },
       12,
       1,
       {{"pas_ponBatch", 1}}},
      {"Pon of an unknown Ptype", [&] { h.Pon(vc, Own(Bean(99, 13)), 13); }, 13, 0, {}},
      {"Pon to a live task",
       [&] { h.Pon(vc, Own(Bean(2, liveTx)), 14); },
       14,
       0,
       {{"task", 1}, {"pas_ponBatch", 1}}},
      {"Pon naming another node",
       [&] { h.Pon(vc, Own(Bean(2, 15, 3)), 15); },
       15,
       1,
       {{"task", 1}, {"pas_ponBatch", 1}}},
      {"Pon counter broadcast of a third node's request",
       [&] { h.Pon(vc, Own(excu), 16); },
       16,
       0,
       {{"pas_ponIncrkey", 1}}},
      {"Pon2 state", [&] { h.Pon2(vc, Bean(5, 20), 21); }, 21, 0, {{"pas_ponStat", 1}}},
      {"Pon2 repeated", [&] { h.Pon2(vc, Bean(5, 20), 21); }, 21, 0, {{"pas_ponStat", 1}}},
      {"Pon2 of a finished transaction",
       [&] { h.Pon2(vc, Bean(5, trashed), 22); },
       22,
       0,
       {{"pas_ponStat", 1}}},
      {"Pon2 whose task fails",
       [&] {
         liveResult = Error::Code(512);
         h.Pon2(vc, Bean(7, liveTx), 23);
       },
       23,
       0,
       {{"task", 2}, {"pas_ponTime", 0}}},
      {"Pon2 naming another node",
       [&] { h.Pon2(vc, Bean(7, 24, 3), 24); },
       24,
       0,
       {{"pas_ponTime", 0}}},
      {"PubMq", [&] { h.PubMq(vc, 30, 1, hello); }, 30, 1, {{"ClusPub", 1}}},
      {"PubMq repeated", [&] { h.PubMq(vc, 30, 1, hello); }, 30, 1, {{"ClusPub", 1}}},
      {"PubMq not Snappy", [&] { h.PubMq(vc, 31, 1, "plain"); }, 31, 1, {{"ClusPub", 2}}},
      {"PubMq inflating beyond the cap",
       [&] { h.PubMq(vc, 32, 1, huge); },
       32,
       1,
       {{"ClusPub", 3}}},
      {"ReInit with zeros", [&] { h.ReInit(vc, 40, SysBean()); }, 40, 0, {{"syncRunInject", 1}}},
      {"PullData request",
       [&] {
         LogDataBean ldb;
         ldb.Type = 1;
         ldb.LastTime = 77;
         ldb.Txid = 78;
         h.PullData(vc, 50, ldb);
       },
       0,
       0,
       {{"ServePullData", 1}}},
      {"BroadToken request",
       [&] {
         TokenTrans tt;
         tt.TokenFlag = 9;
         h.BroadToken(vc, 51, tt, false);
       },
       0,
       0,
       {{"processTokenTrans", 1}}},
      {"ReInit without id", [&] { h.ReInit(vc, 0, SysBean()); }, 0, 0, {{"syncRunInject", 2}}},
      {"Pon last", [&] { h.Pon(vc, Own(Bean(99, 60)), 60); }, 60, 0, {}},
  };
  node.DBMode.store(1);
  node.live.STORENODENUM.store(4);
  size_t acks = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.send();
    if (r.ackId != 0) {
      auto got = NthAck(acks++);
      ASSERT_TRUE(got.has_value()) << "no acknowledgement";
      EXPECT_EQ(got->first, r.ackId);
      EXPECT_EQ(got->second, r.ack);
    }
    for (const auto& [what, n] : r.effects) EXPECT_EQ(fx.Count(what), n) << what;
  }
  // The last row's acknowledgement came after every earlier one: none extra.
  EXPECT_EQ(peer->Acks().size(), acks);
  EXPECT_EQ(fx.Count("ClusPub"), 3);
  EXPECT_EQ(fx.published, (std::vector<std::string>{"hello", "", ""}));
  EXPECT_EQ(fx.args["ServePullData"], (std::vector<int64_t>{kPeer, 50, 1, 77, 78}));
  EXPECT_EQ(fx.args["processTokenTrans"], (std::vector<int64_t>{9, kPeer, 51}));
  EXPECT_EQ(node.DBMode.load(), 1) << "ReInit zeros change nothing";
  EXPECT_EQ(node.live.STORENODENUM.load(), 4);
  EXPECT_TRUE(core.ids().Contains(10)) << "received transaction ids are remembered";
}

// A counter broadcast is handed to the node's worker pool and handled there
// exactly once.
TEST_F(HandlersTest, PoolJobRunsOnce) {
  node.goPool = std::make_unique<pimo::GoPool>(1, 1, 16);
  PonBean excu = Bean(1, 800, 3);
  excu.IsExcu = true;
  h.Pon(vc, Own(excu), 30);
  node.goPool->Close();  // runs what was queued, joins the workers
  EXPECT_EQ(fx.Count("pas_ponIncrkey"), 1);
  node.goPool.reset();
}

TEST_F(HandlersTest, ReInitAppliesSettingsAndRemovedNode) {
  struct Case {
    int8_t mode;
    int32_t store;
    int64_t remove;
    int wantMode, wantStore;
    bool removed;
  } cases[] = {
      {0, 0, 0, 1, 4, false},
      {2, 3, 0, 2, 3, false},
      {0, 0, 9, 1, 4, false},  // no link of node 9: nothing put
      {0, 0, kPeer, 1, 4, true},
  };
  size_t acks = 0;
  for (const Case& c : cases) {
    node.DBMode.store(1);
    node.live.STORENODENUM.store(4);
    SysBean sb;
    sb.DBMode = c.mode;
    sb.STORENODENUM = c.store;
    sb.REMOVEUUID = c.remove;
    h.ReInit(vc, 100 + static_cast<int64_t>(acks), sb);
    auto got = NthAck(acks++);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, 0);
    EXPECT_EQ(node.DBMode.load(), c.wantMode);
    EXPECT_EQ(node.live.STORENODENUM.load(), c.wantStore);
    EXPECT_EQ(core.delNodeMap().Has("127.0.0.1:7002"), c.removed) << c.remove;
  }
}

// A forwarded table operation is answered with ProxyCall ctype 2, same id and
// pType, carrying the Snappy-compressed compact reply.
TEST_F(HandlersTest, ProxyCallReplies) {
  std::vector<int64_t> deleted;
  h.ops.DeleteBatches = [&](int call, const std::string& t, int64_t first, int64_t last) {
    EXPECT_EQ(call, 1);
    EXPECT_EQ(t, "tb");
    deleted = {first, last};
    return Error();
  };
  h.ops.Insert = [](int call, const stub::TableStub& s) -> Result<int64_t> {
    if (call != 1 || s.Tablename != "tb") return Error::Text("bad call");
    return Error::Code(409);
  };
  h.ops.SelectIdByIdxSeq = [](int, const std::string&, const std::string&, const std::string& v,
                              int64_t seq) -> Result<int64_t> { return v == "k" ? seq * 10 : 0; };
  stub::TableParam req;
  req.TableName = "tb";
  req.Start = 100;
  req.Limit = 50;
  req.Seq = 4;
  req.__set_IdxValue("k");
  stub::TableStub st;
  st.Tablename = "tb";
  req.__set_Stub(st);
  const std::string enc = util::TEncode(req).value();

  stub::TableParam ins;
  ins.Err = "409";
  stub::TableParam seq;
  seq.Seq = 40;
  struct Case {
    int8_t pType;
    stub::TableParam want;
  } cases[] = {
      {0, req},  // unknown number: the request itself
      {23, req},
      {5, req},  // no function for the operation yet: the same
      {18, stub::TableParam()},
      {1, ins},
      {22, seq},
  };
  int64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pType));
    h.ProxyCall(vc, ++id, enc, c.pType, 1);
    ASSERT_TRUE(peer->WaitFor([&](const std::vector<Sent>& all) {
      for (const Sent& s : all) {
        if (s.kind == "ProxyCall" && s.id == id) return true;
      }
      return false;
    }));
    Sent got;
    for (const Sent& s : peer->All()) {
      if (s.kind == "ProxyCall" && s.id == id) got = s;
    }
    EXPECT_EQ(got.pType, c.pType);
    EXPECT_EQ(got.ctype, 2);
    Result<std::string> raw = util::SnappyDecode(got.body);
    ASSERT_TRUE(raw.ok());
    stub::TableParam reply;
    ASSERT_FALSE(util::TDecode(raw.value(), reply));
    EXPECT_EQ(reply, c.want);
  }
  EXPECT_EQ(deleted, (std::vector<int64_t>{100, 150}));

  // A request that does not decode, or a reply kind, gets nothing back.
  const size_t before = peer->All().size();
  h.ProxyCall(vc, 300, "\xff\xff", 1, 1);
  h.ProxyCall(vc, 301, enc, 1, 2);
  EXPECT_EQ(peer->All().size(), before);
}

// Pon3 requests: a read of a row this node stores is answered with its value,
// of one it does not store without a value; other kinds and requests without
// SyncId are not answered.
TEST_F(HandlersTest, Pon3Requests) {
  auto stored = [](bool isLocal) {
    stub::DataBeen d;
    d.IsLocal = isLocal;
    d.Value = "row";
    return std::string(1, static_cast<char>(DTYPE_T)) + EncodeDataBean(d).value();
  };
  store["2_0_mine"] = stored(true);
  store["2_0_other"] = stored(false);
  struct Case {
    int16_t ptype;
    std::string key;
    int64_t syncId;
    bool answered;
    std::optional<std::string> value;
  } cases[] = {
      {3, "2_0_mine", 0, false, std::nullopt},  // no SyncId
      {2, "2_0_mine", 401, false, std::nullopt},   {3, "2_0_other", 402, true, std::nullopt},
      {3, "2_0_missing", 403, true, std::nullopt}, {3, "2_0_mine", 404, true, std::string("row")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syncId);
    PonBean req = Bean(c.ptype, 90);
    req.__set_Key(c.key);
    if (c.syncId != 0) req.__set_SyncId(c.syncId);
    const size_t before = peer->All().size();
    h.Pon3(vc, Own(req), 1, false);  // returns once the answer was acknowledged
    std::vector<Sent> all = peer->All();
    if (!c.answered) {
      EXPECT_EQ(all.size(), before);
      continue;
    }
    ASSERT_EQ(all.size(), before + 1);
    const Sent& s = all.back();
    EXPECT_EQ(s.kind, "Pon3");
    EXPECT_TRUE(s.ack);
    EXPECT_EQ(s.id, c.syncId);
    PonBean ans = DecodePonBean(s.body).value();
    EXPECT_EQ(ans.Txid, 90);
    EXPECT_EQ(ans.Ptype, 3);
    EXPECT_EQ(ans.Fromuuid, kSelf);
    EXPECT_TRUE(ans.IsPass);
    EXPECT_TRUE(ans.DoCommit);
    EXPECT_FALSE(ans.IsFirst);
    EXPECT_EQ(ans.__isset.Value && !ans.Value.empty(), c.value.has_value());
    if (c.value) EXPECT_EQ(ans.Value, *c.value);
  }
}

// The receiver's own path: requests reach the handlers through the link's pool;
// SyncTxMerge {7:0, 8:1} wakes 7 as done and hands 1 to 8.
TEST_F(HandlersTest, ReceiverRoutesToHandlers) {
  std::mutex mu;
  std::map<int64_t, std::pair<ReplyKind, int8_t>> woke;
  for (int64_t id : {7, 8}) {
    core.replies().await.Register(id, [&, id](ReplyKind k, int8_t v) {
      std::lock_guard l(mu);
      woke[id] = {k, v};
    });
  }
  ASSERT_FALSE(link.receiver().SyncTxMerge(vc.get(), {{7, 0}, {8, 1}}));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(woke.size(), 2u);
    EXPECT_EQ(woke[7].first, ReplyKind::kDone);
    EXPECT_EQ(woke[8].first, ReplyKind::kValue);
    EXPECT_EQ(woke[8].second, 1);
  }

  ASSERT_FALSE(link.receiver().Pon(vc.get(), Own(Bean(2, 70)), 71));
  auto got = NthAck(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::pair<int64_t, int8_t>{71, 1}));
  EXPECT_EQ(fx.Count("pas_ponBatch"), 1);
}

// A peer's view that the task registry takes without completing the task is
// handled on the reader: acknowledged (posted) before the receiver returns, no
// handler job. Anything it does not take goes to the handlers on the pool.
TEST_F(HandlersTest, ViewsTakenOnTheReader) {
  struct Case {
    const char* name;
    PonBean msg;
    std::optional<Error> take;  // the registry's answer
    bool onReader;
    int8_t ack;  // taken on the reader: the acknowledgement
  };
  PonBean view = Bean(22, 80);
  view.IsFirst = false;
  PonBean refused = view;
  refused.Txid = 81;
  const Case cases[] = {
      {"a view the task takes", view, Error(), true, 0},
      {"a view the task refuses", refused, Error::Code(514), true, 1},
      {"a view it does not take", view, std::nullopt, false, 0},
      {"a first message", Bean(2, 82), Error(), false, 0},
  };
  int64_t id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    h.seams.pubUnconfirmedView = [&](const PonBean& pb, int64_t peer) {
      asked++;
      EXPECT_EQ(peer, kPeer);
      EXPECT_EQ(pb.Txid, c.msg.Txid);
      return c.take;
    };
    liveTx = c.msg.Txid;
    const int tasksBefore = fx.Count("task") + fx.Count("pas_ponBatch");
    const size_t sentBefore = peer->All().size();
    id++;
    ASSERT_FALSE(link.receiver().Pon(vc.get(), Own(c.msg), id));
    if (c.onReader) {
      ExpectAckedOnReader(sentBefore, id, c.ack);
      EXPECT_EQ(fx.Count("task") + fx.Count("pas_ponBatch"), tasksBefore);
    } else {
      EXPECT_EQ(asked.load(), c.msg.Ptype == 22 ? 1 : 0);
      EXPECT_TRUE(AckOf(id).has_value());
      EXPECT_EQ(fx.Count("task") + fx.Count("pas_ponBatch"), tasksBefore + 1);
    }
  }
}

// The first message of a batch is taken on the reader by its responder
// (acknowledged there, posted, with the responder's outcome) when the
// A first message the reader refused but could not acknowledge (its post
// failed) is left to the pool, which answers it by its own outcome: never a
// bare success for a message nobody took.
TEST_F(HandlersTest, AFirstMessageWhoseReaderAckFailedIsAnsweredByThePool) {
  h.seams.pas_ponBatchOnReader = [](PonBean) { return std::optional<Error>(Error::Code(501)); };
  peer->throwOnSyncTx = true;
  ASSERT_FALSE(link.receiver().Pon(vc.get(), Own(Bean(2, 87)), 301));
  const std::optional<std::pair<int64_t, int8_t>> a = NthAck(0);
  ASSERT_TRUE(a.has_value()) << "never acknowledged";
  EXPECT_EQ(*a, (std::pair<int64_t, int8_t>{301, 1}));
  EXPECT_EQ(fx.Count("pas_ponBatch"), 1);
}

// responder takes it; a message it never sees there (a resent commit, a
// finished txid, one from another node than the link's peer) and one it does
// not take go to the handlers on the pool.
TEST_F(HandlersTest, FirstStepsTakenOnTheReader) {
  struct Case {
    const char* name;
    PonBean msg;
    std::optional<Error> take;  // the responder's answer
    bool asked;
    bool onReader;
    int8_t ack;
  };
  PonBean resent = Bean(2, 84);
  resent.IsVerify = true;
  const Case cases[] = {
      {"a first message it takes", Bean(2, 82), Error(), true, true, 0},
      {"a first message it answers 501", Bean(2, 83), Error::Code(501), true, true, 1},
      {"a first message it does not take", Bean(2, 85), std::nullopt, true, false, 1},
      {"a resent commit", resent, Error(), false, false, 1},
      {"a finished txid", Bean(2, trashed), Error(), false, false, 1},
      {"another node than the link's peer", Bean(2, 86, kPeer + 1), Error(), false, false, 1},
  };
  int64_t id = 190;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    h.seams.pas_ponBatchOnReader = [&](PonBean pb) {
      asked++;
      EXPECT_EQ(pb.Txid, c.msg.Txid);
      return c.take;
    };
    const int poolBefore = fx.Count("pas_ponBatch");
    const size_t sentBefore = peer->All().size();
    id++;
    ASSERT_FALSE(link.receiver().Pon(vc.get(), Own(c.msg), id));
    EXPECT_EQ(asked.load(), c.asked ? 1 : 0);
    if (c.onReader) {
      ExpectAckedOnReader(sentBefore, id, c.ack);
      EXPECT_EQ(fx.Count("pas_ponBatch"), poolBefore);
      continue;
    }
    EXPECT_EQ(AckOf(id), std::optional<int8_t>(c.ack));
  }
}

// Operation 18 carries the first id and the distance to the last: a sum that
// does not fit an int64 is refused with "401" and the operation is not run.
TEST(RunProxyOp, DeleteBatchesLastIdIsChecked) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t start, limit;
    bool runs;
    int64_t last;
  } cases[] = {
      {100, 50, true, 150}, {kMax - 5, 5, true, kMax}, {kMin + 5, -5, true, kMin},
      {kMax, 1, false, 0},  {kMax - 5, 6, false, 0},   {kMin, -1, false, 0},
      {1, kMax, false, 0},  {-1, kMin, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.limit));
    ProxyOps ops;
    std::optional<std::pair<int64_t, int64_t>> ran;
    ops.DeleteBatches = [&](int, const std::string&, int64_t first, int64_t last) {
      ran = std::make_pair(first, last);
      return Error();
    };
    stub::TableParam req;
    req.TableName = "tb";
    req.Start = c.start;
    req.Limit = c.limit;
    const stub::TableParam out = RunProxyOp(ops, 18, req);
    if (c.runs) {
      ASSERT_TRUE(ran.has_value());
      EXPECT_EQ(ran->first, c.start);
      EXPECT_EQ(ran->second, c.last);
      EXPECT_EQ(out.Err, "");
    } else {
      EXPECT_FALSE(ran.has_value());
      EXPECT_EQ(out.Err, "401");
    }
  }
}

}  // namespace
}  // namespace vask::level1
