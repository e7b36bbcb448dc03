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
//
// No value is ever issued twice, also while the executing node changes:
//   - a value is issued only by a RUN node that is the key's executing node over
//     its own running set (requests to any other node are answered without a
//     value);
//   - before a value is handed out it is written here (binary log, then store)
//     and every linked peer has acknowledged the broadcast of it, which a peer
//     acknowledges only once it wrote (or cache-logged) it; a peer whose store
//     already holds the value, issued by another node, refuses it (two nodes
//     believed they execute the key) and the value is dropped (a gap, never a
//     repeat): of two linked nodes that issued one value, each refuses the
//     other's (nodes cut off from each other rely on option clus for a
//     common peer, which then refuses the second);
//   - a node answering another node's synchronisation hands its cell over: the
//     cell is sealed (no further value is drawn from it) and its last value is
//     part of the answer, which is the larger of the cached and stored values;
//   - a cell is drawn from only under the running set and the RUN period it was
//     built in, and only while the store holds nothing newer than it wrote.
// Writes of one key are ordered by the key's cell (never a smaller value over a
// larger one); a broadcast is applied under the key's netLock stripe.
//
// Lock order: netLock stripe (shared for a cache hit, exclusive for a miss and
// for applying a broadcast), then the cell's write mutex, then the cache's own
// mutex. No network wait happens under a shared stripe or a cell mutex; a miss
// waits for the synchronisation under its exclusive stripe (the peers' answers
// take no stripe).
//
// One per node (Level1 owns it). Thread safety: every method may be called from
// any thread at once. GetValue, GetAndIncrKey, pos_* and incrNetKeyExcu block
// their caller (never call them from a link reader or a timer callback).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // The next value, or nullopt when sealed.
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
    std::mutex wmu_;       // orders the writes of the key
    int64_t written_ = 0;  // largest value written by this cell (under wmu_)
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

  // ---- the steps ----
  // Asks the listed nodes (skipping this one) for a row value, one at a time;
  // the first answer ends the search. "401" for an empty key or list.
  Result<std::optional<std::string>> pos_Get(const std::string& key,
                                             const std::vector<int64_t>& uuids);
  // One counter step here or on the executing node; nullopt: no value.
  Result<std::optional<int64_t>> pos_incrNetKey(const std::string& key);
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
  // A counter broadcast (Ptype 1, IsExcu; issuer ExecNode[0]), applied before
  // it is acknowledged: an error refuses it and its sender drops the value. A
  // value above the stored one is kept (RUN: written, READY: cache log, PROXY:
  // dropped); one at or below it is acknowledged without effect when it comes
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
  // Forgets every cell (a node that leaves RUN calls it: its cells may be
  // stale when it runs again).
  void DropCounters();

  // Synchronisations run by this node (statistics, tests).
  int64_t SyncCount() const { return syncs_.load(); }

  IncrExcuPool incrExcuPool;
  lock::Strlock netLock{kStripes};

 private:
  std::vector<int64_t> runningSet();
  bool mayServe(const std::string& key, const std::vector<int64_t>& run);
  // Stored counter value of key (0 when absent, unreadable or not a counter).
  std::optional<int64_t> stored(const std::string& key);
  CellPtr lookup(const std::string& key, const std::vector<int64_t>& run);
  // Draws a value from cell and writes it (caller holds the key's stripe).
  // nullopt: the cell is sealed or stale (then sealed); error: the write failed
  // (the caller reports it once the stripe is free).
  Result<std::optional<int64_t>> drawAndWrite(const CellPtr& cell, const std::string& key,
                                              const PonBean& pb);
  void removeCell(const std::string& key, const CellPtr& cell);
  // applyIncr under the key's stripe; failedWrite: the error is a failed
  // store write (for the state machine).
  Error applyLocked(const PonBean& pb, bool& failedWrite);
  // Records that issuer wrote v over the stored value before (caller holds
  // the key's stripe, and for own writes the cell's mutex).
  void markWrite(const std::string& key, int64_t issuer, std::optional<int64_t> before, int64_t v);
  Error writeKV(const std::string& key, int64_t txid, int64_t v);
  void fatal(const Error& e);

  sys::Node& node_;
  VnetService& svc_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  container::LruCache<IssuerMark> issuers{kCacheEntries};
  std::atomic<uint64_t> epoch_{1};
  std::atomic<int64_t> syncs_{0};
};

// Points the core's and the handlers' counter and read slots at pos: the
// counter cache, the counter step of Pon requests, the synchronisation
// answers, the application of broadcasts, Pon3 counter requests and GetValue;
// an empty checkAndResetStat gets the core's state re-check.
// pos must outlive the core's and the handlers' use (unbind by shutting the
// service down first).
void BindSyncPos(SyncPos& pos, Core& core, Handlers& h);

}  // namespace vask::level1
