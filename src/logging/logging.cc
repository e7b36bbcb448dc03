#include "logging/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include "logging/file_util.h"

namespace vask::logging {
namespace {

std::string_view Tag(_LEVEL level) {
  switch (level) {
    case LEVEL_DEBUG:
      return "[DEBUG]";
    case LEVEL_INFO:
      return "[INFO]";
    case LEVEL_WARN:
      return "[WARN]";
    case LEVEL_ERROR:
      return "[ERROR]";
    case LEVEL_FATAL:
      return "[FATAL]";
    default:
      return "";
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// When `name` is base + "_" + digits + suffix, its number; otherwise -1.
int64_t NumberOf(std::string_view name, std::string_view base, std::string_view suffix) {
  if (name.size() < base.size() + 2 + suffix.size()) return -1;
  if (name.substr(0, base.size()) != base || name[base.size()] != '_') return -1;
  if (name.substr(name.size() - suffix.size()) != suffix) return -1;
  std::string_view digits =
      name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Calls f with the name of every entry of dir; false when dir cannot be read.
template <class F>
bool ListDir(const std::string& dir, F f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    f(n);
  }
  ::closedir(d);
  return true;
}

// Keeps the `keep` highest-numbered rolled files (plain or compressed).
void Prune(const std::string& dir, const std::string& base, const std::string& ext, int keep) {
  std::set<int64_t, std::greater<>> numbers;
  ListDir(dir, [&](std::string_view n) {
    int64_t k = NumberOf(n, base, ext);
    if (k < 0) k = NumberOf(n, base, ext + ".gz");
    if (k >= 0) numbers.insert(k);
  });
  int i = 0;
  for (int64_t k : numbers) {
    if (i++ < keep) continue;
    const std::string name = base + "_" + std::to_string(k) + ext;
    ::unlink(Join(dir, name).c_str());
    ::unlink(Join(dir, name + ".gz").c_str());
  }
}

}  // namespace

std::string FmtCentre(std::string_view text) {
  constexpr size_t kWidth = 80;
  const size_t n = text.size();
  if (n > kWidth) return std::string(text);
  const size_t left = (kWidth - n) / 2;
  const size_t right = left + ((n + 2 * left < kWidth) ? 1 : 0);
  std::string out(left, '=');
  out.append(text);
  out.append(right, '=');
  return out;
}

std::pair<std::string, std::string> SplitExt(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string RolledName(const std::string& dir, const std::string& fileName, bool gzip) {
  const auto split = SplitExt(fileName);
  const std::string& base = split.first;
  const std::string& ext = split.second;
  const std::string suffix = gzip ? ext + ".gz" : ext;
  int64_t n = 1;
  ListDir(dir.empty() ? "." : dir, [&](std::string_view e) {
    if (NumberOf(e, base, suffix) >= 0) n++;
  });
  // Both forms are probed: a plain rolled file may still wait for compression,
  // and a compressed one must never be overwritten.
  auto name = [&] { return base + "_" + std::to_string(n) + ext; };
  while (internal::PathTaken(Join(dir, name())) || internal::PathTaken(Join(dir, name() + ".gz"))) {
    n++;
  }
  return name();
}

Logging::Logging() = default;

Logging::~Logging() {
  {
    std::lock_guard r(repeatMu_);
    countStop_ = true;
  }
  countCv_.notify_all();
  if (countThread_.joinable()) countThread_.join();
  if (repeatLines_.load() > 0) {
    // The counts of lines left out are not lost with the logger.
    std::vector<CountLine> due;
    {
      std::lock_guard r(repeatMu_);
      collectCounts(0, true, &due);
    }
    for (const CountLine& c : due) emit(c.level, c.where, c.msg, true);
  }
  {
    std::lock_guard l(bgMu_);
    bgStop_ = true;
  }
  bgCv_.notify_all();
  if (bg_.joinable()) bg_.join();
  std::unique_lock l(rw_);
  CloseLocked();
}

vask::Error Logging::SetRollingFileLoop(const std::string& fileDir, const std::string& fileName,
                                        int64_t maxFileSize, _UNIT unit, int maxFileNum) {
  std::unique_lock l(rw_);
  if (fd_ >= 0 && cutTo_ >= 0 && ::ftruncate(fd_, cutTo_) != 0) {
    // Last try; the logger's file is set anew below, whatever this one holds.
  }
  CloseLocked();
  cutTo_ = -1;
  fileDir_ = fileDir.empty() ? "." : fileDir;
  fileName_ = fileName;
  maxFileNum_ = std::max(maxFileNum, 0);
  int64_t limit = 0;
  if (maxFileSize > 0 && unit > 0) {
    limit = maxFileSize > std::numeric_limits<int64_t>::max() / unit
                ? std::numeric_limits<int64_t>::max()
                : maxFileSize * unit;
  }
  limit_.store(limit);
  fileSet_.store(true);
  return OpenLocked();
}

vask::Error Logging::OpenLocked(bool report) {
  fileWell_.store(false);
  if (fileDir_.empty() || fileName_.empty()) {
    return vask::Error::Text("log filePath is null or error");
  }
  const SourceLoc here = SourceLoc::current();
  if (vask::Error e = internal::MakeDirs(fileDir_); e && !internal::PathTaken(fileDir_)) {
    if (report) PrintError(here, e.text());
    return e;
  }
  const std::string path = Join(fileDir_, fileName_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto e = vask::Error::Text("open " + path + ": " + std::strerror(errno));
    if (report) PrintError(here, e.text());
    return e;
  }
  // The size is kept from here on (appends know what they add): without it a
  // failed append could not be cut back to where it began.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto e = vask::Error::Text("stat " + path + ": " + std::strerror(errno));
    ::close(fd);
    if (report) PrintError(here, e.text());
    return e;
  }
  fileSize_.store(static_cast<int64_t>(st.st_size));
  fd_ = fd;
  fileWell_.store(true);
  return vask::Error();
}

vask::Error Logging::Reopen() {
  std::unique_lock l(rw_);
  if (fileWell_.load()) return vask::Error();
  if (!fileSet_.load()) return vask::Error::Text("log file is not set");
  // Quiet: the failure was printed when the file was lost, and is returned here.
  return OpenLocked(false);
}

// Torn bytes not cut back yet (cutTo_) stay marked across a close: the same
// file opened again is cut before its next append.
void Logging::CloseLocked() {
  fileWell_.store(false);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

vask::Error Logging::AppendLocked(std::string_view data) {
  std::lock_guard a(appendMu_);
  if (cutTo_ >= 0) {
    // Appending after the torn bytes of an earlier failure would bury them
    // inside the file; refuse until they are gone.
    if (::ftruncate(fd_, cutTo_) != 0) {
      return vask::Error::Text(std::string("cut back log file: ") + std::strerror(errno));
    }
    cutTo_ = -1;
  }
  // This object is the file's one writer: the size it keeps is where the
  // append begins (no stat per append).
  const int64_t before = fileSize_.load();
  int64_t written = 0;
  vask::Error e = internal::WriteAll(fd_, data, &written);
  if (!e) {
    fileSize_.store(before + written);
    return e;
  }
  // Cut back whatever reached the file, also after a failure that reports no
  // bytes written. Where the append began is the file's end less what it
  // wrote: the kept size is wrong once the file was cut short outside, and
  // cutting "back" to it would pad the file out with zeros.
  int64_t from = before;
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size >= written) from = st.st_size - written;
  if (::ftruncate(fd_, from) != 0) cutTo_ = from;
  fileSize_.store(from);
  return e;
}

bool Logging::RollDue() const {
  const int64_t limit = limit_.load();
  const int64_t size = fileSize_.load();
  return fileWell_.load() && limit > 0 && size > 0 && size >= limit;
}

Logging::RollResult Logging::Roll(const SourceLoc& where, bool force, const RollHook& onRoll) {
  std::unique_lock l(rw_);
  if (force) {
    if (!fileSet_.load()) return {vask::Error::Text("log file is not set"), ""};
  } else if (!RollDue()) {
    return {};  // another writer rolled first
  } else if (struct stat st;
             fd_ >= 0 && cutTo_ < 0 && ::fstat(fd_, &st) == 0 && st.st_size != fileSize_.load()) {
    // The kept size is due, the file says otherwise (cut short outside): the
    // file is right.
    fileSize_.store(static_cast<int64_t>(st.st_size));
    if (!RollDue()) return {};
  }
  // Torn bytes left by a failed append must not end up inside the rolled file:
  // no roll until they are cut.
  if (fd_ >= 0 && cutTo_ >= 0) {
    if (::ftruncate(fd_, cutTo_) != 0) {
      auto e = vask::Error::Text(std::string("cut back log file: ") + std::strerror(errno));
      PrintError(where, e.text());
      return {e, ""};
    }
    cutTo_ = -1;
  }
  const bool gzip = gzip_.load();
  const std::string rolled = RolledName(fileDir_, fileName_, gzip);
  if (onRoll) {
    // Nothing is touched yet: the file stays as it is, open and appended to.
    if (vask::Error e = onRoll(rolled)) return {e, ""};
  }
  if (fd_ >= 0) {
    fileWell_.store(false);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      // The descriptor is gone either way; go on in the same file and retry later.
      auto e = vask::Error::Text(std::string("close log file: ") + std::strerror(errno));
      PrintError(where, e.text());
      OpenLocked();
      return {e, ""};
    }
  }
  if (vask::Error e =
          internal::RenameNoReplace(Join(fileDir_, fileName_), Join(fileDir_, rolled))) {
    PrintError(where, e.text());
    OpenLocked();  // keep writing to the full file rather than to no file
    return {e, ""};
  }
  cutTo_ = -1;  // a new file
  // When this fails the file stays closed; the next write opens it again.
  vask::Error openErr = OpenLocked();
  if (gzip || maxFileNum_ > 0) {
    auto [base, ext] = SplitExt(fileName_);
    StartBackground(BgJob{fileDir_, base, ext, rolled, gzip, maxFileNum_});
  }
  return {openErr, rolled};
}

void Logging::FormatLine(pimo::Buffer& out, _LEVEL level, const SourceLoc& where,
                         std::string_view msg) const {
  const _FORMAT f = format_.load();
  if (f == FORMAT_NANO) {
    out.WriteString(msg);
    out.WriteByte('\n');
    return;
  }
  out.WriteString(Tag(level));
  char b[64];
  if (f & (FORMAT_DATE | FORMAT_TIME | FORMAT_MICROSECNDS)) {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(us / 1000000);
    int64_t micros = us % 1000000;
    if (micros < 0) {
      micros += 1000000;
      secs -= 1;
    }
    struct tm tm {};
    localtime_r(&secs, &tm);
    if (f & FORMAT_DATE) {
      const int n = std::snprintf(b, sizeof(b), "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday);
      out.Write(std::string_view(b, static_cast<size_t>(n)));
    }
    if (f & (FORMAT_TIME | FORMAT_MICROSECNDS)) {
      int n = std::snprintf(b, sizeof(b), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      out.Write(std::string_view(b, static_cast<size_t>(n)));
      if (f & FORMAT_MICROSECNDS) {
        n = std::snprintf(b, sizeof(b), ".%06d", static_cast<int>(micros));
        out.Write(std::string_view(b, static_cast<size_t>(n)));
      }
      out.WriteByte(' ');
    }
  }
  if (f & (FORMAT_SHORTFILENAME | FORMAT_LONGFILENAME)) {
    std::string_view file = where.file_name();
    if (f & FORMAT_SHORTFILENAME) {
      const auto slash = file.rfind('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    out.WriteString(file);
    out.WriteByte(':');
    const int n = std::snprintf(b, sizeof(b), "%u", static_cast<unsigned>(where.line()));
    out.Write(std::string_view(b, static_cast<size_t>(n)));
    out.WriteString(": ");
  }
  out.WriteString(msg);
  if (msg.empty() || msg.back() != '\n') out.WriteByte('\n');
}

void Logging::ConsoleOut(std::string_view line) const {
  if (sink_) {
    sink_(line);
    return;
  }
  internal::WriteAll(STDOUT_FILENO, line, nullptr);
}

void Logging::PrintError(const SourceLoc& where, std::string_view msg) {
  auto buf = lines_.Get();
  FormatLine(*buf, LEVEL_ERROR, where, msg);
  ConsoleOut(buf->Bytes());
  lines_.Put(buf);
}

void Logging::SetRepeatLimit(int lines, std::chrono::nanoseconds window) {
  std::lock_guard r(repeatMu_);
  repeatWindow_ = std::max<int64_t>(window.count(), 1);
  sites_.clear();
  nextCount_ = std::numeric_limits<int64_t>::max();
  repeatLines_.store(std::max(lines, 0));
}

void Logging::collectCounts(int64_t now, bool all, std::vector<CountLine>* due) {
  nextCount_ = std::numeric_limits<int64_t>::max();
  for (auto& [key, site] : sites_) {
    if (site.leftOut == 0) continue;
    if (!all && now - site.windowStart < repeatWindow_) {
      nextCount_ = std::min(nextCount_, site.windowStart + repeatWindow_);
      continue;
    }
    due->push_back(CountLine{site.level, site.where,
                             std::to_string(site.leftOut) +
                                 " more lines of this kind left out (at most " +
                                 std::to_string(repeatLines_.load()) + " every " +
                                 std::to_string(repeatWindow_ / 1000000) + " ms)"});
    site.leftOut = 0;
  }
}

bool Logging::admit(_LEVEL level, const SourceLoc& where, std::vector<CountLine>* due) {
  const auto tp = clock_ ? clock_() : std::chrono::system_clock::now();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::lock_guard r(repeatMu_);
  const int limit = repeatLines_.load();
  if (limit <= 0) return true;
  if (now >= nextCount_) collectCounts(now, false, due);
  std::string key = where.file_name();
  key += ':';
  key += std::to_string(where.line());
  auto it = sites_.find(key);
  if (it == sites_.end()) {
    // Sites are statements of the code, so few; entries that hold nothing
    // still to count go when there are many.
    if (sites_.size() >= 4096) {
      std::erase_if(sites_, [](const auto& kv) { return kv.second.leftOut == 0; });
    }
    it = sites_.emplace(std::move(key), Site{now, 0, 0, level, where}).first;
  }
  Site& site = it->second;
  if (now - site.windowStart >= repeatWindow_) {
    site.windowStart = now;
    site.written = 0;
  }
  site.level = level;
  site.where = where;
  if (site.written < limit) {
    ++site.written;
    return true;
  }
  ++site.leftOut;
  if (site.windowStart + repeatWindow_ < nextCount_) {
    nextCount_ = site.windowStart + repeatWindow_;
    countBase_ = now;
    countBaseAt_ = std::chrono::steady_clock::now();
    if (!countThread_.joinable()) {
      try {
        countThread_ = std::thread(&Logging::CountLoop, this);
      } catch (const std::system_error&) {
        // No thread: the count comes with the next line, as it would anyway.
      }
    }
    countCv_.notify_all();
  }
  return false;
}

void Logging::CountLoop() {
  std::unique_lock r(repeatMu_);
  while (!countStop_) {
    if (nextCount_ == std::numeric_limits<int64_t>::max()) {
      countCv_.wait(r);
      continue;
    }
    // The clock is read by the lines' threads only; here it is reckoned.
    const auto due = countBaseAt_ + std::chrono::nanoseconds(nextCount_ - countBase_);
    if (std::chrono::steady_clock::now() < due) {
      countCv_.wait_until(r, due);
      continue;
    }
    const int64_t now =
        countBase_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - countBaseAt_)
                         .count();
    std::vector<CountLine> lines;
    collectCounts(now, false, &lines);
    if (nextCount_ != std::numeric_limits<int64_t>::max()) {
      countBase_ = now;
      countBaseAt_ = std::chrono::steady_clock::now();
    }
    r.unlock();
    for (const CountLine& c : lines) emit(c.level, c.where, c.msg, true);
    r.lock();
  }
}

void Logging::println(_LEVEL level, const SourceLoc& where, std::string_view msg, bool echo) {
  if (level < level_.load()) return;
  if (repeatLines_.load() > 0) {
    std::vector<CountLine> due;
    const bool ok = admit(level, where, &due);
    for (const CountLine& c : due) emit(c.level, c.where, c.msg, echo);
    if (!ok) return;
  }
  emit(level, where, msg, echo);
}

void Logging::emit(_LEVEL level, const SourceLoc& where, std::string_view msg, bool echo) {
  auto buf = lines_.Get();
  FormatLine(*buf, level, where, msg);
  if (RollDue()) Roll(where, false, nullptr);  // failures are printed; the line goes where it can
  if (fileSet_.load() && !fileWell_.load()) Reopen();  // a file lost to a failed open comes back
  {
    std::shared_lock l(rw_);
    if (fileWell_.load()) {
      if (vask::Error e = AppendLocked(buf->Bytes())) PrintError(where, e.text());
    }
  }
  if (echo && console_.load()) ConsoleOut(buf->Bytes());
  lines_.Put(buf);
}

WriteResult Logging::Write(std::string_view bs, const RollHook& onRoll) {
  WriteResult res;
  const SourceLoc here = SourceLoc::current();
  if (RollDue()) {
    RollResult r = Roll(here, false, onRoll);
    res.rolled = std::move(r.rolled);
    if (r.err) {
      res.err = std::move(r.err);
      return res;
    }
  }
  if (fileSet_.load() && !fileWell_.load()) {
    if (vask::Error e = Reopen()) {
      res.err = std::move(e);
      return res;
    }
  }
  std::shared_lock l(rw_);
  if (!fileWell_.load()) {
    // Lost again meanwhile, by a roll that could not open the new file.
    res.err = vask::Error::Text(fileSet_.load() ? "log file is not open" : "log file is not set");
    return res;
  }
  res.err = AppendLocked(bs);
  return res;
}

WriteResult Logging::RollNow(const RollHook& onRoll) {
  RollResult r = Roll(SourceLoc::current(), true, onRoll);
  return WriteResult{std::move(r.err), std::move(r.rolled)};
}

void Logging::StartBackground(BgJob job) {
  {
    std::lock_guard l(bgMu_);
    if (!bg_.joinable()) {
      try {
        bg_ = std::thread(&Logging::BackgroundLoop, this);
      } catch (const std::system_error&) {
        return;  // no thread: the rolled file stays uncompressed, as after a failure
      }
    }
    bgQueue_.push_back(std::move(job));
  }
  bgCv_.notify_all();
}

void Logging::BackgroundLoop() {
  std::unique_lock l(bgMu_);
  for (;;) {
    bgCv_.wait(l, [&] { return !bgQueue_.empty() || bgStop_; });
    if (bgQueue_.empty()) return;  // stopping, nothing left
    BgJob job = std::move(bgQueue_.front());
    bgQueue_.pop_front();
    bgBusy_ = true;
    l.unlock();
    if (job.gzip) {
      const std::string plain = Join(job.dir, job.rolled);
      // Errors are dropped: the plain rolled file then stays as it is.
      if (!internal::GzipFile(plain, plain + ".gz", job.rolled)) ::unlink(plain.c_str());
    }
    if (job.keep > 0) Prune(job.dir, job.base, job.ext, job.keep);
    l.lock();
    bgBusy_ = false;
    bgCv_.notify_all();
  }
}

void Logging::WaitBackground() {
  std::unique_lock l(bgMu_);
  bgCv_.wait(l, [&] { return bgQueue_.empty() && !bgBusy_; });
}

}  // namespace vask::logging
