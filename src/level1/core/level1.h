// Level1: what the table layer uses of the cluster core. The one way to write
// replicated data (Batch, two-step commit on every running node), the reads of
// the local store and of rows stored on other nodes, and the cluster-wide
// counters (row ids, index entry numbers).
//
//   Error e = l1.Batch(1, {{"2_0_t_1", row}}, {});   // committed everywhere, or an error code
//   Result<int64_t> id = l1.GetAndIncrKey("2_2_t");  // next value, cluster-wide
//   Result<std::vector<int64_t>> ns = l1.GetAndIncrKeys({"2_2_t", "2_2_t_a_x"});
//   Result<std::optional<std::string>> v = l1.GetValue("2_0_t_1");
//
// One per node, made and owned by the cluster service. Thread safety: every
// method may be called from any thread at once; Batch, GetValue and
// GetAndIncrKey(s) block their caller (never call them from a link reader or a
// timer callback).
#pragma once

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
#include <unordered_map>
#include <vector>

#include "logging/logging.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level1 {

class VnetService;
class SyncPos;

class Level1 {
 public:
  Level1(sys::Node& node, VnetService& svc, logging::Logging* logger, logging::Logging* errLog);
  ~Level1();
  Level1(const Level1&) = delete;
  Level1& operator=(const Level1&) = delete;

  // ---- write ----
  // Commits puts and deletes on every running node in two steps. No error: the
  // batch is written on this node and sent for commit to every peer. Errors
  // (whole text a code): "501" this node cannot coordinate, "512" a peer refused
  // the first step, "505" the views differ, "506" a time-out.
  // Batches of concurrent callers are committed together (batch_group.h): one
  // transaction for the batches queued while earlier ones were in flight; each
  // caller gets its group's outcome. The maps are taken by value: moved in,
  // a batch of large values is not copied again on its way to the store.
  Error Batch(int16_t optype, std::map<std::string, std::string> kvmap,
              std::vector<std::string> dels);

  // ---- reads ----
  // The local store's value as stored (a row value stays in its envelope);
  // absence is the store's not-found error.
  Result<std::string> GetLocal(const std::string& key);
  Result<std::map<std::string, std::string>> GetLocalLike(const std::string& prefix);
  Result<std::vector<std::string>> GetLocalKeysLike(const std::string& prefix);
  Result<std::vector<std::string>> GetLocalKeysLikeLimit(const std::string& prefix, int64_t limit);
  // A row's value out of its envelope, asking the storing nodes when this node
  // does not store it. nullopt: no value and no error (an invalid envelope, or
  // a storing node that answered without a value).
  Result<std::optional<std::string>> GetValue(const std::string& key);

  // ---- counters ----
  // The next value of the cluster-wide counter key (from 1). "502" when this
  // node cannot serve counters, "503" when no positive value came back.
  Result<int64_t> GetAndIncrKey(const std::string& key);
  // The next value of each key, in the order given, in one step (one counter
  // write for the keys this node executes). Errors as GetAndIncrKey; on an
  // error no value is handed out.
  Result<std::vector<int64_t>> GetAndIncrKeys(const std::vector<std::string>& keys);

  SyncPos& pos() { return *pos_; }

  // Group commit. At most `leaders` groups are in their first phase (first
  // step, views, local write) at once (default 3); their confirmations overlap
  // the next groups'. A group starts only with keys that no group still going
  // writes: groups that share a key run one after the other (their writes,
  // local and on the peers, in queue order).
  // a group holds at most maxBatches batches and about maxBytes of keys and
  // values. Tests and benchmarks may change them before the node serves.
  struct GroupLimits {
    int leaders = 3;
    size_t maxBatches = 256;
    size_t maxBytes = 4 << 20;
    // A group still in its first phase after this lets the next one start.
    std::chrono::nanoseconds slowAfter = std::chrono::milliseconds(100);
  };
  void SetGroupLimits(GroupLimits g);
  // Writers queued and not yet taken into a group; groups committed and the
  // batches they held (tests, statistics).
  size_t GroupQueued();
  std::pair<int64_t, int64_t> GroupCounts();
  // Tests: called by every writer of a group once it is queued, before it
  // first looks at the leader slot (so a test can order the writers).
  void SetGroupQueuedHook(std::function<void(const std::map<std::string, std::string>& kv)> h);

 private:
  struct Pending;
  // One transaction (the two steps, the local write, the commit).
  // firstPhaseDone (when given) is called once the local write is decided,
  // before the confirmations go out (or when the transaction ends earlier).
  // Takes the batch by value: a merged group's batch is moved into the first
  // message, not copied.
  // tails (when given) gets what is left once the outcome is known (the back
  // log's trim and the background resends) instead of running it here, so a
  // group's writers are answered first; the caller runs it (RunTails).
  Error commitOne(int16_t optype, std::map<std::string, std::string> kvmap,
                  std::vector<std::string> dels,
                  const std::function<void()>* firstPhaseDone = nullptr,
                  std::vector<std::function<void()>>* tails = nullptr);
  void RunTails(std::vector<std::function<void()>>& tails);
  // Queues p and waits until its group is committed, leading a group when
  // fewer than limits_.leaders are in flight.
  Error joinGroup(Pending& p);
  // The batches of the next group from the queue's front, stopping before one
  // that shares a key with a group not yet over; empty when the front one
  // does. The keys taken are added to busyKeys_ (releaseKeysLocked takes
  // them out when the group is over). All or nothing: a failure (out of
  // memory) leaves the queue and busyKeys_ as they were.
  std::vector<Pending*> takeLocked();
  void releaseKeysLocked(const std::vector<Pending*>& take);
  void releaseKeyLocked(std::string_view k);
  // Wakes the first queued writer that is not busy leading a group to look at
  // the leader slot (gmu_ held). The front one may be such a leader: its batch
  // stays queued while it leads batches queued ahead of it, and a poke to it
  // would wait for the end of its group.
  void pokeLocked();
  void commitGroup(const std::vector<Pending*>& take, const std::function<void()>& firstPhaseDone,
                   std::vector<std::function<void()>>* tails);

  sys::Node& node_;
  VnetService& svc_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  std::unique_ptr<SyncPos> pos_;  // reads from peers and the counters

  // Guards the fields below and every Pending's taken; a Pending's done and
  // poke are flags of its own wait word (a group's writers are woken without
  // this lock).
  std::mutex gmu_;
  GroupLimits limits_;
  std::deque<Pending*> queue_;
  int leaders_ = 0;
  // Keys written by the groups not yet over (views into the writers'
  // batches, which live until their group is done), with their counts.
  std::unordered_map<std::string_view, int> busyKeys_;
  int64_t groups_ = 0, grouped_ = 0;
  std::function<void(const std::map<std::string, std::string>&)> queuedHook_;
};

}  // namespace vask::level1
