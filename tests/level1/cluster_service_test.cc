// The cluster service with real links between nodes of one process.
#include "level1/service/vnet_service.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "key/key.h"
#include "level1/batch_log.h"
#include "level1/cluster_fixture.h"
#include "level1/link/ivnet_serv.h"
#include "level1/txmessage.h"

namespace vask::level1 {
namespace {

using testing::ClusterNode;
using testing::ClusterOpts;
using testing::WaitFor;

// Request handlers of a peer for the tests: acknowledge Pon2 with 0 and answer
// Pon3 with the same bean (its Txid + 1).
class EchoHandlers : public MessageHandlers {
 public:
  explicit EchoHandlers(VnetService& svc) : svc_(svc) {}
  void Pon2(const std::shared_ptr<vkContext>& vc, const PonBean&, int64_t id) override {
    svc_.nodeWare().syncTxAck(vc, vc->RemoteUuid(), id, 0);
  }
  void Pon3(const std::shared_ptr<vkContext>& vc, std::string_view bytes, int64_t id,
            bool) override {
    Result<PonBean> pb = DecodePonBean(bytes);
    if (!pb.ok()) return;
    pb->Txid += 1;
    svc_.responeSingleTx(pb.value(), vc->RemoteUuid(), id);
  }

 private:
  VnetService& svc_;
};

TEST(ClusterService, ThreeNodesFormFullMeshAndExchange) {
  ClusterNode a, b, c;
  for (ClusterNode* n : {&a, &b, &c}) n->Start();
  EchoHandlers hb(*b.svc);
  b.svc->link().SetHandlers(&hb);
  ASSERT_FALSE(b.svc->client2Serve(a.Addr()));
  ASSERT_FALSE(c.svc->client2Serve(a.Addr()));
  ASSERT_TRUE(testing::WaitMeshSettled({&a, &b, &c}))
      << a.Peers() << " " << b.Peers() << " " << c.Peers();
  // Every node knows the other two by id and address.
  for (ClusterNode* n : {&a, &b, &c}) {
    Node me = n->svc->nodeWare().GetUUIDNode();
    EXPECT_EQ(me.Nodekv.size(), 2u);
    EXPECT_EQ(me.Nodekv.count(me.UUID), 0u);
  }
  EXPECT_EQ(a.svc->nodeWare().GetVkContext(b.Id())->RemoteAddr(), b.Addr());

  // An acknowledged send and a request with its answer over the real link
  // (acknowledgements travel merged).
  PonBean pb;
  pb.Ptype = 7;
  pb.Txid = 41;
  EXPECT_FALSE(a.svc->pub2SingleTx(pb, b.Id()));
  auto [answer, err] = a.svc->requestSingleTx(pb, b.Id());
  EXPECT_FALSE(err);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Txid, 42);

  // Joining an address that is linked already.
  EXPECT_EQ(c.svc->client2Serve(b.Addr()).text(), "addr:" + b.Addr() + " already existed");
}

// A node that does not share the password, the key pair or the namespace is
// never registered on either side.
TEST(ClusterService, StrangersAreRefused) {
  struct Case {
    const char* name;
    ClusterOpts opts;
    const char* errLine;  // logged by the first node, or null
  } cases[] = {
      {"wrong password", [] { ClusterOpts o; o.password = "other"; return o; }(), nullptr},
      {"other key pair", [] { ClusterOpts o; o.otherKeys = true; return o; }(), nullptr},
      {"other namespace", [] { ClusterOpts o; o.ns = "elsewhere"; return o; }(),
       "namespace mismatch:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterNode a, x(c.opts), y;
    a.Start();
    x.Start();
    y.Start();
    ASSERT_FALSE(x.svc->client2Serve(a.Addr()));
    // y joins after x: once y is linked, x's handshake has long been decided.
    ASSERT_FALSE(y.svc->client2Serve(a.Addr()));
    ASSERT_TRUE(WaitFor([&] { return a.Peers() == 1 && y.Peers() == 1; }));
    if (c.errLine != nullptr) {
      ASSERT_TRUE(WaitFor([&] {
        return a.ErrorLog().find(c.errLine) != std::string::npos ||
               x.ErrorLog().find(c.errLine) != std::string::npos;
      }));
    }
    EXPECT_FALSE(a.svc->nodeWare().hasUUID(x.Id()));
    EXPECT_EQ(x.Peers(), 0);
    EXPECT_FALSE(x.svc->link().InClientLinkCache(a.Addr())) << "no redial";
  }
}

// Records ns in the node's store, as an earlier start with that namespace did.
void RecordNamespace(ClusterNode& n, const std::string& ns) {
  auto store = db::New(n.node.opt.DBFILEDIR + "/db", db::Settings::From(n.node.opt));
  ASSERT_TRUE(store.ok()) << store.error().text();
  ASSERT_FALSE(store.value()->Put(key::KeyLevel0.NAMESPACE(), ns));
  ASSERT_FALSE(store.value()->Close());
}

// A node started without a namespace takes the one its store recorded: that is
// the namespace it announces and checks in the handshake.
TEST(ClusterService, RestoredNamespaceIsTheOneSpoken) {
  struct Case {
    const char* name;
    std::string nsA, storedA, nsX, storedX;
    bool link;
  } cases[] = {
      {"restored equals the peer's", "vask", "", "", "vask", true},
      {"two restored namespaces differ", "", "one", "", "two", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterOpts oa, ox;
    oa.ns = c.nsA;
    ox.ns = c.nsX;
    ClusterNode a(oa), x(ox);
    if (!c.storedA.empty()) RecordNamespace(a, c.storedA);
    if (!c.storedX.empty()) RecordNamespace(x, c.storedX);
    a.Start();
    x.Start();
    ASSERT_FALSE(x.svc->client2Serve(a.Addr()));
    if (c.link) {
      EXPECT_TRUE(WaitFor([&] { return a.Peers() == 1 && x.Peers() == 1; }))
          << a.ErrorLog() << x.ErrorLog();
    } else {
      ASSERT_TRUE(WaitFor([&] {
        return a.ErrorLog().find("namespace mismatch:") != std::string::npos ||
               x.ErrorLog().find("namespace mismatch:") != std::string::npos;
      }));
      EXPECT_EQ(a.Peers(), 0);
      EXPECT_EQ(x.Peers(), 0);
    }
  }
}

TEST(ClusterService, StandAloneNode) {
  ClusterOpts o;
  o.clus = 0;
  ClusterNode a(o);
  a.Start();
  EXPECT_TRUE(a.svc->link().ListenAddr().empty()) << "a stand-alone node does not listen";
  EXPECT_EQ(a.svc->client2Serve("127.0.0.1:1").text(), "node is stand-alone");
  EXPECT_EQ(a.node.hooks.Client2Serve("127.0.0.1:1").text(), "node is stand-alone");
  EXPECT_FALSE(a.svc->Close());
}

TEST(ClusterService, JoinValidationsAndStoreNumber) {
  ClusterNode a;
  a.Start();
  struct Case {
    std::string addr;
    std::string err;
  } cases[] = {
      {a.Addr(), "addr:" + a.Addr() + " is local addr"},
      {"   ", "addr is bad"},
      {"", "addr is bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(a.svc->client2Serve(c.addr).text(), c.err) << c.addr;
  // Connect: a later check replaces an earlier one.
  EXPECT_EQ(a.svc->Connect(a.Addr(), true).first.text(), "addr:" + a.Addr() + " is local addr");

  // Numbers below 1 are refused; the local value stays.
  a.node.live.STORENODENUM.store(2);
  EXPECT_TRUE(a.svc->reSetStoreNodeNumber(0));
  EXPECT_TRUE(a.svc->reSetStoreNodeNumber(-1));
  EXPECT_EQ(a.node.live.STORENODENUM.load(), 2);
  // Without peers the broadcast succeeds at once.
  EXPECT_FALSE(a.svc->reSetStoreNodeNumber(3));
  EXPECT_EQ(a.node.live.STORENODENUM.load(), 3);
  EXPECT_FALSE(a.node.hooks.BroadRmNode());
}

TEST(ClusterService, HooksAndLocalHelpers) {
  ClusterNode a;
  a.node.EditOptions([](sys::Options& o) {
    o.COCURRENT_PUT = 500;
    o.COCURRENT_GET = 200;
  });
  a.Start();
  // Level0Put/Level0Get reach the local store.
  ASSERT_FALSE(a.node.hooks.Level0Put("k1", "v1"));
  Result<std::string> v = a.node.hooks.Level0Get("k1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "v1");

  // LB: below a tenth of put/get in progress, serve here.
  int64_t puts = 49, gets = 19;
  a.node.hooks.CcPut = [&] { return puts; };
  a.node.hooks.CcGet = [&] { return gets; };
  EXPECT_EQ(a.svc->LB(), 0);
  puts = 400;
  gets = 150;
  EXPECT_EQ(a.svc->LB(), 0) << "no running peer qualifies";

  // IsClusRun: this node alone in RUN with clus 1.
  EXPECT_FALSE(a.node.hooks.IsClusRun());
  a.node.SYS_STAT.store(sys::RUN);
  EXPECT_TRUE(a.node.hooks.IsClusRun());
  EXPECT_EQ(a.node.hooks.GetRunUUID(), std::vector<int64_t>{a.Id()});

  // One binary-log record per batch, read back by the record walker.
  BatchPacket bp;
  bp.__set_Kvmap({{"a", "1"}});
  auto buf = a.svc->WriteBatchLogBuffer(bp);
  ASSERT_TRUE(buf.ok());
  std::string_view rec = buf.value()->Bytes();
  ASSERT_GT(rec.size(), 4u);
  EXPECT_EQ(rec.substr(0, 4), "||||");
  auto parsed = parseToBatchLog(rec.substr(4));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->batch.Kvmap.at("a"), "1");
  EXPECT_GT(parsed->txid, 0);
  a.node.bufferPool.Put(std::move(buf.value()));
}

// LB hands work to a linked RUN peer only: with the slots busy and no peer
// linked it answers 0 at once; once a RUN peer with idle slots is linked it
// names that peer.
TEST(ClusterService, LBNamesALinkedRunningPeer) {
  ClusterNode a, b;
  a.node.EditOptions([](sys::Options& o) {
    o.COCURRENT_PUT = 500;
    o.COCURRENT_GET = 200;
  });
  a.Start();
  b.Start();
  b.node.SYS_STAT.store(sys::RUN);
  a.node.hooks.CcPut = [] { return int64_t{400}; };
  a.node.hooks.CcGet = [] { return int64_t{150}; };
  EXPECT_EQ(a.svc->LB(), 0) << "no peer linked";
  ASSERT_FALSE(b.svc->client2Serve(a.Addr()));
  ASSERT_TRUE(WaitFor([&] { return a.Peers() == 1 && b.Peers() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return a.svc->LB() == b.Id(); })) << a.svc->LB();
}

}  // namespace
}  // namespace vask::level1
