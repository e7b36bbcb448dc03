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

namespace vask::level1 {

namespace {

const std::string kZero8(8, '\0');

Error Code(ErrCodeType c) { return Error::Code(c); }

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
  while (cur != kSealed) {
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
    : node_(node), svc_(svc), logger_(logger), errLog_(errLog) {}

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

Error SyncPos::writeKV(const std::string& key, int64_t txid, int64_t v) {
  TxSeams& s = svc_.core().txSeams();
  if (!s.writeKV) return Error::Text("no log administrator");
  return s.writeKV(key, txid, pimo::Int64ToBytes(v));
}

void SyncPos::fatal(const Error& e) {
  if (errLog_ != nullptr) errLog_->Error("counter write failed:", e.text());
  TxSeams& s = svc_.core().txSeams();
  if (s.fatalError) s.fatalError(e);
}

void SyncPos::removeCell(const std::string& key, const CellPtr& cell) {
  // Callers hold the key's stripe, under which no other cell is added.
  auto [cur, ok] = incrExcuPool.pool.Get(key);
  if (ok && cur == cell) incrExcuPool.pool.Remove(key);
}

SyncPos::CellPtr SyncPos::lookup(const std::string& key, const std::vector<int64_t>& run) {
  auto [c, ok] = incrExcuPool.pool.Get(key);
  if (!ok) return nullptr;
  if (c->run() != run || c->epoch() != epoch_.load()) {
    // Built under another running set or RUN period: another node may have
    // issued values meanwhile.
    c->Seal();
    removeCell(key, c);
    return nullptr;
  }
  return c;
}

Result<std::optional<int64_t>> SyncPos::drawAndWrite(const CellPtr& cell, const std::string& key,
                                                     const PonBean& pb) {
  std::optional<int64_t> v = cell->Incr();
  if (!v) {
    removeCell(key, cell);
    return std::optional<int64_t>();
  }
  std::lock_guard l(cell->wmu_);
  std::optional<int64_t> s = stored(key);
  if (s && *s > cell->written_) {
    // The store holds a value this cell never wrote (a peer issued it): stale.
    cell->Seal();
    removeCell(key, cell);
    return std::optional<int64_t>();
  }
  if (*v > cell->written_) {
    if (Error e = writeKV(key, pb.Txid, *v)) {
      cell->Seal();
      removeCell(key, cell);
      return e;
    }
    cell->written_ = *v;
    markWrite(key, node_.UUID.load(), s, *v);
  }
  return v;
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
  const int64_t own = node_.UUID.load();
  std::vector<int64_t> run = runningSet();
  if (!pb) {
    pb = OwnMessage(svc_.core().ids()._newTxId(), 1, 1, own);
    pb->__set_ExecNode({own});
    pb->__set_ClusterNode(run);
  }
  pb->__set_Key(key);
  pb->__set_ExecNode({own});  // the issuer
  pb->IsExcu = true;
  pb->__isset.SyncId = false;
  if (!mayServe(key, run)) return Code(sys::ERR_INCR_SEQ);
  std::sort(run.begin(), run.end());

  // The state machine is called only once the stripe is free: it may wait.
  int64_t n = 0;
  Error writeErr, syncErr;
  auto draw = [&] {
    if (CellPtr c = lookup(key, run)) {
      Result<std::optional<int64_t>> d = drawAndWrite(c, key, *pb);
      if (!d.ok()) {
        writeErr = d.error();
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
    if (n == 0 && !writeErr) {
      syncs_.fetch_add(1);
      Result<int64_t> peers = pos_syncKey(key);
      if (!peers.ok()) {
        syncErr = peers.error();
      } else {
        int64_t base = peers.value();
        std::optional<int64_t> s = stored(key);
        if (s && *s > base) base = *s;
        if (base < 0) base = 0;
        n = base + 1;
        if (Error e = writeKV(key, pb->Txid, n)) {
          writeErr = e;
        } else {
          markWrite(key, own, s, n);
          incrExcuPool.pool.Add(key, std::make_shared<Cell>(n, run, epoch_.load(), n));
        }
      }
    }
  }
  if (syncErr) {
    if (checkAndResetStat) checkAndResetStat();
    if (logger_ != nullptr) logger_->Error("incrNetKeyExcu pos_syncKey:", syncErr.text());
    return syncErr;
  }
  if (writeErr) {
    fatal(writeErr);
    return writeErr;
  }
  if (n <= 0) return Code(sys::ERR_INCR_SEQ);

  // Handed out only once every linked peer holds it (or refused it: then
  // nobody gets it).
  pb->__set_Value(pimo::Int64ToBytes(n));
  std::shared_ptr<sys::Exception> ex =
      svc_.pubTxSyncWithTimeOut(*pb, svc_.nodeWare().ReadTimeout());
  if (ex->Code.load() > 0) {
    if (errLog_ != nullptr) {
      errLog_->Error("counter value not acknowledged key:", key, " ,value:", n,
                     " ,code:", ex->Code.load());
    }
    {
      lock::StrlockGuard g(netLock, key, lock::StrlockGuard::kWrite);
      if (auto [c, ok] = incrExcuPool.pool.Get(key); ok) {
        c->Seal();
        incrExcuPool.pool.Remove(key);
      }
    }
    return Code(sys::ERR_INCR_SEQ);
  }
  return n;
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
    Result<int64_t> n = incrNetKeyExcu(key, std::nullopt);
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

Error SyncPos::applyIncr(const PonBean& pb) {
  if (!pb.__isset.Key || !pb.__isset.Value || pb.Value.size() != 8) return Error();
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
  const std::optional<int64_t> cur = stored(pb.Key);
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
    return Error();
  }
  if (st != sys::READY || !s.WriteCacheLog) return Error();
  PonBean cached = pb;
  BatchPacket bp;
  bp.__set_Kvmap({{pb.Key, pb.Value}});
  cached.__set_Batch(std::move(bp));
  Error e = s.WriteCacheLog(cached);
  if (e && errLog_ != nullptr) {
    errLog_->Error("cache log write failed txid:", pb.Txid, " ", e.text());
  }
  return e;
}

std::optional<int64_t> SyncPos::syncValue(const std::string& key, int64_t from) {
  std::optional<int64_t> cached =
      from != node_.UUID.load() ? counterCacheDel(key) : counterCacheGet(key);
  std::optional<int64_t> s = stored(key);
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

void SyncPos::DropCounters() { epoch_.fetch_add(1); }

// ---- binding ----

void BindSyncPos(SyncPos& pos, Core& core, Handlers& h) {
  TxSeams& ts = core.txSeams();
  SyncPos* p = &pos;
  ts.counterCacheDel = [p](const std::string& k) { (void)p->counterCacheDel(k); };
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
  h.seams.incrNetKeyExcu = [p](const PonBean& req) { return p->serveIncr(req); };
  h.seams.applyIncr = [p](const PonBean& pb) { return p->applyIncr(pb); };
}

}  // namespace vask::level1
