#include "level0/level0.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "key/key.h"
#include "sys/recover.h"
#include "util/bytes.h"
#include "util/id.h"

namespace vask::level0 {
namespace {

Error notOpen() { return Error::Text("local store not open"); }

// Creates the data directory (mode 0700) when missing.
Error makeDataDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::Text("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return Error();
}

// Reads an 8-byte big-endian counter; absent leaves *out unchanged.
Error readCounter(db::DBEngine& db, const std::string& key, std::atomic<int64_t>* out) {
  auto r = db.Get(key);
  if (!r.ok()) return db::IsNotFound(r.error()) ? Error() : r.error();
  out->store(util::BytesToInt64(r.value()));
  return Error();
}

}  // namespace

Level0::Level0(sys::Node& node, std::shared_ptr<log::Logs> logs,
               std::shared_ptr<keystore::Keystore> keystore)
    : node_(node), logs_(std::move(logs)), keystore_(std::move(keystore)) {}

void Level0::logRepair() {
  if (repairLogged_ || !repaired_) return;
  repairLogged_ = true;
  logs_->LoggerError.Error("the store ", repaired_->dir_name(),
                           " was repaired; keys may have been lost: ", repaired_->RepairReport());
}

Error Level0::fail(const std::string& text) {
  logRepair();  // not yet logged when the start fails before the log files
  node_.StartFailed(text);
  if (auto store = db_.load()) store->Close();
  node_.exitProcess(1);
  return Error::Text(text);
}

Error Level0::Serve() {
  try {
    // 1. The store.
    const std::string& dir = node_.opt.DBFILEDIR;
    if (Error e = makeDataDir(dir)) return fail("init db error:" + e.text());
    auto opened = db::New(dir + "/db", db::Settings::From(node_.opt));
    if (!opened.ok()) return fail(opened.error().text());
    db_.store(opened.value());
    engine_.store(opened.value().get());
    // A repair, at this open or an earlier one whose consequences were not yet
    // dealt with, is logged once and weighs on the node id below.
    if (auto engine = std::dynamic_pointer_cast<db::ldb>(opened.value());
        engine && engine->Repaired()) {
      repaired_ = engine;
    }
    // 2, 3. Identity and counters, then the markers (run even when 2 failed).
    Error eu = initUUid();
    Error et = transRollback();
    // 4.
    if (eu) return fail("Vask init failed:" + eu.text());
    if (et) return fail("Vask init failed:" + et.text());
    // 5. Log files and loggers.
    if (Error e = logs_->LogInit()) return fail(e.text());
    if (repaired_) {
      // Logged into the error log, and off the record: the node id survived.
      logRepair();
      if (Error e = repaired_->AckRepair()) logs_->LoggerError.Error(e.text());
    }
    // 6. Account and key store, key-pair test.
    if (Error e = keystore_->Init()) return fail(e.text());
    // 7, 8.
    node_.BlankLine();
    node_.FmtLog("UUID:", node_.UUID.load());
    if (node_.IsStandAlone()) node_.FmtLog("StandAlone");
    return Error();
  } catch (...) {
    return fail("Vask init failed:" + CaughtError().Describe());
  }
}

Error Level0::initUUid() {
  const std::shared_ptr<db::DBEngine> store = db_.load();
  if (!store) return notOpen();
  // The node id.
  auto id = store->Get(key::KeyLevel0.UUID());
  if (!id.ok()) {
    // Only a missing id makes a new one: any other read error must not replace
    // the node's identity.
    if (!db::IsNotFound(id.error())) return id.error();
    // Nor may a repair that lost the record: every peer knows the node by it.
    if (repaired_) {
      const std::string& dir = repaired_->dir_name();
      return Error::Text("the node id (" + key::KeyLevel0.UUID() +
                         ") was lost when the store was repaired; refusing to take a new one. "
                         "Restore the store, or remove " +
                         dir + " to start as a new node (or " + dir + "/" + db::ldb::kRepairRecord +
                         " to keep its data under a new id)");
    }
    const int64_t fresh = static_cast<int64_t>(util::NewUUID(node_));
    node_.UUID.store(fresh);
    if (Error e = store->Put(key::KeyLevel0.UUID(), util::Int64ToBytes(fresh))) return e;
  } else {
    if (id.value().size() != 8) return Error::Text("bad node id record");
    node_.UUID.store(util::BytesToInt64(id.value()));
  }
  // The namespace: recorded when given, restored when not (the live value; the
  // option keeps what start-up was given).
  if (!node_.opt.NAMESPACE.empty()) {
    store->Put(key::KeyLevel0.NAMESPACE(), node_.opt.NAMESPACE);  // a failure is not fatal
    node_.live.SetNAMESPACE(node_.opt.NAMESPACE);
  } else {
    auto ns = store->Get(key::KeyLevel0.NAMESPACE());
    if (ns.ok()) node_.live.SetNAMESPACE(ns.value());
  }
  // The counters; an absent one stays 0.
  if (Error e = readCounter(*store, key::KeyLevel3.KeyMaxDelSeq(), &node_.MAXDELSEQ)) return e;
  if (Error e = readCounter(*store, key::KeyLevel3.KeyMaxDelSeqCursor(), &node_.MAXDELSEQCURSOR)) {
    return e;
  }
  if (Error e = readCounter(*store, key::KeyLevel1.StatSeq(), &node_.STATSEQ)) return e;
  return Error();
}

Error Level0::transRollback() {
  const std::shared_ptr<db::DBEngine> store = db_.load();
  if (!store) return notOpen();
  const size_t pre = key::kMarkDrop.size();
  // "1_1_" + k: the marker and k go.
  if (auto keys = store->GetKeysPrefix(key::kMarkDrop); keys.ok() && !keys.value().empty()) {
    std::vector<std::string> dels;
    for (const auto& m : keys.value()) {
      dels.push_back(m);
      dels.push_back(m.substr(pre));
    }
    if (Error e = store->Batch({}, dels)) return e;
  }
  // "1_0_" + k: the marker goes, k keeps its value.
  if (auto keys = store->GetKeysPrefix(key::kMarkKeep); keys.ok() && !keys.value().empty()) {
    db::KV puts;
    std::vector<std::string> dels;
    for (const auto& m : keys.value()) {
      dels.push_back(m);
      auto v = store->Get(m.substr(pre));
      if (v.ok()) puts[m.substr(pre)] = std::move(v.value());
    }
    if (Error e = store->Batch(puts, dels)) return e;
  }
  return Error();
}

Error Level0::Close() {
  auto store = db_.load();
  Error e = store ? store->Close() : Error();
  node_.FmtLog("stop service:", node_.UUID.load());
  return e;
}

Error Level0::Put(const std::string& key, const std::string& value) {
  db::DBEngine* store = engine_.load();
  return store ? store->Put(key, value) : notOpen();
}
Result<std::string> Level0::Get(const std::string& key) {
  db::DBEngine* store = engine_.load();
  if (!store) return notOpen();
  return store->Get(key);
}
Error Level0::Batch(const db::KV& kvmap, const std::vector<std::string>& dels) {
  db::DBEngine* store = engine_.load();
  return store ? store->Batch(kvmap, dels) : notOpen();
}
Error Level0::BatchTake(db::KV&& kvmap, const std::vector<std::string>& dels) {
  db::DBEngine* store = engine_.load();
  return store ? store->BatchTake(std::move(kvmap), dels) : notOpen();
}
Error Level0::Del(const std::string& key) {
  db::DBEngine* store = engine_.load();
  return store ? store->Del(key) : notOpen();
}
bool Level0::Has(const std::string& key) {
  db::DBEngine* store = engine_.load();
  return store && store->Has(key);
}
Result<db::KV> Level0::GetByPrefix(const std::string& prefixKey) {
  auto store = db_.load();
  if (!store) return notOpen();
  return store->GetLike(prefixKey);
}
Result<std::vector<std::string>> Level0::GetKeys() {
  auto store = db_.load();
  if (!store) return notOpen();
  return store->GetKeys();
}
Result<std::vector<std::string>> Level0::GetKeysPrefix(const std::string& pre) {
  auto store = db_.load();
  if (!store) return notOpen();
  return store->GetKeysPrefix(pre);
}
Result<std::vector<std::string>> Level0::GetKeysPrefixLimit(const std::string& pre, int64_t limit) {
  auto store = db_.load();
  if (!store) return notOpen();
  return store->GetKeysPrefixLimit(pre, limit);
}

std::vector<std::string> RequiredHooks() { return {"Log", "Level0Get"}; }

std::shared_ptr<Level0> Init(sys::Node& node, std::shared_ptr<log::Logs> logs,
                             std::shared_ptr<keystore::Keystore> keystore) {
  auto l0 = std::make_shared<Level0>(node, logs, std::move(keystore));
  std::weak_ptr<Level0> w = l0;
  logs->Level0Batch = [w](const db::KV& kv) {
    if (auto l = w.lock()) return l->Batch(kv, {});
    return notOpen();
  };
  node.Register(sys::SERVICE_LEVEL0, l0, RequiredHooks());
  return l0;
}

}  // namespace vask::level0
