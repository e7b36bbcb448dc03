// The client service's start-up: makes the node's request handler, the
// service (one dispatcher around the handler per Serve) and registers it in
// the node's service registry under key 4.
//
//   p.cli = vkcli::Init(node, p.tables, p.keystore, p.logs);  // after level2
//
// Call once per node, after the options are final. The service's TLS falls
// back on the node's generated pair in the data directory (the key store's
// server.crt and server.key), which the local store's start creates.
#pragma once

#include <memory>

#include "keystore/keystore.h"
#include "level2/level2.h"
#include "log/log.h"
#include "sys/node.h"
#include "vkcli/server.h"

namespace vask::vkcli {

std::shared_ptr<CliService> Init(sys::Node& node, std::shared_ptr<level2::Level2> tables,
                                 std::shared_ptr<keystore::Keystore> keystore,
                                 std::shared_ptr<log::Logs> logs);

}  // namespace vask::vkcli
