// Logging: the levelled logger.
//
// A logger has a level, a line format, an optional file that it rolls by size,
// and an echo to standard output. A line of level L is written only when L is at
// least the logger's level. Its layout, for a format other than 0, is the level
// tag ("[INFO]"), then what the format bits ask for: the local date
// ("2023/11/15 "), the time ("06:13:20 ", or "06:13:20.123456 " with
// FORMAT_MICROSECNDS), the calling statement's file and line ("node.cc:42: ",
// the whole path with FORMAT_LONGFILENAME), then the message and a line feed
// unless the message ends with one. With format 0 a line is the operands joined
// by blanks and a line feed.
//
// The message of a call is its operands in their default text form, with a blank
// between two adjacent operands only when neither is a text:
//   log.Info("node ", id, " is ", state);   // "node 7 is RUN"
//   log.Info(1, 2, "x", 3);                  // "1 2x3"
//
// Files. SetRollingFile opens `fileName` in `fileDir` (created 0600, appended
// to). Before each write the logger tests whether the file holds at least the
// size limit; if so it renames it to base_N.ext (N: one more than the number of
// rolled files there, raised past any taken name, plain or ".gz") and opens a new
// one, so a write that crosses the limit stays in the old file and the next one
// rolls. With gzip on, a background thread compresses each rolled file into
// base_N.ext.gz through a temporary file that is renamed only when complete, then
// deletes the plain one. Rolled files are never deleted unless maxFileNum > 0.
//
// Repeated lines. SetRepeatLimit(n, window) writes at most n lines of one call
// site (file and line of the logging statement) per window; the ones beyond
// are left out and counted. Once that window has passed, the next line of the
// logger (of any site) first writes, for each site that left lines out, one
// line at that site and level: "<count> more lines of this kind left out (at
// most <n> every <window> ms)"; when no line comes, a thread of the logger
// writes it once the window has passed; the destructor writes the counts still
// open.
// Off (no limit) until set. The window follows the clock of the headers.
//
// Write(bs) appends raw bytes (no header, level test or echo) and returns the
// rolled name when it rolled first; the binary-log writer uses it.
//
// Appends are whole or nothing: an append that fails part way (no space, a file
// size limit, an I/O error) is cut back to the file's size before it, so a later
// append never lands after torn bytes. When the cut fails as well, the file takes
// no append and no roll until a later try cuts it. A file that could not be
// opened (at set-up or after a roll) is opened again by the next write.
//
// Thread safety: every method may be called from any thread at once, except the
// Set* calls for the clock and the console sink, which belong to set-up. Appends
// are serialised, each one write call to a file opened for appending, under a
// shared lock; a roll takes the lock exclusively.
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pimo/buffer/buffer.h"
#include "pimo/sync/rwmutex.h"
#include "sys/error.h"

namespace vask::logging {

using _LEVEL = int;
inline constexpr _LEVEL LEVEL_ALL = 0;
inline constexpr _LEVEL LEVEL_DEBUG = 1;
inline constexpr _LEVEL LEVEL_INFO = 2;
inline constexpr _LEVEL LEVEL_WARN = 3;
inline constexpr _LEVEL LEVEL_ERROR = 4;
inline constexpr _LEVEL LEVEL_FATAL = 5;
inline constexpr _LEVEL LEVEL_OFF = 6;

using _FORMAT = int;
inline constexpr _FORMAT FORMAT_NANO = 0;
inline constexpr _FORMAT FORMAT_DATE = 1;
inline constexpr _FORMAT FORMAT_TIME = 2;
inline constexpr _FORMAT FORMAT_MICROSECNDS = 4;
inline constexpr _FORMAT FORMAT_LONGFILENAME = 8;
inline constexpr _FORMAT FORMAT_SHORTFILENAME = 16;

using _UNIT = int64_t;
inline constexpr _UNIT KB = 1024;
inline constexpr _UNIT MB = 1048576;
inline constexpr _UNIT GB = 1073741824;
inline constexpr _UNIT TB = 1099511627776;

namespace internal {

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

// Appends the default text form of v.
template <class T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
    if (v != nullptr) out.append(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof(b), v);
    out.append(b, r.ptr);
  } else if constexpr (std::is_enum_v<T>) {
    AppendOperand(out, static_cast<std::underlying_type_t<T>>(v));
  } else {
    std::ostringstream os;
    os << v;
    out.append(os.str());
  }
}

template <class T>
void AppendErased(std::string& out, const void* p) {
  AppendOperand(out, *static_cast<const T*>(p));
}

}  // namespace internal

// Where a log call was made. std::source_location is not usable with every
// compiler the project builds with (clang 14 on libstdc++ 12), so the builtins
// that both compilers evaluate at the call site are used directly.
struct SourceLoc {
  static SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLoc{file, line};
  }
  const char* file_name() const { return file; }
  unsigned line() const { return lineNo; }
  const char* file = "";
  unsigned lineNo = 0;
};

// The first operand of a log call. Converting to it records where the call was
// made, so the header can name the calling statement without a stack walk.
class Operand {
 public:
  template <class T>
  Operand(const T& v,  // NOLINT: implicit on purpose
          const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : p_(&v), fmt_(&internal::AppendErased<T>), text_(internal::kIsText<T>), loc_{file, line} {}

  void AppendTo(std::string& out) const { fmt_(out, p_); }
  bool IsText() const { return text_; }
  const SourceLoc& Where() const { return loc_; }

 private:
  const void* p_;
  void (*fmt_)(std::string&, const void*);
  bool text_;
  SourceLoc loc_;
};

// Joins operands into a message: blanks between all of them when `blanksAll`,
// otherwise only between two adjacent non-texts.
template <class... R>
std::string JoinOperands(bool blanksAll, const Operand& first, const R&... rest) {
  std::string out;
  first.AppendTo(out);
  bool prevText = first.IsText();
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    constexpr bool isText = internal::kIsText<T>;
    if (blanksAll || (!prevText && !isText)) out.push_back(' ');
    internal::AppendOperand(out, v);
    prevText = isText;
  };
  (one(rest), ...);
  return out;
}

// The text centred between runs of "=" to 80 bytes: (80 − n) / 2 on the left and
// one more on the right when 80 − n is odd; no runs when n > 80.
std::string FmtCentre(std::string_view text);

// The result of Write: the write's error, and the rolled file's name when the
// file was rolled first (empty otherwise). Both may be set: the roll happened,
// then the write failed.
struct WriteResult {
  vask::Error err;
  std::string rolled;
};

class Logging {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sink = std::function<void(std::string_view)>;

  // NewLogger: level LEVEL_DEBUG, format 19 (date, time, short file name),
  // console echo on, no file.
  Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;
  // Finishes the pending compressions and closes the file.
  ~Logging();

  void SetLevel(_LEVEL level) { level_.store(level); }
  _LEVEL Level() const { return level_.load(); }
  void SetFormat(_FORMAT format) { format_.store(format); }
  _FORMAT Format() const { return format_.load(); }
  void SetGzipOn(bool on) { gzip_.store(on); }
  void SetConsole(bool on) { console_.store(on); }
  bool IsConsole() const { return console_.load(); }

  // Sets the file and its size limit (maxFileSize × unit bytes; a limit of 0 or
  // less never rolls) and opens it. An empty fileDir is the working directory.
  // maxFileNum > 0 keeps only that many rolled files (the oldest numbers go).
  // Returns the error of opening; the logger then writes to the console alone
  // until a later write succeeds in opening the file.
  vask::Error SetRollingFileLoop(const std::string& fileDir, const std::string& fileName,
                                 int64_t maxFileSize, _UNIT unit, int maxFileNum);
  vask::Error SetRollingFile(const std::string& fileDir, const std::string& fileName,
                             int64_t maxFileSize, _UNIT unit) {
    return SetRollingFileLoop(fileDir, fileName, maxFileSize, unit, 0);
  }

  // At most `lines` lines of one call site per `window` (0 lines: no limit).
  void SetRepeatLimit(int lines, std::chrono::nanoseconds window);

  // Set-up only: the clock of the headers and of the repeat window (default:
  // the system clock) and where the console echo goes (default: standard
  // output).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetConsoleSink(Sink sink) { sink_ = std::move(sink); }

  template <class... R>
  void Debug(Operand first, const R&... rest) {
    Log(LEVEL_DEBUG, first, rest...);
  }
  template <class... R>
  void Info(Operand first, const R&... rest) {
    Log(LEVEL_INFO, first, rest...);
  }
  template <class... R>
  void Warn(Operand first, const R&... rest) {
    Log(LEVEL_WARN, first, rest...);
  }
  template <class... R>
  void Error(Operand first, const R&... rest) {
    Log(LEVEL_ERROR, first, rest...);
  }
  // Written like any other line: it does not end the process.
  template <class... R>
  void Fatal(Operand first, const R&... rest) {
    Log(LEVEL_FATAL, first, rest...);
  }

  // One line of `level` from its operands.
  template <class... R>
  void Log(_LEVEL level, const Operand& first, const R&... rest) {
    if (level < level_.load()) return;
    Println(level, first.Where(), JoinOperands(format_.load() == FORMAT_NANO, first, rest...));
  }

  // One line of `level` with a ready message, as if logged at `where`.
  void Println(_LEVEL level, const SourceLoc& where, std::string_view msg) {
    println(level, where, msg, true);
  }
  // The same line into the file only, never echoed to the console (a line that
  // was shown elsewhere already); the echo of every other line is unaffected.
  void PrintlnFileOnly(_LEVEL level, const SourceLoc& where, std::string_view msg) {
    println(level, where, msg, false);
  }

  // Called with the name the file is about to be rolled to, before the file is
  // touched, while the roll holds the file exclusively: no append and no other
  // roll happens until the roll is done, so rolls are reported in the order they
  // happen. When it fails the roll is not made and fails with its error. So what
  // the hook records of a roll is on record before the roll can be seen; a crash
  // in between leaves a record of a roll not yet made (the next roll makes it,
  // under the same name unless the directory changed meanwhile), never a rolled
  // file without its record.
  using RollHook = std::function<vask::Error(const std::string& rolled)>;

  // Appends raw bytes to the file, rolling it first when due (onRoll, if set,
  // approves the roll). Fails when the logger has no file or its file cannot be
  // opened, when the roll fails, or when the write fails; a failed write leaves
  // nothing of bs in the file.
  WriteResult Write(std::string_view bs, const RollHook& onRoll = nullptr);

  // Rolls the file now, whatever its size (a damaged file is moved aside this
  // way): the result names the rolled file, empty when the file could not be
  // renamed, and carries the roll's error (also that of opening the new file).
  WriteResult RollNow(const RollHook& onRoll = nullptr);

  // Waits until every rolled file queued so far has been compressed (or pruned).
  void WaitBackground();

  // The current file's byte count: whole appends only (the torn bytes of a
  // failed append whose cut-back failed are not counted).
  int64_t FileSize() const { return fileSize_.load(); }

 private:
  struct RollResult {
    vask::Error err;
    std::string rolled;
  };

  void println(_LEVEL level, const SourceLoc& where, std::string_view msg, bool echo);
  void emit(_LEVEL level, const SourceLoc& where, std::string_view msg, bool echo);
  // The repeat limit: whether the line of `where` may be written now; the
  // count lines due are added to *due.
  struct CountLine {
    _LEVEL level;
    SourceLoc where;
    std::string msg;
  };
  bool admit(_LEVEL level, const SourceLoc& where, std::vector<CountLine>* due);
  // Count lines of every site that left lines out (windows ended only, unless all).
  void collectCounts(int64_t now, bool all, std::vector<CountLine>* due);
  void FormatLine(pimo::Buffer& out, _LEVEL level, const SourceLoc& where,
                  std::string_view msg) const;
  void ConsoleOut(std::string_view line) const;
  void PrintError(const SourceLoc& where, std::string_view msg);
  bool RollDue() const;
  RollResult Roll(const SourceLoc& where, bool force, const RollHook& onRoll);
  // Opens the file when it is set but not open (after a failed open).
  vask::Error Reopen();
  vask::Error OpenLocked(bool report = true);  // needs the exclusive lock
  void CloseLocked();
  // One append, cut back on failure; needs the lock, shared or exclusive.
  vask::Error AppendLocked(std::string_view data);
  // Compression and pruning of one rolled file, run outside any lock.
  struct BgJob {
    std::string dir, base, ext, rolled;
    bool gzip;
    int keep;
  };
  void StartBackground(BgJob job);
  void BackgroundLoop();

  std::atomic<_LEVEL> level_{LEVEL_DEBUG};
  std::atomic<_FORMAT> format_{FORMAT_SHORTFILENAME | FORMAT_TIME | FORMAT_DATE};
  std::atomic<bool> console_{true};
  std::atomic<bool> gzip_{false};
  Clock clock_;
  Sink sink_;
  pimo::BufPool lines_;

  // The file; changed only under the exclusive lock.
  mutable pimo::RwMutex rw_;
  std::string fileDir_;
  std::string fileName_;
  int maxFileNum_ = 0;
  std::atomic<bool> fileSet_{false};
  int fd_ = -1;
  std::atomic<bool> fileWell_{false};
  std::atomic<int64_t> limit_{0};  // bytes; 0: never roll
  std::atomic<int64_t> fileSize_{0};
  // Serialises appends, so a failed one can be cut back without cutting another.
  std::mutex appendMu_;
  int64_t cutTo_ = -1;  // >= 0: a failed append could not be cut back to this size yet

  // Repeated lines of one call site (key "file:line").
  struct Site {
    int64_t windowStart = 0;  // ns of the clock
    int written = 0;
    int64_t leftOut = 0;
    _LEVEL level = LEVEL_ERROR;
    SourceLoc where;
  };
  std::atomic<int> repeatLines_{0};
  std::mutex repeatMu_;
  int64_t repeatWindow_ = 0;                                 // ns
  int64_t nextCount_ = std::numeric_limits<int64_t>::max();  // earliest window end with a count
  std::unordered_map<std::string, Site> sites_;
  // Writes the counts of windows that end with no line after them: started at
  // the first line left out, it waits (steady time) until the earliest window
  // end, reckoned from the clock sample of that line.
  std::thread countThread_;
  std::condition_variable countCv_;
  bool countStop_ = false;
  int64_t countBase_ = 0;                               // a clock sample, ns
  std::chrono::steady_clock::time_point countBaseAt_;  // when it was taken
  void CountLoop();

  // The background thread: one rolled file at a time, started on the first roll.
  std::mutex bgMu_;
  std::condition_variable bgCv_;
  std::deque<BgJob> bgQueue_;
  bool bgBusy_ = false;
  bool bgStop_ = false;
  std::thread bg_;
};

// Logs the message of the operands centred between runs of "=" at INFO.
template <class... R>
void FmtLog(Logging& log, Operand first, const R&... rest) {
  if (LEVEL_INFO < log.Level()) return;
  log.Println(LEVEL_INFO, first.Where(), FmtCentre(JoinOperands(false, first, rest...)));
}

// Splits a file name at its last "." into base and extension (with the dot); a
// name with no dot, or whose only dot is its first character, is all base.
std::pair<std::string, std::string> SplitExt(const std::string& name);

// The name the next roll of `fileName` in `dir` gets (without ".gz").
std::string RolledName(const std::string& dir, const std::string& fileName, bool gzip);

}  // namespace vask::logging
