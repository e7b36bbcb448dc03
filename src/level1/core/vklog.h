// logAdmin (one per node, `vklog`): everything the node writes about committed
// batches outside the store itself.
//
// - A committed batch goes first to the binary log (one record, the writer's
//   time), then to the local store in one atomic batch, row values wrapped in
//   their envelope (writePonBean, writeKV for counters).
// - The cache log: batches received in READY, replayed (LoadCacheLog) under the
//   exclusive side of the commit-order lock before the node becomes RUN.
// - The back log: per unconfirmed commit a record "1_2_<txid>" in the store
//   naming the peers that still owe a confirmation.
// - Catch-up: a READY node pulls its peers' rotated binary-log files and their
//   live log (pullData) and applies the records new to it (parseGzfile); the
//   answering side is ServePullData. A body larger than the transfer chunk is
//   sent in pieces, each answer one packet.
// - Operator imports of gzip binary-log data (parseGzfile,
//   ForcedCoverageParseGzfile); only table keys are accepted.
//
//   LogAdmin vk(node, files, store, peers, logger, errLog);
//   vk.writePonBean(t, pb);               // commit (shared commit-order lock)
//   vk.LoadCacheLog([&] { setRun(); });   // replay, then RUN under the lock
//
// What the store holds: every store write of a logged batch (a commit, a
// pulled or imported record, a cache-log replay, a counter) carries in the
// same atomic write an applied mark for that record (time, txid). A record
// logged whose store write then failed has no mark, so the catch-up does not
// take it for applied. Records older than the held floor count as applied
// without a mark: those logged before this process started (the start-up
// recovery makes the store agree with the log's tail first) and those older
// than the window the catch-up looks back over, whose marks PruneApplied
// removes. That window follows the newest log time, which a coordinator whose
// clock runs ahead can move past records of the others: so a record whose
// marked store write failed in this process is remembered (until a marked
// write of its txid succeeds) and is never held, and the catch-up's position
// (NewestHeld) stays before it.
//
// The log files, the store and the peer link are reached through the small
// interfaces below (adapters: NewLogFiles, NewLevel0Store, NewPeerLink).
//
// Thread safety: every method may be called from any thread. `mux` serialises
// whole pulls; back-log rewrites are serialised per txid; pullData blocks its caller (never call it
// from a timer callback or a link reader).
#pragma once

#include <atomic>
#include <chrono>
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

#include "db/db.h"
#include "level1/internode_types.h"
#include "logging/logging.h"
#include "pimo/sync/rwmutex.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::log {
class Logs;
}
namespace vask::level0 {
class Level0;
}

namespace vask::level1 {

class NodeWare;

// The node's log files as the log administrator uses them.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  // Appends one complete binary-log record whose time is t.
  virtual Error AppendBinLog(std::string_view record, int64_t t) = 0;
  // Time and transaction id of the newest binary-log record.
  virtual int64_t LastTime() = 0;
  virtual int64_t LastTxid() = 0;
  struct Num {
    int64_t time = 0;
    int32_t fileNum = 0;
    Error err;
  };
  // The first rotated file whose rotation time is later than t (zeros: none).
  virtual Num FileAfter(int64_t t) = 0;
  // The gzip bytes of rotated file n ("201" when missing).
  virtual Result<std::string> ReadRotated(int32_t n) = 0;
  // The live binary log as one gzip stream (a consistent prefix of it).
  virtual Result<std::string> ReadLiveGzip() = 0;
  // Appends one cache-log record: "||||" + body.
  virtual Error AppendCache(std::string_view body, int64_t txid, int64_t t) = 0;
  // Drains the cache log through replay (records "||||"-framed, oldest first,
  // possibly in several calls): drained only as far as replay says it replayed
  // (Replayed.bytes); a failure stops the drain, keeps the rest and is returned.
  struct Replayed {
    size_t bytes = 0;
    Error err;
  };
  virtual Error ReplayCache(const std::function<Replayed(std::string_view)>& replay) = 0;
};
std::unique_ptr<LogFiles> NewLogFiles(log::Logs& logs);

// The local store as the log administrator uses it.
class KVStore {
 public:
  virtual ~KVStore() = default;
  virtual Error Batch(const db::KV& puts, const std::vector<std::string>& dels) = 0;
  // Batch, taking the values of puts (db::DBEngine::BatchTake).
  virtual Error BatchTake(db::KV&& puts, const std::vector<std::string>& dels) {
    return Batch(puts, dels);
  }
  virtual Error Put(const std::string& key, const std::string& value) = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;  // NotFound: an error
  virtual Error Del(const std::string& key) = 0;
  virtual Result<std::vector<std::string>> KeysPrefix(const std::string& prefix) = 0;
  // The first limit keys with the prefix, in key order.
  virtual Result<std::vector<std::string>> KeysPrefixLimit(const std::string& prefix,
                                                           int64_t limit) {
    auto all = KeysPrefix(prefix);
    if (all.ok() && limit >= 0 && all->size() > static_cast<size_t>(limit)) all->resize(limit);
    return all;
  }
};
std::unique_ptr<KVStore> NewLevel0Store(level0::Level0& l0);

// The link to the peers for the catch-up exchange.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Sends a request to peer uuid and waits at most timeout for the answer:
  // "504" not linked, "506" no answer in time.
  virtual Result<LogDataBean> Request(int64_t uuid, const LogDataBean& req,
                                      std::chrono::nanoseconds timeout) = 0;
  // Sends an answer with the request's id, without waiting.
  virtual Error Answer(int64_t uuid, int64_t id, const LogDataBean& ans) = 0;
};
std::unique_ptr<PeerLink> NewPeerLink(NodeWare& nw);

struct LogAdminConfig {
  // Largest body of one PullData answer; bigger files go in pieces. Stays well
  // under the link's packet limit (100 MB).
  size_t transferChunk = size_t{64} << 20;
  // Largest inflated size of one pulled or imported file.
  size_t maxInflated = size_t{4} << 30;
  // Records that a peer may send after the one named by the puller (age rule).
  int64_t overlapSeconds = 3;
  // The tail of the binary log whose values the start-up recovery checks
  // against the store (a crash leaves only its newest records unstored).
  int64_t recoverWindowSeconds = 60;
};

class LogAdmin {
 public:
  LogAdmin(sys::Node& node, LogFiles& files, KVStore& store, PeerLink* peers,
           logging::Logging* logger, logging::Logging* errLog, LogAdminConfig cfg = {});
  ~LogAdmin();

  // Called with the txid of every record applied from binary-log data (a
  // catch-up pull, an import) or replayed from the cache log: the node then
  // refuses a commit of that txid
  // resent from a coordinator's back log, which would apply an old batch over
  // newer ones. Set during start-up, constant afterwards; empty: nothing.
  std::function<void(int64_t txid)> applied;

  // ---- committed batches (commit paths take the shared commit-order lock) ----
  // Binary log at time, then the store (rows in full unless pb.ExecNode names
  // others only).
  Error writePonBean(int64_t time, const PonBean& pb);
  // Whether a catch-up pull started now would apply a record logged at time
  // (ns): it skips those older, in whole seconds, than the newest binary-log
  // time by more than its overlap.
  bool catchUpReaches(int64_t time);
  Error writeBatch(int64_t time, int64_t txid, const BatchPacket& bp);
  // A counter: logged with the cluster time, then put plain.
  Error writeKV(const std::string& key, int64_t txid, std::string_view value);
  // The batch of pb into the store, with the applied mark of its binary-log
  // record logged at time, in one atomic write.
  Error _writeToDB(const PonBean& pb, int64_t time);
  // Whether the store holds the batch logged at time under txid (see above).
  bool holds(int64_t time, int64_t txid);
  // Time and txid of the newest binary-log record that the store holds (the
  // position a catch-up continues from); zeros when none is known.
  std::pair<int64_t, int64_t> NewestHeld();
  // Raises the held floor to the catch-up's look-back window below the newest
  // binary-log time and removes the applied marks under it (bounded work per
  // call; the state driver calls it every tick).
  void PruneApplied();
  // One encoded record (without marker, the L bytes from the length field):
  // re-logged with its own time and id, then stored in full on this node.
  Error writeToDBbyBytes(std::string_view record);

  // The coordinator's commit of a batch (pb its first message). With peers:
  // ONE atomic store write of the batch (rows in their envelope) and of the
  // back-log record "1_2_<txid>" naming peers, whose resend message is pb in
  // its resend form (IsFirst, IsVerify, DoCommit, Pbtime = time), then the
  // binary-log record at time (a crash between the two is mended by the next
  // start's RecoverTail). Without peers: as writePonBean, no record.
  Error commitWithBackLog(int64_t time, const PonBean& pb, const std::vector<int64_t>& peers);
  // The same for a message the call may change while it runs (it is as it was
  // when the call returns or throws): the resend form is encoded from pb
  // itself instead of from a copy of its batch. Not for a message another
  // thread reads meanwhile.
  Error commitWithBackLog(int64_t time, PonBean& pb, const std::vector<int64_t>& peers);
  // The resend form of a committed batch's first message (see above).
  static PonBean BackLogForm(const PonBean& first, int64_t time);
  // The compact encoding of BackLogForm(first, time), made by switching
  // first's fields for the encoding and back (no copy).
  static Result<std::string> EncodeBackLogForm(PonBean& first, int64_t time);

  // ---- start-up recovery ----
  // Run once at start, before any commit, pull or resend. Makes the binary log
  // and the store agree after a crash between the two writes of a commit:
  // - the coordinator's own commit is stored first (with its back-log record)
  //   and logged second: a back-log record whose batch is not in the log's
  //   recent files is logged now, at its commit time;
  // - every other commit is logged first and stored second: for each key of
  //   the log's recent tail (recoverWindowSeconds before its newest record)
  //   the newest logged value is written where the store lacks it.
  // txids: every transaction of the recent files (live log and newest rotated
  // file), which the node must never apply again from a resend.
  struct Recovery {
    std::vector<int64_t> txids;
    int logged = 0;    // records logged from the back log
    int restored = 0;  // keys written into the store
  };
  Recovery RecoverTail();

  // ---- back log ----
  // Back-log rewrites (RemoveBackLogUUid, RetainBackLogUUids) are serialised
  // per txid (striped lock), not behind the catch-up's mux: a pull must not
  // hold up the commits of a running node.
  void WriteBackLog(const PonBean& pb, const std::vector<int64_t>& ids);
  // Keeps in the record of txid only the ids also in keep (never adds one, so
  // a peer that a resend removed meanwhile stays removed); deletes the record
  // when none is left.
  void RetainBackLogUUids(int64_t txid, const std::vector<int64_t>& keep);
  struct BackEntry {
    PonBean pb;
    std::vector<int64_t> ids;
    Error err;  // store error, "514" expired, decode error
  };
  BackEntry GetPonBeanByBack(const std::string& key);
  Error RemoveBackLogUUid(int64_t txid, int64_t id);  // always success
  // Start-up: for every live back-log record, resend(pb, peer) per listed
  // peer; expired or undecodable records are deleted.
  void ReplayBackLog(const std::function<void(const PonBean&, int64_t)>& resend);

  // ---- cache log ----
  Error WriteCacheLog(const PonBean& pb);
  // A commit received by this node: cached when the node is READY, else
  // written (writePonBean); the state is read under the commit-order lock, so
  // no commit is cached after the replay that precedes RUN.
  Error commitOrCache(int64_t time, const PonBean& pb);
  // Replays the cache log under the exclusive commit-order lock; stops at the
  // first failure and keeps that record and the rest. thenUnderLock (e.g. set
  // RUN) runs, still under the lock, only when every record was replayed.
  // onFailure is called once on a failure (the node goes to PROXY).
  Error LoadCacheLog(const std::function<void()>& thenUnderLock = nullptr,
                     const std::function<void(const Error&)>& onFailure = nullptr);

  // The lock that orders commits against the cache-log replay.
  pimo::RwMutex& commitLock() { return commitMu_; }

  // ---- catch-up ----
  // Answers one PullData request (Type 1) from peer requester: a plain request
  // (sendBinFile) or one for the next piece of a file (it carries an FBean).
  void ServePullData(int64_t requester, int64_t id, const LogDataBean& req);
  Error sendBinFile(int64_t id, int64_t lastTime, int64_t txid, int64_t requester);
  // Pulls everything new from peer; true when the pull succeeded.
  bool pullData(int64_t peer);
  Error _pullData(int64_t peer, int64_t from);

  // ---- imports (and the application of pulled files) ----
  // An import (fromPeer false) accepts only table keys; a pulled file (true)
  // is a peer's log and is applied as it is.
  Error parseGzfile(std::string_view gz, const std::string& endTime, bool fromPeer = false);
  Error ForcedCoverageParseGzfile(std::string_view gz, const std::string& endTime, int64_t limit);

  int64_t SyncCount() const { return syncCount_.load(); }
  void ResetSyncCount() { syncCount_.store(0); }

  struct Impl;  // the implementation's state (vklog.cc only)

 private:
  // commitWithBackLog with the encoded resend form (unused without peers).
  Error commitEncoded(int64_t time, const PonBean& pb, const std::vector<int64_t>& peers,
                      std::string_view backBean);
  std::unique_ptr<Impl> impl_;
  pimo::RwMutex commitMu_;
  std::atomic<int64_t> syncCount_{0};
};

}  // namespace vask::level1
