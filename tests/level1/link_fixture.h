// In-process nodes for the link tests: each LinkNode is its own sys::Node with
// its own cluster core (registry, timers, handler pool) and link layer, listening
// on 127.0.0.1 with a port picked by the system. Keys are made once per test
// binary; the password is generated per fixture. Log lines are captured so tests
// can wait for them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keystore/rsa.h"
#include "keystore/test_keys.h"
#include "level1/core/core.h"
#include "level1/link/link.h"
#include "logging/logging.h"
#include "pimo/util/rand.h"

namespace vask::testing {

// Polls pred until it holds or the bound passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline std::string RandomPassword() { return "pw-" + std::to_string(pimo::RandId()); }

// A logger that keeps its lines in memory.
class CapturedLog {
 public:
  CapturedLog() {
    log.SetConsole(true);
    log.SetFormat(logging::FORMAT_TIME);  // "[LEVEL]hh:mm:ss message"
    log.SetConsoleSink([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  bool Has(const std::string& part) const {
    std::lock_guard g(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int Count(const std::string& part) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  logging::Logging log;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline level1::LinkTiming FastTiming() {
  level1::LinkTiming t;
  t.heartbeat = std::chrono::milliseconds(50);
  t.pauseUnit = std::chrono::milliseconds(5);
  return t;
}

struct LinkNodeOpts {
  std::string pwd;
  const keystore::KeyPair* keys = &PairA();
  std::string ns = "vask";
  level1::LinkTiming timing = FastTiming();
  std::chrono::milliseconds connect = std::chrono::seconds(3);
  int maxPendingLinks = 64;
  int maxPendingPerHost = level1::LinkConfig().maxPendingPerHost;
  std::chrono::nanoseconds preAuthDeadline = level1::LinkConfig().preAuthDeadline;
  size_t seenAuthKeys = 65536;
  // Runs inside every decrypt of a key, before it (may block).
  std::function<void()> onDecrypt;
};

class LinkNode {
 public:
  explicit LinkNode(int64_t uuid, const LinkNodeOpts& o) {
    node.UUID.store(uuid);
    node.EditOptions([&](sys::Options& opt) {
      opt.PWD = o.pwd;
      opt.NAMESPACE = o.ns;
      opt.CLUSTER_NUM = 1;
      opt.ConnectTimeout = o.connect;
    });
    node.exitProcess = [this](int status) { exitStatus.store(status); };
    core = std::make_unique<level1::Core>(node, &log.log, &errLog.log);
    level1::LinkConfig cfg;
    cfg.timing = o.timing;
    cfg.log = &log.log;
    cfg.errLog = &errLog.log;
    cfg.maxPendingLinks = o.maxPendingLinks;
    cfg.maxPendingPerHost = o.maxPendingPerHost;
    cfg.preAuthDeadline = o.preAuthDeadline;
    cfg.seenAuthKeys = o.seenAuthKeys;
    const keystore::KeyPair* kp = o.keys;
    cfg.encrypt = [kp](std::string_view m) { return keystore::RsaEncryptPem(m, kp->publicPem); };
    cfg.decrypt = [kp, hook = o.onDecrypt](std::string_view c) {
      if (hook) hook();
      return keystore::RsaDecryptPem(c, kp->privatePem);
    };
    level1::TxIds* ids = &core->ids();
    cfg.newId = [ids] { return ids->_newTxId(); };
    link = std::make_unique<level1::LinkLayer>(node, *core, core->timers(), core->pool(), cfg);
  }
  ~LinkNode() { Stop(); }

  // Listens on 127.0.0.1 (port given, or picked by the system).
  void Start(const std::string& addr = "127.0.0.1:0") {
    serve = std::thread([this, addr] { serveErr = link->Serve(addr); });
    ASSERT_TRUE(WaitFor([&] { return !link->ListenAddr().empty(); })) << "not listening";
  }
  void Stop() {
    if (stopped.exchange(true)) return;
    link->Shutdown();
    if (serve.joinable()) serve.join();
    core->Shutdown();
  }
  std::string Addr() const { return node.live.ADDR(); }
  int64_t Id() const { return node.UUID.load(); }
  size_t Peers() { return core->GetRemoteUUIDS().size(); }

  sys::Node node;
  CapturedLog log, errLog;
  std::unique_ptr<level1::Core> core;
  std::unique_ptr<level1::LinkLayer> link;
  std::thread serve;
  Error serveErr;
  std::atomic<int> exitStatus{-1};
  std::atomic<bool> stopped{false};
};

}  // namespace vask::testing
