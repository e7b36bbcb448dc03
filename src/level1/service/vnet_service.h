// VnetService: the cluster service of a node (service registry key 5) and the
// send API of the cluster layer.
//
// Serve starts the core's periodic jobs whatever option clus says; only on a
// clustered node (clus != 0) does it listen on option cs, log
// "service start[addr] ns[ns]", start the heartbeat and run the accept loop.
// Close closes the listener and the peer registry (no link is redialed).
//
// The send API wraps the peer registry's primitives with the message form,
// peers, time-out and result of each exchange (pubTxSync ... BroadcastProxy).
// Operators join a node to a cluster through Client2Serve (hook Client2Serve).
//
// Init makes the service, registers it under key 5 and fills the hooks of sys
// that the cluster layer serves (IsClusRun, GetRemoteNode, GetRunUUID,
// ReSetStoreNodeNumber, Client2Serve, BroadRmNode, Level0Put, Level0Get, and the
// seams SyncCount, TryRunToProxy, TryProxyToReady, LoadData2VASK,
// ForcedCoverageData2VASK that other parts of the core fill through `seams`).
//
// Given the node's logs and local store, the service also owns the node's log
// administrator (vklog) and binds it: the tasks' commit slots, the handlers'
// PullData requests, the back-log removal on confirmation, and the seams
// SyncCount, LoadData2VASK and ForcedCoverageData2VASK. Serve starts the state
// machine (SyncTx), whose start replays the back log (resends to the peers that
// still owe a confirmation) before the service listens, on every node.
// Ownership: the log administrator and the adapters it uses outlive the core,
// the handlers and the link layer that call it; Shutdown stops the links, the
// timers and the handler pool before anything is destroyed.
//
// One per node. Thread safety: every method may be called from any thread; the
// synchronous sends block their caller (never call them from a timer callback).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "keystore/keystore.h"
#include "level0/level0.h"
#include "level1/core/core.h"
#include "level1/core/handlers.h"
#include "level1/core/level1.h"
#include "level1/core/token.h"
#include "level1/core/vklog.h"
#include "level1/core/vstat.h"
#include "level1/link/link.h"
#include "log/log.h"
#include "pimo/pool/buffer_pool.h"
#include "sys/exception.h"
#include "sys/node.h"
#include "sys/server.h"

namespace vask::level1 {

using ExPtr = std::shared_ptr<sys::Exception>;

// Calls into parts of the cluster core built later. Empty: see each line.
struct ServiceSeams {
  std::function<void()> StartCoreJobs;     // periodic jobs (the state machine's)
  std::function<int64_t()> SyncCount;      // 0 while empty
  std::function<Error()> TryRunToProxy;    // "500" while empty
  std::function<Error()> TryProxyToReady;  // "500" while empty
  std::function<Error(const std::string&, const std::string&)> LoadData2VASK;  // "500"
  std::function<Error(const std::string&, const std::string&, int64_t)> ForcedCoverageData2VASK;
};

struct ServiceConfig {
  LinkTiming linkTiming;           // heartbeat and pauses (tests scale them)
  CoreTiming coreTiming;           // attempt slices (tests scale them)
  StatTiming statTiming;           // state driver and index cleanup periods
  std::unique_ptr<Timers> timers;  // null: the real timer service
};

class VnetService : public sys::Server {
 public:
  // logs and level0 may be null (no log administrator then).
  VnetService(sys::Node& node, std::shared_ptr<log::Logs> logs,
              std::shared_ptr<keystore::Keystore> keystore,
              std::shared_ptr<level0::Level0> level0 = nullptr, ServiceConfig cfg = {});
  ~VnetService() override;  // Shutdown()

  ServiceSeams seams;

  Error Serve() override;
  Error Close() override;
  // Ends the links, the timer service and the handler pool (tests; the process
  // otherwise ends soon after Close). Idempotent.
  void Shutdown();

  // Validates and dials addr: (validation error, dial error).
  std::pair<Error, Error> Connect(const std::string& addr, bool async);
  Error client2Serve(const std::string& addr);

  // ---- send API ----
  ExPtr pubTxSync(const PonBean& pb);
  // pb moves into the send (pass it with std::move to give it up).
  ExPtr pubTxSyncWithTimeOut(PonBean pb, Nanos to);
  ExPtr pubTxSyncAlltime(const PonBean& pb);
  void pubTxAsync(const PonBean& pb);
  void pubTxByRunAsync(const PonBean& pb, Nanos timeout);
  Error pubSingleTx(const PonBean& pb, int64_t uuid);
  void pubSingleTxAlltime(const PonBean& pb, int64_t uuid, bool isBack);
  ExPtr pub2TxSync(const PonBean& pb);
  Error pub2SingleTx(const PonBean& pb, int64_t uuid);
  std::pair<std::optional<PonBean>, Error> requestSingleTx(const PonBean& pb, int64_t uuid);
  std::pair<std::optional<PonBean>, Error> responeSingleTx(const PonBean& pb, int64_t uuid,
                                                           int64_t syncId);
  void BroadcastMQ(int8_t mqType, std::string_view bs);
  ExPtr BroadcastReinit(const SysBean* sbean);
  std::pair<std::optional<stub::TableParam>, ExPtr> BroadcastProxy(const stub::TableParam& tp,
                                                                   int64_t uuid, int8_t pType,
                                                                   int8_t ctype);

  // ---- other functions ----
  int64_t LB();
  // One binary-log record of bp with a fresh transaction id and the cluster
  // time, in a buffer of the node's pool that the caller owns (and gives back).
  Result<std::unique_ptr<pimo::ByteBuffer>> WriteBatchLogBuffer(const BatchPacket& bp);
  void removeNode(int64_t uuid);
  Error reSetStoreNodeNumber(int num);
  Error broadRmNode();
  bool IsClusRun();

  Core& core() { return *core_; }
  NodeWare& nodeWare() { return core_->nodeWare(); }
  LinkLayer& link() { return *link_; }
  // The message handlers of the node's links; their seams and table operations
  // are filled during start-up.
  Handlers& handlers() { return *handlers_; }
  // The node's log administrator; null without logs or local store.
  LogAdmin* vklog() { return vklog_.get(); }
  // What the table layer uses of the cluster core (Batch, reads, counters).
  Level1& level1() { return *level1_; }
  // The node's local store; may be null.
  level0::Level0* level0() { return level0_.get(); }
  // The node state machine and its background jobs.
  SyncTx& syncTx() { return *syncTx_; }
  // The named locks; the state driver calls tokens().init() when the node is
  // first ready to run.
  tokenRoute& tokens() { return *tokens_; }

 private:
  template <class F>
  auto guard(const char* where, F&& f);
  // Builds the log administrator and binds it (constructor, once).
  void bindLogAdmin(logging::Logging* logger, logging::Logging* errLog);
  // Makes the facade and binds what its write needs (constructor, once).
  void bindLevel1(logging::Logging* logger, logging::Logging* errLog);
  // Builds the state machine and binds it (constructor, once).
  void bindStatMachine(logging::Logging* logger, logging::Logging* errLog, StatTiming timing);
  // Builds the named locks and binds them: BroadToken requests, ring changes,
  // the hooks Lock, UnLock, ForceUnLock and TryLock (constructor, once).
  void bindTokens(logging::Logging* logger, logging::Logging* errLog);

  sys::Node& node_;
  std::shared_ptr<log::Logs> logs_;
  std::shared_ptr<keystore::Keystore> keystore_;
  std::shared_ptr<level0::Level0> level0_;
  // Declared before the core: destroyed after everything that calls them.
  std::unique_ptr<LogFiles> logFiles_;
  std::unique_ptr<KVStore> kvStore_;
  std::unique_ptr<PeerLink> peerLink_;  // used only through vklog_ while the core runs
  std::unique_ptr<LogAdmin> vklog_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<Handlers> handlers_;  // outlives the link layer that calls it
  std::unique_ptr<LinkLayer> link_;
  std::unique_ptr<Level1> level1_;
  std::unique_ptr<SyncTx> syncTx_;      // its jobs use everything above
  std::shared_ptr<tokenRoute> tokens_;  // stopped in Shutdown after the core
  std::atomic<bool> down_{false};
};

// Makes the cluster service, registers it under key 5 and fills the hooks (see
// above); Level0Put/Level0Get are bound to level0's Put and Get.
std::shared_ptr<VnetService> Init(sys::Node& node, std::shared_ptr<log::Logs> logs,
                                  std::shared_ptr<keystore::Keystore> keystore,
                                  std::shared_ptr<level0::Level0> level0, ServiceConfig cfg = {});

}  // namespace vask::level1
