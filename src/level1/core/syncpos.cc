#include "level1/core/syncpos.h"

#include <algorithm>
#include <utility>

#include "level1/core/handlers.h"
#include "level1/node_choice.h"
#include "level1/recover.h"
#include "level1/row_envelope.h"
#include "level1/service/vnet_service.h"
#include "pimo/util/bytes.h"
#include "sys/errcode.h"
#include "sys/failpoint.h"
#include "sys/recover.h"

namespace vask::level1 {

namespace {

const std::string kZero8(8, '\0');

Error Code(ErrCodeType c) { return Error::Code(c); }

// A copy of e, or "500" when memory runs out (its text fits the string in
// place): between a failed write and the state change nothing may fail.
Error Copied(const Error& e) noexcept {
  try {
    return e;
  } catch (...) {
    return Code(sys::ERR_UNDEFINED);
  }
}

// Stripes of a Strlock held together, taken in ascending order (each given by
// a key on it), released in reverse order.
class StripesHeld {
 public:
  StripesHeld(lock::Strlock& l, const std::map<size_t, std::pair<const std::string*, bool>>& want)
      : l_(l) {
    held_.reserve(want.size());
    for (const auto& [stripe, k] : want) {
      if (k.second) {
        l_.Lock(*k.first);
      } else {
        l_.RLock(*k.first);
      }
      held_.push_back(k);
    }
  }
  ~StripesHeld() { Release(); }
  StripesHeld(const StripesHeld&) = delete;
  StripesHeld& operator=(const StripesHeld&) = delete;
  void Release() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->second) {
        l_.Unlock(*it->first);
      } else {
        l_.RUnlock(*it->first);
      }
    }
    held_.clear();
  }

 private:
  lock::Strlock& l_;
  std::vector<std::pair<const std::string*, bool>> held_;  // key on the stripe, exclusive
};

// A message of this node in the standard form.
PonBean OwnMessage(int64_t txid, int16_t ptype, int16_t optype, int64_t own) {
  PonBean pb;
  pb.Txid = txid;
  pb.Ptype = ptype;
  pb.OpType = optype;
  pb.Fromuuid = own;
  pb.IsPass = true;
  pb.IsFirst = false;
  pb.IsExcu = false;
  pb.IsVerify = false;
  pb.DoCommit = true;
  pb.Mode = 0;
  return pb;
}

}  // namespace

// ---- Cell ----

std::optional<int64_t> SyncPos::Cell::Incr() {
  int64_t cur = v_.load();
  // INT64_MAX is the last value: one more would wrap round to issued values.
  while (cur != kSealed && cur != INT64_MAX) {
    if (v_.compare_exchange_weak(cur, cur + 1)) return cur + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> SyncPos::Cell::Value() const {
  int64_t v = v_.load();
  if (v == kSealed) return std::nullopt;
  return v;
}

std::optional<int64_t> SyncPos::Cell::Seal() {
  int64_t v = v_.exchange(kSealed);
  if (v == kSealed) return std::nullopt;
  return v;
}

// ---- SyncPos ----

SyncPos::SyncPos(sys::Node& node, VnetService& svc, logging::Logging* logger,
                 logging::Logging* errLog)
    : node_(node),
      svc_(svc),
      logger_(logger),
      errLog_(errLog),
      syncFails_(std::make_unique<std::atomic<uint64_t>[]>(netLock.MuxNum())) {}

SyncPos::~SyncPos() = default;

std::vector<int64_t> SyncPos::runningSet() { return svc_.nodeWare().GetAllRunUUID(); }

bool SyncPos::mayServe(const std::string& key, const std::vector<int64_t>& run) {
  if (!node_.IsRUN() || run.empty()) return false;
  if (static_cast<int64_t>(run.size()) < node_.live.CLUSTER_NUM.load()) return false;
  return pon(node_, run).ExcuNode(key) == node_.UUID.load();
}

std::optional<int64_t> SyncPos::stored(const std::string& key) {
  TxSeams& s = svc_.core().txSeams();
  Result<std::string> v = s.GetLocal ? s.GetLocal(key) : node_.hooks.Level0Get(key);
  if (!v.ok() || v.value().size() > 8) return std::nullopt;
  return pimo::BytesToInt64(v.value());  // a shorter value reads as zero-padded
}

std::optional<int64_t> SyncPos::known(const std::string& key) {
  std::optional<int64_t> s = stored(key);
  if (auto [u, ok] = unwritten.Get(key); ok && (!s || u > *s)) s = u;
  return s;
}

Error SyncPos::writeKV(const std::string& key, int64_t txid, int64_t v) {
  TxSeams& s = svc_.core().txSeams();
  if (!s.writeKV) return Error::Text("no log administrator");
  return s.writeKV(key, txid, pimo::Int64ToBytes(v));
}

void SyncPos::fatal(const Error& e) noexcept {
  // The state change is made whatever memory is left; its log line may go.
  try {
    FAILPOINT("counter-write-failed");
    if (errLog_ != nullptr) errLog_->Error("counter write failed:", e.text());
  } catch (...) {
  }
  try {
    TxSeams& s = svc_.core().txSeams();
    if (s.fatalError) s.fatalError(e);
  } catch (...) {
  }
}

void SyncPos::removeCell(const std::string& key, const Cell* cell) {
  // Callers hold the key's stripe, under which no other cell is added.
  auto [cur, ok] = incrExcuPool.pool.Get(key);
  if (ok && cur.get() == cell) incrExcuPool.pool.Remove(key);
}

SyncPos::CellPtr SyncPos::lookup(const std::string& key, const std::vector<int64_t>& run) {
  auto [c, ok] = incrExcuPool.pool.Get(key);
  if (!ok) return nullptr;
  if (c->run() != run || c->epoch() != epoch_.load()) {
    // Built under another running set or RUN period: another node may have
    // issued values meanwhile.
    c->Seal();
    removeCell(key, c.get());
    return nullptr;
  }
  return c;
}

Result<std::optional<int64_t>> SyncPos::drawAndWrite(const CellPtr& cell, const std::string& key,
                                                     int64_t txid, bool& mayBeWritten) {
  std::optional<int64_t> v = cell->Incr();
  if (!v) {
    removeCell(key, cell.get());
    return std::optional<int64_t>();
  }
  auto w = std::make_shared<QueuedWrite>(key, *v, cell.get(), txid);
  writeQueued(w);
  if (w->err) {
    mayBeWritten = w->mayBeWritten;
    return Copied(w->err);
  }
  if (w->values.front().stale) return std::optional<int64_t>();
  return v;
}

// ---- grouped writes ----

void SyncPos::writeQueued(const std::shared_ptr<QueuedWrite>& w) {
  // Made before the lead can be taken: ending a group allocates nothing.
  const Error unsettled = Code(sys::ERR_UNDEFINED);
  bool lead;
  {
    std::lock_guard l(wqMu_);
    wq_.push_back(w);
    lead = wq_.size() == 1;  // nobody writing
  }
  if (!lead && w->Wait() == QueuedWrite::kDone) return;
  // The group ends the same way whatever happens (a failure while it is
  // formed or written leaves nobody waiting): under the queue's mutex each of
  // its callers gets its outcome, "500" and no value unless writeGroup
  // returned, and is woken (its own mutex is never held while the queue's is
  // taken: a woken caller that queues again just waits for it); the group leaves
  // the queue; then the next head is woken to lead, once the mutex it takes
  // at once is free. A failure before the write began is the leader's own
  // (nothing was written): only the leader leaves, and the callers queued
  // behind it are left to the next leader.
  struct GroupEnd {
    SyncPos* pos;
    const QueuedWrite* leader;
    const Error& unsettled;
    size_t n = 1;          // the group: the queue's first n entries (its leader's the front)
    bool writing = false;  // writeGroup was entered
    bool settled = false;  // writeGroup returned: each caller's outcome is set
    ~GroupEnd() {
      if (!writing) n = 1;  // the leader's entry alone
      std::shared_ptr<QueuedWrite> next;
      {
        std::lock_guard l(pos->wqMu_);
        for (size_t i = 0; i < n; ++i) {
          QueuedWrite& q = *pos->wq_[i];
          if (!settled) {
            // Not known to be written: nothing of it is handed out.
            if (!q.err) q.err = unsettled;
            q.mayBeWritten = writing && i == 0;  // its first caller tells the state machine
            for (QueuedValue& qv : q.values) {
              if (qv.cell == nullptr) continue;
              qv.cell->Seal();
              pos->removeCell(qv.key, qv.cell);
            }
          }
          if (&q != leader) q.Set(QueuedWrite::kDone);
        }
        pos->wq_.erase(pos->wq_.begin(), pos->wq_.begin() + static_cast<std::ptrdiff_t>(n));
        if (!pos->wq_.empty()) next = pos->wq_.front();
      }
      if (next) next->Set(QueuedWrite::kLead);  // the next group's writer
    }
  };
  GroupEnd end{this, w.get(), unsettled};
  // Front of the queue: this caller writes the next group, every caller's
  // values queued now (bounded, a caller's never split), its own first.
  std::vector<QueuedWrite*> writes;
  {
    std::lock_guard l(wqMu_);
    size_t values = wq_.front()->values.size();
    while (end.n < wq_.size() && values + wq_[end.n]->values.size() <= kMaxGroup) {
      values += wq_[end.n++]->values.size();
    }
    FAILPOINT("counter-group-forming");  // tests: a failure while the group is formed
    writes.reserve(end.n);
    for (size_t i = 0; i < end.n; ++i) writes.push_back(wq_[i].get());
  }
  end.writing = true;
  writeGroup(writes);
  end.settled = true;
}

void SyncPos::writeGroup(const std::vector<QueuedWrite*>& group) {
  struct KeyPlan {
    std::optional<int64_t> before;  // known before this group's write
    int64_t top = 0;                // the largest value to write
  };
  std::map<std::string, KeyPlan> plan;
  // The values to write, with their callers.
  std::vector<std::pair<QueuedWrite*, QueuedValue*>> writing;
  Error err;
  bool caught = false;
  bool started = false;  // the store write began: the store may hold it
  try {
    for (QueuedWrite* q : group) {
      for (QueuedValue& qv : q->values) {
        auto [it, fresh] = plan.try_emplace(qv.key);
        if (fresh) it->second.before = qv.haveBefore ? qv.before : known(qv.key);
        KeyPlan& p = it->second;
        if (qv.cell != nullptr) {
          if (p.before && *p.before > qv.cell->written_) {
            // The store holds a value this cell never wrote (a peer issued
            // it): stale.
            qv.stale = true;
            qv.cell->Seal();
            removeCell(qv.key, qv.cell);
            continue;
          }
          if (qv.v <= qv.cell->written_) continue;  // written with a larger value
        }
        p.top = std::max(p.top, qv.v);
        writing.emplace_back(q, &qv);
      }
    }
    if (writing.empty()) return;
    std::map<std::string, int64_t> values;
    int64_t txid = 0;
    for (const auto& [k, p] : plan) {
      if (p.top > 0) values.emplace(k, p.top);
    }
    for (const auto& [q, qv] : writing) {
      if (q->txid != 0) {
        txid = q->txid;
        break;
      }
    }
    if (txid == 0) txid = svc_.core().ids()._newTxId();
    FAILPOINT("counter-group-planned");  // nothing written yet
    err = writeValues(values, txid, started);
    FAILPOINT("counter-group-written");  // written, nothing handed out yet
    if (!err) {
      groupWrites_.fetch_add(1);
      const int64_t own = node_.UUID.load();
      for (const auto& [q, qv] : writing) {
        if (qv->cell != nullptr) qv->cell->written_ = std::max(qv->cell->written_, qv->v);
      }
      for (const auto& [k, p] : plan) {
        if (p.top > 0) markWrite(k, own, p.before, p.top);
      }
      return;
    }
  } catch (...) {
    err = CaughtError();
    caught = true;
  }
  // Not known to be written: nothing of the group is handed out. A failure
  // before the store write began wrote nothing (the node stays as it is);
  // after, the store may hold it: one of its callers, the first, tells the
  // state machine (each call of it announces a change of state to every peer,
  // one after the other: a group of callers each telling it would hold up
  // the node's later announcements).
  bool told = false;
  auto fail = [&](QueuedWrite& q, QueuedValue& qv) noexcept {
    q.err = Copied(err);
    if (started && !told) {
      q.mayBeWritten = true;
      told = true;
    }
    if (qv.cell != nullptr) {
      qv.cell->Seal();
      removeCell(qv.key, qv.cell);
    }
  };
  if (caught) {
    // Whichever step threw: every value of the group not found stale.
    for (QueuedWrite* q : group) {
      for (QueuedValue& qv : q->values) {
        if (!qv.stale) fail(*q, qv);
      }
    }
  } else {
    for (const auto& [q, qv] : writing) fail(*q, *qv);
  }
}

Error SyncPos::writeValues(const std::map<std::string, int64_t>& values, int64_t txid,
                           bool& started) {
  TxSeams& s = svc_.core().txSeams();
  if (values.size() == 1 || !s.writePonBean) {
    for (const auto& [k, v] : values) {
      started = true;
      if (Error e = writeKV(k, txid, v)) return e;
    }
    return Error();
  }
  // Several keys: one committed batch of plain values (no row among them).
  PonBean pb;
  pb.Txid = txid;
  BatchPacket bp;
  for (const auto& [k, v] : values) {
    FAILPOINT("counter-batch-building");  // tests: memory runs out, nothing written yet
    bp.Kvmap.emplace(k, pimo::Int64ToBytes(v));
  }
  bp.__isset.Kvmap = true;
  pb.__set_Batch(std::move(bp));
  started = true;
  return s.writePonBean(node_.TimeNano(), pb);
}

void SyncPos::markWrite(const std::string& key, int64_t issuer, std::optional<int64_t> before,
                        int64_t v) {
  const int64_t b = before.value_or(0);
  auto [m, ok] = issuers.Get(key);
  if (ok && m.top == b && m.issuer == issuer) {
    m.top = v;  // the same issuer goes on
  } else {
    m = IssuerMark{issuer, b, v};
  }
  issuers.Add(key, m);
}

Result<int64_t> SyncPos::incrNetKeyExcu(const std::string& key, std::optional<PonBean> pb) {
  return excu(key, std::move(pb), runningSet());
}

Result<int64_t> SyncPos::excu(const std::string& key, std::optional<PonBean> pb,
                              std::vector<int64_t> run) {
  if (!mayServe(key, run)) return Code(sys::ERR_INCR_SEQ);
  std::sort(run.begin(), run.end());
  // A requester's message: its Txid goes with the write of its value.
  const int64_t txid = pb ? pb->Txid : 0;

  // The state machine is called only once the stripe is free: it may wait.
  int64_t n = 0;
  Error writeErr, syncErr;
  // A failed group write that the store may hold (the state machine is told
  // once the stripe is free, whatever memory is left).
  bool mayBeWritten = false;
  bool sharedFailure = false;
  std::atomic<uint64_t>& failedSyncs = syncFails_[netLock.Stripe(key)];
  const uint64_t failedBefore = failedSyncs.load();
  auto draw = [&] {
    if (CellPtr c = lookup(key, run)) {
      Result<std::optional<int64_t>> d = drawAndWrite(c, key, txid, mayBeWritten);
      if (!d.ok()) {
        writeErr = Copied(d.error());
      } else if (d.value()) {
        n = *d.value();
      }
    }
  };
  {
    lock::StrlockGuard g(netLock, key, lock::StrlockGuard::kRead);
    draw();
  }
  if (n == 0 && !writeErr) {
    lock::StrlockGuard g(netLock, key, lock::StrlockGuard::kWrite);
    draw();  // another caller may have built the cell meanwhile
    if (n == 0 && !writeErr && failedSyncs.load() != failedBefore) {
      // A synchronisation under this stripe failed while this caller waited
      // for it: share its failure rather than wait out the time-out again
      // (queued callers would otherwise hold the stripe one time-out each).
      sharedFailure = true;
      syncErr = Code(sys::ERR_TIMEOUT);
    } else if (n == 0 && !writeErr) {
      syncs_.fetch_add(1);
      Result<int64_t> peers = pos_syncKey(key);
      if (!peers.ok()) {
        syncErr = peers.error();
        failedSyncs.fetch_add(1);
      } else {
        int64_t base = peers.value();
        std::optional<int64_t> s = known(key);
        if (s && *s > base) base = *s;
        if (base < 0) base = 0;
        if (base == INT64_MAX) {
          // Exhausted: nothing is written (a wrapped value would repeat).
          if (errLog_ != nullptr) errLog_->Error("counter exhausted key:", key);
        } else {
          auto w = std::make_shared<QueuedWrite>(key, base + 1, nullptr, txid);
          w->values.front().haveBefore = true;
          w->values.front().before = s;
          writeQueued(w);
          if (w->err) {
            mayBeWritten = w->mayBeWritten;
            writeErr = Copied(w->err);
          } else {
            n = base + 1;
            incrExcuPool.pool.Add(key, std::make_shared<Cell>(n, run, epoch_.load(), n));
          }
        }
      }
    }
  }
  if (sharedFailure) return syncErr;
  if (syncErr) {
    if (checkAndResetStat) checkAndResetStat();
    if (logger_ != nullptr) logger_->Error("incrNetKeyExcu pos_syncKey:", syncErr.text());
    return syncErr;
  }
  if (mayBeWritten) fatal(writeErr);
  if (writeErr) return writeErr;
  if (n <= 0) return Code(sys::ERR_INCR_SEQ);
  if (Error e = announce(key, n, std::move(pb), run)) return e;
  return n;
}

Error SyncPos::announce(const std::string& key, int64_t n, std::optional<PonBean> pb,
                        const std::vector<int64_t>& run) {
  // Handed out only once every linked peer holds it (or refused it: then
  // nobody gets it). Without a linked peer there is nobody to tell (the
  // broadcast would return at once): no message is made.
  NodeWare& nw = svc_.nodeWare();
  const std::vector<int64_t> peers = nw.GetRemoteUUIDS();
  // The running set it was drawn over may be gone since (links lost while it
  // was written): it is handed out only once as many nodes as option clus
  // asks, this one included, hold it. A quorum that goes on without this node
  // then has one of them, which refuses the value or answers it in a
  // synchronisation.
  if (static_cast<int64_t>(peers.size()) + 1 < node_.live.CLUSTER_NUM.load()) {
    return refuseIssued(key, n, "counter value without a quorum key:");
  }
  if (peers.empty()) return Error();
  const int64_t own = node_.UUID.load();
  if (!pb) {
    pb = OwnMessage(svc_.core().ids()._newTxId(), 1, 1, own);
    pb->__set_ClusterNode(run);
  }
  pb->__set_Key(key);
  pb->__set_ExecNode({own});  // the issuer
  pb->IsExcu = true;
  pb->__isset.SyncId = false;
  pb->__set_Value(pimo::Int64ToBytes(n));
  // Sent to the peers counted above (a peer lost meanwhile fails its send).
  const std::map<int64_t, ErrCodeType> failed =
      nw.broadcastSyncTo(*pb, PON, peers, nw.ReadTimeout());
  if (!failed.empty()) {
    return refuseIssued(key, n, "counter value not acknowledged key:", failed.begin()->second);
  }
  return Error();
}

Error SyncPos::refuseIssued(const std::string& key, int64_t n, std::string_view why,
                            ErrCodeType code) {
  if (errLog_ != nullptr) errLog_->Error(why, key, " ,value:", n, " ,code:", code);
  {
    lock::StrlockGuard g(netLock, key, lock::StrlockGuard::kWrite);
    if (auto [c, ok] = incrExcuPool.pool.Get(key); ok) {
      c->Seal();
      incrExcuPool.pool.Remove(key);
    }
  }
  return Code(sys::ERR_INCR_SEQ);
}

Result<int64_t> SyncPos::pos_syncKey(const std::string& key) {
  NodeWare& nw = svc_.nodeWare();
  if (nw.GetRemoteUUIDS().empty()) return int64_t{0};
  const int64_t own = node_.UUID.load();
  PonBean pb = OwnMessage(svc_.core().ids()._newTxId(), 4, 0, own);
  pb.IsFirst = true;
  pb.__set_ClusterNode(runningSet());
  pb.__set_Key(key);
  TaskWare& tw = svc_.core().taskWare();
  auto [t, e] = tw.pubTaskPB(pb);
  if (t == nullptr) return e;
  const Nanos rt = nw.ReadTimeout();
  svc_.pubTxByRunAsync(pb, rt);  // posts its sends: returns at once
  if (Error w = t->waitWithTimeout(rt)) {
    if (logger_ != nullptr) logger_->Error("pos_syncKey over time:", key);
    tw.deldone(pb.Txid);
    return Code(sys::ERR_TIMEOUT);
  }
  int64_t best = 0;
  for (const auto& [id, m] : t->getAllPB()) {
    if (id == own || !m.__isset.Value || m.Value.size() > 8) continue;
    best = std::max(best, pimo::BytesToInt64(m.Value));
  }
  return best;
}

Result<std::optional<int64_t>> SyncPos::pos_incrNetKey(const std::string& key) {
  std::vector<int64_t> run = runningSet();
  if (!node_.IsRUN() || run.empty() ||
      static_cast<int64_t>(run.size()) < node_.live.CLUSTER_NUM.load()) {
    return Code(sys::ERR_NO_CLUSTER);
  }
  const int64_t own = node_.UUID.load();
  const int64_t e = pon(node_, run).ExcuNode(key);
  if (e == own) {
    Result<int64_t> n = excu(key, std::nullopt, std::move(run));
    if (!n.ok() || n.value() < 1) return std::optional<int64_t>();
    return std::optional<int64_t>(n.value());
  }
  PonBean req = OwnMessage(svc_.core().ids()._newTxId(), 1, 1, own);
  req.IsFirst = true;
  req.__set_ExecNode({e});
  req.__set_ClusterNode(std::move(run));
  req.__set_Key(key);
  auto [ans, err] = svc_.requestSingleTx(req, e);
  if (err) return err;
  if (!ans || !ans->__isset.Value) return std::optional<int64_t>();
  const int64_t v = pimo::BytesToInt64(ans->Value);
  if (v > 0) return std::optional<int64_t>(v);
  return Code(sys::ERR_INCR_SEQ);
}

Error SyncPos::excuMany(const std::map<std::string, int>& want, std::vector<int64_t> run,
                        std::map<std::string, std::vector<int64_t>>& got) {
  for (const auto& [k, n] : want) {
    if (!mayServe(k, run)) return Code(sys::ERR_INCR_SEQ);
  }
  std::sort(run.begin(), run.end());
  const uint64_t epoch = epoch_.load();
  // A key without a usable cell is built within the step only while no peer
  // is linked (its synchronisation then asks nobody): no network wait happens
  // under the stripes. With peers such a key takes a step of its own after.
  const bool alone = svc_.nodeWare().GetRemoteUUIDS().empty();
  std::map<size_t, std::pair<const std::string*, bool>> stripes;  // a key on it, exclusive
  std::vector<std::pair<const std::string*, int>> here;
  std::map<std::string, int> later;  // values still to draw, one step each
  for (const auto& [k, n] : want) {
    bool hit = false;
    if (auto [c, ok] = incrExcuPool.pool.Get(k); ok) {
      hit = c->run() == run && c->epoch() == epoch && c->Value().has_value();
    }
    if (!hit && !alone) {
      later[k] = n;
      continue;
    }
    here.emplace_back(&k, n);
    auto& st = stripes[netLock.Stripe(k)];
    st.first = &k;
    st.second = st.second || !hit;  // a cell is built under the exclusive stripe
  }

  Error writeErr;
  bool mayBeWritten = false;  // as in excu
  bool exhausted = false;
  if (!here.empty()) {
    StripesHeld held(netLock, stripes);
    auto qw = std::make_shared<QueuedWrite>(0);
    QueuedWrite& w = *qw;
    w.values.reserve(here.size());
    std::vector<CellPtr> cells;    // kept alive until written
    std::vector<int> counts;       // values drawn, per entry of w.values
    std::vector<int64_t> builtAt;  // the first value of a cell built here, per entry (0: none)
    for (auto [k, n] : here) {
      std::vector<int64_t>& vs = got[*k];
      if (CellPtr c = lookup(*k, run)) {
        int i = 0;
        for (; i < n; ++i) {
          std::optional<int64_t> v = c->Incr();
          if (!v) break;
          vs.push_back(*v);
        }
        if (i < n) removeCell(*k, c.get());  // sealed (or at the last value)
        if (i > 0) {
          w.values.emplace_back(*k, vs.back(), c.get());
          counts.push_back(i);
          builtAt.push_back(0);
          cells.push_back(std::move(c));
        }
        // The rest after this write: a cell built now would read a store
        // that does not yet hold the values just drawn.
        if (i < n) later[*k] += n - i;
        continue;
      }
      if (!stripes.at(netLock.Stripe(*k)).second) {
        later[*k] += n;  // its cell went meanwhile: built under the exclusive stripe
        continue;
      }
      syncs_.fetch_add(1);
      std::optional<int64_t> s = known(*k);
      const int64_t base = s && *s > 0 ? *s : 0;
      if (base > INT64_MAX - n) {
        // Exhausted: nothing is written (a wrapped value would repeat).
        if (errLog_ != nullptr) errLog_->Error("counter exhausted key:", *k);
        exhausted = true;
        break;
      }
      for (int i = 1; i <= n; ++i) vs.push_back(base + i);
      w.values.emplace_back(*k, base + n, nullptr);
      w.values.back().haveBefore = true;
      w.values.back().before = s;
      counts.push_back(n);
      builtAt.push_back(base + n);
    }
    if (!exhausted && !w.values.empty()) {
      writeQueued(qw);
      mayBeWritten = w.mayBeWritten;
      writeErr = Copied(w.err);
    }
    if (!exhausted && !writeErr) {
      for (size_t i = 0; i < w.values.size(); ++i) {
        const QueuedValue& qv = w.values[i];
        if (qv.stale) {
          // The store holds a value that cell never wrote: its values are
          // dropped and drawn again (the cell is gone).
          std::vector<int64_t>& vs = got[qv.key];
          vs.erase(vs.end() - counts[i], vs.end());
          later[qv.key] += counts[i];
        } else if (builtAt[i] != 0) {
          incrExcuPool.pool.Add(qv.key, std::make_shared<Cell>(builtAt[i], run, epoch, builtAt[i]));
        }
      }
    }
  }
  if (mayBeWritten) fatal(writeErr);
  if (writeErr) return writeErr;
  if (exhausted) return Code(sys::ERR_INCR_SEQ);
  // Each value handed out only once every linked peer holds it.
  for (const auto& [k, vs] : got) {
    for (int64_t v : vs) {
      if (Error e = announce(k, v, std::nullopt, run)) return e;
    }
  }
  for (const auto& [k, n] : later) {
    std::vector<int64_t>& vs = got[k];
    for (int i = 0; i < n; ++i) {
      Result<int64_t> v = excu(k, std::nullopt, run);
      if (!v.ok()) return v.error();
      vs.push_back(v.value());
    }
    std::sort(vs.begin(), vs.end());
  }
  return Error();
}

Result<std::vector<int64_t>> SyncPos::pos_incrNetKeys(const std::vector<std::string>& keys) {
  std::vector<int64_t> run = runningSet();
  if (!node_.IsRUN() || run.empty() ||
      static_cast<int64_t>(run.size()) < node_.live.CLUSTER_NUM.load()) {
    return Code(sys::ERR_NO_CLUSTER);
  }
  const int64_t own = node_.UUID.load();
  pon choice(node_, run);
  std::map<std::string, int> mine;
  for (const std::string& k : keys) {
    if (choice.ExcuNode(k) == own) ++mine[k];
  }
  std::map<std::string, std::vector<int64_t>> got;
  if (!mine.empty()) {
    if (Error e = excuMany(mine, std::move(run), got)) return e;
  }
  std::vector<int64_t> out;
  out.reserve(keys.size());
  std::map<std::string, size_t> next;
  for (const std::string& k : keys) {
    if (mine.count(k) != 0) {
      out.push_back(got.at(k).at(next[k]++));
      continue;
    }
    // Executed by another node: one request each.
    Result<std::optional<int64_t>> v = pos_incrNetKey(k);
    if (!v.ok()) return v.error();
    if (!v.value() || *v.value() < 1) return Code(sys::ERR_INCR_SEQ);
    out.push_back(*v.value());
  }
  return out;
}

Result<std::vector<int64_t>> SyncPos::GetAndIncrKeys(const std::vector<std::string>& keys) {
  using Values = std::vector<int64_t>;
  Result<Values> r = errRecover(logger_, "GetAndIncrKeys", [&]() -> Result<Values> {
    if (!node_.IsRUN()) return Code(sys::ERR_NO_CLUSTER);
    if (keys.empty()) return Values{};
    return pos_incrNetKeys(keys);
  });
  if (!r.ok() && r.error().code() != sys::ERR_NO_CLUSTER) return Code(sys::ERR_INCR_SEQ);
  return r;
}

Result<int64_t> SyncPos::GetAndIncrKey(const std::string& key) {
  Result<int64_t> r = errRecover(logger_, "GetAndIncrKey", [&]() -> Result<int64_t> {
    if (!node_.IsRUN()) return Code(sys::ERR_NO_CLUSTER);
    Result<std::optional<int64_t>> n = pos_incrNetKey(key);
    if (!n.ok() && n.error().code() == sys::ERR_NO_CLUSTER) return n.error();
    if (n.ok() && n.value() && *n.value() > 0) return *n.value();
    return Code(sys::ERR_INCR_SEQ);
  });
  if (!r.ok() && r.error().code() != sys::ERR_NO_CLUSTER) return Code(sys::ERR_INCR_SEQ);
  return r;
}

Result<std::optional<std::string>> SyncPos::pos_Get(const std::string& key,
                                                    const std::vector<int64_t>& uuids) {
  if (key.empty() || uuids.empty()) return Code(sys::ERR_NO_MATCH_PARAM);
  const int64_t own = node_.UUID.load();
  PonBean req = OwnMessage(svc_.core().ids()._newTxId(), 3, 0, own);
  req.__set_Key(key);
  Error last;
  for (int64_t id : uuids) {
    if (id == own) continue;
    auto [ans, err] = svc_.requestSingleTx(req, id);
    if (err) {
      last = err;
      continue;
    }
    if (!ans || !ans->__isset.Value) return std::optional<std::string>();
    return std::optional<std::string>(ans->Value);
  }
  if (last) return last;
  return std::optional<std::string>();  // the list named only this node
}

Result<std::optional<std::string>> SyncPos::GetValue(const std::string& key) {
  return errRecover(logger_, "GetValue", [&]() -> Result<std::optional<std::string>> {
    TxSeams& s = svc_.core().txSeams();
    Result<std::string> raw = s.GetLocal ? s.GetLocal(key) : node_.hooks.Level0Get(key);
    if (!raw.ok()) return raw.error();
    if (std::optional<size_t> at = PlainLocalValueAt(raw.value())) {
      // The row is kept here plain: cut the envelope off in place.
      std::string v = std::move(raw).value();
      v.erase(0, *at);
      return std::optional<std::string>(std::move(v));
    }
    Result<stub::DataBeen> d = decodeDataBeen(raw.value());
    if (!d.ok()) return std::optional<std::string>();
    if (d->IsLocal) return std::optional<std::string>(std::move(d->Value));
    return pos_Get(key, d->Uuids.value_or(std::vector<int64_t>{}));
  });
}

// ---- peer side ----

std::optional<std::string> SyncPos::serveIncr(const PonBean& req) {
  if (!req.__isset.Key || req.Key.empty()) return std::nullopt;
  if (!mayServe(req.Key, runningSet())) return std::nullopt;
  Result<int64_t> n = incrNetKeyExcu(req.Key, req);
  if (!n.ok() || n.value() < 1) return kZero8;
  return pimo::Int64ToBytes(n.value());
}

void SyncPos::serveIncrOnce(
    const PonBean& req, const std::function<void(int64_t, std::optional<std::string>)>& answer) {
  const std::pair<int64_t, int64_t> id{req.Fromuuid, req.Txid};
  const int64_t syncId = req.__isset.SyncId ? req.SyncId : 0;
  std::optional<std::optional<std::string>> again;  // the answer of a finished step
  {
    std::lock_guard l(servedMu_);
    const auto now = std::chrono::steady_clock::now();
    // A requester resends for at most option read after its first attempt.
    const auto keep = svc_.nodeWare().ReadTimeout() + svc_.nodeWare().timing().attempt;
    while (!answered_.empty() && now - answered_.front().first > keep) {
      served_.erase(answered_.front().second);
      answered_.pop_front();
    }
    auto it = served_.find(id);
    if (it != served_.end()) {
      if (!it->second.done) {
        it->second.syncId = syncId;  // the running step answers this attempt
        return;
      }
      again = it->second.value;
    } else {
      served_[id] = Served{false, std::nullopt, syncId};
    }
  }
  if (again) {
    answer(syncId, std::move(*again));  // no lock held while the answer is sent
    return;
  }
  std::optional<std::string> v;
  try {
    v = serveIncr(req);
  } catch (...) {
    std::lock_guard l(servedMu_);
    served_.erase(id);
    throw;
  }
  int64_t latest;
  {
    std::lock_guard l(servedMu_);
    Served& s = served_[id];
    s.done = true;
    s.value = v;
    latest = s.syncId;
    answered_.emplace_back(std::chrono::steady_clock::now(), id);
  }
  answer(latest, std::move(v));
}

Error SyncPos::applyIncr(const PonBean& pb) {
  // Issuers send 8 bytes of a value above 0: anything else is not refereed,
  // so it is refused rather than acknowledged unread.
  if (!pb.__isset.Key || pb.Key.empty() || !pb.__isset.Value || pb.Value.size() != 8 ||
      pimo::BytesToInt64(pb.Value) <= 0) {
    return Error::Text("not a counter value");
  }
  bool failedWrite = false;
  Error e = applyLocked(pb, failedWrite);
  if (failedWrite) fatal(e);  // once the stripe is free: the state machine may wait
  return e;
}

Error SyncPos::applyLocked(const PonBean& pb, bool& failedWrite) {
  const int64_t v = pimo::BytesToInt64(pb.Value);
  const int64_t issuer = pb.__isset.ExecNode && !pb.ExecNode.empty() ? pb.ExecNode.front() : 0;
  TxSeams& s = svc_.core().txSeams();
  lock::StrlockGuard g(netLock, pb.Key, lock::StrlockGuard::kWrite);
  const std::optional<int64_t> cur = known(pb.Key);
  if (cur && v <= *cur) {
    auto [m, ok] = issuers.Get(pb.Key);
    if (ok && issuer != 0 && m.top == *cur && m.issuer == issuer && v > m.boundary) {
      return Error();  // a late broadcast of the issuer that is already stored
    }
    if (errLog_ != nullptr) {
      errLog_->Error("counter broadcast refused key:", pb.Key, " ,value:", v, " ,issuer:", issuer,
                     " ,stored:", *cur);
    }
    return Error::Text("counter value already issued");
  }
  // Another node issues this key: a cell kept here is stale from now on.
  (void)counterCacheDel(pb.Key);
  const sys::STATTYPE st = node_.SYS_STAT.load();
  if (st == sys::RUN) {
    if (Error e = writeKV(pb.Key, pb.Txid, v)) {
      failedWrite = true;
      return e;
    }
    markWrite(pb.Key, issuer, cur, v);
    unwritten.Remove(pb.Key);  // the store holds the largest now
    return Error();
  }
  if (st == sys::READY && s.WriteCacheLog) {
    PonBean cached = pb;
    BatchPacket bp;
    bp.__set_Kvmap({{pb.Key, pb.Value}});
    cached.__set_Batch(std::move(bp));
    if (Error e = s.WriteCacheLog(cached)) {
      if (errLog_ != nullptr) {
        errLog_->Error("cache log write failed txid:", pb.Txid, " ", e.text());
      }
      return e;
    }
  }
  // Acknowledged without a store write: still refereed here.
  unwritten.Add(pb.Key, v);
  markWrite(pb.Key, issuer, cur, v);
  return Error();
}

std::optional<int64_t> SyncPos::syncValue(const std::string& key, int64_t from) {
  std::optional<int64_t> cached =
      from != node_.UUID.load() ? counterCacheDel(key) : counterCacheGet(key);
  std::optional<int64_t> s = known(key);
  if (cached && s) return std::max(*cached, *s);
  return cached ? cached : s;
}

// ---- cache ----

std::optional<int64_t> SyncPos::counterCacheGet(const std::string& key) {
  auto [c, ok] = incrExcuPool.pool.Get(key);
  if (!ok) return std::nullopt;
  return c->Value();
}

std::optional<int64_t> SyncPos::counterCacheDel(const std::string& key) {
  auto [c, ok] = incrExcuPool.pool.Get(key);
  if (!ok) return std::nullopt;
  std::optional<int64_t> last = c->Seal();
  incrExcuPool.pool.Remove(key);
  return last;
}

void SyncPos::counterDeleted(const std::string& key) {
  (void)counterCacheDel(key);
  unwritten.Remove(key);
}

void SyncPos::DropCounters() { epoch_.fetch_add(1); }

// ---- binding ----

void BindSyncPos(SyncPos& pos, Core& core, Handlers& h) {
  TxSeams& ts = core.txSeams();
  SyncPos* p = &pos;
  ts.counterCacheDel = [p](const std::string& k) { p->counterDeleted(k); };
  ts.counterCacheGet = [p](const std::string& k) { return p->counterCacheGet(k); };
  ts.counterSyncValue = [p](const std::string& k, int64_t from) { return p->syncValue(k, from); };
  ts.incrNetKeyExcu = [p](const std::string& k, const PonBean& pb) {
    return p->incrNetKeyExcu(k, pb);
  };
  ts.GetValue = [p](const std::string& k) -> Result<std::string> {
    Result<std::optional<std::string>> v = p->GetValue(k);
    if (!v.ok()) return v.error();
    if (!v.value()) return Error::Text("no value");
    return std::move(*v.value());
  };
  Core* c = &core;
  if (!pos.checkAndResetStat) pos.checkAndResetStat = [c] { c->checkAndResetStat(); };
  h.seams.incrNetKeyExcu = [p](const PonBean& req, const HandlerSeams::IncrAnswer& a) {
    p->serveIncrOnce(req, a);
  };
  h.seams.applyIncr = [p](const PonBean& pb) { return p->applyIncr(pb); };
}

}  // namespace vask::level1
