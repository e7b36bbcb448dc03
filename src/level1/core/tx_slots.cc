/*
 * Fills the handlers' slots with small forwarding lambdas, so a message handler reaches the core's
 * task registry and responders through the seams alone.
 */
#include "level1/core/tx_slots.h"

namespace vask::level1 {

void BindTxSlots(HandlerSeams& s, Core& core) {
  // The lambdas copy these pointers because they run after this function returns, when references
  // to its locals would dangle.
  TaskWare* w = &core.taskWare();
  Responders* r = &core.responders();
  s.inTrash = [w](int64_t txid) { return w->inTrashTx(txid); };
  s.pubLiveTask = [w](const PonBean& pb) { return w->pubLiveTaskPB(pb, pb.Fromuuid); };
  s.pas_ponIncrkey = [r](const PonBean& pb) { r->pas_ponIncrkey(pb); };
  // The only responder slot that hands its responder's result back to the caller.
  s.pas_ponBatch = [r](const PonBean& pb) { return r->pas_ponBatch(pb); };
  s.pas_ponGet = [r](const PonBean& pb) { r->pas_ponGet(pb); };
  s.pas_ponSyncKey = [r](const PonBean& pb) { r->pas_ponSyncKey(pb); };
  s.pas_ponGetRemote = [r](const PonBean& pb) { r->pas_ponGetRemote(pb); };
  s.pas_ponStat = [r](const PonBean& pb) { r->pas_ponStat(pb); };
  s.pas_ponLoad = [r](const PonBean& pb) { r->pas_ponLoad(pb); };
  s.pas_ponTime = [r](const PonBean& pb) { r->pas_ponTime(pb); };
  s.pas_ponSeq = [r](const PonBean& pb) { r->pas_ponSeq(pb); };
}

}  // namespace vask::level1
