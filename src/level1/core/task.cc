#include "level1/core/task.h"

#include <algorithm>

#include "level1/recover.h"
#include "pimo/util/bytes.h"
#include "sys/errcode.h"
#include "sys/failpoint.h"
#include "sys/recover.h"
#include "util/array.h"

namespace vask::level1 {

// ---- completion queue ----

bool TaskSignal::Send(int8_t v) {
  std::lock_guard l(mu_);
  if (v_.has_value()) return false;
  v_ = v;
  cv_.notify_all();
  return true;
}

std::optional<int8_t> TaskSignal::TryRecv() {
  std::lock_guard l(mu_);
  auto v = v_;
  v_.reset();
  return v;
}

bool TaskSignal::WaitRecv(const std::shared_ptr<bool>& expired) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return v_.has_value() || *expired || closed_; });
  if (!v_.has_value()) return false;
  v_.reset();
  return true;
}

void TaskSignal::Expire(const std::shared_ptr<bool>& expired) {
  std::lock_guard l(mu_);
  *expired = true;
  cv_.notify_all();
}

void TaskSignal::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool txCallbackFunc(const std::map<int64_t, PonBean>& m, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    if (m.find(id) == m.end()) return false;
  }
  return true;
}

// ---- the task base ----

task::task(TaskWare& ware, int64_t txid, int16_t ptype, const char* name)
    : ware_(ware), txid_(txid), ptype_(ptype), name_(name) {}

void task::logFinished(const PonBean& pb) {
  if (auto* l = ware_.errLog()) l->Error(name_, " is finish:txid:", txid_, ",pb.Ptype:", pb.Ptype);
}

Error task::addPB(const PonBean& pb) { return addLocked(pb, nullptr); }

Error task::addLocked(const PonBean& pb, PonBean* owned) {
  std::lock_guard l(mux_);
  if (isDone_) {
    logFinished(pb);
    return Error();
  }
  const int8_t mode = pb.Mode;
  if (owned != nullptr) {
    storeOwned(std::move(*owned));  // pb is *owned: not read after this
  } else {
    store(pb);
  }
  if (isBatchKind() && mode > mode_) mode_ = mode;
  auto [complete, noMatch] = event();
  if (!complete) return Error();
  isDone_ = true;
  if (noMatch) {
    local_.noMatch = true;
    onError_ = Error::Code(sys::ERR_CLUS_NOMATCH);
    C_->Send(2);
    return Error();
  }
  // A failure inside the action is logged; the task stays done and reports
  // none, except for the batch kinds: a failed write of a batch is reported
  // (a peer then refuses the commit and stays owed it).
  Error r = errRecover(ware_.errLog(), name_, [&] { return task_(); });
  if (!isBatchKind() && r && r.code() == sys::ERR_UNDEFINED && r.text() == "500") r = Error();
  onError_ = r;
  C_->Send(1);
  return isBatchKind() ? r : Error();
}

Error task::task_() {
  ware_.deldone(txid_);
  return Error();
}

bool task::addViewUnconfirmed(const PonBean& pb) {
  if (ptype_ != 2 || pb.IsFirst || pb.IsVerify) return false;
  // Only when free: the lock is held across the task's write (its completion),
  // and a link's reader must not wait for a store write.
  std::unique_lock l(mux_, std::try_to_lock);
  if (!l.owns_lock()) return false;
  // batchTask completes only with its first message and its confirmation
  // (a stand-alone node's completes at its first message and is done).
  if (isDone_ || verifyPB_ || !firstPB_) return false;
  store(pb);
  if (pb.Mode > mode_) mode_ = pb.Mode;
  return true;
}

std::map<int64_t, PonBean> task::getAllPB() {
  std::lock_guard l(mux_);
  return m_;
}
std::optional<PonBean> task::getFirstPB() {
  std::lock_guard l(mux_);
  return firstPB_;
}
std::optional<PonBean> task::getPB(int64_t uuid) {
  std::lock_guard l(mux_);
  auto it = m_.find(uuid);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}
bool task::isDone() {
  std::lock_guard l(mux_);
  return isDone_;
}
Error task::onError() {
  std::lock_guard l(mux_);
  return onError_;
}
int64_t task::coordinator() {
  std::lock_guard l(mux_);
  return firstPB_ ? firstPB_->Fromuuid : 0;
}
int8_t task::mode() {
  std::lock_guard l(mux_);
  return mode_;
}
void task::setVerifyDoCommit(bool doCommit) {
  std::lock_guard l(mux_);
  if (verifyPB_) verifyPB_->DoCommit = doCommit;
}
std::optional<PonBean> task::verifyPB() {
  std::lock_guard l(mux_);
  return verifyPB_;
}
task::LocalCommit task::settleBatch() {
  std::lock_guard l(mux_);
  if (local_.wrote) return local_;
  if (verifyPB_) verifyPB_->DoCommit = false;
  LocalCommit r;
  r.noMatch = local_.noMatch;
  return r;
}

Error task::waitWithTimeout(Nanos t) {
  if (isBatchKind() || isDone()) return Error();
  auto expired = std::make_shared<bool>(false);
  auto sig = C_;
  auto timer = ware_.timers().After(t, [sig, expired] { sig->Expire(expired); });
  bool got = sig->WaitRecv(expired);
  timer->Cancel();
  return got ? Error() : Error::Code(sys::ERR_TIMEOUT);
}

namespace {

bool HasFirstExec(const std::map<int64_t, PonBean>& m, const std::optional<PonBean>& first) {
  if (!first || !first->__isset.ExecNode || first->ExecNode.empty()) return false;
  return m.count(first->ExecNode.front()) > 0;
}

// incrTask (1), getTask (3): every message in m, the first IsFirst one kept.
class firstExecTask : public task {
 public:
  firstExecTask(TaskWare& w, int64_t txid, int16_t ptype, const char* name)
      : task(w, txid, ptype, name) {}
  void store(const PonBean& pb) override {
    m_[pb.Fromuuid] = pb;
    if (pb.IsFirst && !firstPB_) firstPB_ = pb;
  }
  std::pair<bool, bool> event() override { return {HasFirstExec(m_, firstPB_), false}; }
};

// Kinds that keep every message in m and replace firstPB with each IsFirst one.
class collectTask : public task {
 public:
  using task::task;
  void store(const PonBean& pb) override {
    m_[pb.Fromuuid] = pb;
    if (pb.IsFirst) firstPB_ = pb;
  }
};

class syncKeyTask : public collectTask {
 public:
  syncKeyTask(TaskWare& w, int64_t txid) : collectTask(w, txid, 4, "syncKeyTask") {}
  std::pair<bool, bool> event() override {
    if (!firstPB_) return {false, false};
    return {txCallbackFunc(m_, ware_.peers().remoteRunUUID()), false};
  }
};

class loadTask : public collectTask {
 public:
  loadTask(TaskWare& w, int64_t txid) : collectTask(w, txid, 6, "loadTask") {}
  std::pair<bool, bool> event() override { return {HasFirstExec(m_, firstPB_), false}; }
};

// timeTask (7), seqTask (8): every linked peer, in any state.
class linkedPeersTask : public collectTask {
 public:
  linkedPeersTask(TaskWare& w, int64_t txid, int16_t ptype, const char* name)
      : collectTask(w, txid, ptype, name) {}
  std::pair<bool, bool> event() override {
    if (!firstPB_) return {false, false};
    return {txCallbackFunc(m_, ware_.peers().GetRemoteUUIDS()), false};
  }
};

class timeTask : public linkedPeersTask {
 public:
  timeTask(TaskWare& w, int64_t txid) : linkedPeersTask(w, txid, 7, "timeTask") {}
  // The add runs as a job of its own; the caller never waits for it.
  Error addPB(const PonBean& pb) override {
    auto self = shared_from_this();
    ware_.goExec([self, pb] { self->task::addPB(pb); });
    return Error();
  }
};

class getRemoteTask : public collectTask {
 public:
  getRemoteTask(TaskWare& w, int64_t txid) : collectTask(w, txid, 31, "getAllTask") {}
  std::pair<bool, bool> event() override {
    if (!firstPB_) return {false, false};
    for (auto& [id, pb] : m_) {
      if (pb.__isset.Value) {
        firstPB_->__set_Value(pb.Value);
        return {true, false};
      }
    }
    return {false, false};
  }
};

// Confirmation as verifyPB; every other message in m, IsFirst also as firstPB.
// A first message's batch is kept once, in firstPB: the entry in m (which the
// completion rules read for its ids only) goes without it.
class verifyingTask : public task {
 public:
  using task::task;
  void store(const PonBean& pb) override {
    if (pb.IsVerify) {
      verifyPB_ = pb;
      return;
    }
    if (!pb.IsFirst || !pb.__isset.Batch) {
      m_[pb.Fromuuid] = pb;
      if (pb.IsFirst) firstPB_ = pb;
      return;
    }
    firstPB_ = pb;
    BatchPacket batch = std::move(firstPB_->Batch);
    firstPB_->Batch = BatchPacket();
    m_[pb.Fromuuid] = *firstPB_;
    firstPB_->Batch = std::move(batch);
  }
  // As store, the batch moved in instead of copied.
  void storeOwned(PonBean&& pb) override {
    if (pb.IsVerify || !pb.IsFirst || !pb.__isset.Batch) {
      store(pb);
      return;
    }
    BatchPacket batch = std::move(pb.Batch);
    pb.Batch = BatchPacket();
    m_[pb.Fromuuid] = pb;
    firstPB_ = std::move(pb);
    firstPB_->Batch = std::move(batch);
  }
  Error addOwnedPB(PonBean&& pb) override { return addLocked(pb, &pb); }
};

void dropDeletedFromCounterCache(TaskWare& w, const PonBean& pb) {
  if (!w.seams().counterCacheDel || !pb.__isset.Batch || !pb.Batch.__isset.Dels) return;
  for (const auto& k : pb.Batch.Dels) w.seams().counterCacheDel(k);
}

class batchTask : public verifyingTask {
 public:
  batchTask(TaskWare& w, int64_t txid) : verifyingTask(w, txid, 2, "batchTask") {}
  bool isBatchKind() const override { return true; }
  void logFinished(const PonBean& pb) override {
    if (auto* l = ware_.errLog())
      l->Error(name_, " is finish:txid:", txid_, ",pb.Fromuuid:", pb.Fromuuid);
  }
  std::pair<bool, bool> event() override {
    const bool alone = ware_.node().live.CLUSTER_NUM.load() == 0;
    if (!(firstPB_ && verifyPB_) && !alone) return {false, false};
    if (!txCallbackFunc(m_, ware_.peers().remoteRunUUID())) return {false, false};
    const std::vector<int64_t> running = ware_.peers().GetAllRunUUID();
    const std::vector<int64_t>* firstExec =
        firstPB_ && firstPB_->__isset.ExecNode ? &firstPB_->ExecNode : nullptr;
    for (auto& [id, pb] : m_) {
      const std::vector<int64_t>* cn = pb.__isset.ClusterNode ? &pb.ClusterNode : nullptr;
      const std::vector<int64_t>* en = pb.__isset.ExecNode ? &pb.ExecNode : nullptr;
      if (!util::ArrayEqual(cn, &running) || !util::ArrayEqual(en, firstExec)) return {true, true};
    }
    return {true, false};
  }
  // The coordinator's own write. Its back-log record names every linked peer
  // (written in the same atomic store write), so a coordinator that dies before
  // its peers confirmed still resends the commit at its next start.
  Error task_() override {
    const bool alone = ware_.node().live.CLUSTER_NUM.load() == 0;
    if (alone || (verifyPB_ && verifyPB_->DoCommit)) {
      if (!firstPB_) throw std::runtime_error("batchTask without its first message");
      TxSeams& s = ware_.seams();
      local_.wrote = true;
      local_.time = ware_.node().TimeNano();
      if (!alone) local_.peers = ware_.peers().GetRemoteUUIDS();
      Error e;
      try {
        if (s.commitBatch) {
          e = s.commitBatch(local_.time, *firstPB_, local_.peers);
        } else if (s.writePonBean) {
          e = s.writePonBean(local_.time, *firstPB_);
        }
      } catch (...) {
        e = CaughtError();
      }
      if (e) {
        local_.failed = true;
        if (s.fatalError) s.fatalError(e);
      } else {
        FAILPOINT("batch-after-local-write");
        dropDeletedFromCounterCache(ware_, *firstPB_);
      }
    }
    ware_.deldone(txid_);
    return Error();
  }
};

class batchProcessTask : public verifyingTask {
 public:
  batchProcessTask(TaskWare& w, int64_t txid) : verifyingTask(w, txid, 22, "batchProcessTask") {}
  bool isBatchKind() const override { return true; }
  void logFinished(const PonBean& pb) override {
    if (auto* l = ware_.errLog())
      l->Error(name_, " is finish:txid:", txid_, ",pb.Fromuuid:", pb.Fromuuid);
  }
  std::pair<bool, bool> event() override { return {firstPB_ && verifyPB_, false}; }
  // A failed write (an error or anything thrown) is returned, so that the
  // commit is refused and the coordinator keeps this node owed; the txid is
  // finished all the same (a resend of it is refused, and the catch-up that
  // follows the fatal error brings the batch).
  Error task_() override {
    Error r;
    if (verifyPB_->DoCommit) {
      try {
        // The back-log form carries the batch's commit time.
        r = ware_.doCommit(*firstPB_, verifyPB_->IsFirst ? TaskWare::ResentTime(*verifyPB_) : 0);
      } catch (...) {
        r = ware_.failedWrite(*firstPB_, CaughtError());
      }
    }
    ware_.deldone(txid_);
    return r;
  }
};

class statTask : public verifyingTask {
 public:
  statTask(TaskWare& w, int64_t txid) : verifyingTask(w, txid, 5, "statTask") {}
  std::pair<bool, bool> event() override { return {firstPB_ && verifyPB_, false}; }
  Error task_() override {
    if (!firstPB_->__isset.stat) {
      ware_.deldone(txid_);
      throw std::runtime_error("statTask: the announcement carries no state");
    }
    sys::Node& node = ware_.node();
    const sys::STATTYPE st = firstPB_->stat.stat;
    if (firstPB_->Fromuuid == node.UUID.load()) {
      if (ware_.seams().setStat)
        ware_.seams().setStat(st, firstPB_->stat.Timenano - node.TimeNano());
    } else {
      ware_.peers().setStat(firstPB_->Fromuuid, st, firstPB_->stat.Timenano);
      if (st != sys::RUN && ware_.seams().checkAndSetRunToReady)
        ware_.seams().checkAndSetRunToReady();
    }
    if (!node.opt.CLUSTER_NUM_FINAL) {
      const int n = static_cast<int>(ware_.peers().GetAllRunUUID().size());
      UpdateClusterNum(node.live.CLUSTER_NUM, st, n);
    }
    ware_.deldone(txid_);
    return Error();
  }
};

}  // namespace

void UpdateClusterNum(std::atomic<int>& clus, sys::STATTYPE announced, int n) {
  const int majority = (n + 1) / 2 + 1;
  const int c = clus.load();
  if (announced == sys::RUN) {
    if (0 < c && c < majority) clus.store(majority);
  } else if (announced == sys::PROXY) {
    if (n > 0 && n >= c) clus.store(majority);
  }
}

// ---- registry ----

TaskWare::TaskWare(sys::Node& node, Timers& timers, TxPeers& peers, TxSeams& seams,
                   logging::Logging* logger, logging::Logging* errLog, Nanos sweepEvery,
                   Nanos expiry)
    : node_(node),
      timers_(timers),
      peers_(peers),
      seams_(seams),
      logger_(logger),
      errLog_(errLog),
      sweepEvery_(sweepEvery),
      expiry_(expiry),
      trashTx_(container::NewLimitMap<int64_t, int8_t>(kTrashLimit).value()) {
  armSweep();
}

TaskWare::~TaskWare() { Shutdown(); }

void TaskWare::Shutdown() {
  {
    std::lock_guard l(sweepMu_);
    down_ = true;
    if (sweepTimer_) sweepTimer_->Cancel();
    sweepTimer_.reset();
  }
  // A caller waiting for a task's completion is released as at its time-out:
  // the timer service drops the timer that would release it.
  pool_.Range([](const int64_t&, const std::shared_ptr<task>& t) {
    t->ch()->Close();
    return true;
  });
}

void TaskWare::armSweep() {
  std::lock_guard l(sweepMu_);
  if (down_) return;
  sweepTimer_ = timers_.After(sweepEvery_, [this] {
    errRecover(logger_, "timerForExpired", [&] { sweep(); });
    armSweep();
  });
}

void TaskWare::sweep() {
  const int64_t now = node_.TimeNano();
  const int64_t limit = expiry_.count();
  expiredPoolCache_.BackForEach([&](const int64_t& txid, const int64_t& created) {
    if (now - created < limit) return false;
    delExpired(txid);
    return true;
  });
}

void TaskWare::goExec(std::function<void()> fn) {
  if (seams_.goExec) {
    seams_.goExec(std::move(fn));
    return;
  }
  if (node_.goPool && node_.goPool->Go(fn).ok()) return;
  fn();
}

std::shared_ptr<task> TaskWare::makeTask(const PonBean& pb) {
  const int64_t txid = pb.Txid;
  switch (pb.Ptype) {
    case 1:
      return std::make_shared<firstExecTask>(*this, txid, 1, "incrTask");
    case 2:
      return std::make_shared<batchTask>(*this, txid);
    case 3:
      return std::make_shared<firstExecTask>(*this, txid, 3, "getTask");
    case 4:
      return std::make_shared<syncKeyTask>(*this, txid);
    case 5:
      return std::make_shared<statTask>(*this, txid);
    case 6:
      return std::make_shared<loadTask>(*this, txid);
    case 7:
      return std::make_shared<timeTask>(*this, txid);
    case 8:
      return std::make_shared<linkedPeersTask>(*this, txid, 8, "seqTask");
    case 22:
      return std::make_shared<batchProcessTask>(*this, txid);
    case 31:
      return std::make_shared<getRemoteTask>(*this, txid);
    default:
      return nullptr;
  }
}

std::pair<std::shared_ptr<task>, Error> TaskWare::_newTask(const PonBean& pb, PonBean* owned) {
  auto [t, ok] = pool_.Get(pb.Txid);
  if (!ok) {
    t = makeTask(pb);
    if (t == nullptr) {
      if (errLog_) errLog_->Error("no task kind for Ptype:", pb.Ptype, ",txid:", pb.Txid);
      return {nullptr, Error::Text("unknown Ptype " + std::to_string(pb.Ptype))};
    }
    pool_.Put(pb.Txid, t);
    count_.fetch_add(1);
    expiredPoolCache_.Put(pb.Txid, node_.TimeNano());
    // Made beside a Shutdown: closed by it or here.
    bool down;
    {
      std::lock_guard l(sweepMu_);
      down = down_;
    }
    if (down) t->ch()->Close();
  }
  if (owned != nullptr) return {t, t->addOwnedPB(std::move(*owned))};
  return {t, t->addPB(pb)};
}

std::pair<std::shared_ptr<task>, Error> TaskWare::pubTaskPB(const PonBean& pb) {
  lock::NumlockGuard g(mux_, pb.Txid);
  return _newTask(pb);
}

std::pair<std::shared_ptr<task>, Error> TaskWare::pubTaskPB(PonBean&& pb) {
  lock::NumlockGuard g(mux_, pb.Txid);
  return _newTask(pb, &pb);
}

std::optional<Error> TaskWare::pubLiveTaskPB(const PonBean& pb, int64_t peer) {
  lock::NumlockGuard g(mux_, pb.Txid);
  auto [t, ok] = pool_.Get(pb.Txid);
  if (!ok) return std::nullopt;
  const bool counterBroadcast = pb.Ptype == 1 && pb.IsExcu;
  // A counter broadcast carries the fields of the request it answers (its
  // Fromuuid is the requester, not the issuer on the link), so the sender
  // checks below do not fit it. It belongs to a counter task only: any other
  // kind would take it as a first message or a confirmation from any node.
  if (counterBroadcast && t->ptype() != 1) {
    if (errLog_)
      errLog_->Error("refused counter broadcast of txid:", pb.Txid, " from:", pb.Fromuuid,
                     " on the link of:", peer, " for:", t->kindName());
    return Error::Text("counter broadcast for a task of another kind");
  }
  if (!counterBroadcast) {
    if (pb.Fromuuid != peer) {
      if (errLog_)
        errLog_->Error("refused message of txid:", pb.Txid, " from:", pb.Fromuuid,
                       " on the link of:", peer);
      return Error::Text("message not from the link's peer");
    }
    const int64_t coordinator = t->coordinator();
    if (pb.IsVerify && coordinator != pb.Fromuuid) {
      if (errLog_) errLog_->Error("refused confirmation of txid:", pb.Txid, " from:", pb.Fromuuid);
      return Error::Text("confirmation not from the transaction's coordinator");
    }
    // A first message replaces the kept one (and with it the coordinator):
    // taken only from the sender of the first one.
    if (pb.IsFirst && coordinator != 0 && coordinator != pb.Fromuuid) {
      if (errLog_) errLog_->Error("refused first message of txid:", pb.Txid, " from:", pb.Fromuuid);
      return Error::Text("first message not from the transaction's coordinator");
    }
  }
  return t->addPB(pb);
}

std::optional<Error> TaskWare::pubUnconfirmedView(const PonBean& pb, int64_t peer) {
  if (pb.Ptype != 22 || pb.IsFirst || pb.IsVerify || pb.Fromuuid != peer) return std::nullopt;
  // Only when the stripe is free: other transactions of the stripe hold it
  // across their completion, a store write.
  lock::NumlockGuard held(mux_, pb.Txid, std::try_to_lock);
  if (!held.owns()) return std::nullopt;
  auto [t, ok] = pool_.Get(pb.Txid);
  if (!ok || !t->addViewUnconfirmed(pb)) return std::nullopt;
  return Error();
}

std::optional<std::pair<std::shared_ptr<task>, Error>> TaskWare::tryNewTask(PonBean&& pb) {
  lock::NumlockGuard held(mux_, pb.Txid, std::try_to_lock);
  if (!held.owns()) return std::nullopt;
  if (auto [t, ok] = pool_.Get(pb.Txid); ok) return std::nullopt;
  return _newTask(pb, &pb);
}

std::shared_ptr<task> TaskWare::Get(int64_t txid) const {
  auto [t, ok] = pool_.Get(txid);
  return ok ? t : nullptr;
}

void TaskWare::deldone(int64_t txid) {
  if (pool_.Del(txid)) count_.fetch_sub(1);
  trashTx_->Put(txid, 1);
  goExec([this, txid] { expiredPoolCache_.Del(txid); });
}

void TaskWare::delExpired(int64_t txid) {
  if (pool_.Del(txid)) count_.fetch_sub(1);
  goExec([this, txid] { expiredPoolCache_.Del(txid); });
}

Error TaskWare::doCommit(const PonBean& pb, int64_t resentAt) {
  const sys::STATTYPE st = node_.SYS_STAT.load();
  // A PROXY node drops it and leaves it to its catch-up, unless it is a resend
  // older than the catch-up looks back (see applyResentCommit): written then,
  // at its commit time, which leaves the newest binary-log time as it is.
  const bool old =
      st == sys::PROXY && resentAt > 0 && seams_.catchUpReaches && !seams_.catchUpReaches(resentAt);
  if (st == sys::PROXY && !old) return Error();
  if (old) return writeAt(resentAt, pb);
  Error e;
  try {
    if (seams_.commitOrCache) {
      e = seams_.commitOrCache(node_.TimeNano(), pb);
    } else if (st == sys::RUN) {
      if (seams_.writePonBean) e = seams_.writePonBean(node_.TimeNano(), pb);
    } else if (seams_.WriteCacheLog) {
      e = seams_.WriteCacheLog(pb);
    }
  } catch (...) {
    e = CaughtError();
  }
  if (e) return failedWrite(pb, e);
  if (st == sys::RUN) dropDeletedFromCounterCache(*this, pb);
  return Error();
}

Error TaskWare::failedWrite(const PonBean& pb, const Error& e) {
  try {
    if (errLog_) errLog_->Error("commit write failed txid:", pb.Txid, " ", e.text());
  } catch (...) {
  }
  if (seams_.fatalError) seams_.fatalError(e);
  return e;
}

Error TaskWare::applyResentCommit(const PonBean& pb) {
  lock::NumlockGuard g(mux_, pb.Txid);
  if (auto [t, ok] = pool_.Get(pb.Txid); ok) {
    if (t->coordinator() != pb.Fromuuid) {
      return Error::Text("confirmation not from the transaction's coordinator");
    }
    return t->addPB(pb);
  }
  if (trashTx_->Has(pb.Txid)) return Error::Code(sys::ERR_TXOVER);
  int64_t t = ResentTime(pb);
  if (t == 0) t = node_.TimeNano();
  // A PROXY node drops it, as it drops every commit it gets (with or without
  // its task). Written at its commit time, the batch would move the newest
  // time of this node's binary log past the commits it dropped before, and its
  // catch-up, once READY again, starts from that time and would never bring
  // them. Acknowledged (the coordinator owes it nothing more: the catch-up
  // brings it) and not finished here, so that a later copy is not refused.
  // Unless the catch-up would not reach it (this node wrote later batches
  // before it turned PROXY): it is written then, which leaves the newest time
  // as it is, instead of being lost here for good.
  if (node_.IsPROXY() && (!seams_.catchUpReaches || seams_.catchUpReaches(t))) return Error();
  // Resends reach a peer in any order (each waits for the link on its own).
  // A peer still catching up keeps the commit in its cache log like any other:
  // its catch-up brings the batches in their commit order and the replay skips
  // those; written at once, an older batch would land after a newer one of
  // the same keys, behind the newest time the catch-up starts from.
  if (Error e = writeAt(t, pb)) return e;
  trashTx_->Put(pb.Txid, 1);
  return Error();
}

int64_t TaskWare::ResentTime(const PonBean& pb) {
  if (!pb.__isset.Pbtime || pb.Pbtime.size() != 8) return 0;
  return pimo::BytesToInt64(pb.Pbtime);
}

Error TaskWare::writeAt(int64_t t, const PonBean& pb) {
  Error e;
  try {
    if (seams_.commitOrCache) {
      e = seams_.commitOrCache(t, pb);
    } else if (seams_.writePonBean) {
      e = seams_.writePonBean(t, pb);
    }
  } catch (...) {
    e = CaughtError();
  }
  if (e) return failedWrite(pb, e);
  dropDeletedFromCounterCache(*this, pb);
  return Error();
}

}  // namespace vask::level1
