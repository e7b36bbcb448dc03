// Fakes for the transaction tasks and responders: a scripted view of the peer
// registry that records every answer sent, and log/state seams that record
// what they were asked to do.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "level1/core/task.h"
#include "manual_timers.h"

namespace vask::level1::testing {

// The id lists are set by a test and returned as copies. Each send succeeds and is kept whole in
// order of arrival; mu_ guards sent_, so sends may come from another thread while a test reads
// them.
class FakePeers : public TxPeers {
 public:
  struct Sent {
    PonBean pb;
    int64_t to;
    // True for pub2SingleTx, false for pubSingleTx.
    bool pon2;
  };
  std::vector<int64_t> running, remoteRun, remote;
  std::vector<std::tuple<int64_t, sys::STATTYPE, int64_t>> stats;

  std::vector<int64_t> GetAllRunUUID() override { return running; }
  std::vector<int64_t> remoteRunUUID() override { return remoteRun; }
  std::vector<int64_t> GetRemoteUUIDS() override { return remote; }
  void setStat(int64_t uuid, sys::STATTYPE stat, int64_t timenano) override {
    stats.emplace_back(uuid, stat, timenano);
  }
  Error pubSingleTx(const PonBean& pb, int64_t uuid) override { return record(pb, uuid, false); }
  Error pub2SingleTx(const PonBean& pb, int64_t uuid) override { return record(pb, uuid, true); }
  // Returns a copy made under the lock, so a caller can walk it while further sends are recorded.
  std::vector<Sent> sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  Error record(const PonBean& pb, int64_t uuid, bool pon2) {
    std::lock_guard l(mu_);
    sent_.push_back({pb, uuid, pon2});
    return Error();
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A node (id 1, clock moved by hand), the fakes and a registry over them. Jobs
// for the worker pool run inline.
struct TxBench {
  static constexpr int64_t kOwn = 1;
  sys::Node node;
  // Nanoseconds, so it starts at 1000 s and stands still until a test stores a new value.
  std::atomic<int64_t> clock{1'000'000'000'000};
  ManualTimers timers;
  FakePeers peers;
  TxSeams seams;
  std::vector<std::pair<int64_t, PonBean>> written;  // (time, batch)
  std::vector<PonBean> cached;
  std::vector<std::tuple<std::string, int64_t, std::string>> kvs;
  std::vector<std::string> evicted;
  std::vector<Error> fatals;
  std::map<std::string, std::string> store;
  // While set, writePonBean and writeKV return it and record nothing; WriteCacheLog still
  // succeeds.
  Error writeFails;
  // Declared last and so destroyed first, before the node, timers and peers it was built over.
  std::unique_ptr<TaskWare> ware;

  // The lambdas capture this, so a bench must stay at the address where it was built.
  TxBench() {
    node.UUID.store(kOwn);
    node.localClock = [this] { return clock.load(); };
    node.live.CLUSTER_NUM.store(3);
    node.SYS_STAT.store(sys::RUN);
    // The job has finished when goExec returns, so a test can check its effects without waiting.
    seams.goExec = [](std::function<void()> fn) { fn(); };
    seams.writePonBean = [this](int64_t t, const PonBean& pb) {
      if (writeFails) return writeFails;
      written.emplace_back(t, pb);
      return Error();
    };
    seams.WriteCacheLog = [this](const PonBean& pb) {
      cached.push_back(pb);
      return Error();
    };
    seams.writeKV = [this](const std::string& k, int64_t txid, std::string_view v) {
      if (writeFails) return writeFails;
      kvs.emplace_back(k, txid, std::string(v));
      // Makes the value readable through GetLocal; writePonBean records its batch but leaves the
      // store alone.
      store[k] = std::string(v);
      return Error();
    };
    seams.GetLocal = [this](const std::string& k) -> Result<std::string> {
      auto it = store.find(k);
      if (it == store.end()) return Error::Text("NotFound");
      return it->second;
    };
    seams.counterCacheDel = [this](const std::string& k) { evicted.push_back(k); };
    seams.fatalError = [this](const Error& e) { fatals.push_back(e); };
    // Built after the seams above are assigned, so it never starts with one of them empty.
    ware = std::make_unique<TaskWare>(node, timers, peers, seams, nullptr, nullptr);
  }
  // Runs before any member is destroyed, while everything the lambdas touch still exists.
  ~TxBench() { ware->Shutdown(); }
};

// A message of txid from a sender.
inline PonBean Msg(int16_t ptype, int64_t txid, int64_t from, bool first = false,
                   bool verify = false) {
  // No batch is set, and the message passes and commits by default; a test of a refusal has to
  // clear those flags itself.
  PonBean pb;
  pb.Ptype = ptype;
  pb.Txid = txid;
  pb.Fromuuid = from;
  pb.IsFirst = first;
  pb.IsVerify = verify;
  pb.DoCommit = true;
  pb.IsPass = true;
  return pb;
}

}  // namespace vask::level1::testing
