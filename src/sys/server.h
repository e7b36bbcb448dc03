// The interface of every service in a node's service registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sys/error.h"

namespace vask::sys {

class Server {
 public:
  virtual ~Server() = default;
  // Stops serving and releases the service's resources.
  virtual Error Close() = 0;
  // Starts serving: returns once started, or blocks for the service's life.
  virtual Error Serve() = 0;
};

// One entry of the service registry: the service and the names of the hooks
// (members of sys::Hooks) that it calls.
struct Registration {
  std::shared_ptr<Server> server;
  std::vector<std::string> hooks;
};

// Fixed keys of the service registry.
inline constexpr int SERVICE_LEVEL0 = 1;
inline constexpr int SERVICE_ADMIN = 2;
inline constexpr int SERVICE_MQ = 3;
inline constexpr int SERVICE_CLI = 4;
inline constexpr int SERVICE_CLUSTER = 5;

}  // namespace vask::sys
