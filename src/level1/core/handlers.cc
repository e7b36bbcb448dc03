/*
 * Takes the requests a peer sends over a link, turns them into calls of seams or table operations,
 * and acknowledges or answers them. A transaction message passes a set of seen ids, so that a
 * repeat is not applied again, then the checks for a finished transaction and for its sender, and
 * is offered to a live task before a responder gets it. Two kinds of small batch message are tried
 * on the reader first, where a false return leaves the message to Pon. BindTransactions connects
 * these steps to the task registry and the responders of the core.
 */
#include "level1/core/handlers.h"

#include <utility>

#include "level1/link/vkcontext.h"
#include "level1/recover.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "pimo/pool/gopool.h"
#include "pimo/util/bytes.h"
#include "sys/errcode.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::level1 {

namespace {

std::unique_ptr<container::LimitMap<int64_t, uint8_t>> SeenSet() {
  return std::move(container::LimitMap<int64_t, uint8_t>::New(Handlers::kSeenIds)).value();
}

// The value goes in through the generated setter, which also marks the field as set, so that the
// encoder writes it even when it is optional. On failure only Err is filled.
template <class T>
void SetOr(stub::TableParam& out, const Result<T>& r, void (stub::TableParam::*set)(const T&)) {
  if (r.ok()) {
    (out.*set)(r.value());
  } else {
    out.Err = r.error().text();
  }
}

void SetErr(stub::TableParam& out, const Error& e) {
  if (e) out.Err = e.text();
}

}  // namespace

// Runs one table operation forwarded by another node. A failed operation is no failed call: its
// error travels back as text in Err. An operation that is not bound, or an unknown pType, returns
// the request itself, so the other node gets its own parameters back.
stub::TableParam RunProxyOp(const ProxyOps& ops, int8_t pType, const stub::TableParam& req) {
  stub::TableParam out;
  const std::string& t = req.TableName;
  const std::string& ix = req.IdxName;
  const std::string& v = req.IdxValue;
  auto setSeq = [&out](const Result<int64_t>& r) {
    if (r.ok()) {
      out.Seq = r.value();
    } else {
      out.Err = r.error().text();
    }
  };
  auto setStubs = [&out](const Result<std::vector<stub::TableStub>>& r) {
    SetOr(out, r, &stub::TableParam::__set_StubArray);
  };
  switch (pType) {
    case 1:
      if (!ops.Insert) return req;
      setSeq(ops.Insert(1, req.Stub));
      break;
    case 2:
      if (!ops.InsertMq) return req;
      setSeq(ops.InsertMq(1, req.Stub));
      break;
    case 3:
      if (!ops.SelectId) return req;
      setSeq(ops.SelectId(1, req.Stub));
      break;
    case 4:
      if (!ops.SelectIdByIdx) return req;
      setSeq(ops.SelectIdByIdx(1, t, ix, v));
      break;
    case 5:
      if (!ops.SelectById) return req;
      SetOr(out, ops.SelectById(1, req.Stub), &stub::TableParam::__set_Stub);
      break;
    case 6:
      if (!ops.SelectsByIdLimit) return req;
      setStubs(ops.SelectsByIdLimit(1, req.Stub, req.Start, req.Limit));
      break;
    case 7:
      if (!ops.SelectByIdx) return req;
      SetOr(out, ops.SelectByIdx(1, t, ix, v), &stub::TableParam::__set_Stub);
      break;
    case 8:
      if (!ops.SelectsByIdx) return req;
      setStubs(ops.SelectsByIdx(1, t, ix, v));
      break;
    case 9:
      if (!ops.SelectsByIdxLimit) return req;
      setStubs(ops.SelectsByIdxLimit(1, t, ix, req.IdxValues, req.Start, req.Limit));
      break;
    case 10:
      if (!ops.Update) return req;
      SetErr(out, ops.Update(1, req.Stub));
      break;
    case 11:
      if (!ops.Delete) return req;
      SetErr(out, ops.Delete(1, req.Stub));
      break;
    case 12:
      if (!ops.CreateTable) return req;
      SetErr(out, ops.CreateTable(req.Stub));
      break;
    case 13:
      if (!ops.AlterTable) return req;
      SetErr(out, ops.AlterTable(req.Stub));
      break;
    case 14:
      if (!ops.CreateTableMq) return req;
      SetErr(out, ops.CreateTableMq(req.Stub));
      break;
    case 15:
      if (!ops.DropTable) return req;
      SetErr(out, ops.DropTable(req.Stub));
      break;
    case 16:
      if (!ops.LoadTableInfo) return req;
      out.__set_StubArray(ops.LoadTableInfo());
      break;
    case 17:
      if (!ops.LoadMQTableInfo) return req;
      out.__set_StubArray(ops.LoadMQTableInfo());
      break;
    case 18:
      if (!ops.DeleteBatches) return req;
      // The forwarding node sends the first id and the distance to the last;
      // a last id beyond the int64 range is refused, not wrapped.
      {
        // Start 5 and Limit 3 call DeleteBatches with 5 and 8. Start at the int64 maximum and
        // Limit 1 overflow: Err gets the code as decimal text and nothing is deleted.
        int64_t last = 0;
        if (__builtin_add_overflow(req.Start, req.Limit, &last)) {
          out.Err = std::to_string(sys::ERR_NO_MATCH_PARAM);
        } else {
          SetErr(out, ops.DeleteBatches(1, t, req.Start, last));
        }
      }
      break;
    case 19:
      if (!ops.DeleteBatch) return req;
      SetErr(out, ops.DeleteBatch(1, t, req.Ids));
      break;
    case 20:
      if (!ops.SelectByIdxDescLimit) return req;
      setStubs(ops.SelectByIdxDescLimit(1, t, ix, v, req.Start, req.Limit));
      break;
    case 21:
      if (!ops.SelectByIdxAscLimit) return req;
      setStubs(ops.SelectByIdxAscLimit(1, t, ix, v, req.Start, req.Limit));
      break;
    case 22:
      if (!ops.SelectIdByIdxSeq) return req;
      setSeq(ops.SelectIdByIdxSeq(1, t, ix, v, req.Seq));
      break;
    default:
      return req;
  }
  return out;
}

Handlers::Handlers(sys::Node& node, Core& core, logging::Logging* logger, logging::Logging* errLog)
    : node_(node),
      core_(core),
      logger_(logger),
      errLog_(errLog),
      rePon_(SeenSet()),
      reMq_(SeenSet()) {}

Handlers::~Handlers() = default;

// The message must name the link's peer as its sender. The exception needs both type 1 and IsExcu;
// a type 1 message without IsExcu is checked like the others.
bool Handlers::fromPeer(const std::shared_ptr<vkContext>& vc, const PonBean& pb) const {
  if (pb.Ptype == 1 && pb.IsExcu) return true;  // a counter broadcast names its requester
  if (pb.Fromuuid == vc->RemoteUuid()) return true;
  if (errLog_ != nullptr) {
    errLog_->Error("refused message of another node txid:", pb.Txid, " ,Ptype:", pb.Ptype,
                   " ,from:", pb.Fromuuid, " ,link:", vc->RemoteUuid());
  }
  return false;
}

// While the seam is unbound, no transaction counts as finished.
bool Handlers::inTrash(int64_t txid) const { return seams.inTrash && seams.inTrash(txid); }

// May wait while the acknowledgement queue is full, so it belongs on pool threads. The two reader
// paths post SyncTx on the link's asynchronous side instead.
void Handlers::ack(const std::shared_ptr<vkContext>& vc, int64_t id, int8_t result) {
  core_.nodeWare().syncTxAck(vc, vc->RemoteUuid(), id, result);
}

// job is handed over without a move so that it can still run here after a refusal; the caller then
// waits for all of it.
void Handlers::goJob(std::function<void()> job) {
  if (node_.goPool && node_.goPool->Go(job).ok()) return;
  job();  // no worker pool (tests) or it refused: run here
}

// ---- Pon ----

bool Handlers::PonOnReader(const std::shared_ptr<vkContext>& vc, std::string_view bs, int64_t id) {
  // Looking at the kind alone spares the reader a full decode of messages it will not handle.
  // Every false return, here and in firstOnReader, comes before the id is marked or acknowledged,
  // so Pon can still treat the message as new.
  PonKind kind;
  if (!PeekPonKind(bs, &kind)) return false;  // logged by Pon
  // Type 2 with isFirst set and isVerify clear goes to firstOnReader, and type 22 with both clear
  // goes on below. Anything else, such as type 22 with isFirst set, is left to Pon.
  if (kind.ptype == 2 && kind.isFirst && !kind.isVerify) return firstOnReader(vc, bs, id);
  if (kind.ptype != 22 || kind.isFirst || kind.isVerify) return false;
  // The link's next messages wait while this one is decoded here, so larger ones are left to Pon.
  if (bs.size() > kReaderPonMax || !seams.pubUnconfirmedView) return false;
  Result<PonBean> pb = DecodePonBean(bs);
  if (!pb.ok()) return false;  // logged by Pon
  const PonBean& v = pb.value();
  // A repeated id is acknowledged by Pon; a finished txid is refused there.
  if (rePon_->Has(id) || inTrash(v.Txid)) return false;
  // Three outcomes: no value means the view was not taken and Pon must handle it, an empty Error
  // is acknowledged with 0, and a set Error with 1.
  std::optional<Error> r = seams.pubUnconfirmedView(v, vc->RemoteUuid());
  if (!r) return false;
  core_.ids().Seen(v.Txid);
  rePon_->Put(id, 1);
  // Posted: a reader never waits for a frame.
  (void)vc->Async().SyncTx(vc.get(), id, *r ? 1 : 0);
  return true;
}

bool Handlers::firstOnReader(const std::shared_ptr<vkContext>& vc, std::string_view bs,
                             int64_t id) {
  if (bs.size() > kReaderFirstMax || !seams.pas_ponBatchOnReader) return false;
  // A repeated id is acknowledged by Pon, a finished txid refused there, a
  // message from another node than the link's peer logged and refused there.
  if (rePon_->Has(id)) return false;
  Result<PonBean> pb = DecodePonBean(bs);
  if (!pb.ok()) return false;
  const int64_t txid = pb.value().Txid;
  if (inTrash(txid) || pb.value().Fromuuid != vc->RemoteUuid()) return false;
  core_.ids().Seen(txid);
  // The bean is moved, as it can carry a whole batch, and must not be read after this. If the
  // responder declines, Pon decodes bs again, so nothing is lost with it.
  std::optional<Error> r = seams.pas_ponBatchOnReader(std::move(pb).value());
  if (!r) return false;
  // Posted: a reader never waits for a frame. Acknowledged before the id is
  // marked seen: a failure in between leaves the message to Pon, which then
  // answers it by its own outcome rather than as a repeat.
  (void)vc->Async().SyncTx(vc.get(), id, *r ? 1 : 0);
  rePon_->Put(id, 1);
  return true;
}

void Handlers::Pon(const std::shared_ptr<vkContext>& vc, std::string_view bs, int64_t id) {
  errRecover(logger_, "Pon", [&] {
    Result<PonBean> pb = DecodePonBean(bs);
    // A message that does not decode is logged, and its id is neither marked nor acknowledged.
    if (!pb.ok()) {
      if (logger_ != nullptr) logger_->Error("Pon decode:", pb.error().text());
      return;
    }
    core_.ids().Seen(pb.value().Txid);
    Error err;
    // The id is marked before the work starts, so a copy that arrives during a long run does not
    // start it again. A repeat leaves err empty and is therefore acknowledged with 0.
    if (!rePon_->Has(id)) {
      rePon_->Put(id, 1);
      err = handlePon(vc, pb.value());
    }
    ack(vc, id, err ? 1 : 0);
  });
}

// The order matters: a finished transaction is refused before anything can revive it, a wrong
// sender before any task sees its message, and a live task is asked before a responder, which
// would otherwise start on a transaction already running here. Any error returned becomes result 1
// in Pon's acknowledgement.
Error Handlers::handlePon(const std::shared_ptr<vkContext>& vc, const PonBean& pb) {
  if (inTrash(pb.Txid)) {
    if (errLog_ != nullptr) errLog_->Error("TrashTx txid:", pb.Txid, " ,Ptype:", pb.Ptype);
    return Error::Code(sys::ERR_TXOVER);
  }
  if (!fromPeer(vc, pb)) return Error::Text("message not from the link's peer");
  if (seams.pubLiveTask) {
    // A value means the live task took the message, even when the Error inside is empty. Only an
    // optional without a value goes on to the responders.
    if (std::optional<Error> r = seams.pubLiveTask(pb, vc->RemoteUuid())) return *r;
  }
  switch (pb.Ptype) {
    case 1:
      // Its sender hands the value out only once every peer holds it.
      if (pb.IsExcu && seams.applyIncr) return seams.applyIncr(pb);
      if (seams.pas_ponIncrkey) {
        // The job copies pb, because Pon's decoded message may be gone before a worker gets to it.
        // It needs its own errRecover, since the one in Pon does not reach another thread.
        goJob([this, pb] {
          errRecover(logger_, "pas_ponIncrkey", [&] { seams.pas_ponIncrkey(pb); });
        });
      }
      return Error();
    case 2:
    case 22:
      return seams.pas_ponBatch ? seams.pas_ponBatch(pb) : Error();
    case 3:
      // This seam and those of types 4 and 31 return no outcome, so these messages are
      // acknowledged with 0 once the call returns. An unknown type gets 0 as well.
      if (seams.pas_ponGet) seams.pas_ponGet(pb);
      return Error();
    case 4:
      if (seams.pas_ponSyncKey) seams.pas_ponSyncKey(pb);
      return Error();
    case 31:
      if (seams.pas_ponGetRemote) seams.pas_ponGetRemote(pb);
      return Error();
    default:
      return Error();
  }
}

// ---- Pon2 ----

void Handlers::Pon2(const std::shared_ptr<vkContext>& vc, const PonBean& pb, int64_t id) {
  errRecover(logger_, "Pon2", [&] {
    // Acknowledged before any work, so 0 says only that the message arrived, even if it is then
    // skipped or refused. The seen ids are shared with Pon: an id handled there counts as a repeat
    // here.
    ack(vc, id, 0);
    core_.ids().Seen(pb.Txid);
    if (rePon_->Has(id)) return;
    rePon_->Put(id, 1);
    handlePon2(vc, pb);
  });
}

void Handlers::handlePon2(const std::shared_ptr<vkContext>& vc, const PonBean& pb) {
  if (inTrash(pb.Txid)) {
    if (logger_ != nullptr) logger_->Warn("TrashTx txid:", pb.Txid, " ,Ptype:", pb.Ptype);
    return;
  }
  if (!fromPeer(vc, pb)) return;
  if (seams.pubLiveTask && seams.pubLiveTask(pb, vc->RemoteUuid()))
    return;  // its error is not reported back
  // Points at the seam in place, so no function object is copied. An unbound seam is still empty
  // at the call below, and the message is then dropped.
  const std::function<void(const PonBean&)>* fn = nullptr;
  switch (pb.Ptype) {
    case 5:
      fn = &seams.pas_ponStat;
      break;
    case 6:
      fn = &seams.pas_ponLoad;
      break;
    case 7:
      fn = &seams.pas_ponTime;
      break;
    case 8:
      fn = &seams.pas_ponSeq;
      break;
    default:
      return;
  }
  if (*fn) (*fn)(pb);
}

// ---- Pon3 requests ----

void Handlers::Pon3(const std::shared_ptr<vkContext>& vc, std::string_view bs, int64_t, bool ack) {
  if (ack) return;  // answers are delivered by the reader
  errRecover(logger_, "Pon3", [&] {
    Result<PonBean> dec = DecodePonBean(bs);
    if (!dec.ok()) {
      if (logger_ != nullptr) logger_->Error("Pon3 decode:", dec.error().text());
      return;
    }
    const PonBean& req = dec.value();
    if (!req.__isset.SyncId || req.SyncId == 0) return;  // nobody to answer
    if (!fromPeer(vc, req)) return;
    PonBean ans;
    ans.Ptype = req.Ptype;
    ans.OpType = req.OpType;
    ans.Txid = req.Txid;
    ans.Fromuuid = node_.UUID.load();
    ans.IsPass = true;
    ans.IsFirst = false;
    ans.IsExcu = false;
    ans.IsVerify = false;
    ans.DoCommit = true;
    ans.Mode = 0;
    if (req.Ptype == 1) {
      if (!seams.incrNetKeyExcu) return;
      ans.__set_Key(req.Key);
      const int64_t to = req.Fromuuid;
      // The callback refers to ans in this frame, so it may be called only until incrNetKeyExcu
      // returns. Each call works on a copy and takes its own syncId, so a value set for one answer
      // does not leak into the next. Without a value the answer still goes out, with Value unset.
      seams.incrNetKeyExcu(req, [this, &ans, to](int64_t syncId, std::optional<std::string> v) {
        PonBean a = ans;
        if (v) a.__set_Value(std::move(*v));
        (void)core_.nodeWare().pon3(to, syncId, true, std::move(a), core_.nodeWare().ReadTimeout());
      });
      return;
    } else if (req.Ptype == 3) {
      const auto& get = seams.GetLocal ? seams.GetLocal : node_.hooks.Level0Get;
      // A key that is absent, does not decode or is not marked IsLocal leaves Value unset. The
      // answer is sent all the same, so the requester does not wait in vain.
      if (get) {
        Result<std::string> raw = get(req.Key);
        if (raw.ok()) {
          Result<stub::DataBeen> db = decodeDataBeen(raw.value());
          if (db.ok() && db->IsLocal) ans.__set_Value(db->Value);
        }
      }
    } else {
      return;
    }
    (void)core_.nodeWare().pon3(req.Fromuuid, req.SyncId, true, std::move(ans),
                                core_.nodeWare().ReadTimeout());
  });
}

// ---- PubMq ----

void Handlers::PubMq(const std::shared_ptr<vkContext>& vc, int64_t syncId, int8_t mqType,
                     std::string_view bs) {
  errRecover(logger_, "PubMq", [&] {
    if (syncId > 0) ack(vc, syncId, 1);  // any acknowledgement means delivered
    // Without an id a message has no identity to repeat: every copy is delivered.
    if (syncId > 0) {
      // These ids have a set apart from the transaction messages, so an equal number in rePon_
      // does not make a message look like a repeat.
      if (reMq_->Has(syncId)) return;
      reMq_->Put(syncId, 1);
    }
    std::string payload;
    Result<std::string> raw = util::SnappyDecode(bs, kMaxInflated);
    if (raw.ok()) {
      payload = std::move(raw).value();
    } else if (logger_ != nullptr) {
      logger_->Error("PubMq payload:", raw.error().text());
    }
    if (seams.ClusPub) seams.ClusPub(mqType, payload);
  });
}

// ---- PullData requests ----

void Handlers::PullData(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                        const LogDataBean& ldb) {
  if (ldb.Type == 2) return;  // answers are delivered by the reader
  errRecover(logger_, "PullData", [&] {
    // Nothing is acknowledged or answered here; the seam gets the peer and the syncId along with
    // the request.
    if (seams.ServePullData) seams.ServePullData(vc->RemoteUuid(), syncId, ldb);
  });
}

// ---- ReInit ----

void Handlers::ReInit(const std::shared_ptr<vkContext>& vc, int64_t syncId, const SysBean& sb) {
  errRecover(logger_, "ReInit", [&] {
    // Zero or less leaves a setting as it is, so one message can change a single value. It also
    // means that 0 cannot be sent as a new value.
    if (sb.DBMode > 0) node_.DBMode.store(sb.DBMode);
    if (sb.STORENODENUM > 0) node_.live.STORENODENUM.store(sb.STORENODENUM);
    if (sb.REMOVEUUID > 0) {
      // The message names the node by uuid, while delNodeMap is keyed by address. The link must
      // still be registered to translate one into the other; without it no address is recorded.
      std::shared_ptr<vkContext> gone = core_.nodeWare().GetVkContext(sb.REMOVEUUID);
      if (gone && !gone->RemoteAddr().empty()) core_.delNodeMap().Put(gone->RemoteAddr(), 1);
    }
    if (seams.syncRunInject) seams.syncRunInject();
    // Acknowledged last, so that 0 tells the sender the settings are stored and syncRunInject has
    // returned.
    if (syncId > 0) ack(vc, syncId, 0);
  });
}

// ---- ProxyCall requests ----

void Handlers::ProxyCall(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                         std::string_view paramData, int8_t pType, int8_t ctype) {
  if (ctype != 1) return;  // replies are delivered by the reader
  errRecover(logger_, "ProxyCall", [&] {
    stub::TableParam req;
    // A request that does not decode, or a result that does not encode, is only logged and gets no
    // reply. Errors of the operation itself do reach the peer, inside the reply.
    if (Error e = util::TDecode(paramData, req)) {
      if (logger_ != nullptr) logger_->Error("ProxyCall decode:", e.text());
      return;
    }
    Result<std::string> enc = util::TEncode(RunProxyOp(ops, pType, req));
    if (!enc.ok()) {
      if (logger_ != nullptr) logger_->Error("ProxyCall encode:", enc.error().text());
      return;
    }
    const std::string reply = util::SnappyEncode(enc.value());
    // ackProxy: on the link of the request, else once on the peer's registered link.
    if (!vc->Conn().ProxyCall(vc.get(), syncId, reply, pType, 2)) return;
    // Reached only when the first send returned an error, for instance because the link closed
    // while the operation ran. A reply is matched by syncId and not by link, so another link to
    // the same peer serves as well. An error of this second send is dropped.
    std::shared_ptr<vkContext> other = core_.nodeWare().GetVkContext(vc->RemoteUuid());
    if (other) (void)other->Conn().ProxyCall(other.get(), syncId, reply, pType, 2);
  });
}

// ---- BroadToken requests ----

void Handlers::BroadToken(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                          const TokenTrans& tt, bool ack) {
  if (ack) return;  // answers are delivered by the reader
  errRecover(logger_, "BroadToken", [&] {
    if (seams.processTokenTrans) seams.processTokenTrans(tt, vc->RemoteUuid(), syncId);
  });
}

// The lambdas hold references to the task registry and the responders, so core must outlive h.
// Bind before links deliver messages: the handlers read the seams without a lock and skip a step
// whose seam is empty. Other seams, such as applyIncr and ClusPub, are left as they are.
void BindTransactions(Handlers& h, Core& core) {
  HandlerSeams& s = h.seams;
  TaskWare& tasks = core.taskWare();
  Responders& r = core.responders();
  s.inTrash = [&tasks](int64_t txid) { return tasks.inTrashTx(txid); };
  s.pubLiveTask = [&tasks](const PonBean& pb, int64_t peer) {
    return tasks.pubLiveTaskPB(pb, peer);
  };
  s.pubUnconfirmedView = [&tasks](const PonBean& pb, int64_t peer) {
    return tasks.pubUnconfirmedView(pb, peer);
  };
  s.pas_ponIncrkey = [&r](const PonBean& pb) { r.pas_ponIncrkey(pb); };
  s.pas_ponBatch = [&r](const PonBean& pb) { return r.pas_ponBatch(pb); };
  // Taken by value and moved on, so the batch decoded in firstOnReader reaches the responder
  // without a copy.
  s.pas_ponBatchOnReader = [&r](PonBean pb) { return r.pas_ponBatchOnReader(std::move(pb)); };
  s.pas_ponGet = [&r](const PonBean& pb) { r.pas_ponGet(pb); };
  s.pas_ponSyncKey = [&r](const PonBean& pb) { r.pas_ponSyncKey(pb); };
  s.pas_ponGetRemote = [&r](const PonBean& pb) { r.pas_ponGetRemote(pb); };
  s.pas_ponStat = [&r](const PonBean& pb) { r.pas_ponStat(pb); };
  s.pas_ponLoad = [&r](const PonBean& pb) { r.pas_ponLoad(pb); };
  s.pas_ponTime = [&r](const PonBean& pb) { r.pas_ponTime(pb); };
  s.pas_ponSeq = [&r](const PonBean& pb) { r.pas_ponSeq(pb); };
}

}  // namespace vask::level1
