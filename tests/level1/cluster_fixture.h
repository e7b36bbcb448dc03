// Several cluster nodes in one test process: each TestClusterNode has its own
// node object, data directory, logs, local store and cluster service listening
// on 127.0.0.1 with a port picked at bind time. Timings are scaled down so that
// keep-alive and redials happen within a test.
//
//   ClusterNode a(opts), b(opts);
//   a.Start(); b.Start();
//   ASSERT_FALSE(b.svc->client2Serve(a.Addr()));
//   ASSERT_TRUE(WaitFor([&] { return a.Peers() == 1 && b.Peers() == 1; }));
//
// Three nodes or more that meet through one of them dial each other by
// themselves, so two links may race for one pair: MeshSettled tells when
// they are done (WaitMeshSettled waits for it).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/temp_dir.h"
#include "keystore/keystore.h"
#include "keystore/test_keys.h"
#include "level0/level0.h"
#include "level1/link/link_socket.h"
#include "level1/link/vkcontext.h"
#include "level1/service/vnet_service.h"
#include "log/log.h"
#include "sys/node.h"

namespace vask::level1::testing {

// Waits (bounded) until cond holds; true when it did.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct ClusterOpts {
  std::string password = "pw-" + std::to_string(::getpid());
  std::string ns = "vask";
  int clus = 1;
  bool otherKeys = false;  // a key pair that does not match the others'
  // One attempt of an acknowledged send (and the pause while a peer is not
  // linked); 0 keeps the system's value.
  std::chrono::milliseconds attempt{0};
  // The directory of the data and logs (a node restarted over the same files);
  // empty: a fresh temporary one.
  std::string root;
  // The state driver and the index cleanup tick by themselves (every
  // stateTick, 0: the system's period); off, they tick only when a test asks
  // (SyncTx::RunTick / TickNow) and a node stays READY.
  bool stateDriver = false;
  std::chrono::milliseconds stateTick{0};
  // Pings a link may leave unanswered before it is lost (0: FastLinkTiming's);
  // more for tests whose property is not about lost links, so a loaded
  // machine does not cut them.
  int maxUnansweredPings = 0;
  // The heartbeat's period (0: FastLinkTiming's). Longer for tests that need
  // a peer's state change to stay unknown to the others for a while (the
  // keep-alive carries it).
  std::chrono::milliseconds heartbeat{0};
  // Runs after the service is made and before its Serve (seams, options).
  std::function<void(VnetService&)> beforeServe;
};

// Link timings a test can live with: 100 ms heartbeat, 10 ms pause unit.
inline LinkTiming FastLinkTiming() {
  LinkTiming t;
  t.heartbeat = std::chrono::milliseconds(100);
  t.pauseUnit = std::chrono::milliseconds(10);
  return t;
}

class ClusterNode {
 public:
  explicit ClusterNode(ClusterOpts o = {}) : o_(std::move(o)) {
    const std::string base = o_.root.empty() ? dir.path() : o_.root;
    node.EditOptions([&](sys::Options& o) {
      o.DBFILEDIR = base + "/data";
      o.ROOTPATHLOG = base + "/logs";
      o.DBBUFFER = 8 * sys::MB;
      o.PWD = o_.password;
      o.NAMESPACE = o_.ns;
      o.CLUSTER_NUM = o_.clus;
      o.ADDR = "127.0.0.1:0";
    });
    node.exitProcess = [](int) {};
    std::filesystem::create_directories(node.opt.DBFILEDIR);
    if (o_.otherKeys) {
      vask::testing::Spit(node.opt.DBFILEDIR + "/" + keystore::Keystore::kPublicKeyFile,
                          vask::testing::PairB().publicPem);
      vask::testing::Spit(node.opt.DBFILEDIR + "/" + keystore::Keystore::kPrivateKeyFile,
                          vask::testing::PairB().privatePem);
    }
    vask::testing::PlaceTestKeys(node.opt.DBFILEDIR);
  }
  ~ClusterNode() { Stop(); }

  // Opens the local store, then runs the cluster service's Serve on a thread
  // of its own; returns once it listens (a stand-alone node: once its Serve,
  // which runs the start-up jobs, returned). Either way the start-up jobs
  // (the recovery of the binary log's tail into the store) are done before a
  // test writes: a node serves nothing before them.
  void Start() {
    logs = log::Init(node);
    auto ks = keystore::Init(node, logs);
    l0 = level0::Init(node, logs, ks);
    ServiceConfig cfg;
    cfg.linkTiming = FastLinkTiming();
    if (o_.maxUnansweredPings > 0) cfg.linkTiming.maxUnansweredPings = o_.maxUnansweredPings;
    if (o_.heartbeat.count() > 0) cfg.linkTiming.heartbeat = o_.heartbeat;
    if (o_.attempt.count() > 0) cfg.coreTiming.attempt = o_.attempt;
    cfg.statTiming.autoTick = o_.stateDriver;
    if (o_.stateTick.count() > 0) cfg.statTiming.tick = cfg.statTiming.cleanTick = o_.stateTick;
    svc = level1::Init(node, logs, ks, l0, std::move(cfg));
    if (Error e = l0->Serve()) throw std::runtime_error(e.text());
    if (o_.beforeServe) o_.beforeServe(*svc);
    serve_ = std::thread([this] {
      svc->Serve();
      served_.store(true);
    });
    if (node.IsStandAlone()) {
      WaitFor([this] { return served_.load(); });
    } else {
      WaitFor([this] { return !svc->link().ListenAddr().empty(); });
    }
  }

  void Stop() {
    if (!svc) return;
    svc->Close();
    svc->Shutdown();
    if (serve_.joinable()) serve_.join();
    l0->Close();
    svc.reset();
  }

  std::string Addr() { return node.live.ADDR(); }
  int64_t Peers() { return svc->nodeWare().Len(); }
  int64_t Id() { return node.UUID.load(); }
  std::string ErrorLog() { return vask::testing::Slurp(node.opt.ROOTPATHLOG + "/vask_error.log"); }

  vask::testing::TempDir dir;
  sys::Node node;
  std::shared_ptr<log::Logs> logs;
  std::shared_ptr<level0::Level0> l0;
  std::shared_ptr<VnetService> svc;

 private:
  ClusterOpts o_;
  std::thread serve_;
  std::atomic<bool> served_{false};  // Serve returned
};

// Whether the nodes form a settled full mesh: every node has registered a
// link to every other one, the two nodes of a pair registered the two ends of
// one connection, and (withStat) each node sees every peer in the state the
// peer is in and its running set holds exactly the nodes that are RUN.
// A count of links is not enough: when two nodes dial each other at once, X
// may register the link Y dialed while Y registered the one X dialed; the
// dialer that then gets its answer refuses its own link as a duplicate and
// closes it, taking away the link the other end registered. Until that end
// registers the surviving link (or, when both refused, until a redial) its
// running set lacks the peer, while every count was already complete. Once
// both ends registered one connection, a later duplicate is refused at both
// ends and leaves it alone.
inline bool MeshSettled(const std::vector<ClusterNode*>& ns, bool withStat = true) {
  for (ClusterNode* a : ns) {
    for (ClusterNode* b : ns) {
      if (a == b) continue;
      VkPtr ab = a->svc->nodeWare().GetVkContext(b->Id());
      VkPtr ba = b->svc->nodeWare().GetVkContext(a->Id());
      if (!ab || !ba || ab->isClose() || ba->isClose()) return false;
      const std::string local = ab->socket()->LocalAddr();
      if (local.empty() || local != ba->socket()->RemoteAddr()) return false;
      if (withStat && ab->stat() != b->node.SYS_STAT.load()) return false;
    }
  }
  if (!withStat) return true;
  // The running set is a cache rebuilt after the registry changed: it must
  // show what the links show.
  std::set<int64_t> run;
  for (ClusterNode* a : ns) {
    if (a->node.SYS_STAT.load() == sys::RUN) run.insert(a->Id());
  }
  for (ClusterNode* a : ns) {
    const std::vector<int64_t> seen = a->svc->nodeWare().GetAllRunUUID();
    if (std::set<int64_t>(seen.begin(), seen.end()) != run || seen.size() != run.size()) {
      return false;
    }
  }
  return true;
}

// Waits (bounded) for MeshSettled; true when it came.
inline bool WaitMeshSettled(const std::vector<ClusterNode*>& ns, bool withStat = true,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return WaitFor([&] { return MeshSettled(ns, withStat); }, limit);
}

// Cuts `cut` off from `others` for good: it moves to a namespace of its own,
// so that any link between them (a redial already under way, or a dial of a
// node a third one still lists) is refused and never redialed, then its links
// close.
inline void CutOff(ClusterNode& cut, const std::vector<ClusterNode*>& others) {
  cut.node.live.SetNAMESPACE(cut.node.live.NAMESPACE() + "-cut");
  for (ClusterNode* o : others) {
    if (VkPtr vc = o->svc->nodeWare().GetVkContext(cut.Id())) vc->SetDoReconn();
  }
  cut.svc->nodeWare().close();
}

}  // namespace vask::level1::testing
