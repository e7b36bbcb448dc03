// Function slots through which higher packages serve lower ones. Each is filled
// by the package that implements it during start-up (see main.cc) and is constant
// afterwards; Node::MissingHooks() names any slot still empty.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "stub/remote_node.h"
#include "sys/error.h"

namespace vask::logging {
// A forward declaration is enough because only a pointer to this class appears below, which spares
// this low-level header an include of the logging package.
class Logging;
}

namespace vask::sys {

// Calling a slot that is still empty throws std::bad_function_call. The slots have no lock, so
// filling must finish before other threads call them.
struct Hooks {
  std::function<bool()> IsClusRun;
  // Returned by value, so the caller owns the vector and may iterate over it without a lock.
  std::function<std::vector<stub::RemoteNode>()> GetRemoteNode;
  std::function<std::vector<int64_t>()> GetRunUUID;
  std::function<int64_t()> SyncCount;
  std::function<Error()> TryRunToProxy;
  std::function<Error()> TryProxyToReady;
  std::function<Error(int32_t)> ReSetStoreNodeNumber;
  // Both parameters are strings, so swapped arguments still compile; keep gz first.
  std::function<Error(const std::string& gz, const std::string& datetime)> LoadData2VASK;
  std::function<Error(const std::string& gz, const std::string& datetime, int64_t limit)>
      ForcedCoverageData2VASK;
  // Check ok() first: value() on a failed Result throws std::bad_variant_access.
  std::function<Result<std::string>(const std::string& table)> Export;
  std::function<Error(const std::string& key, const std::string& value)> Level0Put;
  std::function<Result<std::string>(const std::string& key)> Level0Get;
  std::function<Error(const std::string& addr)> Client2Serve;
  std::function<Error()> BroadRmNode;
  std::function<void(const std::string& name)> ForceUnLock;
  std::function<void(int64_t strId, const std::string& name)> Lock;
  std::function<Error(int64_t strId, const std::string& token)> ReqToken;
  std::function<std::pair<std::string, bool>(const std::string& name)> TryLock;
  std::function<bool(const std::string& name, const std::string& token)> UnLock;
  std::function<int64_t()> CcGet;
  std::function<int64_t()> CcPut;
  std::function<int64_t()> CountPut;
  std::function<int64_t()> CountGet;
  std::function<void()> Cmd;
  // A plain pointer: holding it does not keep the object alive.
  std::function<logging::Logging*()> Log;
};

}  // namespace vask::sys
