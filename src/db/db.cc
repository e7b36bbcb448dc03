#include "db/db.h"

#include <fcntl.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/file.h"
#include "util/msgpack_codec.h"

namespace vask::db {
namespace {

// Wraps the default environment so that every file the store creates is mode
// 0600 and its directory 0700: the store holds the node's data.
class PrivateEnv final : public leveldb::EnvWrapper {
 public:
  PrivateEnv() : EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return Private(f, target()->NewWritableFile(f, r));
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return Private(f, target()->NewAppendableFile(f, r));
  }
  leveldb::Status CreateDir(const std::string& d) override {
    leveldb::Status s = target()->CreateDir(d);
    if (s.ok()) ::chmod(d.c_str(), 0700);
    return s;
  }
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override {
    return Private(f, target()->LockFile(f, l));
  }
  leveldb::Status NewLogger(const std::string& f, leveldb::Logger** r) override {
    return Private(f, target()->NewLogger(f, r));
  }

 private:
  static leveldb::Status Private(const std::string& f, leveldb::Status s) {
    if (s.ok()) ::chmod(f.c_str(), 0600);
    return s;
  }
};

leveldb::Env* privateEnv() {
  static PrivateEnv* env = new PrivateEnv;  // stateless; lives as long as the process
  return env;
}

leveldb::Slice S(std::string_view v) { return leveldb::Slice(v.data(), v.size()); }

Error FromStatus(const leveldb::Status& s) {
  if (s.ok()) return Error();
  if (s.IsNotFound()) return Error::Text(std::string(kNotFound));
  return Error::Text(s.ToString());
}

Error closedError() { return Error::Text("leveldb: closed"); }

// The wire form of a backup record: a map keyed by member name.
struct BakRecord {
  std::string Key;
  std::string Value;
  VASK_MSGPACK_FIELDS(Key, Value)
};

Result<std::vector<BakStub>> decodeBackup(std::string_view buf) {
  std::vector<BakRecord> recs;
  if (Error e = util::Decode(buf, recs)) return e;
  std::vector<BakStub> out;
  out.reserve(recs.size());
  for (auto& r : recs) out.push_back(BakStub{std::move(r.Key), std::move(r.Value)});
  return out;
}

}  // namespace

bool IsNotFound(const Error& err) { return err && err.text() == kNotFound; }

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    unsigned char c = static_cast<unsigned char>(end.back());
    if (c < 0xFF) {
      end.back() = static_cast<char>(c + 1);
      return end;
    }
    end.pop_back();
  }
  return end;
}

ldb::ldb(std::string dir, Settings settings) : dir_name_(std::move(dir)), settings_(settings) {}

ldb::~ldb() { Close(); }

Error ldb::Open() {
  std::unique_lock l(mu_);
  if (db_ != nullptr) return Error();
  repaired_ = false;
  ::mkdir(dir_name_.c_str(), 0700);  // a missing parent is reported by the open below
  leveldb::Options o;
  o.env = privateEnv();
  o.create_if_missing = true;
  // The cache and filter objects are owned by the options of this one open; they
  // are freed at Close together with the store.
  o.filter_policy = leveldb::NewBloomFilterPolicy(10);
  o.max_open_files = 1024;
  o.block_cache = leveldb::NewLRUCache(static_cast<size_t>(settings_.bufferBytes / 2));
  o.write_buffer_size = static_cast<size_t>(settings_.bufferBytes / 4);
  filter_.reset(o.filter_policy);
  cache_.reset(o.block_cache);
  leveldb::Status s = leveldb::DB::Open(o, dir_name_, &db_);
  if (s.IsCorruption()) {
    // Recovery rebuilds the manifest from the table files; the store so opened
    // runs with the store's default settings.
    filter_.reset();
    cache_.reset();
    db_ = nullptr;
    leveldb::Options d;
    d.env = privateEnv();
    s = leveldb::RepairDB(dir_name_, d);
    if (s.ok()) s = leveldb::DB::Open(d, dir_name_, &db_);
    repaired_ = s.ok();
  }
  if (!s.ok()) {
    delete db_;
    db_ = nullptr;
    filter_.reset();
    cache_.reset();
  }
  return FromStatus(s);
}

Error ldb::Close() {
  std::unique_lock l(mu_);
  if (db_ == nullptr) return Error();
  delete db_;  // the store flushes and releases its lock file
  db_ = nullptr;
  filter_.reset();
  cache_.reset();
  return Error();
}

Error ldb::Put(std::string_view key, std::string_view value) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  leveldb::WriteOptions w;
  w.sync = settings_.sync;
  return FromStatus(db_->Put(w, S(key), S(value)));
}

Error ldb::Del(std::string_view key) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  leveldb::WriteOptions w;
  w.sync = settings_.sync;
  return FromStatus(db_->Delete(w, S(key)));
}

Error ldb::Batch(const KV& put, const std::vector<std::string>& del) {
  leveldb::WriteBatch b;
  for (const auto& [k, v] : put) b.Put(k, v);
  for (const auto& k : del) b.Delete(k);
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  leveldb::WriteOptions w;
  w.sync = settings_.sync;
  return FromStatus(db_->Write(w, &b));
}

Error ldb::BatchPut(const KV& kv) { return Batch(kv, {}); }

Error ldb::BackupToDisk(const std::string& filename, std::string_view prefix) {
  std::vector<BakRecord> recs;
  {
    std::shared_lock l(mu_);
    if (db_ == nullptr) return closedError();
    leveldb::ReadOptions ro;
    ro.snapshot = db_->GetSnapshot();
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    const std::string upper = PrefixEnd(prefix);
    for (it->Seek(S(prefix)); it->Valid(); it->Next()) {
      if (!upper.empty() && it->key().compare(leveldb::Slice(upper)) >= 0) break;
      recs.push_back(BakRecord{it->key().ToString(), it->value().ToString()});
    }
    Error e = FromStatus(it->status());
    it.reset();
    db_->ReleaseSnapshot(ro.snapshot);
    if (e) return e;
  }
  auto bytes = util::Encode(recs);
  if (!bytes.ok()) return bytes.error();
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Text("open " + filename + ": " + std::strerror(errno));
  std::string_view rest = bytes.value();
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Text("write " + filename + ": " + std::strerror(n < 0 ? errno : EIO));
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error::Text("close " + filename + ": " + std::strerror(errno));
  return Error();
}

Error ldb::LoadBytes(std::string_view buf) {
  auto recs = decodeBackup(buf);
  if (!recs.ok()) return recs.error();
  Error last;
  for (const auto& r : recs.value()) last = Put(r.Key, r.Value);
  return last;
}

Error ldb::LoadDataFile(const std::string& filename) {
  Error last;
  for (const auto& r : RecoverBackup(filename)) last = Put(r.Key, r.Value);
  return last;
}

std::vector<BakStub> RecoverBackup(const std::string& filename) {
  auto bytes = util::ReadFile(filename);
  if (!bytes.ok()) return {};
  auto recs = decodeBackup(bytes.value());
  return recs.ok() ? std::move(recs.value()) : std::vector<BakStub>{};
}

Result<std::string> ldb::Get(std::string_view key) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  std::string v;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), S(key), &v);
  if (!s.ok()) return FromStatus(s);
  return v;
}

Result<std::string> ldb::GetString(std::string_view key) { return Get(key); }

bool ldb::Has(std::string_view key) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return false;
  std::string v;
  return db_->Get(leveldb::ReadOptions(), S(key), &v).ok();
}

template <class Fn>
Error ldb::Walk(std::string_view lower, const std::string& upper, Fn&& fn) {
  // Caller holds mu_ shared.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(S(lower)); it->Valid(); it->Next()) {
    leveldb::Slice k = it->key();
    if (!upper.empty() && k.compare(leveldb::Slice(upper)) >= 0) break;
    if (!fn(k, it.get())) break;
  }
  return FromStatus(it->status());
}

Result<KV> ldb::GetLike(std::string_view prefix) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  KV out;
  Error e = Walk(prefix, PrefixEnd(prefix), [&](const leveldb::Slice& k, leveldb::Iterator* it) {
    out.emplace(k.ToString(), it->value().ToString());
    return true;
  });
  if (e) return e;
  return out;
}

Result<std::vector<std::string>> ldb::GetKeysPrefixLimit(std::string_view prefix, int64_t limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  Error e = Walk(prefix, PrefixEnd(prefix), [&](const leveldb::Slice& k, leveldb::Iterator*) {
    out.push_back(k.ToString());
    return static_cast<int64_t>(out.size()) < limit;
  });
  if (e) return e;
  return out;
}

Result<std::vector<std::string>> ldb::GetKeysPrefix(std::string_view prefix) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  std::vector<std::string> out;
  Error e = Walk(prefix, PrefixEnd(prefix), [&](const leveldb::Slice& k, leveldb::Iterator*) {
    out.push_back(k.ToString());
    return true;
  });
  if (e) return e;
  return out;
}

Result<std::vector<std::string>> ldb::GetKeys() { return GetKeysPrefix(""); }

Result<KV> ldb::GetIterLimit(std::string_view lower, std::string_view limit) {
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  std::vector<std::string> keys;
  std::string upper(limit);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(S(lower)); it->Valid() && it->key().compare(leveldb::Slice(upper)) < 0;
       it->Next()) {
    keys.push_back(it->key().ToString());
  }
  Error e = FromStatus(it->status());
  it.reset();
  KV out;
  for (const auto& k : keys) {
    std::string v;
    if (db_->Get(leveldb::ReadOptions(), k, &v).ok()) out.emplace(k, std::move(v));
  }
  if (e) return e;
  return out;
}

Result<std::shared_ptr<DBEngine>> New(const std::string& dir, const Settings& settings) {
  auto engine = std::make_shared<ldb>(dir, settings);
  if (Error e = engine->Open()) return Error::Text("init db error:" + e.text());
  return std::shared_ptr<DBEngine>(std::move(engine));
}

}  // namespace vask::db
