// The node's ordered key-value store behind one small interface.
//
// Each node has exactly one store, in option `dir` + "/db"; the local store
// service opens it at start and every other layer reaches it through that one
// handle. Keys are byte strings (texts of the storage key scheme), values raw
// bytes.
//
// Thread safety: every operation of a DBEngine may be called from any number of
// threads at once; the store serialises writes and makes each Batch atomic.
// Close must not race with other calls in practice (it runs once at stop), but an
// operation after Close fails cleanly instead of touching a closed store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pimo/sync/rwmutex.h"
#include "sys/error.h"
#include "sys/options.h"

namespace leveldb {
class Cache;
class DB;
class FilterPolicy;
class Status;
}  // namespace leveldb

namespace vask::db {

// The text of the store's not-found error wherever it reaches a caller.
inline constexpr std::string_view kNotFound = "leveldb: not found";
// True when err is the store's not-found error.
bool IsNotFound(const Error& err);

// Store settings taken from the node's options.
struct Settings {
  int64_t bufferBytes = 64 * sys::MB;  // option `buffer` in bytes
  bool sync = false;                   // option `sync`
  static Settings From(const sys::Options& opt) { return Settings{opt.DBBUFFER, opt.SYNC}; }
};

// Map from key text to value bytes; iteration (and so batch) order is key order.
using KV = std::map<std::string, std::string>;

class DBEngine {
 public:
  virtual ~DBEngine() = default;

  // One atomic write: a put per entry of `put`, then a delete per entry of `del`
  // in list order (so a key both put and deleted ends deleted).
  virtual Error Batch(const KV& put, const std::vector<std::string>& del) = 0;
  // The same write, taking `put`: each value is released as soon as the write
  // holds its copy, so a large value is not held three times at once (map,
  // write, store). `put` is left with its keys and empty values.
  virtual Error BatchTake(KV&& put, const std::vector<std::string>& del) { return Batch(put, del); }
  virtual Error Close() = 0;
  virtual Error Del(std::string_view key) = 0;
  // The value, or the not-found error (text kNotFound) when absent.
  virtual Result<std::string> Get(std::string_view key) = 0;
  // Keys k with lower <= k < limit, each with its value read again by a point read.
  virtual Result<KV> GetIterLimit(std::string_view lower, std::string_view limit) = 0;
  virtual Result<std::vector<std::string>> GetKeys() = 0;
  virtual Result<std::vector<std::string>> GetKeysPrefix(std::string_view prefix) = 0;
  // At most `limit` keys with the prefix, ascending; none when limit <= 0.
  virtual Result<std::vector<std::string>> GetKeysPrefixLimit(std::string_view prefix,
                                                              int64_t limit) = 0;
  // Every key with the prefix and a copy of its value (empty map when none).
  virtual Result<KV> GetLike(std::string_view prefix) = 0;
  virtual Result<std::string> GetString(std::string_view key) = 0;
  // Whether the key exists; a read error counts as absent.
  virtual bool Has(std::string_view key) = 0;
  virtual Error Open() = 0;
  virtual Error Put(std::string_view key, std::string_view value) = 0;
};

// The LevelDB implementation. Files it creates are mode 0600 (directory 0700).
class ldb final : public DBEngine {
 public:
  // The file in the store directory that records repairs until acknowledged.
  static constexpr const char* kRepairRecord = "REPAIRED";

  ldb(std::string dir, Settings settings);
  ~ldb() override;
  ldb(const ldb&) = delete;
  ldb& operator=(const ldb&) = delete;

  Error Batch(const KV& put, const std::vector<std::string>& del) override;
  Error BatchTake(KV&& put, const std::vector<std::string>& del) override;
  Error Close() override;
  Error Del(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Result<KV> GetIterLimit(std::string_view lower, std::string_view limit) override;
  Result<std::vector<std::string>> GetKeys() override;
  Result<std::vector<std::string>> GetKeysPrefix(std::string_view prefix) override;
  Result<std::vector<std::string>> GetKeysPrefixLimit(std::string_view prefix,
                                                      int64_t limit) override;
  Result<KV> GetLike(std::string_view prefix) override;
  Result<std::string> GetString(std::string_view key) override;
  bool Has(std::string_view key) override;
  // Opens the store. A directory without any store file (or holding only the
  // first manifest of a creation cut short by a crash) becomes a new store.
  // One that lost CURRENT while its manifest, tables or logs remain, or one the
  // store reports as corrupted, is repaired: the store's recovery runs once and
  // the store it opens (with default settings) is kept; the repair is put on
  // record first (see Repaired). The store's write-ahead logs are taken in,
  // and a repair runs, in a child process: input the store cannot take in
  // ends that child, and the open fails naming the store ("taking in the log
  // of the store DIR failed: ..." or "repair of the store DIR failed: ..."),
  // never this process. Otherwise returns the open's error in the store's
  // own words.
  Error Open() override;
  Error Put(std::string_view key, std::string_view value) override;

  // Writes every entry of kv as a put in one atomic write.
  Error BatchPut(const KV& kv);
  // Writes every record whose key begins with prefix (all records for an empty
  // prefix), as seen by one snapshot, to filename (mode 0600) as a list of
  // BakStub in the self-describing serialisation.
  Error BackupToDisk(const std::string& filename, std::string_view prefix);
  // Puts every record of a backup file; the error of the last put (a file that
  // does not decode puts nothing).
  Error LoadDataFile(const std::string& filename);
  // Puts every record of backup bytes; the decoding error or the last put's.
  Error LoadBytes(std::string_view buf);
  // True while a repair is on record: the last Open repaired the store, or an
  // earlier one did and AckRepair has not been called since. The record (file
  // kRepairRecord in the store directory) outlives the process, so an owner
  // that must refuse to run on a repaired store (the node whose id went with
  // the repair) refuses again at its next start.
  bool Repaired() const;
  // Why and how the store was repaired (the reason, then the store's report),
  // one line; empty when no repair is on record.
  std::string RepairReport() const;
  // Drops the record once the owner has dealt with the repair.
  Error AckRepair();
  const std::string& dir_name() const { return dir_name_; }

 private:
  // Walks the keys of [lower, upper) (upper empty: no upper end); fn returns
  // false to stop. Returns the iterator's status after the walk.
  template <class Fn>
  Error Walk(std::string_view lower, const std::string& upper, Fn&& fn);
  // Records, then runs, the store's recovery (in a child process) and opens
  // the result (mu_ held).
  Error repair(const std::string& reason);
  std::string recordPath() const;

  const std::string dir_name_;
  const Settings settings_;
  mutable pimo::RwMutex mu_;  // guards db_ against Close
  leveldb::DB* db_ = nullptr;
  // Owned by the open store's options; freed after the store at Close.
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> cache_;
  bool repaired_ = false;
};

// One record of a backup file.
struct BakStub {
  std::string Key;
  std::string Value;
};

// The records of a backup file; empty on any failure.
std::vector<BakStub> RecoverBackup(const std::string& filename);

// Opens the store in dir. Fails with "init db error:" + the store's error text
// when it cannot be opened, e.g. because the directory is already open in this
// or another process (the store's own lock file refuses a second opening).
Result<std::shared_ptr<DBEngine>> New(const std::string& dir, const Settings& settings);

// The smallest key above every key beginning with prefix, or "" when there is
// none (empty prefix, or one made only of 0xFF bytes).
std::string PrefixEnd(std::string_view prefix);

}  // namespace vask::db
