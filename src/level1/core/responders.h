// Responders: the local part of an exchange that a received PonBean starts
// when its txid has no live task here. The message handlers call the responder
// of the message's Ptype (Pon: 1 pas_ponIncrkey, 2 and 22 pas_ponBatch, 3
// pas_ponGet, 4 pas_ponSyncKey, 31 pas_ponGetRemote; Pon2: 5 pas_ponStat, 6
// pas_ponLoad, 7 pas_ponTime, 8 pas_ponSeq). Each answers the originator with a
// PonBean of the same txid, which the originator's task collects.
//
//   if (auto r = ware.pubLiveTaskPB(pb, peer)) return *r;   // joins a task
//   switch (pb.Ptype) { case 2: case 22: return resp.pas_ponBatch(pb); ... }
//
// The handler checks before calling that pb.Fromuuid is the link's peer (except
// counter broadcasts, Ptype 1 with IsExcu). Responders may block (they send and
// wait for the acknowledgement of their answer): call them on the handler pool,
// never on a link reader or a timer callback. pas_ponIncrkey is meant to run as
// a worker-pool job (the handler queues it). Sends of answers that are made "in a
// job of their own" go through TxSeams::goExec.
//
// Thread safety: every responder may run at once with any other.
#pragma once

#include <cstdint>
#include <optional>

#include "level1/core/task.h"
#include "level1/internode_types.h"
#include "sys/error.h"

namespace vask::level1 {

class Responders {
 public:
  explicit Responders(TaskWare& ware) : ware_(ware) {}

  // Ptype 1: a counter broadcast (IsExcu) or a counter request.
  void pas_ponIncrkey(const PonBean& pb);
  // Ptype 2, 22: the peer side of the two-step write. Error "501" when this node
  // is not RUN but the coordinator counted it as running; a failed write of a
  // resent commit returns the write's error. A commit confirmation whose txid
  // has no live task is refused ("512"; "514" once finished) so that the
  // coordinator keeps owing it the batch; an abort is acknowledged, and so is
  // such a commit on a PROXY node (dropped, as with its task), in its plain
  // form and in its resent form.
  Error pas_ponBatch(const PonBean& pb);
  // The first step of a batch (IsFirst, not IsVerify) on a link's reader:
  // pas_ponBatch's answer, or nullopt (nothing done) when it would wait (a
  // busy txid stripe) or a task of the txid is live; it then goes the pool's
  // way. Takes pb by value: its batch moves into the task.
  std::optional<Error> pas_ponBatchOnReader(PonBean pb);
  // Ptype 3, 4, 31: reads.
  void pas_ponGet(const PonBean& pb);
  void pas_ponSyncKey(const PonBean& pb);
  void pas_ponGetRemote(const PonBean& pb);
  // Ptype 5 to 8 (over Pon2).
  void pas_ponStat(const PonBean& pb);
  void pas_ponLoad(const PonBean& pb);
  void pas_ponTime(const PonBean& pb);
  void pas_ponSeq(const PonBean& pb);

  // The standard answer to pb: Txid and Ptype of pb, OpType 0, Fromuuid this
  // node, IsPass and DoCommit true, the other flags false, Mode 0.
  PonBean answerOf(const PonBean& pb) const;
  // The first step of a batch on this node: its task, then its view to the
  // coordinator. On a reader (onReader) nullopt when the task cannot be made
  // there without waiting.
  std::optional<Error> firstStep(PonBean first, bool onReader);

 private:
  TaskWare& ware_;
};

}  // namespace vask::level1
