#include "level1/service/vnet_service.h"

#include "level1/addr.h"
#include "level1/batch_log.h"
#include "level1/core/syncpos.h"
#include "level1/link/vkcontext.h"
#include "level1/recover.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::level1 {

namespace {

Nanos Dur(sys::Duration d) { return std::chrono::duration_cast<Nanos>(d); }

constexpr Nanos kAlltime = std::chrono::seconds(864000);

}  // namespace

VnetService::VnetService(sys::Node& node, std::shared_ptr<log::Logs> logs,
                         std::shared_ptr<keystore::Keystore> keystore,
                         std::shared_ptr<level0::Level0> level0, ServiceConfig cfg)
    : node_(node),
      logs_(std::move(logs)),
      keystore_(std::move(keystore)),
      level0_(std::move(level0)) {
  logging::Logging* logger = logs_ ? &logs_->Logger : nullptr;
  logging::Logging* errLog = logs_ ? &logs_->LoggerError : nullptr;
  core_ = std::make_unique<Core>(node, logger, errLog, std::move(cfg.timers), cfg.coreTiming);
  LinkConfig lc;
  lc.timing = cfg.linkTiming;
  lc.log = logger;
  lc.errLog = errLog;
  std::weak_ptr<keystore::Keystore> ks = keystore_;
  lc.encrypt = [ks, &node](std::string_view msg) -> Result<std::string> {
    auto k = ks.lock();
    if (!k) return Error::Text("key store not available");
    return k->RsaEncrypt(msg, node.opt.PUBLICKEY);
  };
  lc.decrypt = [ks, &node](std::string_view c) -> Result<std::string> {
    auto k = ks.lock();
    if (!k) return Error::Text("key store not available");
    return k->RsaDecrypt(c, node.opt.PRIVATEKEY);
  };
  lc.newId = [this] { return core_->ids()._newTxId(); };
  link_ = std::make_unique<LinkLayer>(node, *core_, core_->timers(), core_->pool(), std::move(lc));
  handlers_ = std::make_unique<Handlers>(node, *core_, logger, errLog);
  BindTransactions(*handlers_, *core_);
  if (logs_ && level0_) bindLogAdmin(logger, errLog);
  bindLevel1(logger, errLog);
  bindTokens(logger, errLog);
  link_->SetHandlers(handlers_.get());
  bindStatMachine(logger, errLog, cfg.statTiming);
}

void VnetService::bindStatMachine(logging::Logging* logger, logging::Logging* errLog,
                                  StatTiming timing) {
  syncTx_ = std::make_unique<SyncTx>(node_, *core_, vklog_.get(), vklog_ ? level0_.get() : nullptr,
                                     logger, errLog, timing);
  SyncTx* tx = syncTx_.get();
  NodeWare* nw = &core_->nodeWare();
  LinkLayer* link = link_.get();
  StatSeams& s = tx->seams;
  s.syncTime = [nw, link](int64_t peer) {
    if (auto vc = nw->GetVkContext(peer)) link->syncTime(vc);
  };
  if (logs_) {
    log::Logs* l = logs_.get();
    s.lastLogTime = [l] { return l->BinLog ? l->BinLog->LastStat().lastTime : 0; };
    s.firstCacheTime = [l] { return l->CacheLog ? l->CacheLog->FristStat().fristTime : 0; };
  }
  s.resend = [nw](const PonBean& pb, int64_t peer) {
    nw->sendPbAlltime(pb, PON, peer, nw->timing().resendSpan, true);
  };
  // Start, operators, the tasks, link losses and ReInit.
  auto prev = std::move(seams.StartCoreJobs);
  seams.StartCoreJobs = [prev, tx] {
    if (prev) prev();
    tx->init();
  };
  seams.TryRunToProxy = [tx] { return tx->tryRunToProxy(); };
  seams.TryProxyToReady = [tx] { return tx->tryProxyToReady(); };
  TxSeams& ts = core_->txSeams();
  ts.fatalError = [tx](const Error& e) { tx->fatalError(e); };
  ts.setStat = [tx](sys::STATTYPE st, int64_t delay) { tx->setStat(st, delay); };
  ts.checkAndSetRunToReady = [tx] { (void)tx->checkAndSetRunToReady(); };
  core_->onLinkLost = [tx] { tx->checkAndResetStat(); };
  // Counter cells built in one RUN period are never drawn from in a later one.
  if (level1_) {
    SyncPos* pos = &level1_->pos();
    s.leftRun = [pos] { pos->DropCounters(); };
  }
  handlers_->seams.syncRunInject = [tx] { tx->statAdmin.syncRunInject(); };
  // The lock ring starts once the node is first ready to run.
  std::weak_ptr<tokenRoute> tw = tokens_;
  s.tokenInit = [tw] {
    if (auto r = tw.lock()) r->init();
  };
}

void VnetService::bindLevel1(logging::Logging* logger, logging::Logging* errLog) {
  level1_ = std::make_unique<Level1>(node_, *this, logger, errLog);
  // Peers' counter, synchronisation and read requests reach the facade's reads.
  BindSyncPos(level1_->pos(), *core_, *handlers_);
  // The coordinator's commit: its write and its back-log record in one.
  if (LogAdmin* vk = vklog_.get()) {
    TaskWare& tasks = core_->taskWare();
    vk->applied = [&tasks](int64_t txid) { tasks.putTrashTx(txid); };
    core_->txSeams().commitBatch = [vk](int64_t t, PonBean& pb, const std::vector<int64_t>& peers) {
      return vk->commitWithBackLog(t, pb, peers);
    };
    // At start, before the state machine's jobs (and the back log's resends):
    // the binary log and the store are made to agree after a crash, and the
    // logged transactions refuse a resend of their commit.
    auto prev = std::move(seams.StartCoreJobs);
    TxIds& ids = core_->ids();
    seams.StartCoreJobs = [prev, vk, &tasks, &ids] {
      const LogAdmin::Recovery r = vk->RecoverTail();
      for (int64_t txid : r.txids) {
        tasks.putTrashTx(txid);
        ids.Seen(txid);  // never drawn again for a new batch
      }
      if (prev) prev();
    };
  }
}

void VnetService::bindTokens(logging::Logging* logger, logging::Logging* errLog) {
  NodeWare& nw = core_->nodeWare();
  tokenExchange ex;
  ex.request = [&nw](int64_t uuid, const TokenTrans& tt) {
    return nw.broadToken(0, uuid, tt, false);
  };
  ex.answer = [&nw](int64_t uuid, int64_t syncId, const TokenTrans& tt) {
    (void)nw.broadToken(syncId, uuid, tt, true);
  };
  ex.peers = [&nw] { return nw.GetRemoteUUIDS(); };
  tokenTiming tm;
  // A lock request waits for the ring as long as a peer resends a request.
  tm.initWait = 30 * nw.ReadTimeout();
  tokens_ = std::make_shared<tokenRoute>(node_, std::move(ex), logger, errLog, std::move(tm));
  std::weak_ptr<tokenRoute> w = tokens_;
  handlers_->seams.processTokenTrans = [w](const TokenTrans& tt, int64_t uuid, int64_t syncId) {
    if (auto r = w.lock()) r->processTokenTrans(tt, uuid, syncId);
  };
  nw.seams.TokenRouteAdd = [w](int64_t uuid) {
    if (auto r = w.lock()) r->add(uuid);
  };
  nw.seams.TokenRouteDel = [w](int64_t uuid) {
    if (auto r = w.lock()) r->del(uuid);
  };
  auto& h = node_.hooks;
  h.Lock = [w](int64_t strId, const std::string& name) {
    if (auto r = w.lock()) r->getToken(strId, name);
  };
  h.UnLock = [w](const std::string& name, const std::string& token) {
    auto r = w.lock();
    return r && r->backToken(name, token);
  };
  h.ForceUnLock = [w](const std::string& name) {
    if (auto r = w.lock()) r->forceRecvToken(name);
  };
  h.TryLock = [w](const std::string& name) -> std::pair<std::string, bool> {
    auto r = w.lock();
    return r ? r->tryGetToken(name) : std::pair<std::string, bool>{"", false};
  };
  tokens_->Start();
}

void VnetService::bindLogAdmin(logging::Logging* logger, logging::Logging* errLog) {
  logFiles_ = NewLogFiles(*logs_);
  kvStore_ = NewLevel0Store(*level0_);
  peerLink_ = NewPeerLink(core_->nodeWare());
  vklog_ =
      std::make_unique<LogAdmin>(node_, *logFiles_, *kvStore_, peerLink_.get(), logger, errLog);
  LogAdmin* vk = vklog_.get();
  KVStore* store = kvStore_.get();
  // Tasks and responders: commits, the cache log, counters, local reads.
  TxSeams& ts = core_->txSeams();
  ts.writePonBean = [vk](int64_t t, const PonBean& pb) { return vk->writePonBean(t, pb); };
  ts.WriteCacheLog = [vk](const PonBean& pb) { return vk->WriteCacheLog(pb); };
  ts.commitOrCache = [vk](int64_t t, const PonBean& pb) { return vk->commitOrCache(t, pb); };
  ts.catchUpReaches = [vk](int64_t t) { return vk->catchUpReaches(t); };
  ts.writeKV = [vk](const std::string& k, int64_t txid, std::string_view v) {
    return vk->writeKV(k, txid, v);
  };
  ts.GetLocal = [store](const std::string& k) { return store->Get(k); };
  // Handlers: PullData requests of peers; local reads of Pon3.
  handlers_->seams.ServePullData = [vk](int64_t uuid, int64_t id, const LogDataBean& req) {
    vk->ServePullData(uuid, id, req);
  };
  handlers_->seams.GetLocal = [store](const std::string& k) { return store->Get(k); };
  // A peer confirmed a commit that the back log kept for it. The background
  // resend learns it on the timer service, whose callbacks must not block: the
  // record's rewrite (store I/O, an fsync under option sync) runs on the
  // handler pool. Not started (stopping): the record keeps the peer, which the
  // next start's resend finds holding the batch.
  HandlerPool* pool = &core_->pool();
  core_->nodeWare().seams.RemoveBackLogUUid = [vk, pool](int64_t txid, int64_t uuid) {
    (void)pool->Go([vk, txid, uuid] { (void)vk->RemoveBackLogUUid(txid, uuid); });
  };
  // Hooks served through the service's seams.
  seams.SyncCount = [vk] { return vk->SyncCount(); };
  seams.LoadData2VASK = [vk](const std::string& gz, const std::string& endTime) {
    return vk->parseGzfile(gz, endTime);
  };
  seams.ForcedCoverageData2VASK = [vk](const std::string& gz, const std::string& endTime,
                                       int64_t limit) {
    return vk->ForcedCoverageParseGzfile(gz, endTime, limit);
  };
}

VnetService::~VnetService() { Shutdown(); }

void VnetService::Shutdown() {
  if (down_.exchange(true)) return;
  syncTx_->Stop();  // no new ticks; its waits end
  // Callers waiting for a peer's reply (also handlers running as link jobs,
  // which the link's Shutdown waits for) are released first.
  tokens_->Halt();  // lock requests waiting for the ring end
  // Handlers blocked in a send (an answer to a peer that has just stopped)
  // return now; the link's shutdown waits for its handlers.
  core_->nodeWare().Shutdown();
  link_->Shutdown();
  core_->nodeWare().close();
  core_->Shutdown();
  syncTx_->Shutdown();
  tokens_->Stop();
}

template <class F>
auto VnetService::guard(const char* where, F&& f) {
  return errRecover(logs_ ? &logs_->Logger : nullptr, where, std::forward<F>(f));
}

Error VnetService::Serve() {
  // The core's periodic jobs run on every node, stand-alone or not. The local
  // store and the logs are open (key 1 served first): their start resends the
  // commits that peers have not confirmed (each resend waits for its peer's link).
  if (seams.StartCoreJobs) seams.StartCoreJobs();
  if (node_.IsStandAlone()) return Error();
  const std::string addr = node_.live.ADDR();
  node_.FmtLog("service start[" + addr + "] ns[" + node_.live.NAMESPACE() + "]");
  link_->StartHeartbeat();
  // Runs the accept loop until the listener is closed; its result is not used
  // (a refused address leaves the node running without accepting links).
  (void)link_->Serve(addr);
  return Error();
}

Error VnetService::Close() {
  if (!node_.IsStandAlone()) {
    link_->close();
    core_->nodeWare().close();
  }
  return Error();
}

std::pair<Error, Error> VnetService::Connect(const std::string& addr, bool async) {
  if (Error v = core_->connectCheck(addr)) return {v, Error()};
  const std::string a = TrimSpaces(addr);
  if (logs_) logs_->Logger.Info("connect >> " + a);
  return {Error(), link_->Connect(a, async)};
}

Error VnetService::client2Serve(const std::string& addr) {
  if (node_.IsStandAlone()) return Error::Text("node is stand-alone");
  if (nodeWare().LenByAddr(addr) > 0) return Error::Text("addr:" + addr + " already existed");
  if (addr == node_.live.ADDR()) {
    return Error::Text("addr:" + addr + " is local addr");
  }
  const std::string a = TrimSpaces(addr);
  if (a.empty()) return Error::Text("addr is bad");
  core_->delNodeMap().Del(a);
  auto [validation, dial] = Connect(a, true);
  if (dial) return dial;
  return validation;
}

// ---- send API ----

ExPtr VnetService::pubTxSync(const PonBean& pb) {
  return nodeWare().broadcastSync(pb, PON, Dur(node_.opt.WaitTimeout), false);
}
ExPtr VnetService::pubTxSyncWithTimeOut(PonBean pb, Nanos to) {
  return nodeWare().broadcastSync(std::move(pb), PON, to, false);
}
ExPtr VnetService::pubTxSyncAlltime(const PonBean& pb) {
  return nodeWare().broadcastSync(pb, PON, Dur(node_.opt.WaitTimeout), true);
}
void VnetService::pubTxAsync(const PonBean& pb) {
  nodeWare().broadcast(pb, PON, Dur(node_.opt.WaitTimeout), false);
}
void VnetService::pubTxByRunAsync(const PonBean& pb, Nanos timeout) {
  nodeWare().broadcast(pb, PON, timeout, true);
}
Error VnetService::pubSingleTx(const PonBean& pb, int64_t uuid) {
  return nodeWare().singleBroad(pb, uuid, PON, Dur(node_.opt.WaitTimeout), false);
}
void VnetService::pubSingleTxAlltime(const PonBean& pb, int64_t uuid, bool isBack) {
  nodeWare().sendPbAlltime(pb, PON, uuid, kAlltime, isBack);
}
ExPtr VnetService::pub2TxSync(const PonBean& pb) {
  return nodeWare().broadcastSync(pb, PON2, Dur(node_.opt.WaitTimeout), false);
}
Error VnetService::pub2SingleTx(const PonBean& pb, int64_t uuid) {
  // Unlike pubSingleTx, a peer without a link is waited for and reported.
  sys::Exception ex;
  Error e = nodeWare().sendPb(ex, pb, PON2, uuid, Dur(node_.opt.WaitTimeout), false);
  if (ex.Code.load() > 0) return Error::Code(ex.Code.load());
  return e;
}
std::pair<std::optional<PonBean>, Error> VnetService::requestSingleTx(const PonBean& pb,
                                                                      int64_t uuid) {
  return nodeWare().pon3(uuid, 0, false, pb, Dur(node_.opt.ReadTimeout));
}
std::pair<std::optional<PonBean>, Error> VnetService::responeSingleTx(const PonBean& pb,
                                                                      int64_t uuid,
                                                                      int64_t syncId) {
  return nodeWare().pon3(uuid, syncId, true, pb, Dur(node_.opt.ReadTimeout));
}

void VnetService::BroadcastMQ(int8_t mqType, std::string_view bs) {
  guard("BroadcastMQ", [&] { nodeWare().broadcastMQ(mqType, util::SnappyEncode(bs)); });
}

ExPtr VnetService::BroadcastReinit(const SysBean* sbean) {
  SysBean sb;
  if (sbean != nullptr) {
    sb = *sbean;
  } else {
    sb.DBMode = static_cast<int8_t>(node_.DBMode.load());
    sb.STORENODENUM = node_.live.STORENODENUM.load();
    sb.REMOVEUUID = 0;
  }
  return nodeWare().broadcastReinit(sb);
}

std::pair<std::optional<stub::TableParam>, ExPtr> VnetService::BroadcastProxy(
    const stub::TableParam& tp, int64_t uuid, int8_t pType, int8_t ctype) {
  Result<std::string> enc = util::TEncode(tp);
  if (!enc.ok()) return {std::nullopt, std::make_shared<sys::Exception>()};
  return nodeWare().broadcastRunNodeProxy(*enc, uuid, pType, ctype);
}

// ---- other functions ----

int64_t VnetService::LB() {
  // Without a linked peer there is nobody to hand work to: a stand-alone node
  // answers at once, before reading the slot counters through their hooks.
  if (nodeWare().Len() == 0) return 0;
  auto cc = [this](bool put) -> int64_t {
    const auto& h = put ? node_.hooks.CcPut : node_.hooks.CcGet;
    return h ? h() : 0;
  };
  int64_t p = cc(true), g = cc(false);
  if (p < node_.opt.COCURRENT_PUT / 10 && g < node_.opt.COCURRENT_GET / 10) return 0;
  int64_t pick = 0;
  for (const auto& vc : nodeWare().GetAllVkContext()) {
    p = cc(true);
    g = cc(false);
    if (vc->stat() == sys::RUN && vc->CcPut() < p / 2 && vc->CcGet() < g / 2) {
      pick = vc->RemoteUuid();
    }
  }
  return pick;
}

Result<std::unique_ptr<pimo::ByteBuffer>> VnetService::WriteBatchLogBuffer(const BatchPacket& bp) {
  batchLog bl;
  bl.batch = bp;
  bl.txid = core_->ids()._newTxId();
  bl.timenano = node_.TimeNano();
  Result<std::string> rec = bl.toBuffer();
  if (!rec.ok()) return rec.error();
  std::unique_ptr<pimo::ByteBuffer> buf = node_.bufferPool.Get(rec.value().size());
  buf->Write(rec.value());
  return buf;
}

void VnetService::removeNode(int64_t uuid) {
  auto vc = nodeWare().GetVkContext(uuid);
  if (vc && !vc->RemoteAddr().empty()) core_->delNodeMap().Put(vc->RemoteAddr(), 1);
}

Error VnetService::reSetStoreNodeNumber(int num) {
  // Peers apply only numbers above 0: a smaller one would split the views.
  if (num < 1) return Error::Text("store node number must be at least 1");
  SysBean sb;
  sb.DBMode = 0;
  sb.STORENODENUM = num;
  sb.REMOVEUUID = 0;
  ExPtr ex = BroadcastReinit(&sb);
  if (ex->Code.load() > 0) return Error::Code(ex->Code.load());
  node_.live.STORENODENUM.store(num);
  return Error();
}

Error VnetService::broadRmNode() {
  SysBean sb;
  sb.DBMode = 0;
  sb.STORENODENUM = 0;
  sb.REMOVEUUID = node_.UUID.load();
  ExPtr ex = BroadcastReinit(&sb);
  if (ex->Code.load() >= 1) return Error::Code(ex->Code.load());
  return Error();
}

bool VnetService::IsClusRun() {
  std::vector<int64_t> run = nodeWare().GetAllRunUUID();
  return !run.empty() && static_cast<int64_t>(run.size()) >= node_.live.CLUSTER_NUM.load();
}

// ---- start-up ----

std::shared_ptr<VnetService> Init(sys::Node& node, std::shared_ptr<log::Logs> logs,
                                  std::shared_ptr<keystore::Keystore> keystore,
                                  std::shared_ptr<level0::Level0> level0, ServiceConfig cfg) {
  auto svc = std::make_shared<VnetService>(node, std::move(logs), std::move(keystore), level0,
                                           std::move(cfg));
  std::weak_ptr<VnetService> w = svc;
  const Error gone = Error::Text("cluster service not available");
  auto& h = node.hooks;
  h.IsClusRun = [w] {
    auto s = w.lock();
    return s && s->IsClusRun();
  };
  h.GetRemoteNode = [w] {
    auto s = w.lock();
    return s ? s->nodeWare().getRemoteNodes() : std::vector<stub::RemoteNode>{};
  };
  h.GetRunUUID = [w] {
    auto s = w.lock();
    return s ? s->nodeWare().GetAllRunUUID() : std::vector<int64_t>{};
  };
  h.SyncCount = [w]() -> int64_t {
    auto s = w.lock();
    return s && s->seams.SyncCount ? s->seams.SyncCount() : 0;
  };
  h.TryRunToProxy = [w]() -> Error {
    auto s = w.lock();
    if (s && s->seams.TryRunToProxy) return s->seams.TryRunToProxy();
    return Error::Code(sys::ERR_UNDEFINED);
  };
  h.TryProxyToReady = [w]() -> Error {
    auto s = w.lock();
    if (s && s->seams.TryProxyToReady) return s->seams.TryProxyToReady();
    return Error::Code(sys::ERR_UNDEFINED);
  };
  h.ReSetStoreNodeNumber = [w, gone](int32_t n) {
    auto s = w.lock();
    return s ? s->reSetStoreNodeNumber(n) : gone;
  };
  h.LoadData2VASK = [w](const std::string& gz, const std::string& dt) -> Error {
    auto s = w.lock();
    if (s && s->seams.LoadData2VASK) return s->seams.LoadData2VASK(gz, dt);
    return Error::Code(sys::ERR_UNDEFINED);
  };
  h.ForcedCoverageData2VASK = [w](const std::string& gz, const std::string& dt,
                                  int64_t limit) -> Error {
    auto s = w.lock();
    if (s && s->seams.ForcedCoverageData2VASK) {
      return s->seams.ForcedCoverageData2VASK(gz, dt, limit);
    }
    return Error::Code(sys::ERR_UNDEFINED);
  };
  h.Client2Serve = [w, gone](const std::string& addr) {
    auto s = w.lock();
    return s ? s->client2Serve(addr) : gone;
  };
  h.BroadRmNode = [w, gone] {
    auto s = w.lock();
    return s ? s->broadRmNode() : gone;
  };
  std::weak_ptr<level0::Level0> l0 = level0;
  const Error notOpen = Error::Text("local store not available");
  h.Level0Put = [l0, notOpen](const std::string& k, const std::string& v) {
    auto l = l0.lock();
    return l ? l->Put(k, v) : notOpen;
  };
  h.Level0Get = [l0, notOpen](const std::string& k) -> Result<std::string> {
    auto l = l0.lock();
    if (!l) return notOpen;
    return l->Get(k);
  };
  // CcGet/CcPut are read only when the table layer filled them.
  node.Register(sys::SERVICE_CLUSTER, svc, {"Log"});
  return svc;
}

}  // namespace vask::level1
