// Binds the message handlers' slots for transactions to the core's task
// registry and responders: the finished set, the hand-over to a live task and
// the responder of each Ptype. The handlers check before the hand-over that a
// message comes from the link's peer, so the hand-over takes pb.Fromuuid as the
// peer; the registry still refuses a confirmation that is not the
// coordinator's.
//
//   BindTxSlots(handlers.seams, core);   // once, before the links serve
//
// The bound slots reference core's objects: core must outlive the handlers.
#pragma once

#include "level1/core/core.h"
#include "level1/core/handlers.h"

namespace vask::level1 {

void BindTxSlots(HandlerSeams& s, Core& core);

}  // namespace vask::level1
