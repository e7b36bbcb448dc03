#include "db/db.h"

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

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

// Collects the lines a repair of the store logs, for the repair's record.
class CaptureLogger final : public leveldb::Logger {
 public:
  void Logv(const char* format, std::va_list ap) override {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    Add(buf);
  }
  void Add(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    // One line per intact table says nothing an operator needs; they are counted.
    if (line.rfind("Table #", 0) == 0 && line.size() > 11 &&
        line.compare(line.size() - 11, 11, " entries OK") == 0) {
      intactTables_++;
      return;
    }
    lines_.push_back(std::move(line));
  }
  // The lines joined by "; " (at most kMax of them: the first and the last),
  // the intact tables as one count before the store's closing line.
  std::string Summary() const {
    constexpr size_t kMax = 40;
    std::vector<std::string> lines = lines_;
    if (intactTables_ > 0) {
      auto at = lines.empty() ? lines.end() : lines.end() - 1;
      lines.insert(at, std::to_string(intactTables_) + " tables intact");
    }
    std::string out;
    auto add = [&out](const std::string& l) {
      if (!out.empty()) out += "; ";
      out += l;
    };
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines.size() > kMax && i == kMax / 2) {
        add("... " + std::to_string(lines.size() - kMax) + " lines left out");
        i = lines.size() - kMax / 2;
      }
      add(lines[i]);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  size_t intactTables_ = 0;
};

// What a store directory holds.
struct StoreFiles {
  bool current = false;  // CURRENT, naming the manifest
  bool data = false;     // a manifest, a table or a write-ahead log
  bool log = false;      // a write-ahead log
  // The only such file is the first manifest: a new store's creation stopped
  // before it wrote CURRENT. The store then never held anything (it cannot be
  // used before CURRENT exists; its first use writes a later manifest).
  bool onlyFirstManifest = false;
};

Result<StoreFiles> scanStore(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Text("open " + dir + ": " + std::strerror(errno));
  StoreFiles f;
  int dataFiles = 0;
  bool firstManifest = false;
  auto endsWith = [](const std::string& n, const char* suffix) {
    const size_t k = std::strlen(suffix);
    return n.size() > k && n.compare(n.size() - k, k, suffix) == 0;
  };
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "CURRENT") f.current = true;
    if (n.rfind("MANIFEST-", 0) == 0 || endsWith(n, ".ldb") || endsWith(n, ".sst") ||
        endsWith(n, ".log")) {
      f.data = true;
      dataFiles++;
      if (n == "MANIFEST-000001") firstManifest = true;
      if (endsWith(n, ".log")) f.log = true;
    }
  }
  ::closedir(d);
  f.onlyFirstManifest = dataFiles == 1 && firstManifest;
  return f;
}

// Appends text as one line to the file at path (created 0600) and makes it
// durable.
Error appendLine(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Text("open " + path + ": " + std::strerror(errno));
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Text("write " + path + ": " + std::strerror(n < 0 ? errno : EIO));
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = Error::Text("fsync " + path + ": " + std::strerror(errno));
    ::close(fd);
    return e;
  }
  ::close(fd);
  const std::string dir =
      path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

// The environment of a store opened in a child process, which has none of the
// parent's threads: background work is dropped rather than queued for a
// thread that does not exist there (whose queue's lock another thread of the
// parent may have held at the fork). The child ends without closing the store,
// since a close waits for that work.
class NoBackgroundEnv final : public leveldb::EnvWrapper {
 public:
  explicit NoBackgroundEnv(leveldb::Env* env) : EnvWrapper(env) {}
  void Schedule(void (*)(void*), void*) override {}
  void StartThread(void (*)(void*), void*) override {}
};

// Sends each line the store's recovery logs to a pipe, in the child process
// that runs it: a frame of one kind byte, a 32-bit length and the text.
class PipeLogger final : public leveldb::Logger {
 public:
  explicit PipeLogger(int fd) : fd_(fd) {}
  void Logv(const char* format, std::va_list ap) override {
    char buf[512];
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    Send('L', std::string_view(buf, n < 0 ? 0 : std::min<size_t>(n, sizeof buf - 1)));
  }
  void Send(char kind, std::string_view text) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    char head[5] = {kind, static_cast<char>(len), static_cast<char>(len >> 8),
                    static_cast<char>(len >> 16), static_cast<char>(len >> 24)};
    writeAll(std::string_view(head, sizeof head));
    writeAll(text);
  }

 private:
  void writeAll(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the parent is gone: nothing to tell
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  const int fd_;
};

// Runs work in a child process and waits for it; its error, or how the child
// ended. The store checks its own invariants by assertions that end the
// process on input it cannot take in (a damaged write-ahead log can hold such
// input), so what reads such input must not run in the node's own process: a
// failure there is the child's end, reported here as an error. The lines work
// logs to the logger it is given go to report (none when report is null).
Error runInChild(const std::function<leveldb::Status(leveldb::Logger*)>& work,
                 CaptureLogger* report) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::Text(std::string("cannot start a child process: pipe: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::Text(std::string("cannot start a child process: fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    // Only the recovery runs here, then _exit. A fault ends this process by
    // its signal, whatever crash handlers the parent set up (and no core
    // file lands among the store's files).
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::close(fds[0]);
    PipeLogger log(fds[1]);
    const leveldb::Status s = work(report != nullptr ? &log : nullptr);
    log.Send('S', s.ok() ? std::string_view() : std::string_view(s.ToString()));
    ::_exit(s.ok() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string in;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error::Text(std::string("waitpid: ") + std::strerror(errno));
  }
  std::string status;
  bool haveStatus = false;
  for (size_t at = 0; in.size() - at >= 5;) {
    const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
    const size_t len = h[1] | (h[2] << 8) | (h[3] << 16) | (static_cast<size_t>(h[4]) << 24);
    if (in.size() - at - 5 < len) break;
    std::string text = in.substr(at + 5, len);
    if (h[0] == 'S') {
      status = std::move(text);
      haveStatus = true;
    } else if (report != nullptr) {
      report->Add(std::move(text));
    }
    at += 5 + len;
  }
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    const char* name = ::strsignal(sig);
    return Error::Text("ended by signal " + std::to_string(sig) + " (" +
                       (name != nullptr ? name : "?") + ")");
  }
  if (!WIFEXITED(st) || !haveStatus) {
    return Error::Text("ended with status " +
                       std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1));
  }
  if (!status.empty()) return Error::Text(status);
  return Error();
}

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

// An error of opening keeps the store's own words: its "not found" there means
// a file or directory that could not be reached, not an absent key.
Error openError(const leveldb::Status& s) {
  if (s.ok()) return Error();
  return Error::Text(s.ToString());
}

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

std::string ldb::recordPath() const { return dir_name_ + "/" + kRepairRecord; }

Error ldb::Open() {
  std::unique_lock l(mu_);
  if (db_ != nullptr) return Error();
  repaired_ = false;
  if (::mkdir(dir_name_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::Text("mkdir " + dir_name_ + ": " + std::strerror(errno));
  }
  auto files = scanStore(dir_name_);
  if (!files.ok()) return files.error();
  leveldb::Status s;
  Error err;
  std::string repairReason;
  if (!files->current && files->data && !files->onlyFirstManifest) {
    // Opened with create_if_missing, the store would start a new manifest here
    // and delete every table the lost one named.
    repairReason = "CURRENT is missing while the store's files remain";
  } else {
    leveldb::Options o;
    o.env = privateEnv();
    // Nothing of a store here (at most the first manifest of a creation cut
    // short, which the creation writes anew): a new one.
    o.create_if_missing = !files->current;
    // The cache and filter objects are owned by the options of this one open;
    // they are freed at Close together with the store.
    o.filter_policy = leveldb::NewBloomFilterPolicy(10);
    o.max_open_files = 1024;
    o.block_cache = leveldb::NewLRUCache(static_cast<size_t>(settings_.bufferBytes / 2));
    o.write_buffer_size = static_cast<size_t>(settings_.bufferBytes / 4);
    filter_.reset(o.filter_policy);
    cache_.reset(o.block_cache);
    if (files->current && files->log) {
      // The logs are taken in first by an open in a child process (which
      // writes their records into tables), so that a log the store cannot
      // take in ends that child, not this process.
      err = runInChild(
          [this, o](leveldb::Logger*) mutable {
            // Opened to take in the logs, never closed (see NoBackgroundEnv):
            // the open has written their records and a new manifest when it
            // returns.
            NoBackgroundEnv env(o.env);
            o.env = &env;
            leveldb::DB* db = nullptr;
            return leveldb::DB::Open(o, dir_name_, &db);
          },
          nullptr);
      // An error of the store's own is met again by the open below.
      if (err && err.text().rfind("ended ", 0) == 0) {
        filter_.reset();
        cache_.reset();
        return Error::Text("taking in the log of the store " + dir_name_ +
                           " failed: the store's open " + err.text());
      }
      err = Error();
    }
    s = leveldb::DB::Open(o, dir_name_, &db_);
    if (s.IsCorruption()) repairReason = s.ToString();
  }
  err = repairReason.empty() ? openError(s) : repair(repairReason);
  if (err) {
    delete db_;
    db_ = nullptr;
    filter_.reset();
    cache_.reset();
    return err;
  }
  repaired_ = ::access(recordPath().c_str(), F_OK) == 0;
  return Error();
}

Error ldb::repair(const std::string& reason) {
  // Recovery rebuilds the manifest from the table and log files; the store so
  // opened runs with the store's default settings.
  delete db_;
  db_ = nullptr;
  filter_.reset();
  cache_.reset();
  // The recovery takes no lock of its own and rewrites the store's files: it
  // runs holding the store's lock, never under another opener of the store.
  leveldb::FileLock* lock = nullptr;
  leveldb::Status s = privateEnv()->LockFile(dir_name_ + "/LOCK", &lock);
  if (!s.ok()) return openError(s);
  // The record is written before the repair, so that a crash during it still
  // leaves it; without a record there is no repair.
  const std::string record = recordPath();
  if (Error e = appendLine(record, "opened by repair after: " + reason)) {
    privateEnv()->UnlockFile(lock);
    return Error::Text("IO error: cannot record a repair of the store: " + e.text());
  }
  CaptureLogger report;
  Error failed = runInChild(
      [this](leveldb::Logger* log) {
        NoBackgroundEnv env(privateEnv());
        leveldb::Options d;
        d.env = &env;
        d.info_log = log;
        return leveldb::RepairDB(dir_name_, d);
      },
      &report);
  privateEnv()->UnlockFile(lock);  // the open below takes it again
  const std::string summary = report.Summary();
  if (!summary.empty()) appendLine(record, summary);  // the reason alone is on record anyway
  if (failed) {
    const bool ended = failed.text().rfind("ended ", 0) == 0;
    return Error::Text("repair of the store " + dir_name_ + " failed: " +
                       (ended ? "the store's recovery " : "") + failed.text());
  }
  leveldb::Options o;
  o.env = privateEnv();
  return openError(leveldb::DB::Open(o, dir_name_, &db_));
}

bool ldb::Repaired() const {
  std::shared_lock l(mu_);
  return repaired_;
}

std::string ldb::RepairReport() const {
  auto r = util::ReadFile(recordPath());
  if (!r.ok()) return std::string();
  std::string out;
  for (char c : r.value()) {
    if (c != '\n') {
      out.push_back(c);
    } else {
      out += "; ";
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

Error ldb::AckRepair() {
  std::unique_lock l(mu_);
  if (::unlink(recordPath().c_str()) != 0 && errno != ENOENT) {
    return Error::Text("unlink " + recordPath() + ": " + std::strerror(errno));
  }
  repaired_ = false;
  return Error();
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

namespace {

// Fills b with the puts and deletes of one atomic write. Deletes go first and
// a key that is also deleted is not put (the same end as every put followed
// by every delete), and the largest value goes last: the write's buffer then
// grows to fit it once, instead of being copied to twice its size by a later
// entry. release: each value is freed once b holds it.
template <class Map>
void FillWrite(leveldb::WriteBatch& b, Map& put, const std::vector<std::string>& del,
               bool release) {
  std::set<std::string_view> deleted;
  for (const auto& k : del) {
    b.Delete(S(k));
    deleted.insert(k);
  }
  auto largest = put.end();
  for (auto it = put.begin(); it != put.end(); ++it) {
    if (largest == put.end() || it->second.size() > largest->second.size()) largest = it;
  }
  auto add = [&](auto it) {
    if (deleted.count(it->first) == 0) b.Put(S(it->first), S(it->second));
    if constexpr (!std::is_const_v<Map>) {
      if (release) std::string().swap(it->second);
    }
  };
  for (auto it = put.begin(); it != put.end(); ++it) {
    if (it != largest) add(it);
  }
  if (largest != put.end()) add(largest);
}

}  // namespace

Error ldb::Batch(const KV& put, const std::vector<std::string>& del) {
  leveldb::WriteBatch b;
  FillWrite(b, put, del, false);
  std::shared_lock l(mu_);
  if (db_ == nullptr) return closedError();
  leveldb::WriteOptions w;
  w.sync = settings_.sync;
  return FromStatus(db_->Write(w, &b));
}

Error ldb::BatchTake(KV&& put, const std::vector<std::string>& del) {
  leveldb::WriteBatch b;
  FillWrite(b, put, del, true);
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
