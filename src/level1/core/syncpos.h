// SyncPos: the cluster reads and the cluster-wide counters of one node.
//
// Reads: a row stored on other nodes is asked of them one at a time (pos_Get).
// Counters: every counter key has one executing node, the rendezvous choice over
// the running set. Only that node issues values; it keeps recent counters in a
// cache of cells (incrExcuPool) and on a miss takes the largest value that the
// running peers and its own store hold (pos_syncKey) under the key's stripe of
// netLock.
//
//   SyncPos pos(node, svc, logger, errLog);
//   BindSyncPos(pos, svc.core(), svc.handlers());   // peers' requests reach it
//   Result<int64_t> id = pos.GetAndIncrKey("2_2_t");
//   Result<std::vector<int64_t>> ns = pos.GetAndIncrKeys({"2_2_t", "2_2_t_a_x"});
//
// No value is ever issued twice, also while the executing node changes:
//   - a value is issued only by a RUN node that is the key's executing node over
//     its own running set (requests to any other node are answered without a
//     value);
//   - before a value is handed out it is written here (binary log, then store)
//     and every linked peer has acknowledged the broadcast of it, which a peer
//     acknowledges only once it wrote (or cache-logged) it, and at least option
//     clus nodes, this one included, hold it (links lost while it was written
//     leave it unissued); a peer whose store already holds the value, issued
//     by another node, refuses it (two nodes believed they execute the key)
//     and the value is dropped (a gap, never a repeat): of two linked nodes
//     that issued one value, each refuses the other's (nodes cut off from
//     each other rely on option clus for a common peer, which then refuses
//     the second); a peer outside RUN, which
//     writes nothing to its store, remembers what it acknowledged and referees
//     the same way;
//   - a node answering another node's synchronisation hands its cell over: the
//     cell is sealed (no further value is drawn from it) and its last value is
//     part of the answer, which is the larger of the cached and stored values;
//   - a cell is drawn from only under the running set and the RUN period it was
//     built in, and only while the store holds nothing newer than it wrote;
//   - a requester's resend of a slow request (a new attempt of the same Txid)
//     joins the step already running for it: one value per request;
//   - INT64_MAX is a counter's last value (nothing wraps round).
// Writes: the values drawn by concurrent callers, of one key or of several,
// are written as one group (one binary-log record and one store batch holding
// the largest value of each key) by the first caller that finds no group being
// written; the others wait for that write. A value is handed out only once a
// write that holds it (or a larger value of the same cell) has returned, so a
// value handed out is never handed out again after a crash and restart. Groups
// are written one at a time, so the writes of one key never put a smaller
// value over a larger one; a broadcast is applied under the key's netLock
// stripe. A multi-key step (GetAndIncrKeys: an insert's row id and entry
// numbers) queues the values of all its keys that this node executes as one
// entry of the queue, never split between groups: one write, one wait.
//
// Lock order: netLock stripe (shared for a cache hit, exclusive for a miss and
// for applying a broadcast; a multi-key step takes the stripes of its keys in
// ascending order), then the write queue's mutex, then the cache's own
// mutex or a queued caller's own mutex (woken under the queue's). A caller
// waits for its group's write under its stripe (as it waited for its own
// write before groups); the thread writing a group takes no stripe.
// No network wait happens under a shared stripe; a miss waits for the
// synchronisation under its exclusive stripe (the peers' answers take no
// stripe); callers queued on the stripe meanwhile share its failure. A
// multi-key step holds several stripes, so it builds a missing cell under
// them only while no peer is linked (nothing to ask); with peers such a key
// takes a step of its own once the stripes are free.
//
// One per node (Level1 owns it). Thread safety: every method may be called from
// any thread at once. GetValue, GetAndIncrKey(s), pos_* and incrNetKeyExcu block
// their caller (never call them from a link reader or a timer callback).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/lrucache.h"
#include "level1/internode_types.h"
#include "lock/numlock.h"
#include "logging/logging.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level1 {

class VnetService;
class Core;
class Handlers;

class SyncPos {
 public:
  static constexpr int64_t kCacheEntries = 1048576;
  static constexpr int kStripes = 8192;

  // One cached counter: its last issued value. Sealed once handed over or
  // replaced: no value is drawn from it afterwards.
  class Cell {
   public:
    Cell(int64_t v, std::vector<int64_t> run, uint64_t epoch, int64_t written)
        : v_(v), run_(std::move(run)), epoch_(epoch), written_(written) {}
    // The next value, or nullopt when sealed or at INT64_MAX.
    std::optional<int64_t> Incr();
    // The last value (nullopt when sealed).
    std::optional<int64_t> Value() const;
    // Seals the cell; its last value, or nullopt when it was sealed before.
    std::optional<int64_t> Seal();
    const std::vector<int64_t>& run() const { return run_; }
    uint64_t epoch() const { return epoch_; }

   private:
    friend class SyncPos;
    static constexpr int64_t kSealed = INT64_MIN;
    std::atomic<int64_t> v_;
    const std::vector<int64_t> run_;  // sorted running set it was built under
    const uint64_t epoch_;
    // Largest value written by this cell; read and set only by the thread
    // writing a group (one at a time, handed over under the queue's mutex).
    int64_t written_ = 0;
  };
  using CellPtr = std::shared_ptr<Cell>;

  // The counter cache: key -> cell, least recently used evicted.
  struct IncrExcuPool {
    container::LruCache<CellPtr> pool{kCacheEntries};
  };

  // Who wrote a counter's stored value here: while the store holds `top`, the
  // values above `boundary` up to `top` were issued by `issuer` (written here
  // by it or accepted from it). A value at or below the stored one is accepted
  // only from that issuer and above that boundary: anything else may repeat a
  // value another node issued.
  struct IssuerMark {
    int64_t issuer = 0;
    int64_t boundary = 0;
    int64_t top = 0;
  };

  SyncPos(sys::Node& node, VnetService& svc, logging::Logging* logger, logging::Logging* errLog);
  ~SyncPos();
  SyncPos(const SyncPos&) = delete;
  SyncPos& operator=(const SyncPos&) = delete;

  // State machine: re-check the node state after a failed synchronisation.
  // Empty: nothing. Set during start-up.
  std::function<void()> checkAndResetStat;

  // ---- operations of the facade ----
  // A row's value out of its envelope; nullopt: no value and no error.
  Result<std::optional<std::string>> GetValue(const std::string& key);
  // "502" when this node cannot serve counters, "503" when no positive value.
  Result<int64_t> GetAndIncrKey(const std::string& key);
  // The next value of each key, in the order given (a key named n times gets n
  // distinct values, ascending), as one step: the keys this node executes are
  // drawn under their stripes (ascending) and written as one group, one wait;
  // keys executed by another node are asked of it one at a time, and a key
  // whose cell must be synchronised with linked peers takes a step of its own
  // afterwards. Errors as GetAndIncrKey; on an error no value is handed out
  // (values already written stay drawn: gaps, never repeats).
  Result<std::vector<int64_t>> GetAndIncrKeys(const std::vector<std::string>& keys);

  // ---- the steps ----
  // Asks the listed nodes (skipping this one) for a row value, one at a time;
  // the first answer ends the search. "401" for an empty key or list.
  Result<std::optional<std::string>> pos_Get(const std::string& key,
                                             const std::vector<int64_t>& uuids);
  // One counter step here or on the executing node; nullopt: no value.
  Result<std::optional<int64_t>> pos_incrNetKey(const std::string& key);
  // pos_incrNetKey of several keys; an error when any key got no value.
  Result<std::vector<int64_t>> pos_incrNetKeys(const std::vector<std::string>& keys);
  // The counter step on the executing node; pb: the message to broadcast (its
  // Txid and requester fields), none to make one. "503" when this node may not
  // issue a value for the key or drew none.
  Result<int64_t> incrNetKeyExcu(const std::string& key, std::optional<PonBean> pb);
  // The largest value of the counter among the RUN peers (0 without peers);
  // "506" when they did not all answer within option read.
  Result<int64_t> pos_syncKey(const std::string& key);

  // ---- the peer side ----
  // A counter request (Pon3, Ptype 1): the Value to answer with; nullopt (no
  // value) when this node does not serve the key, 8 zero bytes when it drew none.
  std::optional<std::string> serveIncr(const PonBean& req);
  // serveIncr for a request that its requester resends (a new attempt, a new
  // SyncId, the same Txid) while the step is slow: the step runs once and
  // answers the latest attempt; a resend after it answers with the same Value.
  // answer(syncId, value) is called at most once, before returning.
  void serveIncrOnce(const PonBean& req,
                     const std::function<void(int64_t, std::optional<std::string>)>& answer);
  // A counter broadcast (Ptype 1, IsExcu; issuer ExecNode[0]), applied before
  // it is acknowledged: an error refuses it and its sender drops the value. A
  // value above the stored one is kept (RUN: written, READY: cache log, PROXY:
  // dropped; outside RUN it is remembered as acknowledged and counts as the
  // stored one here); one at or below it is acknowledged without effect when it comes
  // from the stored value's issuer above its boundary (broadcasts of one issuer
  // arrive in any order) and refused otherwise (two nodes issued it).
  Error applyIncr(const PonBean& pb);
  // The value of the key for a synchronisation request of node `from`: the
  // larger of the cached and stored values; a cell is handed over (sealed and
  // removed) when `from` is another node. nullopt: neither holds the key.
  std::optional<int64_t> syncValue(const std::string& key, int64_t from);

  // ---- the cache ----
  std::optional<int64_t> counterCacheGet(const std::string& key);
  // Seals and forgets a key's cell; its last value.
  std::optional<int64_t> counterCacheDel(const std::string& key);
  // A committed batch deleted the key: its cell and what was acknowledged
  // outside RUN go.
  void counterDeleted(const std::string& key);
  // Forgets every cell (a node that leaves RUN calls it: its cells may be
  // stale when it runs again).
  void DropCounters();

  // Synchronisations run by this node (statistics, tests).
  int64_t SyncCount() const { return syncs_.load(); }
  // Counter writes made (one per group of values; statistics, tests).
  int64_t WriteCount() const { return groupWrites_.load(); }
  // Callers waiting in the write queue now, the ones being written included
  // (tests).
  size_t QueuedWrites() {
    std::lock_guard l(wqMu_);
    return wq_.size();
  }
  // Most values one group write takes from the queue.
  static constexpr size_t kMaxGroup = 1024;

  IncrExcuPool incrExcuPool;
  lock::Strlock netLock{kStripes};

 private:
  // One value of a key to be written (the largest a caller drew from a cell,
  // or the first value of a cell being built).
  struct QueuedValue {
    QueuedValue(const std::string& k, int64_t value, Cell* c) : key(k), v(value), cell(c) {}
    const std::string& key;
    int64_t v;
    Cell* cell;          // null: the first value of a cell being built
    bool stale = false;  // the store holds a value the cell never wrote
    // A cell being built: what known() gave its builder, which holds the
    // key's exclusive stripe until written (the group need not read it again).
    bool haveBefore = false;
    std::optional<int64_t> before;
  };
  // One caller's values waiting in the write queue (never split between
  // groups). Its outcome (err, each value's stale) is set by the thread that
  // writes its group before it sets state to kDone; the caller waits on its
  // own mutex and condition (woken, it takes no lock that others queue on).
  // Shared with the queue, so the writing thread may wake it after the caller
  // could have left.
  struct QueuedWrite {
    static constexpr int kWaiting = 0, kLead = 1, kDone = 2;
    explicit QueuedWrite(int64_t tx) : txid(tx) {}
    QueuedWrite(const std::string& k, int64_t value, Cell* c, int64_t tx) : txid(tx) {
      values.emplace_back(k, value, c);
    }
    std::vector<QueuedValue> values;
    const int64_t txid;  // the requester's message id; 0: none
    Error err;           // the write failed: no value of it is handed out
    // With err, on one caller of the group: the store write had begun, so the
    // store may hold it (this caller tells the state machine). Without err,
    // or on the group's other callers, the caller tells nobody.
    bool mayBeWritten = false;
    // Sets the state and wakes the caller.
    void Set(int st) {
      {
        std::lock_guard l(mu);
        state = st;
      }
      cv.notify_one();
    }
    // Waits until the state is no longer kWaiting; the state.
    int Wait() {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return state != kWaiting; });
      return state;
    }

   private:
    std::mutex mu;
    std::condition_variable cv;
    int state = kWaiting;  // kLead: its caller writes the next group
  };
  // Writes w (and whatever else is queued) and returns once w's outcome is
  // set. The caller holds the stripes of w's keys (and keeps their cells alive).
  // A failure while w's caller forms a group (before writeGroup) reaches that
  // caller: w alone leaves the queue ("500", nothing written). writeGroup
  // handles its own failures: each caller gets its outcome. Then the next
  // caller leads.
  void writeQueued(const std::shared_ptr<QueuedWrite>& w);
  // The writing thread's work for one group (no lock held). Never fails: a
  // failure gives the group's callers err and no value (mayBeWritten on its
  // first failed caller when the store write had begun), without allocating.
  void writeGroup(const std::vector<QueuedWrite*>& group);
  // The multi-key step on the executing node for the keys of `want` (each
  // with how many values), all executed here over run; fills `got` with each
  // key's values, ascending.
  Error excuMany(const std::map<std::string, int>& want, std::vector<int64_t> run,
                 std::map<std::string, std::vector<int64_t>>& got);
  // Tells every linked peer that this node issued n for key and waits for
  // their acknowledgements (nothing without a linked peer). "503" when one
  // refused or did not answer, or when fewer nodes than option clus would
  // hold n: n is not handed out.
  Error announce(const std::string& key, int64_t n, std::optional<PonBean> pb,
                 const std::vector<int64_t>& run);
  // n of key is not handed out: logs why, drops key's cell (other callers of
  // it draw from a new one), "503".
  Error refuseIssued(const std::string& key, int64_t n, std::string_view why, ErrCodeType code = 0);
  // One binary-log record and one store batch of the values. started is set
  // once the write is handed to the log administrator: from then on a failure
  // may have left it in the store; before, nothing was written.
  Error writeValues(const std::map<std::string, int64_t>& values, int64_t txid, bool& started);
  // The step on the executing node over the running set run.
  Result<int64_t> excu(const std::string& key, std::optional<PonBean> pb, std::vector<int64_t> run);

  std::vector<int64_t> runningSet();
  bool mayServe(const std::string& key, const std::vector<int64_t>& run);
  // Stored counter value of key (0 when absent, unreadable or not a counter).
  std::optional<int64_t> stored(const std::string& key);
  // The larger of the stored value and a value acknowledged outside RUN.
  std::optional<int64_t> known(const std::string& key);
  CellPtr lookup(const std::string& key, const std::vector<int64_t>& run);
  // Draws a value from cell and writes it (caller holds the key's stripe).
  // nullopt: the cell is sealed or stale (then sealed); error: the write failed
  // (the caller reports it once the stripe is free when mayBeWritten is set).
  Result<std::optional<int64_t>> drawAndWrite(const CellPtr& cell, const std::string& key,
                                              int64_t txid, bool& mayBeWritten);
  void removeCell(const std::string& key, const Cell* cell);
  // applyIncr under the key's stripe; failedWrite: the error is a failed
  // store write (for the state machine).
  Error applyLocked(const PonBean& pb, bool& failedWrite);
  // Records that issuer wrote v over the stored value before (caller holds
  // the key's stripe, or for own writes is the thread writing the group).
  void markWrite(const std::string& key, int64_t issuer, std::optional<int64_t> before, int64_t v);
  Error writeKV(const std::string& key, int64_t txid, int64_t v);
  // Logs the failed write and turns the node out of RUN (fatalError); never
  // fails, and the state change does not depend on the log line.
  void fatal(const Error& e) noexcept;

  sys::Node& node_;
  VnetService& svc_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  container::LruCache<IssuerMark> issuers{kCacheEntries};
  // Values acknowledged outside RUN (cache-logged or dropped), not in the
  // store: the largest per key. Nothing at or below one is issued or accepted
  // from another issuer here (this node refereed it).
  container::LruCache<int64_t> unwritten{kCacheEntries};
  // Counter requests being served or answered lately, by requester and Txid.
  struct Served {
    bool done = false;
    std::optional<std::string> value;
    int64_t syncId = 0;  // the attempt to answer
  };
  std::mutex servedMu_;
  std::map<std::pair<int64_t, int64_t>, Served> served_;
  // Answered requests, oldest first, forgotten once no resend can come.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::pair<int64_t, int64_t>>>
      answered_;
  std::atomic<uint64_t> epoch_{1};
  // Failed synchronisations per netLock stripe (callers queued on a stripe
  // share a failure that happened while they waited).
  std::unique_ptr<std::atomic<uint64_t>[]> syncFails_;
  std::atomic<int64_t> syncs_{0};
  std::atomic<int64_t> groupWrites_{0};
  // The write queue: the front entry's caller writes the next group.
  std::mutex wqMu_;
  std::deque<std::shared_ptr<QueuedWrite>> wq_;
};

// Points the core's and the handlers' counter and read slots at pos: the
// counter cache, the counter step of Pon requests, the synchronisation
// answers, the application of broadcasts, Pon3 counter requests and GetValue;
// an empty checkAndResetStat gets the core's state re-check.
// pos must outlive the core's and the handlers' use (unbind by shutting the
// service down first).
void BindSyncPos(SyncPos& pos, Core& core, Handlers& h);

}  // namespace vask::level1
