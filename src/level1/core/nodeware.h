// NodeWare: the peer registry of one node (`_nodeWare`) and the send primitives
// through which every cluster exchange of the core travels.
//
// The registry holds the registered links (vkContext, link layer): the handshake
// registers a link with add once the peer's Node is accepted, and a link leaves
// with del when it is closed, lost or refused. GetAllRunUUID is the working
// cluster of every quorum test; GetUUIDNode this node's own description.
//
// Send primitives: acknowledged sends of a PonBean to one peer or all peers
// (attempts of attempt-slice each, a new message id per attempt, within the
// caller's time-out; the background resend for up to resendSpan), queue
// publications, settings broadcast, forwarding of a table operation to a running
// peer, named-lock and binary-log exchanges, single request/answer, and the
// merging of acknowledgements into one SyncTxMerge per drain.
//
// Threading: the primitives never park a thread per attempt. Each attempt
// registers its message id in a Replies registry before it sends, arms a timer
// on the node's timer service and returns; the link's reader delivers the reply
// inline (Replies::Deliver/Done) and the continuation runs on the timer service,
// or on the reader itself where it only records the outcome and wakes the
// caller (the acknowledgement of an acknowledged send).
// The synchronous entry points (broadcastSync, sendPb, singleBroad, pon3, ...)
// block only their caller until the outcome is known; callers must therefore not
// be timer-service callbacks. Fan-outs and retries post their packets
// (vkContext::Async): a peer that stops reading holds no caller, timer or other
// peer's send; a lone caller's first transmission waits for its frame. No lock
// of the registry is held while sending or waiting, except the per-link merge
// lock (try-lock only) while a merge sends.
//
// One NodeWare per node, owned by the cluster core (Core). Every operation may be
// called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "container/map.h"
#include "level1/core/replies.h"
#include "level1/core/timers.h"
#include "level1/internode_types.h"
#include "level1/txid.h"
#include "logging/logging.h"
#include "stub/bean.h"
#include "stub/remote_node.h"
#include "sys/error.h"
#include "sys/exception.h"
#include "sys/node.h"

namespace vask::level1 {

class vkContext;  // one link (link layer)
using VkPtr = std::shared_ptr<vkContext>;

// Message form of an acknowledged PonBean send.
enum PONTYPE : int8_t { PON = 1, PON2 = 2 };

// Fixed durations of the primitives; tests may shorten them.
struct CoreTiming {
  Nanos attempt = std::chrono::seconds(5);          // one attempt of a send
  Nanos resendSpan = std::chrono::hours(24 * 10);   // background resend
  Nanos noLinkPause = std::chrono::seconds(1);      // pon3 while the peer is not linked
  Nanos mergeRetryPause = std::chrono::seconds(1);  // SyncTxMerge while the peer is not linked
};

// The reply registries of one node.
struct ReplyRegistries {
  Replies<int8_t> await{256};                 // acknowledgements (0 arrives as Done)
  Replies<PonBean> awaitPB{128};              // answers of Pon3
  Replies<LogDataBean> awaitLog{128};         // answers of PullData
  Replies<stub::TableParam> awaitProxy{128};  // replies of ProxyCall
  Replies<TokenTrans> awaitToken{128};        // answers of BroadToken
};

// Calls into parts built later (task registry, back log, lock ring). Empty
// slots mean "nothing to do".
struct RegistrySeams {
  std::function<void(int64_t txid, int64_t uuid)> RemoveBackLogUUid;  // back log
  std::function<void(int64_t uuid)> TokenRouteAdd;                    // lock ring
  std::function<void(int64_t uuid)> TokenRouteDel;
};

class NodeWare {
 public:
  NodeWare(sys::Node& node, TxIds& ids, Timers& timers, ReplyRegistries& replies,
           container::MapL<std::string, uint8_t>& delNodeMap, logging::Logging* logger,
           logging::Logging* errLog, CoreTiming timing = {});
  ~NodeWare();

  // Releases every caller blocked in a synchronous entry point with the result
  // of its time-out (506, no answer); later calls return that at once. The
  // first step of the core's shutdown: the timer service that would have ended
  // those waits stops next and drops what is pending.
  void Shutdown();

  RegistrySeams seams;
  // Runs work that may block (the merge's SyncTxMerge, which waits for its
  // frame to learn whether to try again). Default: inline. The core binds it to
  // the link layer's handler pool.
  std::function<void(std::function<void()>)> blockingExec;
  // Acknowledgements are merged and sent by the thread that queues one when no
  // merge runs on the link (it may wait for the frame): no hand-off to the
  // timer service and the pool per acknowledgement. Off: every drain starts on
  // the timer service. The core turns it on; its callers of syncTxAck are jobs
  // of the handler pool, which may block.
  bool mergeOnCaller = false;

  // ---- registry ----
  Error add(const VkPtr& vc);  // "515" when refused (see .cc), also for a closed link
  void del(const VkPtr& vc);   // closes when open, forgets, rebuilds RUN cache
  bool hasUUID(int64_t uuid) const;
  bool isRegistered(const VkPtr& vc) const;
  void setStat(int64_t uuid, sys::STATTYPE stat, int64_t timenano);
  int LenByAddr(const std::string& addr) const;
  std::vector<int64_t> GetAllRunUUID();
  std::vector<int64_t> remoteRunUUID() const;
  std::vector<int64_t> GetRemoteUUIDS() const;
  Node GetUUIDNode() const;
  std::vector<VkPtr> GetAllVkContext() const;
  VkPtr GetVkContext(int64_t uuid) const;
  void close();  // cluster service stop: no reconnect, del every link
  std::vector<stub::RemoteNode> getRemoteNodes() const;
  int64_t Len() const;

  // ---- send primitives (synchronous for the caller) ----
  // pb moves into the send: a caller that gives its message up (a group's
  // first message carries its whole batch) passes it with std::move.
  std::shared_ptr<sys::Exception> broadcastSync(PonBean pb, PONTYPE kind, Nanos timeout,
                                                bool resend);
  // Sends pb to each of peers at once (acknowledged attempts within timeout
  // each, linked or not) and waits for all: the peers that failed, with
  // ERR_BATCHFAIL (refused) or ERR_TIMEOUT (no acknowledgement in time). No
  // background resend.
  std::map<int64_t, ErrCodeType> broadcastSyncTo(const PonBean& pb, PONTYPE kind,
                                                 const std::vector<int64_t>& peers, Nanos timeout);
  void broadcast(const PonBean& pb, PONTYPE kind, Nanos timeout, bool runOnly);
  Error singleBroad(const PonBean& pb, int64_t uuid, PONTYPE kind, Nanos timeout, bool resend);
  // singleBroad without waiting: the attempts run on the timer service and
  // their outcome is dropped. Nothing is sent to a peer that is not linked.
  void sendAsync(const PonBean& pb, PONTYPE kind, int64_t uuid, Nanos timeout);
  Error sendPb(sys::Exception& ex, const PonBean& pb, PONTYPE kind, int64_t uuid, Nanos timeout,
               bool resend);
  // Background resend; returns at once (runs on the timer service).
  void sendPbAlltime(const PonBean& pb, PONTYPE kind, int64_t uuid, Nanos span, bool isBack);
  // post: return once the packet is queued (vkContext::Async), else once its
  // frame is written.
  Error _sendPb(const PonBean& pb, PONTYPE kind, int64_t uuid, int64_t id, bool post = false);
  void broadcastMQ(int8_t mqType, std::string snappyPayload);
  Error pubMq(int64_t uuid, int64_t id, int8_t mqType, const std::string& payload, Nanos timeout);
  std::pair<std::optional<LogDataBean>, Error> pullData(int64_t uuid, int64_t id,
                                                        const LogDataBean& ldb, Nanos timeout,
                                                        bool noWait);
  std::pair<std::optional<PonBean>, Error> pon3(int64_t uuid, int64_t id, bool ack, PonBean pb,
                                                Nanos timeout);
  std::shared_ptr<sys::Exception> broadcastReinit(const SysBean& sb);
  std::pair<std::optional<stub::TableParam>, std::shared_ptr<sys::Exception>> broadcastRunNodeProxy(
      const std::string& tpBytes, int64_t uuid, int8_t pType, int8_t ctype);
  // Named-lock exchange: a request (ack false) or an answer (ack true) under
  // message id `id` (0: a new one), the same id on every attempt.
  std::optional<TokenTrans> broadToken(int64_t id, int64_t uuid, TokenTrans tt, bool ack);

  // ---- acknowledgements (handlers of the message layer) ----
  // Queues an acknowledgement on the link; merged into one SyncTxMerge per drain.
  Error syncTxAck(const VkPtr& vc, int64_t uuid, int64_t syncId, int8_t result);
  // Reader side of SyncTx / SyncTxMerge: 0 closes the waiter, other values are
  // delivered. Never blocks.
  void OnAcks(const std::map<int64_t, int8_t>& acks);
  void OnAck(int64_t syncId, int8_t result);
  // Reader side of the answers: Pon3 with ack set, PullData type 2, ProxyCall
  // ctype 2 (Snappy of the compact TableParam), BroadToken with ack set.
  // Dropped when nobody waits for the id. Never block.
  void OnPon3Answer(int64_t id, PonBean pb);
  void OnPullDataAnswer(int64_t id, LogDataBean ldb);
  Error OnProxyReply(int64_t id, std::string_view snappyCompact);
  void OnTokenAnswer(int64_t id, TokenTrans tt);

  Timers& timers() { return timers_; }
  Nanos ReadTimeout() const;
  Nanos WaitTimeout() const;
  const CoreTiming& timing() const { return timing_; }

 private:
  struct Impl;
  friend struct Ops;
  friend struct PbSend;
  friend struct SameIdLoop;
  friend struct Pon3Op;
  void rebuildRun();
  void runBlocking(std::function<void()> fn);
  void startMerge(const VkPtr& vc);
  void syncTxMerge(std::map<int64_t, int8_t> m, int64_t uuid, int tries,
                   std::function<void()> then);
  void mergeLoop(VkPtr vc);
  void mergeHere(const VkPtr& vc);

  std::unique_ptr<Impl> impl_;
  sys::Node& node_;
  TxIds& ids_;
  Timers& timers_;
  ReplyRegistries& replies_;
  container::MapL<std::string, uint8_t>& delNodeMap_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  CoreTiming timing_;
};

}  // namespace vask::level1
