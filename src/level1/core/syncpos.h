// SyncPos: reads from peers and the cluster-wide counters of one node.
// (Placeholder: only what the facade needs to be built; the full class comes
// with the reads and counters.)
#pragma once

#include "logging/logging.h"
#include "sys/node.h"

namespace vask::level1 {

class VnetService;

class SyncPos {
 public:
  SyncPos(sys::Node& node, VnetService& svc, logging::Logging* logger, logging::Logging* errLog)
      : node_(node), svc_(svc), logger_(logger), errLog_(errLog) {}

 private:
  [[maybe_unused]] sys::Node& node_;
  [[maybe_unused]] VnetService& svc_;
  [[maybe_unused]] logging::Logging* logger_;
  [[maybe_unused]] logging::Logging* errLog_;
};

}  // namespace vask::level1
