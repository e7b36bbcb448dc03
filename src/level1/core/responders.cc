#include "level1/core/responders.h"

#include <map>
#include <string>
#include <vector>

#include "level1/node_choice.h"
#include "level1/row_envelope.h"
#include "pimo/util/bytes.h"
#include "sys/errcode.h"
#include "util/array.h"

namespace vask::level1 {

namespace {

const std::string kZero8(8, '\0');

std::string BE(int64_t v) { return pimo::Int64ToBytes(v); }

}  // namespace

PonBean Responders::answerOf(const PonBean& pb) const {
  PonBean a;
  a.Txid = pb.Txid;
  a.Ptype = pb.Ptype;
  a.OpType = 0;
  a.Fromuuid = ware_.node().UUID.load();
  a.IsPass = true;
  a.IsFirst = false;
  a.IsExcu = false;
  a.IsVerify = false;
  a.DoCommit = true;
  a.Mode = 0;
  return a;
}

Error Responders::pas_ponBatch(const PonBean& pb) {
  if (!pb.IsFirst) {
    // An abort, or a view that came after its task: nothing is owed.
    if (!pb.IsVerify || !pb.DoCommit) return Error();
    // A commit of a transaction this node holds no task of (it started again,
    // or linked, after the first step; or the task expired). Acknowledged, the
    // coordinator would count the batch as delivered, and a catch-up that ran
    // before the coordinator's write does not bring it: refused, the peer stays
    // owed the commit and is sent the whole batch (its back-log form).
    if (ware_.inTrashTx(pb.Txid)) return Error::Code(sys::ERR_TXOVER);
    // A PROXY node drops commits, with or without their task: its catch-up,
    // once it is READY again, brings them from its binary log's newest time.
    // Taking the whole batch here would write it at its commit time and move
    // that time past the commits it dropped before.
    if (ware_.node().IsPROXY()) return Error();
    if (ware_.errLog())
      ware_.errLog()->Error("commit without its transaction, refused txid:", pb.Txid,
                            " ,from:", pb.Fromuuid);
    return Error::Code(sys::ERR_BATCHFAIL);
  }
  sys::Node& node = ware_.node();

  if (pb.IsVerify && pb.DoCommit) {
    // A commit resent from the coordinator's back log: the whole batch, applied
    // once at the time it was committed (dropped by a PROXY node).
    return ware_.applyResentCommit(pb);
  }

  PonBean first = pb;
  return firstStep(std::move(first), false).value_or(Error());
}

std::optional<Error> Responders::pas_ponBatchOnReader(PonBean pb) {
  if (pb.Ptype != 2 || !pb.IsFirst || pb.IsVerify) return std::nullopt;
  return firstStep(std::move(pb), true);
}

std::optional<Error> Responders::firstStep(PonBean first, bool onReader) {
  sys::Node& node = ware_.node();
  const int64_t own = node.UUID.load();
  const bool run = node.IsRUN();
  if (!run && first.__isset.ClusterNode && util::ArrayContain(first.ClusterNode, own)) {
    return Error::Code(sys::ERR_NO_RUNSTAT);
  }

  // The view is made before the batch moves into the task, and sent after.
  std::optional<PonBean> view;
  if (run) {
    std::vector<int64_t> running = ware_.peers().GetAllRunUUID();
    pon choice(node, running);
    // The batch is read where it is (a copy of a group's batch costs more
    // than the choice).
    static const std::map<std::string, std::string> kNoPuts;
    static const std::vector<std::string> kNoDels;
    const bool hasBatch = first.__isset.Batch;
    const auto& kv = hasBatch && first.Batch.__isset.Kvmap ? first.Batch.Kvmap : kNoPuts;
    const auto& dels = hasBatch && first.Batch.__isset.Dels ? first.Batch.Dels : kNoDels;
    view = answerOf(first);
    view->Ptype = 22;
    view->OpType = first.OpType;
    view->__set_ExecNode(choice.ExcuBatchNodes(kv, dels));
    view->__set_ClusterNode(std::move(running));
  }

  const int64_t coordinator = first.Fromuuid;
  first.Ptype = 22;
  if (onReader) {
    // The batch moves into the task (not read here after this).
    if (!ware_.tryNewTask(std::move(first))) return std::nullopt;
  } else {
    ware_.pubTaskPB(first);
  }

  // Sent without waiting: the first message is acknowledged at once and the
  // view's acknowledgement holds no thread.
  if (view) ware_.peers().pubSingleTxAsync(*view, coordinator);
  return Error();
}

void Responders::pas_ponIncrkey(const PonBean& pb) {
  sys::Node& node = ware_.node();
  TxSeams& s = ware_.seams();
  const int64_t own = node.UUID.load();

  if (pb.IsExcu) {
    // The executing node's broadcast of a counter's new value.
    if (!pb.__isset.Key || !pb.__isset.Value || pb.Value.size() != 8) return;
    const sys::STATTYPE st = node.SYS_STAT.load();
    if (st == sys::READY) {
      PonBean cached = pb;
      BatchPacket bp;
      bp.__set_Kvmap({{pb.Key, pb.Value}});
      cached.__set_Batch(std::move(bp));
      if (s.WriteCacheLog) {
        if (Error e = s.WriteCacheLog(cached); e && ware_.errLog()) {
          ware_.errLog()->Error("cache log write failed txid:", pb.Txid, " ", e.text());
        }
      }
    } else if (st == sys::RUN) {
      const int64_t v = pimo::BytesToInt64(pb.Value);
      if (s.GetLocal) {
        Result<std::string> cur = s.GetLocal(pb.Key);
        if (cur.ok() && cur.value().size() == 8 && pimo::BytesToInt64(cur.value()) >= v) return;
      }
      Error e;
      if (s.writeKV) e = s.writeKV(pb.Key, pb.Txid, pb.Value);
      if (e) {
        if (s.fatalError) s.fatalError(e);
        return;
      }
      if (s.counterCacheDel) s.counterCacheDel(pb.Key);
    }
    return;
  }

  // A request to the executing node.
  if (!pb.__isset.ExecNode || pb.ExecNode.empty() || pb.ExecNode.front() != own) return;
  PonBean a = answerOf(pb);
  a.Ptype = 1;
  a.OpType = pb.OpType;
  a.__set_ExecNode({own});
  a.__set_ClusterNode(ware_.peers().GetAllRunUUID());
  if (pb.__isset.Key) a.__set_Key(pb.Key);
  if (node.IsRUN()) {
    if (!s.incrNetKeyExcu) return;
    // The step broadcasts the answer (IsExcu, the new value) to every peer.
    Result<int64_t> v = s.incrNetKeyExcu(pb.Key, a);
    if (v.ok()) return;
    if (ware_.errLog())
      ware_.errLog()->Error("counter step failed txid:", pb.Txid, " ", v.error().text());
  }
  a.__set_Value(kZero8);
  const int64_t to = pb.Fromuuid;
  TxPeers& peers = ware_.peers();
  ware_.goExec([&peers, a = std::move(a), to] { peers.pubSingleTx(a, to); });
}

void Responders::pas_ponGet(const PonBean& pb) {
  PonBean a = answerOf(pb);
  a.__set_ExecNode({pb.Fromuuid});
  a.__set_ClusterNode(ware_.peers().GetAllRunUUID());
  if (ware_.seams().GetValue && pb.__isset.Key) {
    Result<std::string> v = ware_.seams().GetValue(pb.Key);
    if (v.ok()) a.__set_Value(v.value());
  }
  ware_.peers().pubSingleTx(a, pb.Fromuuid);
}

void Responders::pas_ponSyncKey(const PonBean& pb) {
  TxSeams& s = ware_.seams();
  PonBean a = answerOf(pb);
  a.__set_Key(pb.Key);
  std::string value = kZero8;
  if (s.counterSyncValue) {
    std::optional<int64_t> v = s.counterSyncValue(pb.Key, pb.Fromuuid);
    if (v) value = BE(*v);
    a.__set_Value(std::move(value));
    ware_.peers().pubSingleTx(a, pb.Fromuuid);
    return;
  }
  std::optional<int64_t> cached;
  if (s.counterCacheGet) cached = s.counterCacheGet(pb.Key);
  if (cached) {
    value = BE(*cached);
    pon choice(ware_.node(), ware_.peers().GetAllRunUUID());
    if (choice.ExcuNode(pb.Key) != ware_.node().UUID.load() && s.counterCacheDel) {
      s.counterCacheDel(pb.Key);
    }
  } else if (s.GetLocal) {
    Result<std::string> v = s.GetLocal(pb.Key);
    if (v.ok()) value = v.value();
  }
  a.__set_Value(std::move(value));
  ware_.peers().pubSingleTx(a, pb.Fromuuid);
}

void Responders::pas_ponGetRemote(const PonBean& pb) {
  PonBean a = answerOf(pb);
  if (ware_.seams().GetLocal && pb.__isset.Key) {
    Result<std::string> stored = ware_.seams().GetLocal(pb.Key);
    if (stored.ok()) {
      Result<stub::DataBeen> d = decodeDataBeen(stored.value());
      if (d.ok() && d->IsLocal) a.__set_Value(d->Value);
    }
  }
  const int64_t to = pb.Fromuuid;
  TxPeers& peers = ware_.peers();
  ware_.goExec([&peers, a = std::move(a), to] { peers.pubSingleTx(a, to); });
}

void Responders::pas_ponStat(const PonBean& pb) {
  ware_.pubTaskPB(pb);
  PonBean a = answerOf(pb);
  a.Ptype = 5;
  ware_.peers().pub2SingleTx(a, pb.Fromuuid);
}

void Responders::pas_ponLoad(const PonBean& pb) {
  PonBean a = answerOf(pb);
  if (pb.__isset.ExecNode) a.__set_ExecNode(pb.ExecNode);
  a.__set_ClusterNode(ware_.peers().GetAllRunUUID());
  if (pb.__isset.loadBean) a.__set_loadBean(pb.loadBean);
  ware_.peers().pub2SingleTx(a, pb.Fromuuid);
}

void Responders::pas_ponTime(const PonBean& pb) {
  sys::Node& node = ware_.node();
  const int64_t own = node.UUID.load();
  const sys::STATTYPE st = node.SYS_STAT.load();
  TimeBean tb;
  if (st == sys::READY) {
    if (!pb.__isset.ExecNode || pb.ExecNode.empty()) return;
    std::vector<int64_t> ids = ware_.peers().GetRemoteUUIDS();
    ids.push_back(own);
    pon choice(node, ids);
    tb.IsPass = choice.ExcuNode("time") == pb.ExecNode.front();
    tb.RunUUID = 0;
  } else if (st == sys::RUN || node.TIME_DEVIATION.load() != 0) {
    tb.IsPass = false;
    tb.RunUUID = own;
  } else {
    std::vector<int64_t> running = ware_.peers().GetAllRunUUID();
    tb.IsPass = running.empty();
    tb.RunUUID = running.empty() ? 0 : running.front();
  }
  PonBean a = answerOf(pb);
  a.__set_ExecNode({pb.Fromuuid});
  a.__set_ClusterNode(ware_.peers().GetAllRunUUID());
  a.__set_timeBean(tb);
  ware_.peers().pub2SingleTx(a, pb.Fromuuid);
}

void Responders::pas_ponSeq(const PonBean& pb) {
  PonBean a = answerOf(pb);
  a.__set_ExecNode({pb.Fromuuid});
  ware_.peers().pub2SingleTx(a, pb.Fromuuid);
}

}  // namespace vask::level1
