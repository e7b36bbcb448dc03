// The local store service: the first service of a node (registry key 1).
//
// Its Serve opens the data directory and restores everything the node keeps
// between runs before any other service starts: the key-value store, the node
// id, the namespace, the persistent counters, the markers of interrupted local
// writes, the log files and loggers, and the account and key store. A start that
// fails logs its reason and ends the process with a non-zero status. A store
// that had to be repaired is logged at error level; when the repair took the
// node id with it, the start fails (at every start, until the operator acts)
// instead of giving the node a new identity.
//
// After the start it is the node's one handle to its store: every other layer
// reaches the store through DB() or the forwarding operations below. Writes made
// through these operations go to this node's store only; they are neither
// replicated nor recorded in the binary log.
//
// One Level0 per node. Thread safety: the store operations may be called from
// any thread once Serve has returned; Serve and Close each run once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "keystore/keystore.h"
#include "log/log.h"
#include "sys/error.h"
#include "sys/node.h"
#include "sys/server.h"

namespace vask::level0 {

class Level0 : public sys::Server {
 public:
  Level0(sys::Node& node, std::shared_ptr<log::Logs> logs,
         std::shared_ptr<keystore::Keystore> keystore);

  // The start sequence; on failure reports the text (node.StartFailed: once on
  // standard error, and in the system log once that is open), closes the store
  // and ends the process through node.exitProcess(1), then returns it.
  Error Serve() override;
  // Closes the store and logs "stop service:" + the node id.
  Error Close() override;

  // Forwards to the store (fail while the store is not open).
  Error Put(const std::string& key, const std::string& value);
  Result<std::string> Get(const std::string& key);
  Error Batch(const db::KV& kvmap, const std::vector<std::string>& dels);
  // Batch, taking kvmap's values (db::DBEngine::BatchTake).
  Error BatchTake(db::KV&& kvmap, const std::vector<std::string>& dels);
  Error Del(const std::string& key);
  bool Has(const std::string& key);
  Result<db::KV> GetByPrefix(const std::string& prefixKey);
  Result<std::vector<std::string>> GetKeys();
  Result<std::vector<std::string>> GetKeysPrefix(const std::string& pre);
  Result<std::vector<std::string>> GetKeysPrefixLimit(const std::string& pre, int64_t limit);

  // The store engine (`_db`); null before Serve opened it.
  std::shared_ptr<db::DBEngine> DB() const { return db_.load(); }
  log::Logs& Logs() { return *logs_; }
  keystore::Keystore& Keystore() { return *keystore_; }

  // The start steps, exposed for tests.
  Error initUUid();
  Error transRollback();

 private:
  Error fail(const std::string& text);
  // Logs a repair of the store at error level, once.
  void logRepair();

  sys::Node& node_;
  std::shared_ptr<log::Logs> logs_;
  std::shared_ptr<keystore::Keystore> keystore_;
  // Set once by Serve; atomic because a stop may close the service while its
  // start is still running.
  std::atomic<std::shared_ptr<db::DBEngine>> db_;
  // The same store for the point operations: db_ holds it until this service
  // goes, and loading a plain pointer does not make every reader and writer
  // of the node take the shared pointer's lock and count.
  std::atomic<db::DBEngine*> engine_{nullptr};
  // The store, when a repair of it is on record (set and read by Serve only).
  std::shared_ptr<db::ldb> repaired_;
  bool repairLogged_ = false;
};

// The hooks the service calls: Log (its start lines and failures) and
// Level0Get (the binary-log statistics that its start restores read through it).
std::vector<std::string> RequiredHooks();

// Makes the node's local store service on its logs and key store, registers it
// in node.Service under key 1 with RequiredHooks(), and binds the logs'
// rotation statistics to its Batch.
std::shared_ptr<Level0> Init(sys::Node& node, std::shared_ptr<log::Logs> logs,
                             std::shared_ptr<keystore::Keystore> keystore);

}  // namespace vask::level0
