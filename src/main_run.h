// RunNode: the whole start of a node as the vask program does it (settings,
// package initialisation in package order, hook check, Start). The vask
// program's main is RunNode without a callback; test tooling (vask-testnode)
// runs the same start, may scale the cluster timings, and is told through
// `started` once the packages are initialised, just before the services start. Returns only in command
// mode; otherwise the process ends through Stop or a failed start.
#pragma once

#include <functional>

#include "level1/service/vnet_service.h"
#include "sys/node.h"

namespace vask {

struct RunHooks {
  // Called once the packages are initialised, just before Start.
  std::function<void(sys::Node&)> started;
  // May change the cluster service's timing profile before it is made.
  std::function<void(level1::ServiceConfig&)> cluster;
  // Called once the cluster service is made (test tooling drives its facade
  // and reads the local store).
  std::function<void(sys::Node&, level1::VnetService&, level0::Level0&)> service;
};

int RunNode(int argc, char** argv, const RunHooks& hooks);

}  // namespace vask
