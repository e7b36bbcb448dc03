// The table layer's start-up: binds a ClusterApi to the node's cluster core
// (Level1, the peer registry, the link service, the state administrator, the
// local store and the binary-log record writer), makes the node's one Level2,
// registers its catalogue reload, fills the hooks the table layer serves
// (Export, CcPut, CcGet, CountPut, CountGet) and the cluster core's 22
// forwarded-operation slots.
//
//   std::shared_ptr<level2::Level2> l2 =
//       level2::Init(node, *svc, &logs->LoggerError);  // before svc->Serve()
//
// Call once per node, after the options are final and the cluster service is
// made, before the node starts serving (the catalogue reload must be
// registered before the node can enter RUN).
//
// Lifetime: the cluster service's handlers own the Level2 (their operation
// slots hold it), so it outlives every forwarded request; the state
// administrator's reload and the node's hooks hold it only weakly and do
// nothing once it is gone. The caller's pointer is for calling the table
// operations directly (tests, services above); drop it before the cluster
// service is destroyed, as its operations use the service.
#pragma once

#include <memory>

#include "level1/service/vnet_service.h"
#include "level2/cluster_api.h"
#include "level2/level2.h"
#include "sys/node.h"

namespace vask::level2 {

// The ClusterApi over the node's cluster service and local store. The slots
// refer to svc, which must outlive every call through them.
ClusterApi MakeClusterApi(sys::Node& node, level1::VnetService& svc);

// errLog (may be null) receives the caught failures of table operations and
// must outlive the Level2.
std::shared_ptr<Level2> Init(sys::Node& node, level1::VnetService& svc,
                             logging::Logging* errLog = nullptr);

}  // namespace vask::level2
