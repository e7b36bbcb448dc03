#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "key/key.h"
#include "logging/file_util.h"
#include "sys/errcode.h"
#include "util/bytes.h"
#include "util/compress.h"
#include "util/file.h"

namespace vask::log {
namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes all of data at the end of fd (opened for appending); on any failure cuts
// the file back to its size before the call so that no partial record remains.
// When that cut fails too, *tornAt (if given) becomes the size to cut back to.
Error appendRecord(int fd, std::string_view data, int64_t* tornAt = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Text(std::string("fstat: ") + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Text(std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
      if (::ftruncate(fd, st.st_size) != 0) {
        e = Error::Text(e.text() + "; cut back: " + std::strerror(errno));
        if (tornAt != nullptr) *tornAt = st.st_size;
      }
      return e;
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

bool preadAll(int fd, char* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Text(errnoText("open", path));
  return fd;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the names in dir durable (a rename, a new or removed file).
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Text(errnoText("open", dir));
  Error e;
  if (::fsync(fd) != 0) e = Error::Text(errnoText("sync", dir));
  ::close(fd);
  return e;
}

// Replaces the file at path by one holding bytes: a unique temporary file in the
// same directory, synced, then renamed over it.
Error replaceFile(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::Text(errnoText("create", tmp));
  Error e = appendRecord(fd, bytes);
  if (!e && ::fsync(fd) != 0) e = Error::Text(errnoText("sync", tmp));
  if (::close(fd) != 0 && !e) e = Error::Text(errnoText("close", tmp));
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = Error::Text(errnoText("rename", tmp));
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  return syncDir(dirOf(path));
}

// The number n of a rolled file named prename + "_" + n + "." + sufname; 0 when
// the name is not of that form.
int32_t rolledNumber(const std::string& prename, const std::string& sufname,
                     std::string_view name) {
  const std::string pre = prename + "_";
  const std::string suf = "." + sufname;
  if (name.size() <= pre.size() + suf.size() || name.substr(0, pre.size()) != pre ||
      name.substr(name.size() - suf.size()) != suf) {
    return 0;
  }
  std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - suf.size());
  int32_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && p == digits.data() + digits.size() ? n : 0;
}

// Reads a file front to back in 64 KiB windows, so that a walk over the headers
// of many small records reads each block once.
class Window {
 public:
  Window(int fd, int64_t size) : fd_(fd), size_(size) {}
  // Points at the n bytes at p (n at most the window); false past the end or on a
  // read error.
  bool At(int64_t p, size_t n, const char** out) {
    if (p < start_ || p + static_cast<int64_t>(n) > start_ + static_cast<int64_t>(buf_.size())) {
      const int64_t len = std::min<int64_t>(kSize, size_ - p);
      if (len < static_cast<int64_t>(n)) return false;
      buf_.resize(static_cast<size_t>(len));
      if (!preadAll(fd_, buf_.data(), buf_.size(), p)) {
        buf_.clear();
        return false;
      }
      start_ = p;
    }
    *out = buf_.data() + (p - start_);
    return true;
  }

 private:
  static constexpr int64_t kSize = 64 * 1024;
  int fd_;
  int64_t size_;
  int64_t start_ = 0;
  std::string buf_;
};

// Whether a complete record (marker, length of at least 20, ending within the
// file) begins anywhere after byte `from`. Then what lies at `from` is not a
// torn last record. A read error answers yes, so that nothing is cut.
bool completeRecordAfter(int fd, int64_t size, int64_t from) {
  constexpr int64_t kChunk = 64 * 1024;
  std::string buf;
  for (int64_t start = from + 1; start + 8 <= size; start += kChunk) {
    // 7 bytes more than the chunk, so every header that begins in it is whole.
    buf.resize(static_cast<size_t>(std::min<int64_t>(kChunk + 7, size - start)));
    if (!preadAll(fd, buf.data(), buf.size(), start)) return true;
    for (size_t i = buf.find(STEP); i != std::string::npos && i + 8 <= buf.size();
         i = buf.find(STEP, i + 1)) {
      const int32_t len = util::BytesToInt32(std::string_view(buf).substr(i + 4, 4));
      if (len >= 20 && start + static_cast<int64_t>(i) + 4 + len <= size) return true;
    }
  }
  return false;
}

// Cuts the file at path to size bytes and syncs it.
bool cutFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, size) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up scan of the live file

LastRecord ScanLastRecord(const std::string& path, bool cut) {
  LastRecord out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return out;
  }
  const int64_t size = st.st_size;
  out.size = size;

  // Walk the records by their length fields, reading only their headers.
  enum class Stop { kEnd, kTorn, kBad };
  Stop stop = Stop::kEnd;
  int64_t at = -1;
  int64_t lastRec = -1, prevRec = -1;  // the record that ends at p, the one before it
  bool aligned = true;                 // p begins with a marker (or is the end)
  Window w(fd, size);
  int64_t p = 0;
  while (p < size) {
    const char* h = nullptr;
    const int64_t left = size - p;
    if (left < 8) {
      // A header cut short: torn when what there is begins like a marker.
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, 4));
      aligned = w.At(p, n, &h) && std::string_view(h, n) == STEP.substr(0, n);
      stop = aligned ? Stop::kTorn : Stop::kBad;
      at = p;
      break;
    }
    if (!w.At(p, 8, &h) || std::string_view(h, 4) != STEP) {
      aligned = false;
      stop = Stop::kBad;
      at = p;
      break;
    }
    const int32_t len = util::BytesToInt32(std::string_view(h + 4, 4));
    if (len < 20) {
      stop = Stop::kBad;
      at = p;
      break;
    }
    if (p + 4 + static_cast<int64_t>(len) > size) {
      stop = Stop::kTorn;
      at = p;
      break;
    }
    prevRec = lastRec;
    lastRec = p;
    p += 4 + static_cast<int64_t>(len);
  }
  // A record whose length leads to something that is not a marker cannot be
  // trusted; the one before it ended where a marker begins.
  const int64_t trusted = aligned ? lastRec : prevRec;
  if (trusted >= 0) {
    char b[16];
    if (preadAll(fd, b, 16, trusted + 8)) {
      out.time = util::BytesToInt64(std::string_view(b, 8));
      out.txid = util::BytesToInt64(std::string_view(b + 8, 8));
    }
  }
  // A record that runs past the end is a torn last record only when nothing
  // complete follows it; otherwise its length is damaged.
  if (stop == Stop::kTorn && completeRecordAfter(fd, size, at)) stop = Stop::kBad;
  ::close(fd);
  if (stop == Stop::kTorn) {
    out.cutAt = at;
    if (cut && !cutFile(path, at)) {
      // Not cut: appending after the torn bytes would bury them, so treat the
      // file as damaged.
      out.cutAt = -1;
      out.badAt = at;
    }
  } else if (stop == Stop::kBad) {
    out.badAt = at;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rotation statistics

Error _statLog::saveLogStat(int32_t fileNum, int64_t t) {
  std::lock_guard l(mux_);
  const int64_t s = node_.STATSEQ.load() + 1;
  db::KV kv;
  kv[key::KeyLevel1.StatSeq()] = util::Int64ToBytes(s);
  kv[key::KeyLevel1.StatKey(s)] = util::Int64ToBytes(t) + util::Int32ToBytes(fileNum);
  Error e = (batch_ != nullptr && *batch_) ? (*batch_)(kv) : Error::Text("local store not bound");
  if (e) {
    if (errLog_ != nullptr) {
      errLog_->Error("binlog rotation ", fileNum, " not recorded: ", e.text());
    }
    return e;
  }
  node_.STATSEQ.store(s);
  return Error();
}

Result<_statLog::Num> _statLog::GetNum(int64_t t) {
  std::lock_guard l(mux_);
  for (int64_t i = 1; i <= node_.STATSEQ.load(); i++) {
    if (!node_.hooks.Level0Get) return Error::Text("local store not bound");
    auto r = node_.hooks.Level0Get(key::KeyLevel1.StatKey(i));
    if (!r.ok()) return r.error();
    const std::string& v = r.value();
    if (v.size() < 12) return Error::Text("bad rotation record " + key::KeyLevel1.StatKey(i));
    int64_t rt = util::BytesToInt64(std::string_view(v).substr(0, 8));
    if (rt > t) return Num{rt, util::BytesToInt32(std::string_view(v).substr(8, 4))};
  }
  return Num{};
}

// ---------------------------------------------------------------------------
// Binary log

_binLog::_binLog(sys::Node& node, logging::Logging& writer, _statLog& stat, std::string binDir,
                 const std::string& liveName, const LastRecord& last)
    : node_(node), writer_(writer), stat_(stat), binDir_(std::move(binDir)) {
  size_t dot = liveName.find('.');
  prename_ = liveName.substr(0, dot);
  sufname_ = dot == std::string::npos ? "" : liveName.substr(dot + 1);
  statBean_.lastTime = last.time;
  statBean_.lastTxid = last.txid;
}

Error _binLog::WriteBytes(std::string_view buf, int64_t t) {
  if (buf.empty()) return Error();
  std::shared_lock l(mux4write_);
  // The rotation is recorded inside the roll, before the file is rotated, so
  // rotations are recorded in the order they happen and a rotated file always has
  // its record: peers catching up are handed the files that records name. Its
  // time t is that of the first record meant for the next file.
  logging::WriteResult w = writer_.Write(buf, [&](const std::string& rolled) {
    const int32_t n = rolledNumber(prename_, sufname_, rolled);
    return n > 0 ? stat_.saveLogStat(n, t) : Error();
  });
  if (w.err) return w.err;
  std::lock_guard s(statMu_);
  if (t > statBean_.lastTime) {
    statBean_.lastTime = t;
    statBean_.lastTxid = buf.size() >= kRecordHeader ? util::BytesToInt64(buf.substr(16, 8)) : 0;
  }
  return Error();
}

Result<std::string> _binLog::ReadCurrentLog2GzipByte() {
  // Only the open and the size are taken while no record is appended: that
  // prefix holds whole records and stays as it is (appends go after it; a
  // rotation renames the file, which the open descriptor keeps reading).
  const std::string path = joinPath(binDir_, prename_ + "." + sufname_);
  int fd = -1;
  int64_t size = 0;
  {
    std::unique_lock l(mux4write_);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::Text("open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Error::Text("stat " + path + ": " + std::strerror(err));
    }
    size = st.st_size;
    // Past the writer's count lie only the torn bytes of a failed append whose
    // cut-back failed too: never hand them out.
    if (const int64_t whole = writer_.FileSize(); whole >= 0 && size > whole) size = whole;
  }
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  Error err;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::Text("read " + path + ": " + (n < 0 ? std::strerror(errno) : "cut short"));
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) return err;
  return util::GzipWrite(data);
}

_binLog::GzipFile _binLog::ReadGzipLogFile(int32_t fileNum) {
  GzipFile out;
  const std::string plain =
      joinPath(binDir_, prename_ + "_" + std::to_string(fileNum) + "." + sufname_);
  out.path = plain + std::string(SUFGZIP);
  // The compressed file appears by a rename once complete, so it is never read
  // half written. Before that the plain rotated file is complete and is
  // compressed here; it may vanish meanwhile, so look at the ".gz" once more.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (util::IsFileExist(out.path)) {
      auto r = util::ReadFile(out.path);
      if (r.ok()) {
        out.bytes = std::move(r.value());
        return out;
      }
      if (util::IsFileExist(out.path)) {
        out.err = r.error();
        return out;
      }
    }
    if (util::IsFileExist(plain)) {
      auto r = util::ReadFile(plain);
      if (r.ok()) {
        auto gz = util::GzipWrite(r.value());
        if (!gz.ok()) {
          out.err = gz.error();
          return out;
        }
        out.bytes = std::move(gz.value());
        return out;
      }
    }
  }
  out.err = Error::Code(sys::ERR_FILENOTEXIST);
  return out;
}

lastStatBean _binLog::LastStat() const {
  std::lock_guard s(statMu_);
  return statBean_;
}

// ---------------------------------------------------------------------------
// Cache log and back file

_cacheLog::~_cacheLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<_cacheLog>> _cacheLog::Open(const std::string& dir,
                                                   const std::string& name) {
  std::string path = joinPath(dir, name);
  auto fd = openAppend(path);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<_cacheLog>(new _cacheLog(std::move(path), fd.value()));
}

Error _cacheLog::Write(std::string_view bb, int64_t txid, int64_t time) {
  std::lock_guard l(mux_);
  if (fd_ < 0) {
    // A drain could not open the new file; try again.
    auto fd = openAppend(fname_);
    if (!fd.ok()) return fd.error();
    fd_ = fd.value();
  }
  if (Error e = cutTorn()) return e;
  std::string rec;
  rec.reserve(STEP.size() + bb.size());
  rec.append(STEP);
  rec.append(bb);
  if (Error e = appendRecord(fd_, rec, &cutTo_)) return e;
  // Only a record that reached the file counts for the statistics.
  std::lock_guard s(statMu_);
  if (fristStat_.fristTime == 0) {
    fristStat_.fristTime = time;
    fristStat_.fristTxid = txid;
  }
  return Error();
}

Error _cacheLog::Read(const ReplayFn& replay) {
  if (!replay) return Error::Text("cache log: no replay given");
  std::lock_guard d(drainMu_);
  // 1. Records that an earlier drain moved aside and did not finish (a crash, a
  //    failed replay) are older than any in the file: they go first.
  if (Error e = replayAside(replay)) return e;

  // 2. Move the records written since aside; later ones go to a new file.
  fristStatBean taken;
  Error reopenErr;
  {
    std::lock_guard l(mux_);
    struct stat st;
    if (::stat(fname_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Error();
      return Error::Text(errnoText("stat", fname_));
    }
    if (st.st_size == 0) return Error();
    // Torn bytes would reach the replay as the start of a record.
    if (Error e = cutTorn()) return e;
    if (Error e = logging::internal::RenameNoReplace(fname_, asideName())) return e;
    cutTo_ = -1;
    // Best effort: should the new name not last, a crash brings the records
    // back under the old one, which loses nothing.
    syncDir(dirOf(fname_));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    auto fd = openAppend(fname_);
    if (fd.ok()) {
      fd_ = fd.value();
    } else {
      reopenErr = fd.error();  // the next Write tries again
    }
    std::lock_guard s(statMu_);
    taken = std::exchange(fristStat_, fristStatBean{});
  }

  // 3. Replay them.
  if (Error e = replayAside(replay)) {
    // Not drained: the statistics speak of the oldest record still kept.
    std::lock_guard s(statMu_);
    if (taken.fristTime != 0) fristStat_ = taken;
    return e;
  }
  return reopenErr;
}

Error _cacheLog::cutTorn() {
  if (cutTo_ < 0) return Error();
  if (fd_ < 0 || ::ftruncate(fd_, cutTo_) != 0) {
    return Error::Text(errnoText("cut back the torn record in", fname_));
  }
  cutTo_ = -1;
  return Error();
}

Error _cacheLog::replayAside(const ReplayFn& replay) {
  const std::string aside = asideName();
  if (!util::IsFileExist(aside)) return Error();
  auto r = util::ReadFile(aside);
  if (!r.ok()) return r.error();
  const std::string& bytes = r.value();
  Replayed done;
  if (!bytes.empty()) done = replay(bytes);
  if (!done.err) {
    if (::unlink(aside.c_str()) != 0) return Error::Text(errnoText("remove", aside));
    syncDir(dirOf(aside));  // at worst a crash brings back records already replayed
    return Error();
  }
  // Keep what was not replayed. Should that fail, or the process end before it,
  // the next drain replays the replayed records once more.
  if (const size_t n = std::min(done.bytes, bytes.size()); n > 0) {
    replaceFile(aside, std::string_view(bytes).substr(n));
  }
  return done.err;
}

fristStatBean _cacheLog::FristStat() const {
  std::lock_guard s(statMu_);
  return fristStat_;
}

LogUtil::~LogUtil() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LogUtil>> LogUtil::Open(const std::string& dir, const std::string& name) {
  std::string path = joinPath(dir, name);
  auto fd = openAppend(path);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<LogUtil>(new LogUtil(std::move(path), fd.value()));
}

// ---------------------------------------------------------------------------
// Logs

Logs::Logs(sys::Node& node) : node_(node) {
  loggerSys.SetLevel(logging::LEVEL_DEBUG);
  loggerSys.SetFormat(logging::FORMAT_DATE | logging::FORMAT_TIME | logging::FORMAT_MICROSECNDS);
  const logging::_FORMAT withFile = logging::FORMAT_DATE | logging::FORMAT_TIME |
                                    logging::FORMAT_MICROSECNDS | logging::FORMAT_SHORTFILENAME;
  Logger.SetLevel(logging::LEVEL_INFO);
  Logger.SetFormat(withFile);
  LoggerError.SetLevel(logging::LEVEL_ERROR);
  LoggerError.SetFormat(withFile);
  Binlog.SetConsole(false);
}

std::string Logs::LogDir() const { return node_.opt.ROOTPATHLOG; }

Error Logs::LogInit() {
  const std::string dir = node_.opt.DBFILEDIR;
  const std::string binDir = joinPath(dir, "bin");
  const std::string live = joinPath(binDir, node_.BINLOGNAME);

  // A record torn by a crash is cut off before the writer appends after it.
  LastRecord last = ScanLastRecord(live, true);

  // 1. The binary-log writer.
  Binlog.SetGzipOn(true);
  if (Error e = Binlog.SetRollingFileLoop(binDir, node_.BINLOGNAME, node_.opt.BINLOGSIZE,
                                          logging::MB, 0)) {
    return Error::Text("bin log init failed:" + e.text());
  }
  // 2, 3. Statistics and the binary log.
  LogStat = std::make_unique<_statLog>(node_, &Level0Batch, &LoggerError);
  BinLog = std::make_unique<_binLog>(node_, Binlog, *LogStat, binDir, node_.BINLOGNAME, last);
  // A record appended after damage could never be reached by a reader that walks
  // the records by their lengths. So the damaged file is kept whole as the next
  // rotated file, and the log goes on in a new one.
  std::string movedAside;
  if (last.badAt >= 0) {
    logging::WriteResult r = Binlog.RollNow([&](const std::string& rolled) {
      // Peers that lack its last trusted record are handed it when they catch up.
      const int32_t n = rolledNumber(BinLog->prename(), BinLog->sufname(), rolled);
      return n > 0 && last.time > 0 ? LogStat->saveLogStat(n, last.time + 1) : Error();
    });
    movedAside = r.rolled;
    if (r.err) {
      node_.FmtLog("bin log init failed:", r.err.text());
      return Error::Text("bin log init failed:" + r.err.text());
    }
  }
  // 4. The back file.
  auto back = LogUtil::Open(dir, node_.BACKLOGNAME);
  if (!back.ok()) {
    return Error::Text("back log init failed:" + back.error().text());
  }
  BackLog = std::move(back.value());
  // 5. The cache log.
  auto cache = _cacheLog::Open(dir, node_.CACHELOGNAME);
  if (!cache.ok()) {
    return Error::Text("cache log init failed:" + cache.error().text());
  }
  CacheLog = std::move(cache.value());
  // 6. The general log writes nothing unless option log is on.
  if (!node_.opt.LOGON) Logger.SetLevel(logging::LEVEL_OFF);
  // 7. The logger files.
  const std::string logDir = LogDir();
  if (Error e = Logger.SetRollingFileLoop(logDir, "vask.log", 1, logging::GB, kKeptRolled)) {
    return Error::Text("log init failed:" + e.text());
  }
  if (Error e =
          LoggerError.SetRollingFileLoop(logDir, "vask_error.log", 1, logging::GB, kKeptRolled)) {
    return Error::Text("log init failed:" + e.text());
  }
  if (Error e = loggerSys.SetRollingFileLoop(logDir, node_.VASK_SYS_LOG, 1, logging::MB,
                                             kKeptRolledSys)) {
    return Error::Text("log init failed:" + e.text());
  }
  Logger.SetRepeatLimit(kRepeatLines, node_.timing.logRepeatWindow);
  LoggerError.SetRepeatLimit(kRepeatLines, node_.timing.logRepeatWindow);
  if (last.cutAt >= 0) {
    loggerSys.Warn("binlog: cut a torn record at byte ", last.cutAt, " of ", last.size, " in ",
                   live);
  }
  if (!movedAside.empty()) {
    const std::string msg = "binlog: unreadable record at byte " + std::to_string(last.badAt) +
                            " of " + std::to_string(last.size) + " in " + live +
                            "; the file is kept whole as " + movedAside +
                            " and a new live file started";
    loggerSys.Error(msg);
    LoggerError.Error(msg);
  }
  return Error();
}

std::string Logs::SysLog() const {
  auto r = util::ReadFile(joinPath(LogDir(), node_.VASK_SYS_LOG));
  return r.ok() ? std::move(r.value()) : std::string();
}

std::shared_ptr<Logs> Init(sys::Node& node) {
  auto logs = std::make_shared<Logs>(node);
  node.hooks.Log = [logs] { return &logs->loggerSys; };
  return logs;
}

}  // namespace vask::log
