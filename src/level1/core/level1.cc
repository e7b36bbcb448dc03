#include "level1/core/level1.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "level1/core/batch_group.h"
#include "level1/core/syncpos.h"
#include "level1/core/vklog.h"
#include "level1/node_choice.h"
#include "level1/recover.h"
#include "level1/service/vnet_service.h"
#include "pimo/sync/waitword.h"
#include "sys/errcode.h"
#include "sys/failpoint.h"

namespace vask::level1 {

namespace {

Error Code(ErrCodeType c) { return Error::Code(c); }

// A message of the batch exchange: Ptype 2, the caller's OpType, Mode 0.
PonBean BatchMessage(int64_t txid, int16_t optype, int64_t own) {
  PonBean pb;
  pb.Ptype = 2;
  pb.OpType = optype;
  pb.Txid = txid;
  pb.Fromuuid = own;
  pb.IsPass = true;
  pb.IsFirst = false;
  pb.IsExcu = false;
  pb.IsVerify = false;
  pb.DoCommit = true;
  pb.Mode = 0;
  return pb;
}

// Waits for a value on the task's completion queue, at most d: false on
// time-out.
bool WaitDone(Timers& timers, const std::shared_ptr<task>& t, Nanos d) {
  auto sig = t->ch();
  auto expired = std::make_shared<bool>(false);
  auto timer = timers.After(d, [sig, expired] { sig->Expire(expired); });
  const bool got = sig->WaitRecv(expired);
  timer->Cancel();
  return got;
}

}  // namespace

Level1::Level1(sys::Node& node, VnetService& svc, logging::Logging* logger,
               logging::Logging* errLog)
    : node_(node), svc_(svc), logger_(logger), errLog_(errLog) {
  pos_ = std::make_unique<SyncPos>(node, svc, logger, errLog);
}

Level1::~Level1() = default;

struct Level1::Pending {
  int16_t optype;
  const std::map<std::string, std::string>* kv;
  const std::vector<std::string>* dels;
  size_t bytes;
  Error result;
  bool settled = false;  // result is the batch's outcome
  bool taken = false;    // gmu_
  // Leading a group of batches queued ahead of its own while still queued
  // (gmu_): it looks at the slot again only once that group is over.
  bool leading = false;
  // The writer waits on wake for kDone (its group is committed) or kPoke (it
  // may lead: the leader slot came free while it was the first queued writer
  // not leading). No mutex: a raise is one atomic operation plus, when the
  // writer sleeps, one wake-up, and the woken writer never blocks again on its
  // waker's lock.
  static constexpr uint32_t kDone = 1;
  static constexpr uint32_t kPoke = 2;
  pimo::WaitWord wake;

  // Wakes the writer to look at the leader slot (gmu_ held: the writer is
  // queued, so it lives).
  void Poke() { wake.Raise(kPoke); }
  // Reports the group's outcome (result set before; the raise publishes it).
  // The Pending lives on the writer's stack and may go as soon as the writer
  // sees kDone, which the raise allows (pimo/sync/waitword.h).
  void Done() { wake.Raise(kDone); }
};

void Level1::SetGroupLimits(GroupLimits g) {
  std::lock_guard l(gmu_);
  if (g.leaders < 1) g.leaders = 1;
  if (g.maxBatches < 1) g.maxBatches = 1;
  limits_ = g;
}

size_t Level1::GroupQueued() {
  std::lock_guard l(gmu_);
  return queue_.size();
}

std::pair<int64_t, int64_t> Level1::GroupCounts() {
  std::lock_guard l(gmu_);
  return {groups_, grouped_};
}

void Level1::SetGroupQueuedHook(
    std::function<void(const std::map<std::string, std::string>& kv)> h) {
  std::lock_guard l(gmu_);
  queuedHook_ = std::move(h);
}

Error Level1::Batch(int16_t optype, std::map<std::string, std::string> kvmap,
                    std::vector<std::string> dels) {
  // Only a coordinator with peers groups, and only batches stored on every
  // running node (the storing nodes of any other depend on its own keys).
  if (node_.live.CLUSTER_NUM.load() != 0 && node_.IsRUN() &&
      GroupableStoreNum(node_.live.STORENODENUM.load(),
                        svc_.core().nodeWare().GetAllRunUUID().size())) {
    Pending p{optype, &kvmap, &dels, BatchBytes(kvmap, dels), Error()};
    size_t maxBytes;
    {
      std::lock_guard l(gmu_);
      maxBytes = limits_.maxBytes;
    }
    if (p.bytes <= maxBytes && BatchCarriable(kvmap, dels)) return joinGroup(p);
  }
  return commitOne(optype, std::move(kvmap), std::move(dels));
}

Error Level1::joinGroup(Pending& me) {
  std::function<void(const std::map<std::string, std::string>&)> hook;
  try {
    std::lock_guard l(gmu_);
    hook = queuedHook_;  // copied first: once queued, the writer must reach its wait
    FAILPOINT("batch-group-queue");
    queue_.push_back(&me);
  } catch (...) {
    return Code(sys::ERR_UNDEFINED);  // not queued
  }
  if (hook) hook(*me.kv);
  for (;;) {
    std::unique_lock l(gmu_);
    std::vector<Pending*> take;
    std::shared_ptr<bool> holding;
    std::function<void()> release;
    if (!me.taken && leaders_ < limits_.leaders) {
      // Everything the group needs is allocated before any writer leaves the
      // queue, and takeLocked takes all or nothing: from the first writer
      // taken to the GroupEnd below nothing can fail. A failure here takes
      // nobody: this writer leaves with "500", the writers behind it are
      // left to the next leader.
      try {
        FAILPOINT("batch-group-lead");
        // The slot is given back once the group's local write is decided:
        // the next group's first step overlaps this one's confirmations, and
        // the local writes stay in group order. A group still in its first
        // phase after slowAfter (a slow or silent peer) gives it back too, so
        // that the writers behind it do not wait for its time-outs.
        // Its keys stay reserved until the group is over: until its
        // commits are applied by the peers (or timed out) and every batch of
        // the group is written. A group sharing a key that started earlier
        // could overtake it on the peers, which apply commits as they come,
        // and end there with the older value.
        holding = std::make_shared<bool>(true);
        release = [this, holding] {
          std::lock_guard g(gmu_);
          if (!*holding) return;
          *holding = false;
          leaders_--;
          pokeLocked();
        };
        take = takeLocked();
      } catch (...) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
        pokeLocked();
        return Code(sys::ERR_UNDEFINED);
      }
    }
    if (!take.empty()) {
      leaders_++;
      me.leading = true;
      const Nanos slowAfter = limits_.slowAfter;
      l.unlock();
      // The group ends the same way whatever happens (a leader that fails
      // keeps no slot or key, and leaves no writer waiting): slot, keys
      // (views into the writers' batches), then each writer, woken on its
      // own wait word (none needs gmu_ to return: no convoy on the queue).
      struct GroupEnd {
        Level1* l1;
        const std::function<void()>& release;
        const std::vector<Pending*>& take;
        Pending* me;
        ~GroupEnd() {
          release();
          {
            std::lock_guard g(l1->gmu_);
            l1->releaseKeysLocked(take);
            l1->groups_++;
            l1->grouped_ += static_cast<int64_t>(take.size());
            me->leading = false;
            l1->pokeLocked();
          }
          for (Pending* p : take) {
            if (!p->settled) p->result = Code(sys::ERR_UNDEFINED);
            if (p != me) p->Done();
          }
        }
      };
      // What is left of the group's transactions once their writers have
      // their outcome (the back log's trim, background resends): run after
      // the writers are woken, before this leader goes on.
      std::vector<std::function<void()>> tails;
      try {
        GroupEnd end{this, release, take, &me};
        FAILPOINT("batch-group-slow");
        std::shared_ptr<TimerHandle> slow = svc_.core().timers().After(slowAfter, release);
        commitGroup(take, release, &tails);
        slow->Cancel();
      } catch (...) {
        // Answered by GroupEnd: "500" for each batch it did not settle.
      }
      RunTails(tails);
      // A leader leads the batches queued ahead of it: its own may be in a
      // later group (a full group, another operation type), led by itself or
      // by another writer. It waits for that one like any writer.
      if (std::find(take.begin(), take.end(), &me) != take.end()) return me.result;
      continue;
    }
    l.unlock();
    if ((me.wake.Wait(Pending::kDone | Pending::kPoke) & Pending::kDone) != 0) return me.result;
    // Cleared before the next look at the slot (under gmu_, under which
    // every poke is made): a poke after that look raises the flag again.
    me.wake.Clear(Pending::kPoke);
  }
}

namespace {
template <class Fn>
void ForEachKey(const std::map<std::string, std::string>& kv, const std::vector<std::string>& dels,
                Fn&& fn) {
  for (const auto& [k, v] : kv) fn(std::string_view(k));
  for (const std::string& k : dels) fn(std::string_view(k));
}
}  // namespace

void Level1::pokeLocked() {
  for (Pending* p : queue_) {
    if (!p->leading) {
      p->Poke();
      return;
    }
  }
}

void Level1::releaseKeyLocked(std::string_view k) {
  auto it = busyKeys_.find(k);
  if (it != busyKeys_.end() && --it->second <= 0) busyKeys_.erase(it);
}

void Level1::releaseKeysLocked(const std::vector<Pending*>& take) {
  for (const Pending* p : take) {
    ForEachKey(*p->kv, *p->dels, [this](std::string_view k) { releaseKeyLocked(k); });
  }
}

std::vector<Level1::Pending*> Level1::takeLocked() {
  // Chosen first, taken last: until every allocation is made the queue and
  // busyKeys_ stay as they were.
  size_t n = 0, bytes = 0;
  while (n < queue_.size() && n < limits_.maxBatches) {
    const Pending* p = queue_[n];
    // A batch that writes a key of a group not yet over waits for that group
    // (and so do the batches queued behind it).
    if (!busyKeys_.empty()) {
      bool shared = false;
      ForEachKey(*p->kv, *p->dels,
                 [&](std::string_view k) { shared = shared || busyKeys_.count(k) > 0; });
      if (shared) break;
    }
    if (n > 0 && bytes + p->bytes > limits_.maxBytes) break;
    // A group holds one operation type: a batch of another type waits for
    // the next group, so that every transaction keeps the queue order (one
    // group's transactions would otherwise run in type order, the later ones
    // beside the next group).
    if (n > 0 && p->optype != queue_.front()->optype) break;
    bytes += p->bytes;
    n++;
  }
  std::vector<Pending*> take;
  if (n == 0) return take;
  FAILPOINT("batch-group-take");
  take.reserve(n);
  for (size_t i = 0; i < n; i++) take.push_back(queue_[i]);
  // Added once the group is complete: batches of one group may share keys.
  // A failure part way takes out again the counts added.
  size_t added = 0;
  try {
    for (const Pending* p : take) {
      ForEachKey(*p->kv, *p->dels, [&](std::string_view k) {
        FAILPOINT("batch-group-key");
        busyKeys_[k]++;
        added++;
      });
    }
  } catch (...) {
    for (const Pending* p : take) {
      ForEachKey(*p->kv, *p->dels, [&](std::string_view k) {
        if (added == 0) return;
        added--;
        releaseKeyLocked(k);
      });
    }
    throw;
  }
  for (Pending* p : take) {
    queue_.pop_front();
    p->taken = true;
  }
  return take;
}

void Level1::RunTails(std::vector<std::function<void()>>& tails) {
  for (std::function<void()>& t : tails) {
    (void)errRecover(logger_, "Batch", [&] { t(); });
  }
  tails.clear();
}

void Level1::commitGroup(const std::vector<Pending*>& take,
                         const std::function<void()>& firstPhaseDone,
                         std::vector<std::function<void()>>* tails) {
  auto alone = [&](Pending* p) {
    p->result = commitOne(p->optype, *p->kv, *p->dels, &firstPhaseDone, tails);
    p->settled = true;
  };
  try {
    // The storing nodes may have changed since the writers queued.
    if (take.size() == 1 || !GroupableStoreNum(node_.live.STORENODENUM.load(),
                                               svc_.core().nodeWare().GetAllRunUUID().size())) {
      for (Pending* p : take) alone(p);
      return;
    }
    // One transaction per operation type, each in queue order.
    std::map<int16_t, std::vector<Pending*>> byType;
    for (Pending* p : take) byType[p->optype].push_back(p);
    for (auto& [optype, ps] : byType) {
      if (ps.size() == 1) {
        alone(ps.front());
        continue;
      }
      std::vector<BatchRef> refs;
      refs.reserve(ps.size());
      for (Pending* p : ps) refs.emplace_back(p->kv, p->dels);
      std::vector<std::string> reput;
      BatchPacket merged = MergeBatches(refs, &reput);
      const Error e = commitOne(optype, std::move(merged.Kvmap), std::move(merged.Dels),
                                &firstPhaseDone, tails);
      // A key deleted, then put again within the group: its counter cell goes
      // once the group is written, as it would have with the delete alone.
      if (!e && !reput.empty()) {
        const TxSeams& ts = svc_.core().txSeams();
        if (ts.counterCacheDel) {
          for (const std::string& k : reput) ts.counterCacheDel(k);
        }
      }
      // A coded outcome (not running, a refusal, differing views, a time-out,
      // a failed completion) is every batch's: nothing was written, or the
      // group is committed. A text error is the merged batch's own (it could
      // not be built or carried, nothing was sent): each is committed alone.
      const bool groupOutcome = !e || e.code() != 0;
      for (Pending* p : ps) {
        if (groupOutcome) {
          p->result = e;
          p->settled = true;
        } else {
          alone(p);
        }
      }
    }
  } catch (...) {
    for (Pending* p : take) {
      if (!p->settled) p->result = Code(sys::ERR_UNDEFINED);
    }
  }
}

Error Level1::commitOne(int16_t optype, std::map<std::string, std::string> kvmap,
                        std::vector<std::string> dels, const std::function<void()>* firstPhaseDone,
                        std::vector<std::function<void()>>* tails) {
  // Calls firstPhaseDone once: before the confirmations, or at the end.
  struct PhaseEnd {
    const std::function<void()>* fn;
    void operator()() {
      if (fn != nullptr && *fn) (*fn)();
      fn = nullptr;
    }
    ~PhaseEnd() { (*this)(); }
  } phaseEnd{firstPhaseDone};
  return errRecover(logger_, "Batch", [&]() -> Error {
    Core& core = svc_.core();
    NodeWare& nw = core.nodeWare();
    TaskWare& tasks = core.taskWare();

    // 1. Only a running node of a large enough cluster coordinates.
    if (!node_.IsRUN()) return Code(sys::ERR_NO_RUNSTAT);
    std::vector<int64_t> running = nw.GetAllRunUUID();
    const int clus = node_.live.CLUSTER_NUM.load();
    if (running.empty() || static_cast<int64_t>(running.size()) < clus) {
      return Code(sys::ERR_NO_RUNSTAT);
    }

    // 2, 3. Storing nodes, txid, first message.
    const int64_t own = node_.UUID.load();
    const std::vector<int64_t> exec = pon(node_, running).ExcuBatchNodes(kvmap, dels);
    const int64_t txid = core.ids()._newTxId();
    PonBean first = BatchMessage(txid, optype, own);
    first.IsFirst = true;
    first.IsExcu = std::find(exec.begin(), exec.end(), own) != exec.end();
    first.__set_ExecNode(exec);
    first.__set_ClusterNode(std::move(running));
    // Moved, not copied (the __set_ forms copy).
    first.Batch.Kvmap = std::move(kvmap);
    first.Batch.__isset.Kvmap = true;
    first.Batch.Dels = std::move(dels);
    first.Batch.__isset.Dels = true;
    first.__isset.Batch = true;

    // 4. The coordinator's task; a stand-alone node writes here, and sends
    // nothing: its message moves into the task instead of a copy.
    auto [t, terr] = clus == 0 ? tasks.pubTaskPB(std::move(first)) : tasks.pubTaskPB(first);
    if (!t) return terr ? terr : Code(sys::ERR_UNDEFINED);
    if (clus == 0) return Error();

    PonBean confirm = BatchMessage(txid, optype, own);
    confirm.IsVerify = true;
    PonBean abort = confirm;
    abort.DoCommit = false;

    // 5. First step: every linked peer, half of the read time-out each. The
    // message moves into the send (the task keeps its own copy, which the
    // back-log form below is made from).
    std::shared_ptr<sys::Exception> ex =
        svc_.pubTxSyncWithTimeOut(std::move(first), nw.ReadTimeout() / 2);
    if (const ErrCodeType c = ex->Code.load(); c > 0) {
      const Error e = Code(c);
      if (errLog_) errLog_->Error("Batch err:", e.text());
      // The local task is told too: it can never write, and leaves the
      // registry as soon as the views are in.
      t->addPB(abort);
      svc_.pubTxSync(abort);
      return e;
    }

    // 6, 7. Second step: the confirmation completes the task once every
    // running peer's view is in; the completion writes locally.
    t->addPB(confirm);
    bool timedOut = false;
    if (!t->isDone()) timedOut = !WaitDone(core.timers(), t, nw.ReadTimeout());
    // Decided under the task's mutex: a batch whose local write happened is
    // committed, whatever the time; any other can no longer write.
    const task::LocalCommit local = t->settleBatch();
    if (!local.wrote) {
      Error e;
      if (local.noMatch) {
        if (errLog_) errLog_->Error("no match Batch:txid", txid);
        e = Code(sys::ERR_CLUS_NOMATCH);
      } else if (timedOut) {
        if (errLog_) errLog_->Error("batch over time:txid", txid);
        e = Code(sys::ERR_TIMEOUT);
      } else {
        e = Code(sys::ERR_UNDEFINED);  // completed without its write (a failure, logged)
      }
      // 8. Abort.
      svc_.pubTxSync(abort);
      return e;
    }

    phaseEnd();
    FAILPOINT("batch-before-commit-sent");
    // 9. Commit to the peers the back-log record names.
    std::map<int64_t, ErrCodeType> failed =
        nw.broadcastSyncTo(confirm, PON, local.peers, nw.WaitTimeout());
    FAILPOINT("batch-after-commit-sent");

    // 10. The record keeps only the peers that did not acknowledge; those that
    // timed out are resent the commit in its back-log form in the background
    // (a refusal of that form too stays in the record for the resend at the
    // next start). After
    // a failed local write the record stays whole: the batch may be in the
    // store without its binary-log record, which the next start writes from it.
    // The batch is committed whatever happens next: a group's writers are
    // answered before this (tails), a lone caller after it.
    if (!local.peers.empty()) {
      std::optional<PonBean> back;
      if (!failed.empty()) {
        // The task's first message is the one sent (a later first message is
        // taken only from this node, and this node sends none). The task was
        // made with it; without it the record still owes the commit.
        if (std::optional<PonBean> kept = t->getFirstPB()) {
          back = LogAdmin::BackLogForm(*kept, local.time);
        }
      }
      // A peer that refused the confirmation may have lost its task (it
      // started again after the first step) and missed the batch in its
      // catch-up: it is sent the whole batch at once, while the batch's keys
      // are still held (a later batch of the same keys must not reach it
      // first). Those that take it leave the record; one that refuses again
      // stays in it for the resend at the next start, one that does not
      // answer gets the background resend.
      if (back) {
        std::vector<int64_t> refused;
        for (const auto& [id, c] : failed) {
          if (c != sys::ERR_TIMEOUT) refused.push_back(id);
        }
        if (!refused.empty()) {
          const std::map<int64_t, ErrCodeType> again =
              nw.broadcastSyncTo(*back, PON, refused, nw.WaitTimeout());
          for (int64_t id : refused) {
            auto it = again.find(id);
            if (it == again.end()) {
              failed.erase(id);
            } else {
              failed[id] = it->second;
            }
          }
        }
      }
      auto rest = [this, &nw, txid, failed = std::move(failed), back = std::move(back),
                   wroteLog = !local.failed] {
        std::vector<int64_t> keep;
        keep.reserve(failed.size());
        for (const auto& [id, c] : failed) keep.push_back(id);
        LogAdmin* vk = svc_.vklog();
        // A trim that fails leaves the record longer (the next start resends
        // to peers that have the batch, which apply it once); the peers that
        // timed out still get their resend now.
        (void)errRecover(logger_, "Batch", [&] {
          FAILPOINT("batch-trim");
          if (vk && wroteLog) vk->RetainBackLogUUids(txid, keep);
        });
        for (const auto& [id, c] : failed) {
          if (c == sys::ERR_TIMEOUT && back) {
            nw.sendPbAlltime(*back, PON, id, nw.timing().resendSpan, true);
          }
        }
      };
      bool queued = false;
      if (tails != nullptr) {
        try {
          tails->emplace_back(rest);
          queued = true;
        } catch (...) {
          // No room to keep it for later: done now.
        }
      }
      if (!queued) rest();
    }
    return Error();
  });
}

}  // namespace vask::level1
