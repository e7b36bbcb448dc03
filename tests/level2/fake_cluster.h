// FakeCluster: a stand-alone node for the table layer's tests. It owns a
// sys::Node and a real local store (LevelDB in a fresh temporary directory) and
// fills a ClusterApi over them the way the cluster core behaves on a node
// alone: Batch applies puts then deletes in one atomic write, wrapping the
// values of row keys ("2_0_") in the row envelope exactly as the real commit
// does; GetAndIncrKey counts from the stored 8-byte big-endian value (and
// GetAndIncrKeys steps its keys in order under one lock); GetValue
// unwraps the envelope. It answers "501" for writes and "502" for counters
// while the node is not running, as the core does.
//
//   FakeCluster fc;                 // running, stand-alone (option clus 0)
//   Level2 l2(fc.node, fc.api(), nullptr);
//   fc.peers = {7};                 // a running peer ...
//   fc.proxy = [&](const stub::TableParam& tp, int64_t uuid, int8_t op) { ... };
//
// Knobs (set them before the code under test runs, or guard them yourself):
// running state (SetRun), running peers, the forwarding target (proxy), the
// balancer's answer (lb), the re-initialisation outcome (reinitCode), and a
// fault for the next Batch calls (failBatchAfter / failBatchWith).
//
// Thread safety: the api slots may be called from any thread at once; the
// knobs are read under a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/temp_dir.h"
#include "level1/row_envelope.h"
#include "level2/cluster_api.h"
#include "stub/bean.h"
#include "sys/errcode.h"
#include "sys/node.h"
#include "util/thrift_codec.h"

namespace vask::level2::testing {

class FakeCluster {
 public:
  using Proxy = std::function<std::optional<stub::TableParam>(const stub::TableParam& tp,
                                                              int64_t uuid, int8_t op)>;

  // A running stand-alone node with uuid 1 (options adjusted by `edit` first).
  explicit FakeCluster(std::function<void(sys::Options&)> edit = nullptr)
      : store(dir.path() + "/db", db::Settings{}) {
    node.EditOptions([&](sys::Options& o) {
      o.ReadTimeout = std::chrono::seconds(2);
      o.WaitTimeout = std::chrono::seconds(2);
      if (edit) edit(o);
    });
    node.UUID.store(1);
    node.SYS_STAT.store(sys::RUN);
    if (store.Open()) std::abort();
  }

  sys::Node node;
  vask::testing::TempDir dir;
  db::ldb store;

  // ---- knobs ----
  void SetRun(bool run) { node.SYS_STAT.store(run ? sys::RUN : sys::READY); }
  void SetPeers(std::vector<int64_t> p) {
    std::lock_guard<std::mutex> g(mu);
    peers = std::move(p);
  }
  void SetProxy(Proxy p) {
    std::lock_guard<std::mutex> g(mu);
    proxy = std::move(p);
  }
  void SetLB(int64_t v) { lb.store(v); }
  // The executing node that ExcuNode names for every key (0: this node).
  void SetExcuNode(int64_t uuid) { excu.store(uuid); }
  void SetReinitCode(ErrCodeType c) { reinitCode.store(c); }
  // The Batch calls after the next n succeed as usual; from then on each
  // fails with `code` without writing. n < 0: no fault.
  void FailBatchAfter(int64_t n, ErrCodeType code = 512) {
    failBatchAfter.store(n);
    failBatchWith.store(code);
  }

  std::atomic<int64_t> batches{0};                                 // Batch calls that wrote
  std::atomic<int64_t> reinits{0};                                 // BroadcastReinit calls
  std::atomic<int64_t> proxies{0};                                 // BroadcastProxy calls
  std::vector<std::pair<int64_t, std::function<void()>>> injects;  // addInject registrations

  // Every key of the store that begins with prefix.
  std::vector<std::string> Keys(const std::string& prefix = "") {
    Result<std::vector<std::string>> r = store.GetKeysPrefix(prefix);
    return r.ok() ? r.value() : std::vector<std::string>{};
  }

  ClusterApi api() {
    ClusterApi a;
    a.Batch = [this](int16_t, const db::KV& puts, const std::vector<std::string>& dels) -> Error {
      if (!node.IsRUN()) return util::Errors(sys::ERR_NO_RUNSTAT);
      const int64_t left = failBatchAfter.load();
      if (left == 0) return util::Errors(failBatchWith.load());
      if (left > 0) failBatchAfter.fetch_sub(1);
      const std::vector<int64_t> uuids{node.UUID.load()};
      Result<db::KV> stored = level1::transfer(puts, true, &uuids, node);
      if (!stored.ok()) return stored.error();
      Error e = store.Batch(stored.value(), dels);
      if (!e) batches.fetch_add(1);
      return e;
    };
    a.GetAndIncrKey = [this](const std::string& key) -> Result<int64_t> {
      if (!node.IsRUN()) return util::Errors(sys::ERR_NO_CLUSTER);
      std::lock_guard<std::mutex> g(counterMu);
      return nextLocked(key);
    };
    a.GetAndIncrKeys =
        [this](const std::vector<std::string>& keys) -> Result<std::vector<int64_t>> {
      if (!node.IsRUN()) return util::Errors(sys::ERR_NO_CLUSTER);
      std::lock_guard<std::mutex> g(counterMu);
      std::vector<int64_t> out;
      for (const std::string& k : keys) {
        Result<int64_t> v = nextLocked(k);
        if (!v.ok()) return v.error();
        out.push_back(v.value());
      }
      return out;
    };
    a.GetLocal = [this](const std::string& key) { return store.Get(key); };
    a.GetLocalLike = [this](const std::string& prefix) { return store.GetLike(prefix); };
    a.GetLocalKeysLike = [this](const std::string& prefix) { return store.GetKeysPrefix(prefix); };
    a.GetLocalKeysLikeLimit = [this](const std::string& prefix, int64_t limit) {
      // The core's scan stops once it has taken more than limit keys.
      return store.GetKeysPrefixLimit(prefix, limit < 0 ? 0 : limit + 1);
    };
    a.GetValue = [this](const std::string& key) -> Result<std::optional<std::string>> {
      Result<std::string> v = store.Get(key);
      if (!v.ok()) return v.error();
      Result<stub::DataBeen> d = level1::decodeDataBeen(v.value());
      if (!d.ok()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(d.value().Value));
    };
    a.LocalBatch = [this](const db::KV& puts, const std::vector<std::string>& dels) {
      return store.Batch(puts, dels);
    };
    a.Has = [this](const std::string& key) { return store.Has(key); };
    a.GetAllRunUUID = [this] {
      std::lock_guard<std::mutex> g(mu);
      std::vector<int64_t> r = peers;
      if (node.IsRUN()) r.push_back(node.UUID.load());
      return r;
    };
    a.remoteRunUUID = [this] {
      std::lock_guard<std::mutex> g(mu);
      return peers;
    };
    a.LB = [this] { return lb.load(); };
    a.ExcuNode = [this](const std::string&) {
      const int64_t e = excu.load();
      return e != 0 ? e : node.UUID.load();
    };
    a.BroadcastProxy = [this](const stub::TableParam& tp, int64_t uuid, int8_t op,
                              int8_t) -> std::pair<std::optional<stub::TableParam>, ErrCodeType> {
      proxies.fetch_add(1);
      Proxy p;
      {
        std::lock_guard<std::mutex> g(mu);
        if (peers.empty()) return {std::nullopt, 0};
        p = proxy;
      }
      if (!p) return {std::nullopt, sys::ERR_TIMEOUT};
      // Through the wire form both ways, as between two nodes.
      Result<std::string> req = util::TEncode(tp);
      if (!req.ok()) return {std::nullopt, sys::ERR_BROADCAST};
      stub::TableParam got;
      if (util::TDecode(req.value(), got)) return {std::nullopt, sys::ERR_BROADCAST};
      std::optional<stub::TableParam> ans = p(got, uuid, op);
      if (!ans) return {std::nullopt, sys::ERR_TIMEOUT};
      Result<std::string> rep = util::TEncode(*ans);
      if (!rep.ok()) return {std::nullopt, sys::ERR_TIMEOUT};
      stub::TableParam back;
      if (util::TDecode(rep.value(), back)) return {std::nullopt, sys::ERR_TIMEOUT};
      return {std::move(back), 0};
    };
    a.BroadcastReinit = [this] {
      reinits.fetch_add(1);
      return reinitCode.load();
    };
    a.addInject = [this](int64_t id, std::function<void()> fn) {
      injects.emplace_back(id, std::move(fn));
    };
    a.WriteBatchLogRecord = nullptr;  // the export's tests bind their own
    return a;
  }

 private:
  std::mutex mu;
  std::vector<int64_t> peers;  // running peers (guarded by mu)
  Proxy proxy;                 // guarded by mu
  std::atomic<int64_t> lb{0};
  std::atomic<int64_t> excu{0};
  std::atomic<ErrCodeType> reinitCode{0};
  std::atomic<int64_t> failBatchAfter{-1};
  std::atomic<ErrCodeType> failBatchWith{512};
  std::mutex counterMu;

  // The next value of a counter (caller holds counterMu).
  Result<int64_t> nextLocked(const std::string& key) {
    int64_t v = 0;
    Result<std::string> cur = store.Get(key);
    if (cur.ok() && cur.value().size() == 8) {
      for (unsigned char c : cur.value())
        v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | c);
    } else if (!cur.ok() && !db::IsNotFound(cur.error())) {
      return util::Errors(sys::ERR_INCR_SEQ);
    }
    ++v;
    std::string be(8, '\0');
    for (int i = 7, x = 0; i >= 0; --i, ++x)
      be[x] = static_cast<char>(static_cast<uint64_t>(v) >> (i * 8));
    if (store.Put(key, be)) return util::Errors(sys::ERR_INCR_SEQ);
    return v;
  }
};

}  // namespace vask::level2::testing
