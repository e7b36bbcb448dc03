// The node state machine and the cluster core's background jobs.
//
// A node is READY at start (linked, catching up, caching commits), RUN once it
// caught up and announced it (commits and applies batches), or PROXY when set
// aside (forwards only). SyncTx decides every change of this node's state,
// announces each one to the cluster and runs three jobs: the state driver (a
// tick every 8 seconds: catch up from the peers, check the clock, announce RUN),
// the one-time resend of unconfirmed commits at start (backInit) and the index
// cleanup (CleanIdxsCache, every 8 seconds).
//
//   SyncTx tx(node, core, vklog, level0, logger, errLog);
//   tx.seams.resend = ...;                // filled during start-up
//   tx.init();                            // cluster service start
//   ...
//   tx.Stop();                            // before the core shuts down
//   tx.Shutdown();                        // after it: joins the jobs
//
// StatAdmin (statAdmin) keeps the pulled set (the peers whose binary log was
// pulled since the last reset) and the on-RUN hooks.
//
// Locks and waits. statLock guards every change of the node's state; it is
// never held while a message, an acknowledgement or a PullData answer is due:
// the transitions change the state under it and hand the announcement to a job
// of its own; the catch-up run holds only statAdmin.mux while it pulls and
// takes statLock briefly to record each pulled peer. A stamp (epoch) that every
// change of state, every reset of the pulled set and every lost link advances
// keeps the guards sound across those unlocked waits: a pull or a RUN
// announcement whose epoch is no longer current is not applied. Lock order:
// statAdmin.mux, then statLock, then the log administrator's locks. fatalError,
// checkAndResetStat and checkAndSetRunToReady take statLock: never call them
// while holding the log administrator's commit-order lock.
//
// One per node, owned by the cluster service. Thread safety: every method may
// be called from any thread; ready2Run, pos_stat, pos_time and RunTick block
// their caller (never call them from a link reader or a timer callback).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/map.h"
#include "db/db.h"
#include "level1/core/timers.h"
#include "level1/internode_types.h"
#include "logging/logging.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level0 {
class Level0;
}

namespace vask::level1 {

class Core;
class LogAdmin;
class SyncTx;
class TaskSignal;
class task;

// Periods of the jobs; tests scale them down or tick by hand.
struct StatTiming {
  Nanos tick = std::chrono::seconds(8);       // state driver
  Nanos cleanTick = std::chrono::seconds(8);  // index cleanup
  // False: the driver and the cleanup run only through TickNow / RunTick.
  bool autoTick = true;
};

// Calls into other parts of the node. Empty slots: see each line.
struct StatSeams {
  // Initialises the named-lock ring after each try to enter RUN. Empty: nothing.
  std::function<void()> tokenInit;
  // Starts the clock-offset exchange with a linked peer. Empty: nothing.
  std::function<void(int64_t peer)> syncTime;
  // Time of the newest binary-log record; time of the first record cached
  // since the cache log was last drained (0: none). Empty: 0.
  std::function<int64_t()> lastLogTime;
  std::function<int64_t()> firstCacheTime;
  // Background resend of a back-log record to one peer (start-up). Empty: nothing.
  std::function<void(const PonBean& pb, int64_t peer)> resend;
  // This node left RUN (called under statLock; must not block): the counter
  // cells it built may be stale when it runs again. Empty: nothing.
  std::function<void()> leftRun;
};

// `_statAdmin`: the pulled set and the on-RUN hooks.
class StatAdmin {
 public:
  explicit StatAdmin(SyncTx& tx) : tx_(tx) {}

  // Serialises the catch-up runs and the starting of the on-RUN hooks.
  std::mutex mux;
  // The pulled set: peer id -> 1.
  container::MapL<int64_t, uint8_t> nodeStatMap;
  // The on-RUN hooks by id.
  container::MapL<int64_t, std::function<void()>> injectMap;

  // Adds a peer to the pulled set / empties it (and advances the epoch).
  void put(int64_t id);
  void clear();
  // The pulled set's ids.
  std::set<int64_t> pulled() const;

  // Registers a hook (a later one under the same id replaces it).
  void addInject(int64_t id, std::function<void()> hook);
  // Starts every hook as a job of its own; a failure inside one is logged.
  void syncRunInject();

  // Caught up: the binary log is not behind the first cached commit, the pulled
  // set is exactly the set of linked peers, has at least CLUSTER_NUM - 1 of them
  // and holds every peer known to be RUN.
  bool isSyncOver();
  // One catch-up run: when the pulled set is not the set of linked peers (and
  // enough are linked), pulls from every linked peer not in PROXY.
  void pullData();
  // Empties the pulled set when it is complete but the binary log is still
  // behind the first cached commit (the next tick pulls again).
  void amendPull();

 private:
  friend class SyncTx;
  // The pulled set compared with the linked peers (no log-time rule).
  bool peersSynced();
  bool logCaughtUp();
  SyncTx& tx_;
};

class SyncTx {
 public:
  // vk and l0 may be null (no catch-up, cache replay, back log or cleanup).
  SyncTx(sys::Node& node, Core& core, LogAdmin* vk, level0::Level0* l0, logging::Logging* logger,
         logging::Logging* errLog, StatTiming timing = {});
  ~SyncTx();
  SyncTx(const SyncTx&) = delete;
  SyncTx& operator=(const SyncTx&) = delete;

  StatSeams seams;
  StatAdmin statAdmin{*this};
  // Guards every change of this node's state.
  std::mutex statLock;

  // Starts the jobs: backInit (at once, on the caller), the state driver and
  // the index cleanup. Once; later calls do nothing.
  void init();
  // Stops ticking and releases the jobs' waits (before the core shuts down).
  void Stop();
  // Stop, then joins the jobs (after the core shut down). Idempotent.
  void Shutdown();

  // Asks the driver (and the cleanup) for a tick now.
  void TickNow();
  // One tick of the state driver / of the cleanup on the caller's thread (one
  // tick at a time; a failure inside is logged).
  void RunTick();
  void RunCleanTick();
  // fn runs after each round of the index cleanup, on its thread (the table
  // layer's fill of indexes added to tables with rows). May be set while the
  // jobs run; it replaces an earlier one.
  void SetAfterClean(std::function<void()> fn);
  // Ticks of the state driver run so far, and the tick in which the last
  // catch-up run that pulled every peer ended (0: none) (statistics, tests).
  uint64_t Ticks() const { return ticks_.load(); }
  uint64_t CaughtUpAt() const { return caughtUpAt_.load(); }

  // ---- the driver's steps ----
  Error ready2Run();
  Error pos_stat(sys::STATTYPE stat, int64_t timenano);
  Error pos_time();

  // ---- transitions ----
  void checkAndResetStat();
  Error checkAndSetRunToReady();
  void fatalError(const Error& err);
  Error tryRunToProxy();
  Error tryProxyToReady();
  // Applies this node's own announcement (its state task calls it).
  void setStat(sys::STATTYPE stat, int64_t delay);
  // Whether announcements of this node's state are still queued or being
  // made (tests: each is applied to this node too once its peers took it).
  bool Announcing();

  // ---- background jobs ----
  void backInit();
  // One round of the index cleanup: consumes 1000 of this node's stale-index
  // records once that many are pending. Counters are kept (never go back).
  void CleanIdxsCache();

  // Linked count (distinct peers) and RUN count (this node included when RUN).
  int linkedCount();
  int runCount();

 private:
  friend class StatAdmin;
  struct Announce {
    sys::STATTYPE stat;
    uint64_t epoch;
  };
  void flow();
  void cleanLoop();
  void flowTick();
  void loopWait(Nanos period, bool& flag);
  // Replays the cache log (not under statLock); a failure turns the node to PROXY.
  void replayCache();
  // Announces stat; the node's own application is skipped when epoch is stale.
  Error announce(sys::STATTYPE stat, int64_t timenano, uint64_t epoch);
  // Queues an announcement of this node's current state (under statLock).
  void announceLocked(sys::STATTYPE stat);
  void drainAnnouncements();
  void fatalErrorLocked(const Error& err);
  // Sets this node's state at once (under statLock) and logs the transition
  // at info level: from, to and cause.
  void changeStat(sys::STATTYPE to, const std::string& cause);
  // Under statLock: empties the pulled set and advances the epoch.
  void clearLocked();
  // Waits for t's completion within d; "506" on time-out or stop.
  Error waitTask(const std::shared_ptr<task>& t, Nanos d);
  // Runs fn as a job of the core's elastic pool; false when stopping.
  bool startJob(std::function<void()> fn);
  void logInfo(const std::string& s);
  void logErr(const std::string& s);

  sys::Node& node_;
  Core& core_;
  LogAdmin* vk_;
  level0::Level0* l0_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  const StatTiming timing_;

  uint64_t epoch_ = 1;  // guarded by statLock
  // This node's time when the last catch-up run that pulled every target
  // began (0: none since the pulled set was last emptied); written under
  // statLock.
  std::atomic<int64_t> pulledFrom_{0};
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> caughtUpAt_{0};
  std::mutex tickMu_, cleanMu_;
  std::function<void()> afterClean_;  // guarded by cleanMu_

  std::mutex annMu_;
  std::deque<Announce> annQueue_;
  bool annRunning_ = false;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool tickFlag_ = false, cleanFlag_ = false;
  std::mutex initMu_;  // a start and the joins of Shutdown
  std::atomic<bool> started_{false};
  std::atomic<bool> down_{false};
  std::thread flowThread_, cleanThread_;

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  int jobs_ = 0;
  // Waits in progress (released by Stop).
  std::vector<std::pair<std::shared_ptr<TaskSignal>, std::shared_ptr<bool>>> waits_;
};

}  // namespace vask::level1
