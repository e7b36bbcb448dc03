#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "key/key.h"
#include "sys/errcode.h"
#include "util/bytes.h"
#include "util/compress.h"
#include "util/file.h"

namespace vask::log {
namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes all of data at the end of fd (opened for appending); on a failure cuts
// the file back to its size before the call so that no partial record remains.
Error appendRecord(int fd, std::string_view data) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Text(std::string("fstat: ") + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Text(std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
      if (done > 0 && ::ftruncate(fd, st.st_size) != 0) {
        // Nothing more can be done here; the reader stops at the partial record.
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

  auto readHeader = [&](int64_t p, int32_t* len) {
    char h[8];
    if (p + 8 > size || !preadAll(fd, h, 8, p)) return false;
    if (std::string_view(h, 4) != STEP) return false;
    *len = util::BytesToInt32(std::string_view(h + 4, 4));
    return true;
  };
  auto readTimes = [&](int64_t p) {
    char b[16];
    if (preadAll(fd, b, 16, p + 8)) {
      out.time = util::BytesToInt64(std::string_view(b, 8));
      out.txid = util::BytesToInt64(std::string_view(b + 8, 8));
    }
  };

  // Backwards in 1024-byte steps; a window keeps 3 bytes of the one after it so
  // a marker across the boundary is seen. A candidate counts only when its
  // length field ends exactly at the end of the file: a "||||" inside a payload
  // almost never does.
  constexpr int64_t kStep = 1024;
  std::string win;
  int64_t end = size;
  std::string carry;
  while (end > 0) {
    int64_t start = std::max<int64_t>(0, end - kStep);
    win.assign(static_cast<size_t>(end - start), '\0');
    if (!preadAll(fd, win.data(), win.size(), start)) break;
    win += carry;
    for (size_t pos = win.size(); pos >= STEP.size();) {
      size_t found = win.rfind(STEP, pos - STEP.size());
      if (found == std::string::npos) break;
      int64_t p = start + static_cast<int64_t>(found);
      int32_t len = 0;
      if (readHeader(p, &len) && len >= 20 && p + 4 + len == size) {
        readTimes(p);
        ::close(fd);
        return out;
      }
      pos = found + STEP.size() - 1;
      if (found == 0) break;
    }
    carry = win.substr(0, std::min<size_t>(3, win.size()));
    end = start;
  }

  // No record ends at the end of the file: walk the records from the start.
  int64_t p = 0;
  int64_t last = -1;
  while (p < size) {
    int32_t len = 0;
    if (size - p < 8) {
      out.cutAt = p;
      break;
    }
    if (!readHeader(p, &len) || len < 20) {
      out.badAt = p;
      break;
    }
    if (p + 4 + static_cast<int64_t>(len) > size) {
      out.cutAt = p;
      break;
    }
    last = p;
    p += 4 + static_cast<int64_t>(len);
  }
  if (last >= 0) readTimes(last);
  ::close(fd);
  if (out.cutAt >= 0 && cut) {
    if (::truncate(path.c_str(), out.cutAt) != 0) out.cutAt = -1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rotation statistics

void _statLog::saveLogStat(int32_t fileNum, int64_t t) {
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
    return;
  }
  node_.STATSEQ.store(s);
}

_statLog::Num _statLog::GetNum(int64_t t) {
  std::lock_guard l(mux_);
  Num out;
  for (int64_t i = 1; i <= node_.STATSEQ.load(); i++) {
    if (!node_.hooks.Level0Get) {
      out.err = Error::Text("local store not bound");
      return out;
    }
    auto r = node_.hooks.Level0Get(key::KeyLevel1.StatKey(i));
    if (!r.ok()) {
      out.err = r.error();
      return out;
    }
    const std::string& v = r.value();
    if (v.size() < 12) {
      out.err = Error::Text("bad rotation record " + key::KeyLevel1.StatKey(i));
      return out;
    }
    int64_t rt = util::BytesToInt64(std::string_view(v).substr(0, 8));
    if (rt > t) {
      out.time = rt;
      out.fileNum = util::BytesToInt32(std::string_view(v).substr(8, 4));
      return out;
    }
  }
  return out;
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
  logging::WriteResult w = writer_.Write(buf);
  // A rotation is recorded even when the write after it failed: the closed file
  // exists and peers catching up must be handed it. Its time t is no later than
  // that of the first record the next file will hold.
  if (!w.rolled.empty()) {
    // "binlog_N.vsk": the digits between prename + "_" and "." + sufname.
    const std::string pre = prename_ + "_";
    const std::string suf = "." + sufname_;
    std::string_view name = w.rolled;
    if (name.size() > pre.size() + suf.size() && name.substr(0, pre.size()) == pre &&
        name.substr(name.size() - suf.size()) == suf) {
      std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - suf.size());
      int32_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && p == digits.data() + digits.size()) stat_.saveLogStat(n, t);
    }
  }
  if (w.err) return w.err;
  std::lock_guard s(statMu_);
  if (t > statBean_.lastTime) {
    statBean_.lastTime = t;
    statBean_.lastTxid = buf.size() >= kRecordHeader ? util::BytesToInt64(buf.substr(16, 8)) : 0;
  }
  return Error();
}

Result<std::string> _binLog::ReadCurrentLog2GzipByte() {
  std::unique_lock l(mux4write_);
  auto r = util::ReadFile(joinPath(binDir_, prename_ + "." + sufname_));
  if (!r.ok()) return r.error();
  return util::GzipWrite(r.value());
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
  std::string rec;
  rec.reserve(STEP.size() + bb.size());
  rec.append(STEP);
  rec.append(bb);
  if (Error e = appendRecord(fd_, rec)) return e;
  // Only a record that reached the file counts for the statistics.
  std::lock_guard s(statMu_);
  if (fristStat_.fristTime == 0) {
    fristStat_.fristTime = time;
    fristStat_.fristTxid = txid;
  }
  return Error();
}

_cacheLog::Drained _cacheLog::Read() {
  std::lock_guard l(mux_);
  Drained out;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    out.err = Error::Text(errnoText("fstat", fname_));
    return out;
  }
  if (st.st_size == 0) return out;
  auto r = util::ReadFile(fname_);
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  out.bytes = std::move(r.value());
  // Emptying in place keeps the one file name valid at every moment.
  if (::ftruncate(fd_, 0) != 0) out.err = Error::Text(errnoText("truncate", fname_));
  std::lock_guard s(statMu_);
  fristStat_ = fristStatBean{};
  return out;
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
  if (Error e = Logger.SetRollingFile(logDir, "vask.log", 1, logging::GB)) {
    return Error::Text("log init failed:" + e.text());
  }
  if (Error e = LoggerError.SetRollingFile(logDir, "vask_error.log", 1, logging::GB)) {
    return Error::Text("log init failed:" + e.text());
  }
  if (Error e = loggerSys.SetRollingFile(logDir, node_.VASK_SYS_LOG, 1, logging::MB)) {
    return Error::Text("log init failed:" + e.text());
  }
  if (last.cutAt >= 0) {
    loggerSys.Warn("binlog: cut a torn record at byte ", last.cutAt, " of ", last.size, " in ",
                   live);
  }
  if (last.badAt >= 0) {
    loggerSys.Error("binlog: unreadable record at byte ", last.badAt, " in ", live);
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
