// Transaction tasks and their registry (taskWare).
//
// Every exchange of the cluster core that collects answers from several nodes
// carries a transaction id (txid) in its PonBean messages. On each node one task
// per txid collects the messages of that exchange (the own first message, the
// peers' answers, and for the two-step exchanges a confirmation, IsVerify set),
// decides when the exchange is complete, runs the action of its kind once and
// signals completion on a one-slot queue (C: 1 complete, 2 complete with
// differing views).
//
//   auto [t, e] = ware.pubTaskPB(own);          // makes the task, adds own message
//   ... send to the peers; their answers reach the task through the handlers ...
//   Error w = t->waitWithTimeout(timeout);     // "506" after the time-out
//
// The registry finds or creates the task of a txid under the txid's stripe of an
// 8192-stripe lock, forgets finished tasks (deldone: the txid enters trashTx, a
// bounded set of 1048576 ids that makes the handlers refuse late Pon messages
// with "514"), and sweeps out every hour the tasks older than an hour that never
// finished (a timer on the node's one timer service, not a thread).
//
// Thread safety: every method may be called from any thread at once. Lock order:
// the txid's stripe, then the task's mutex. Nothing blocks while a lock is held:
// the completion signal is a one-slot queue that is sent to at most once.
// waitWithTimeout blocks its caller (never call it from a link reader or a timer
// callback); its time-out is a timer of the timer service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/limitmap.h"
#include "container/linkedmap.h"
#include "container/map.h"
#include "level1/core/timers.h"
#include "level1/internode_types.h"
#include "lock/numlock.h"
#include "logging/logging.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level1 {

// What the tasks and the responders use of the peer registry and the send API.
// The core binds it to its NodeWare; tests give a fake.
class TxPeers {
 public:
  virtual ~TxPeers() = default;
  // The running set: the RUN peers plus this node when it is RUN.
  virtual std::vector<int64_t> GetAllRunUUID() = 0;
  // The cached list of RUN peers (without this node).
  virtual std::vector<int64_t> remoteRunUUID() = 0;
  // Every linked peer, in any state.
  virtual std::vector<int64_t> GetRemoteUUIDS() = 0;
  // Records a peer's announced state in the registry.
  virtual void setStat(int64_t uuid, sys::STATTYPE stat, int64_t timenano) = 0;
  // Acknowledged single sends with option wait as time-out: over Pon / Pon2.
  virtual Error pubSingleTx(const PonBean& pb, int64_t uuid) = 0;
  virtual Error pub2SingleTx(const PonBean& pb, int64_t uuid) = 0;
  // The same send over Pon without waiting for its outcome (no thread is held
  // while the peer acknowledges). Default: pubSingleTx.
  virtual void pubSingleTxAsync(const PonBean& pb, int64_t uuid) { (void)pubSingleTx(pb, uuid); }
};

// Calls into the log administrator, the state machine and the counter cache
// (parts of the core built elsewhere). Empty slots mean "nothing to do" (a
// write slot left empty succeeds without writing).
struct TxSeams {
  // Log administration: a committed batch at a cluster time (ns): binary-log
  // record, then store with row envelopes.
  std::function<Error(int64_t timenano, const PonBean& pb)> writePonBean;
  // The coordinator's own commit: as writePonBean, and in the same atomic store
  // write the back-log record naming peers (none: no record). Empty: the
  // coordinator uses writePonBean.
  // first is the task's own message: the call may change it while it runs
  // (under the task's mutex) as long as it puts it back.
  std::function<Error(int64_t timenano, PonBean& first, const std::vector<int64_t>& peers)>
      commitBatch;
  // Appends a message to the cache log (a READY node replays it at RUN).
  std::function<Error(const PonBean& pb)> WriteCacheLog;
  // A commit on a peer: cache log when READY, else written, the state read
  // under the log's commit-order lock. When set, doCommit uses it for RUN and
  // READY (PROXY still drops).
  std::function<Error(int64_t timenano, const PonBean& pb)> commitOrCache;
  // Whether this node's catch-up, started now, would bring a batch committed
  // at timenano (it looks back a few seconds from its newest binary-log time).
  // Empty: it would.
  std::function<bool(int64_t timenano)> catchUpReaches;
  // One key written under a txid (binary-log record, then store).
  std::function<Error(const std::string& key, int64_t txid, std::string_view value)> writeKV;
  // Local store read of one key (no envelope unwrapping); NotFound is an error.
  std::function<Result<std::string>(const std::string& key)> GetLocal;
  // State machine: a failed write turns the node to PROXY.
  std::function<void(const Error& e)> fatalError;
  // State machine: sets this node's state through the state lock after delay ns.
  std::function<void(sys::STATTYPE stat, int64_t delay)> setStat;
  // State machine: re-checks whether this RUN node must fall back to READY.
  std::function<void()> checkAndSetRunToReady;
  // Counter cache: forget a key; the cached value of a key.
  std::function<void(const std::string& key)> counterCacheDel;
  std::function<std::optional<int64_t>(const std::string& key)> counterCacheGet;
  // The value of a counter for a synchronisation request of node `from` (the
  // larger of cached and stored; a cell is handed over to another node).
  // nullopt: none. Empty: the cached value, else the stored one.
  std::function<std::optional<int64_t>(const std::string& key, int64_t from)> counterSyncValue;
  // Counter step on the executing node: the key's new value, written and
  // broadcast as `answer` (marked IsExcu) to every linked peer before it is
  // returned; an error when this node may not issue it or drew none.
  std::function<Result<int64_t>(const std::string& key, const PonBean& answer)> incrNetKeyExcu;
  // Cluster read of a key's value (row envelope unwrapped, may ask peers).
  std::function<Result<std::string>(const std::string& key)> GetValue;
  // Runs a short job on the worker pool (default: node.goPool, else inline).
  std::function<void(std::function<void()>)> goExec;
};

// The one-slot completion queue C of a task.
class TaskSignal {
 public:
  // Puts v when the slot is empty; never blocks. False when the slot was full.
  bool Send(int8_t v);
  // Takes the value when present.
  std::optional<int8_t> TryRecv();
  // Waits until a value is present (taken, true) or *expired was set by
  // Expire(expired) or the signal closed (false).
  bool WaitRecv(const std::shared_ptr<bool>& expired);
  void Expire(const std::shared_ptr<bool>& expired);
  // Ends every wait, now and later, without a value (at shutdown: the timers
  // that would end them are dropped).
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int8_t> v_;
  bool closed_ = false;
};

class TaskWare;

// One task (the base of the ten kinds). Made only by the registry.
class task : public std::enable_shared_from_this<task> {
 public:
  virtual ~task() = default;

  // Adds one received or own message; completes the task when its rule is met.
  // The batch kinds return the action's result; the others no error.
  virtual Error addPB(const PonBean& pb);
  // addPB of a message the caller gives up: the kinds that keep a first
  // message's batch take it over instead of copying it.
  virtual Error addOwnedPB(PonBean&& pb) { return addPB(pb); }
  // The coordinator's batch task (Ptype 2): adds a peer's view only while the
  // task's confirmation is not in (without it the task cannot complete, so
  // no action runs and nothing blocks). False, nothing added: not such a task,
  // done, or confirmed already (addPB takes the view then), or the task's lock
  // is held (never waited for: it is held across the task's write).
  bool addViewUnconfirmed(const PonBean& pb);
  std::shared_ptr<TaskSignal> ch() const { return C_; }
  // Completion test: (complete, complete with differing views). Caller holds mux.
  virtual std::pair<bool, bool> event() = 0;
  std::map<int64_t, PonBean> getAllPB();
  std::optional<PonBean> getFirstPB();
  std::optional<PonBean> getPB(int64_t uuid);
  bool isDone();
  Error onError();
  // The action of the kind, run once at completion (caller holds mux). Kinds
  // without an action of their own only finish the task (deldone).
  virtual Error task_();
  // Waits for completion or t (timer of the timer service): "506" on time-out.
  // The batch kinds return at once (their callers read ch() themselves).
  virtual Error waitWithTimeout(Nanos t);

  int64_t txid() const { return txid_; }
  int16_t ptype() const { return ptype_; }
  const char* kindName() const { return name_; }
  // The task's coordinator: Fromuuid of its first message (0 while unknown).
  int64_t coordinator();
  // Batch kinds: the largest Mode added. Under mux: switch DoCommit of the
  // task's confirmation (an abort after a failed first step).
  int8_t mode();
  void setVerifyDoCommit(bool doCommit);
  std::optional<PonBean> verifyPB();

  // The coordinator's batch: whether and when its local write happened, and the
  // peers its back-log record names.
  struct LocalCommit {
    bool wrote = false;  // the write was made (also when it failed: committed)
    bool noMatch = false;
    bool failed = false;  // the write failed (part of it may be in the store)
    int64_t time = 0;
    std::vector<int64_t> peers;
  };
  // Decides a batch under mux, once its caller stops waiting: a task whose
  // local write happened reports it; any other gets its confirmation switched
  // to abort, so that a view arriving later completes it without writing.
  LocalCommit settleBatch();

 protected:
  task(TaskWare& ware, int64_t txid, int16_t ptype, const char* name);
  // Stores pb by the kind's rule (caller holds mux).
  virtual void store(const PonBean& pb) = 0;
  // store of a message the task may take over (caller holds mux).
  virtual void storeOwned(PonBean&& pb) { store(pb); }
  // addPB's body: owned (when given) is pb, and store takes it over.
  Error addLocked(const PonBean& pb, PonBean* owned);
  // Error-log text when a message arrives after completion.
  virtual void logFinished(const PonBean& pb);
  virtual bool isBatchKind() const { return false; }

  friend class TaskWare;
  TaskWare& ware_;
  const int64_t txid_;
  const int16_t ptype_;
  const char* name_;
  std::mutex mux_;
  std::map<int64_t, PonBean> m_;
  std::optional<PonBean> firstPB_;
  std::optional<PonBean> verifyPB_;
  bool isDone_ = false;
  std::shared_ptr<TaskSignal> C_ = std::make_shared<TaskSignal>();
  Error onError_;
  int8_t mode_ = 0;
  LocalCommit local_;  // the coordinator's batch (batchTask)
};

// The minimum cluster size after an applied state announcement, with n the size
// of the running set: RUN raises a positive value below (n + 1) / 2 + 1 to it;
// PROXY sets it to that value when 0 < n and clus <= n (may lower it).
void UpdateClusterNum(std::atomic<int>& clus, sys::STATTYPE announced, int n);

// True when m holds a message from every id in ids, in order, stopping at the
// first id without one; true for an empty list.
bool txCallbackFunc(const std::map<int64_t, PonBean>& m, const std::vector<int64_t>& ids);

class TaskWare {
 public:
  static constexpr int kStripes = 8192;
  static constexpr int64_t kTrashLimit = 1048576;
  static constexpr Nanos kExpiry = std::chrono::hours(1);

  // Starts the hourly sweep on timers (sweepEvery: tests may shorten the tick;
  // the age limit stays kExpiry unless expiry is given).
  TaskWare(sys::Node& node, Timers& timers, TxPeers& peers, TxSeams& seams,
           logging::Logging* logger, logging::Logging* errLog, Nanos sweepEvery = kExpiry,
           Nanos expiry = kExpiry);
  ~TaskWare();
  // Stops the sweep (before the timer service goes away). Idempotent.
  void Shutdown();

  // Finds or makes the task of pb.Txid (kind by pb.Ptype) and adds pb. No task
  // for an unknown Ptype: (nullptr, error), nothing stored, an error logged.
  std::pair<std::shared_ptr<task>, Error> pubTaskPB(const PonBean& pb);
  // The same, pb's batch moved into the task (pb is not read afterwards).
  std::pair<std::shared_ptr<task>, Error> pubTaskPB(PonBean&& pb);
  // For the message handlers: when a task of pb.Txid lives, hands pb to it and
  // returns the add's result; nullopt when no task lives (give pb to the
  // responder of its Ptype). A message that joins a task must come from the
  // link's peer (pb.Fromuuid == peer), a confirmation (IsVerify) or a further
  // first message (IsFirst) from the task's coordinator; a counter broadcast
  // (Ptype 1 with IsExcu) is exempt, and joins a counter task (Ptype 1) only.
  // A refused message is not added and gives an error.
  std::optional<Error> pubLiveTaskPB(const PonBean& pb, int64_t peer);
  // pubLiveTaskPB for a peer's view of a batch this node coordinates, taken
  // only where it cannot complete the task (task::addViewUnconfirmed), so that
  // a link's reader may call it: no error when taken; nullopt when it must go
  // the way of pubLiveTaskPB (no such task, confirmed already, or refused).
  // Never waits: a busy txid stripe or task lock sends the view that way too.
  std::optional<Error> pubUnconfirmedView(const PonBean& pb, int64_t peer);
  // pubTaskPB for a message that starts a task, on a link's reader: never
  // waits. nullopt (nothing done, pb left as it was) when the txid's stripe is
  // busy or a task of the txid is live (the message then goes the pool's way);
  // otherwise pb's batch moves into the new task.
  std::optional<std::pair<std::shared_ptr<task>, Error>> tryNewTask(PonBean&& pb);
  // The live task of txid, or null.
  std::shared_ptr<task> Get(int64_t txid) const;
  bool Has(int64_t txid) const { return Get(txid) != nullptr; }

  // Forgets a finished task: leaves pool, enters trashTx, leaves the expiry list
  // in a worker-pool job.
  void deldone(int64_t txid);
  // Forgets an expired task (not into trashTx).
  void delExpired(int64_t txid);
  // The finished set.
  bool inTrashTx(int64_t txid) const { return trashTx_->Has(txid); }
  void putTrashTx(int64_t txid) { trashTx_->Put(txid, 1); }

  // One run of the expiry sweep (the timer calls it every sweepEvery).
  void sweep();
  // Number of live tasks / tasks on the expiry list (tests and statistics).
  int64_t Len() const { return count_.load(); }
  int ExpiryLen() const { return expiredPoolCache_.Len(); }

  // Applies a committed batch on a peer by the node state: RUN writes it, READY
  // appends it to the cache log, PROXY drops it, except a resend (resentAt,
  // its commit time, > 0) that the catch-up would not reach, written at
  // resentAt. A failed write or cache-log append (an error, or anything
  // thrown) goes to fatalError and is returned: the node does not hold the
  // batch and must not acknowledge it.
  Error doCommit(const PonBean& pb, int64_t resentAt = 0);
  // A peer's write of pb failed with e: logged, fatalError; returns e.
  Error failedWrite(const PonBean& pb, const Error& e);
  // A commit resent from a coordinator's back log (IsFirst, IsVerify, DoCommit,
  // the batch, Pbtime), decided under the txid's stripe so that it is applied
  // at most once: a live task takes it as its confirmation; a finished txid is
  // refused with "514"; a PROXY node drops it (acknowledged, the txid left
  // open: its catch-up brings the batch) unless its catch-up would not reach
  // Pbtime (catchUpReaches); otherwise it is written at Pbtime
  // (cached when READY, through commitOrCache) and the txid enters trashTx. A
  // failed write goes to fatalError and is returned.
  Error applyResentCommit(const PonBean& pb);
  // The commit time a resent commit carries (Pbtime), 0 without one.
  static int64_t ResentTime(const PonBean& pb);

  sys::Node& node() { return node_; }
  TxPeers& peers() { return peers_; }
  TxSeams& seams() { return seams_; }
  Timers& timers() { return timers_; }
  logging::Logging* logger() const { return logger_; }
  logging::Logging* errLog() const { return errLog_; }
  void goExec(std::function<void()> fn);

 private:
  // Writes (or, when READY, caches) pb at time t; a failure goes to fatalError
  // and is returned. On success the batch's deleted keys leave the counter cache.
  Error writeAt(int64_t t, const PonBean& pb);
  // owned (when given) is pb, handed to the task with addOwnedPB.
  std::pair<std::shared_ptr<task>, Error> _newTask(const PonBean& pb, PonBean* owned = nullptr);
  std::shared_ptr<task> makeTask(const PonBean& pb);
  void armSweep();

  sys::Node& node_;
  Timers& timers_;
  TxPeers& peers_;
  TxSeams& seams_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  const Nanos sweepEvery_;
  const Nanos expiry_;
  lock::Numlock mux_{kStripes};
  container::Map<int64_t, std::shared_ptr<task>> pool_;
  std::atomic<int64_t> count_{0};
  container::LinkedMap<int64_t, int64_t> expiredPoolCache_;
  std::unique_ptr<container::LimitMap<int64_t, int8_t>> trashTx_;
  std::mutex sweepMu_;
  std::shared_ptr<TimerHandle> sweepTimer_;
  bool down_ = false;
};

}  // namespace vask::level1
