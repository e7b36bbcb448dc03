#include "level1/core/vstat.h"

#include <algorithm>

#include "key/key.h"
#include "level0/level0.h"
#include "level1/core/core.h"
#include "level1/core/vklog.h"
#include "level1/link/vkcontext.h"
#include "level1/node_choice.h"
#include "level1/recover.h"
#include "pimo/util/bytes.h"
#include "sys/failpoint.h"

namespace vask::level1 {

namespace {

constexpr int kRunAttempts = 10;
constexpr int64_t kCleanRound = 1000;

Nanos Dur(sys::Duration d) { return std::chrono::duration_cast<Nanos>(d); }

// The announcement whose own application is running on this thread: set by
// announce around the add that completes this node's state task (the task
// applies it inline, on the adding thread).
struct Applying {
  uint64_t epoch;
};
thread_local const Applying* tlApplying = nullptr;

PonBean baseBean(int16_t ptype, int64_t txid, int64_t own) {
  PonBean pb;
  pb.Ptype = ptype;
  pb.OpType = 0;
  pb.Txid = txid;
  pb.Fromuuid = own;
  pb.IsPass = true;
  pb.IsFirst = true;
  pb.IsExcu = false;
  pb.IsVerify = false;
  pb.DoCommit = true;
  pb.Mode = 0;
  return pb;
}

Error exError(const std::shared_ptr<sys::Exception>& ex) {
  if (ex && ex->Code.load() > 0) return Error::Code(ex->Code.load());
  return Error();
}

}  // namespace

// ---- StatAdmin ----

void StatAdmin::put(int64_t id) { nodeStatMap.Put(id, 1); }

void StatAdmin::clear() {
  std::lock_guard l(tx_.statLock);
  tx_.clearLocked();
}

std::set<int64_t> StatAdmin::pulled() const {
  std::set<int64_t> out;
  nodeStatMap.Range([&](const int64_t& id, const uint8_t&) {
    out.insert(id);
    return true;
  });
  return out;
}

void StatAdmin::addInject(int64_t id, std::function<void()> hook) {
  injectMap.Put(id, std::move(hook));
}

void StatAdmin::syncRunInject() {
  std::lock_guard l(mux);
  injectMap.Range([&](const int64_t& id, const std::function<void()>& hook) {
    if (!hook) return true;
    SyncTx* tx = &tx_;
    tx_.startJob([tx, id, hook] {
      Error e = errRecover(tx->errLog_, "syncRunInject", [&] { hook(); });
      if (e) tx->logErr("on-RUN hook " + std::to_string(id) + " failed: " + e.text());
    });
    return true;
  });
}

bool StatAdmin::logCaughtUp() {
  const int64_t last = tx_.seams.lastLogTime ? tx_.seams.lastLogTime() : 0;
  const int64_t first = tx_.seams.firstCacheTime ? tx_.seams.firstCacheTime() : 0;
  if (last >= first) return true;
  // The first cached commit carries this node's clock at caching, the pulled
  // records their writers' clocks at writing, which may be earlier for the
  // same commit: compared alone, a cluster that stops committing (or commits
  // only while this node is slow to answer) leaves the node READY for ever.
  // A complete catch-up run that began after the first commit was cached has
  // every peer's log as of a time when this node was already caching.
  return tx_.pulledFrom_.load() > first;
}

bool StatAdmin::peersSynced() {
  std::set<int64_t> linked;
  for (const auto& vc : tx_.core_.nodeWare().GetAllVkContext()) {
    // A PROXY peer is never pulled: while one is linked, this node is not
    // caught up (also when it was pulled before it turned PROXY).
    if (vc->stat() == sys::PROXY) return false;
    linked.insert(vc->RemoteUuid());
  }
  const std::set<int64_t> got = pulled();
  // Compared as sets: a peer that left and another that came keep the size.
  if (got != linked) return false;
  if (static_cast<int64_t>(got.size()) < tx_.node_.live.CLUSTER_NUM.load() - 1) return false;
  for (int64_t id : tx_.core_.nodeWare().remoteRunUUID()) {
    if (got.count(id) == 0) return false;
  }
  return true;
}

bool StatAdmin::isSyncOver() { return logCaughtUp() && peersSynced(); }

void StatAdmin::pullData() {
  if (!tx_.vk_) return;
  std::lock_guard m(mux);
  std::vector<int64_t> targets;
  uint64_t epoch = 0;
  {
    std::lock_guard s(tx_.statLock);
    if (!tx_.node_.IsREADY()) return;
    NodeWare& nw = tx_.core_.nodeWare();
    std::set<int64_t> linked;
    std::set<int64_t> proxy;
    for (const auto& vc : nw.GetAllVkContext()) {
      linked.insert(vc->RemoteUuid());
      if (vc->stat() == sys::PROXY) proxy.insert(vc->RemoteUuid());
    }
    // A peer no longer linked leaves the set: a later link must be pulled anew.
    bool dropped = false;
    for (int64_t id : pulled()) {
      if (linked.count(id) == 0) dropped = nodeStatMap.Del(id) || dropped;
    }
    if (dropped) tx_.epoch_++;
    if (pulled() == linked) return;
    if (static_cast<int64_t>(linked.size()) + 1 < tx_.node_.live.CLUSTER_NUM.load()) return;
    for (int64_t id : linked) {
      if (proxy.count(id) == 0) targets.push_back(id);
    }
    epoch = tx_.epoch_;
  }
  // Pulled one after the other without statLock: link losses, fatal errors and
  // operators are not held up by the transfers.
  const int64_t began = tx_.node_.TimeNano();
  bool all = true;
  for (int64_t id : targets) {
    if (tx_.down_.load()) return;
    const bool ok = tx_.vk_->pullData(id);
    std::lock_guard s(tx_.statLock);
    if (tx_.epoch_ != epoch || !tx_.node_.IsREADY()) return;  // reset meanwhile: next tick
    if (ok && tx_.core_.nodeWare().hasUUID(id)) {
      put(id);
    } else {
      all = false;
    }
  }
  std::lock_guard s(tx_.statLock);
  if (all && tx_.epoch_ == epoch) {
    tx_.pulledFrom_.store(began);
    tx_.caughtUpAt_.store(tx_.ticks_.load());
    if (logging::Logging* l = tx_.node_.SysLog()) l->Info("catch-up pulled every peer");
  }
}

void StatAdmin::amendPull() {
  std::lock_guard s(tx_.statLock);
  if (isSyncOver() || logCaughtUp() || !peersSynced()) return;
  tx_.clearLocked();
}

// ---- SyncTx ----

SyncTx::SyncTx(sys::Node& node, Core& core, LogAdmin* vk, level0::Level0* l0,
               logging::Logging* logger, logging::Logging* errLog, StatTiming timing)
    : node_(node),
      core_(core),
      vk_(vk),
      l0_(l0),
      logger_(logger),
      errLog_(errLog),
      timing_(timing) {}

SyncTx::~SyncTx() { Shutdown(); }

namespace {
const char* StatName(sys::STATTYPE s) {
  switch (s) {
    case sys::READY:
      return "READY";
    case sys::PROXY:
      return "PROXY";
    case sys::RUN:
      return "RUN";
  }
  return "?";
}
}  // namespace

void SyncTx::changeStat(sys::STATTYPE to, const std::string& cause) {
  const sys::STATTYPE from = node_.SYS_STAT.load();
  node_.SetStat(to, 0);
  if (from == sys::RUN && to != sys::RUN && seams.leftRun) seams.leftRun();
  // On the system log, which is always on.
  try {
    if (logging::Logging* l = node_.SysLog()) {
      l->Info("node state ", StatName(from), " -> ", StatName(to), ": ", cause);
    }
  } catch (...) {
  }
}

void SyncTx::logInfo(const std::string& s) {
  if (logger_) logger_->Info(s);
}
void SyncTx::logErr(const std::string& s) {
  if (errLog_) errLog_->Error(s);
  if (logger_) logger_->Error(s);
}

void SyncTx::init() {
  // Held until the jobs exist: Shutdown joins them only after a start ended.
  std::lock_guard l(initMu_);
  if (started_.exchange(true) || down_.load()) return;
  Error e = errRecover(logger_, "backInit", [&] { backInit(); });
  (void)e;
  flowThread_ = std::thread([this] { flow(); });
  cleanThread_ = std::thread([this] { cleanLoop(); });
}

void SyncTx::Stop() {
  down_.store(true);
  {
    std::lock_guard l(loopMu_);
    loopCv_.notify_all();
  }
  std::lock_guard l(jobsMu_);
  for (auto& [sig, expired] : waits_) sig->Expire(expired);
}

void SyncTx::Shutdown() {
  Stop();
  {
    std::lock_guard i(initMu_);
    if (flowThread_.joinable()) flowThread_.join();
    if (cleanThread_.joinable()) cleanThread_.join();
  }
  std::unique_lock l(jobsMu_);
  jobsCv_.wait(l, [&] { return jobs_ == 0; });
}

bool SyncTx::startJob(std::function<void()> fn) {
  {
    std::lock_guard l(jobsMu_);
    if (down_.load()) return false;
    jobs_++;
  }
  auto run = [this, fn = std::move(fn)] {
    Error e = errRecover(logger_, "state machine job", fn);
    if (e) logErr("state machine job failed: " + e.text());
    std::lock_guard l(jobsMu_);
    if (--jobs_ == 0) jobsCv_.notify_all();
  };
  if (core_.pool().Go(run)) return true;
  std::lock_guard l(jobsMu_);
  if (--jobs_ == 0) jobsCv_.notify_all();
  return false;
}

Error SyncTx::waitTask(const std::shared_ptr<task>& t, Nanos d) {
  if (t->isDone()) return t->onError();
  auto sig = t->ch();
  auto expired = std::make_shared<bool>(false);
  {
    std::lock_guard l(jobsMu_);
    if (down_.load()) return Error::Code(sys::ERR_TIMEOUT);
    waits_.emplace_back(sig, expired);
  }
  auto timer = core_.timers().After(d, [sig, expired] { sig->Expire(expired); });
  const bool got = sig->WaitRecv(expired);
  timer->Cancel();
  {
    std::lock_guard l(jobsMu_);
    waits_.erase(std::remove_if(waits_.begin(), waits_.end(),
                                [&](const auto& w) { return w.second == expired; }),
                 waits_.end());
  }
  if (!got) return Error::Code(sys::ERR_TIMEOUT);
  return t->onError();
}

// ---- jobs ----

void SyncTx::TickNow() {
  std::lock_guard l(loopMu_);
  tickFlag_ = cleanFlag_ = true;
  loopCv_.notify_all();
}

void SyncTx::loopWait(Nanos period, bool& flag) {
  std::unique_lock l(loopMu_);
  auto ready = [&] { return down_.load() || flag; };
  if (timing_.autoTick) {
    loopCv_.wait_for(l, period, ready);
  } else {
    loopCv_.wait(l, ready);
  }
  flag = false;
}

void SyncTx::flow() {
  while (!down_.load()) {
    loopWait(timing_.tick, tickFlag_);
    if (down_.load()) return;
    RunTick();
  }
}

void SyncTx::cleanLoop() {
  while (!down_.load()) {
    loopWait(timing_.cleanTick, cleanFlag_);
    if (down_.load()) return;
    RunCleanTick();
  }
}

void SyncTx::RunTick() {
  std::lock_guard l(tickMu_);
  if (down_.load()) return;
  ticks_.fetch_add(1);
  Error e = errRecover(logger_, "flow", [&] { flowTick(); });
  if (e) logErr("state driver tick failed: " + e.text());
}

void SyncTx::RunCleanTick() {
  std::lock_guard l(cleanMu_);
  if (down_.load()) return;
  Error e = errRecover(logger_, "CleanIdxsCache", [&] { CleanIdxsCache(); });
  if (e) logErr("index cleanup failed: " + e.text());
  if (afterClean_ && !down_.load()) {
    if (Error f = errRecover(logger_, "afterClean", [&] { afterClean_(); })) {
      logErr("after the index cleanup: " + f.text());
    }
  }
}

void SyncTx::SetAfterClean(std::function<void()> fn) {
  std::lock_guard l(cleanMu_);
  afterClean_ = std::move(fn);
}

int SyncTx::linkedCount() { return static_cast<int>(core_.nodeWare().GetRemoteUUIDS().size()); }
int SyncTx::runCount() { return static_cast<int>(core_.nodeWare().GetAllRunUUID().size()); }

void SyncTx::replayCache() {
  if (!vk_) return;
  if (Error e = vk_->LoadCacheLog()) fatalError(e);
}

void SyncTx::flowTick() {
  if (vk_) vk_->PruneApplied();
  const sys::STATTYPE st = node_.SYS_STAT.load();
  if (st != sys::PROXY && (st == sys::RUN || statAdmin.isSyncOver())) replayCache();
  const bool ready = node_.IsREADY() && statAdmin.isSyncOver() &&
                     linkedCount() + 1 >= node_.live.CLUSTER_NUM.load();
  if (ready) {
    if (node_.TIME_DEVIATION.load() == 0) {
      if (Error e = pos_time()) {
        logErr("pos_time failed: " + e.text());
        return;
      }
    }
    if (Error e = ready2Run()) {
      logErr("ready2Run failed: " + e.text());
    } else {
      replayCache();
    }
    if (seams.tokenInit) seams.tokenInit();
    return;
  }
  if (node_.IsREADY() && !statAdmin.isSyncOver()) {
    statAdmin.pullData();
    statAdmin.amendPull();
  }
}

Error SyncTx::pos_time() {
  NodeWare& nw = core_.nodeWare();
  const int64_t own = node_.UUID.load();
  const std::vector<int64_t> linked = nw.GetRemoteUUIDS();
  const int64_t chosen = pon(node_, linked).ExcuNode("time");
  PonBean pb = baseBean(7, core_.ids()._newTxId(), own);
  pb.__set_ExecNode({chosen});
  auto [t, e] = core_.taskWare().pubTaskPB(pb);
  if (!t) return e ? e : Error::Code(sys::ERR_UNDEFINED);
  if (Error b = exError(nw.broadcastSync(pb, PON2, nw.WaitTimeout(), false))) {
    core_.taskWare().deldone(pb.Txid);
    return b;
  }
  if (Error w = waitTask(t, nw.ReadTimeout())) {
    core_.taskWare().deldone(pb.Txid);
    return w;
  }
  int64_t pass = 0;
  int64_t runPeer = 0;
  for (const auto& [id, a] : t->getAllPB()) {
    if (id == own || !a.__isset.timeBean) continue;
    if (a.timeBean.IsPass) {
      pass++;
    } else if (a.timeBean.RunUUID > 0) {
      runPeer = a.timeBean.RunUUID;
    }
  }
  int64_t with = 0;
  if (pass < static_cast<int64_t>(linked.size()) / 2) {
    if (runPeer > 0) {
      with = runPeer;
    } else if (logger_) {
      logger_->Warn("pos_time warn,excuuuid:", chosen);
    }
  } else if (chosen != own) {
    with = chosen;
  }
  if (with != 0 && seams.syncTime) seams.syncTime(with);
  return Error();
}

Error SyncTx::ready2Run() {
  uint64_t epoch = 0;
  {
    std::lock_guard l(statLock);
    if (!node_.IsREADY() || !statAdmin.isSyncOver() ||
        linkedCount() + 1 < node_.live.CLUSTER_NUM.load()) {
      return Error();
    }
    epoch = epoch_;
  }
  Error e;
  for (int i = 0; i < kRunAttempts && !down_.load(); ++i) {
    e = announce(sys::RUN, 0, epoch);
    if (!e) break;
  }
  if (vk_) vk_->ResetSyncCount();
  statAdmin.syncRunInject();
  return e;
}

Error SyncTx::pos_stat(sys::STATTYPE stat, int64_t timenano) {
  uint64_t epoch;
  {
    std::lock_guard l(statLock);
    epoch = epoch_;
  }
  return announce(stat, timenano, epoch);
}

Error SyncTx::announce(sys::STATTYPE stat, int64_t timenano, uint64_t epoch) {
  NodeWare& nw = core_.nodeWare();
  const int64_t own = node_.UUID.load();
  PonBean first = baseBean(5, core_.ids()._newTxId(), own);
  Stat s;
  s.stat = stat;
  s.Timenano = timenano;
  first.__set_stat(s);
  auto [t, e] = core_.taskWare().pubTaskPB(first);
  if (!t) return e ? e : Error::Code(sys::ERR_UNDEFINED);
  if (Error b = exError(nw.broadcastSync(first, PON2, nw.WaitTimeout(), false))) {
    core_.taskWare().deldone(first.Txid);
    return b;
  }
  PonBean verify = baseBean(5, first.Txid, own);
  verify.IsFirst = false;
  verify.IsVerify = true;
  if (Error b = exError(nw.broadcastSync(verify, PON2, nw.WaitTimeout(), false))) {
    core_.taskWare().deldone(first.Txid);
    return b;
  }
  {
    const Applying a{epoch};
    const Applying* prev = tlApplying;
    tlApplying = &a;
    (void)t->addPB(verify);
    tlApplying = prev;
  }
  return waitTask(t, nw.ReadTimeout());
}

void SyncTx::announceLocked(sys::STATTYPE stat) {
  std::lock_guard l(annMu_);
  annQueue_.push_back({stat, epoch_});
  if (annRunning_) return;
  annRunning_ = true;
  if (!startJob([this] { drainAnnouncements(); })) {
    annRunning_ = false;
    annQueue_.clear();
  }
}

bool SyncTx::Announcing() {
  std::lock_guard l(annMu_);
  return annRunning_ || !annQueue_.empty();
}

// One announcement after the other: peers apply them in the order they were made.
void SyncTx::drainAnnouncements() {
  for (;;) {
    Announce a;
    {
      std::lock_guard l(annMu_);
      if (annQueue_.empty() || down_.load()) {
        annQueue_.clear();
        annRunning_ = false;
        return;
      }
      a = annQueue_.front();
      annQueue_.pop_front();
    }
    Error e = errRecover(logger_, "pos_stat", [&] { return announce(a.stat, 0, a.epoch); });
    if (e) logErr("pos_stat " + std::to_string(a.stat) + " failed: " + e.text());
  }
}

void SyncTx::clearLocked() {
  std::vector<int64_t> ids;
  statAdmin.nodeStatMap.Range([&](const int64_t& id, const uint8_t&) {
    ids.push_back(id);
    return true;
  });
  for (int64_t id : ids) statAdmin.nodeStatMap.Del(id);
  pulledFrom_.store(0);
  epoch_++;
}

// ---- transitions ----

void SyncTx::checkAndResetStat() {
  std::lock_guard l(statLock);
  // A lost link invalidates pulls in flight; a peer no longer linked leaves
  // the pulled set (linked again later, it is pulled anew).
  epoch_++;
  const std::vector<int64_t> linkedV = core_.nodeWare().GetRemoteUUIDS();
  const std::set<int64_t> linked(linkedV.begin(), linkedV.end());
  for (int64_t id : statAdmin.pulled()) {
    if (linked.count(id) == 0) statAdmin.nodeStatMap.Del(id);
  }
  if (static_cast<int>(linked.size()) + 1 < node_.live.CLUSTER_NUM.load() && node_.IsRUN()) {
    changeStat(sys::READY, "links lost: " + std::to_string(linked.size()) +
                               " linked peers, cluster size " +
                               std::to_string(node_.live.CLUSTER_NUM.load()));
    clearLocked();
    announceLocked(sys::READY);
  }
}

Error SyncTx::checkAndSetRunToReady() {
  std::lock_guard l(statLock);
  if (runCount() >= node_.live.CLUSTER_NUM.load()) return Error();
  if (!node_.IsRUN()) return Error::Code(sys::ERR_SETSTAT);
  changeStat(sys::READY, "a peer left RUN: " + std::to_string(runCount()) +
                             " running nodes, cluster size " +
                             std::to_string(node_.live.CLUSTER_NUM.load()));
  clearLocked();
  announceLocked(sys::READY);
  return Error();
}

void SyncTx::fatalErrorLocked(const Error& err) {
  // The state change is made whatever memory is left; its log line may go.
  try {
    FAILPOINT("fatal-error-log");
    const std::string line = "Fatal Error: set stat to PROXY,[" +
                             std::to_string(node_.UUID.load()) + "] Error:" + err.text();
    node_.FmtLog(line);
    logErr(line);
  } catch (...) {
  }
  changeStat(sys::PROXY, "fatal error: " + err.text());
  epoch_++;
  announceLocked(sys::PROXY);
}

void SyncTx::fatalError(const Error& err) {
  std::lock_guard l(statLock);
  fatalErrorLocked(err);
}

Error SyncTx::tryRunToProxy() {
  std::unique_lock l(statLock, std::try_to_lock);
  if (!l.owns_lock() || !node_.IsRUN()) return Error::Code(sys::ERR_SETSTAT);
  clearLocked();
  changeStat(sys::PROXY, "operator");
  announceLocked(sys::PROXY);
  return Error();
}

Error SyncTx::tryProxyToReady() {
  std::unique_lock l(statLock, std::try_to_lock);
  if (!l.owns_lock() || !node_.IsPROXY()) return Error::Code(sys::ERR_SETSTAT);
  clearLocked();
  changeStat(sys::READY, "operator");
  announceLocked(sys::READY);
  return Error();
}

void SyncTx::setStat(sys::STATTYPE stat, int64_t delay) {
  const Applying* a = tlApplying;
  std::lock_guard l(statLock);
  if (delay > 0) {
    if (logging::Logging* l = node_.SysLog()) {
      l->Info("node state ", StatName(stat), " in ", delay, " ns: own announcement");
    }
    node_.SetStat(stat, delay);
    return;
  }
  // An announcement overtaken by a later change of state is not applied here;
  // that change's own announcement follows it to the peers.
  const bool stale = a != nullptr && a->epoch != epoch_;
  if (stat != sys::RUN) {
    if (!stale && node_.SYS_STAT.load() != stat) {
      changeStat(stat, "own announcement");
      epoch_++;
    }
    return;
  }
  // RUN only from READY, still caught up and with enough peers; otherwise the
  // peers, which took the announcement, are told the state this node is in.
  if (stale || !node_.IsREADY() || !statAdmin.peersSynced() ||
      linkedCount() + 1 < node_.live.CLUSTER_NUM.load()) {
    logInfo("announced RUN not applied: state " + std::to_string(node_.SYS_STAT.load()));
    announceLocked(node_.SYS_STAT.load());
    return;
  }
  // The cache log is replayed and RUN set in one hold of the commit-order lock:
  // no commit is cached after the replay.
  Error e;
  if (vk_) {
    e = vk_->LoadCacheLog([this] { changeStat(sys::RUN, "caught up, RUN announced"); });
  } else {
    changeStat(sys::RUN, "caught up, RUN announced");
  }
  epoch_++;
  if (e) fatalErrorLocked(e);
}

// ---- background jobs ----

void SyncTx::backInit() {
  if (!vk_) return;
  vk_->ReplayBackLog([this](const PonBean& pb, int64_t peer) {
    if (seams.resend) seams.resend(pb, peer);
  });
}

void SyncTx::CleanIdxsCache() {
  if (!l0_) return;
  const int64_t c = node_.MAXDELSEQCURSOR.load();
  const int64_t max = node_.MAXDELSEQ.load();
  if (max - c < kCleanRound) return;
  // Index-value counters are never deleted: an insert that drew an entry
  // number and has not committed yet is invisible in any store, so no node can
  // prove that a value has no entries left, and a counter deleted under such an
  // insert would hand its number out again. A counter costs one key per value
  // ever indexed; the round only consumes this node's records.
  std::vector<std::string> records;
  for (int64_t i = c; i < c + kCleanRound && i <= max; ++i) {
    const std::string rk = key::KeyLevel3.SeqForDel(std::to_string(i));
    if (l0_->Has(rk)) records.push_back(rk);
  }
  const int64_t next = c + kCleanRound;
  db::KV puts{{key::KeyLevel3.KeyMaxDelSeqCursor(), pimo::Int64ToBytes(next)}};
  if (Error e = l0_->Batch(puts, records)) {
    logErr("index cleanup: local write failed: " + e.text());
    return;
  }
  node_.MAXDELSEQCURSOR.store(next);
}

}  // namespace vask::level1
