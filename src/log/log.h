// The node's log files and loggers.
//
// - The binary log: every batch and counter value the node stores is appended as
//   one record to the live file "binlog.vsk" in <dir>/bin. The live file is
//   rotated by size (option `binsize`, MB) into "binlog_N.vsk", compressed in the
//   background to "binlog_N.vsk.gz", and each rotation is recorded in the store
//   ("1_4_seq_", "1_4_id_" + n) so that a peer catching up can be handed the
//   files it lacks.
// - The cache log <dir>/cache: commits that reach the node before it runs are
//   parked there and replayed when it runs; a drain keeps them in
//   <dir>/cache.replay until the replay has taken them.
// - The back file <dir>/back, opened at start and never written.
// - The loggers: the system log "vask_sys.log", the general log "vask.log" (off
//   unless option `log`), the error log "vask_error.log", in option `logdir`.
//
// A binary-log record: "||||", a 4-byte big-endian length L (bytes from the
// length field to the record's end, payload + 20), the 8-byte time in ns, the
// 8-byte transaction id, the payload. A cache-log record: "||||" and the bytes
// handed over (no length field). Readers walk records by their framing and never
// search for "||||", which may occur inside a payload.
//
// A binary-log record says the node logged a batch, not that its store holds it:
// every store write of a logged batch puts, in the same atomic write, the
// applied mark "1_6_" + time + txid (16 hexadecimal digits each). The catch-up
// skips a record of its own log only when that mark is there or the record is
// older than the marks kept (level1/core/vklog.h); marks below that window are
// pruned. A data directory written before the marks opens as before: its
// records count as held.
//
// One Logs object per node (several nodes may live in one process). Thread
// safety: every method may be called from any thread once LogInit has succeeded;
// the loggers may be used from construction on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "logging/logging.h"
#include "pimo/sync/rwmutex.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::log {

// The marker that begins every record of the binary log, the cache log and an
// export stream.
inline constexpr std::string_view STEP = "||||";
// The suffix of a compressed rotated binary-log file.
inline constexpr std::string_view SUFGZIP = ".gz";
// Bytes of a binary-log record before its payload: marker, length, time, txid.
inline constexpr size_t kRecordHeader = 24;

// Time and transaction id of the newest record written to the binary log since
// start (initialised from the last record of the live file).
struct lastStatBean {
  int64_t lastTime = 0;
  int64_t lastTxid = 0;
};

// Time and transaction id of the first record cached since the last drain.
struct fristStatBean {
  int64_t fristTime = 0;
  int64_t fristTxid = 0;
};

// What the start-up scan found in a live binary-log file.
struct LastRecord {
  int64_t time = 0;    // time and transaction id of the last record that can be
  int64_t txid = 0;    // trusted; 0 and 0 when there is none
  int64_t size = 0;    // file size before any cut
  int64_t cutAt = -1;  // >= 0: a torn last record starts here (the file is cut there)
  int64_t badAt = -1;  // >= 0: the records cannot be walked past this byte (damage)
};

// Walks the records of the live file at path from the start by their length
// fields (reading only their headers). The last record is trusted when the walk
// ends exactly at the end of the file, or at a record that begins with the marker.
// A last record cut short by a crash (it runs past the end, or its header is cut,
// and no complete record follows it) is a torn tail: with `cut` it is cut off,
// so that records appended later stay reachable. Any other stop is damage
// (`badAt`): no byte is cut, also when a torn tail follows the damage. Missing or
// empty file: all zero.
LastRecord ScanLastRecord(const std::string& path, bool cut);

// `_statLog`: the binary-log rotation statistics in the store, reached through
// the node's hook Level0Get and the batch writer given by Logs::Level0Batch.
class _statLog {
 public:
  using BatchFn = std::function<Error(const db::KV&)>;
  _statLog(sys::Node& node, const BatchFn* batch, logging::Logging* errLog)
      : node_(node), batch_(batch), errLog_(errLog) {}

  // Records one rotation: STATSEQ + 1 = s, then "1_4_seq_" = s and "1_4_id_" s =
  // 8-byte time t + 4-byte file number n, in one batch. STATSEQ advances only
  // when the batch was written, so the records never have a hole. Returns the
  // store's error (also logged on the error log).
  Error saveLogStat(int32_t fileNum, int64_t t);

  struct Num {
    int64_t time = 0;
    int32_t fileNum = 0;
  };
  // The first rotation record (1 .. STATSEQ) whose time is greater than t; zeros
  // when there is none; the store's error when a record cannot be read.
  Result<Num> GetNum(int64_t t);

 private:
  sys::Node& node_;
  const BatchFn* batch_;
  logging::Logging* errLog_;
  std::mutex mux_;
};

// `_binLog`: the binary log.
class _binLog {
 public:
  _binLog(sys::Node& node, logging::Logging& writer, _statLog& stat, std::string binDir,
          const std::string& liveName, const LastRecord& last);

  // Appends one complete record whose time is t. An empty buffer writes nothing.
  // A rotation is recorded (the closing file's number with t) under the writer's
  // lock before it is made, so rotations are recorded in the order they happen
  // and never made without their record: when the record cannot be stored, the
  // file is not rotated and the append fails. The last-record statistics follow
  // t when it is later. A failed write leaves nothing of the record in the file
  // and does not change the last-record statistics.
  Error WriteBytes(std::string_view buf, int64_t t);

  // The live file as one gzip stream: the records it holds when the call takes
  // the append lock (size only); the bytes are read after releasing it.
  Result<std::string> ReadCurrentLog2GzipByte();

  struct GzipFile {
    std::string bytes;
    std::string path;
    Error err;
  };
  // The gzip bytes of rotated file fileNum ("binlog_N.vsk.gz" in binDir). A file
  // rotated but not compressed yet is compressed from its plain form on the fly.
  // A missing file: no bytes, the path of the ".gz" and the error "201".
  GzipFile ReadGzipLogFile(int32_t fileNum);

  lastStatBean LastStat() const;
  const std::string& binDir() const { return binDir_; }
  const std::string& prename() const { return prename_; }
  const std::string& sufname() const { return sufname_; }

 private:
  sys::Node& node_;
  logging::Logging& writer_;
  _statLog& stat_;
  pimo::RwMutex mux4write_;  // shared: appending; exclusive: reading the live file
  std::string prename_, sufname_, binDir_;
  mutable std::mutex statMu_;
  lastStatBean statBean_;
};

// `_cacheLog`: the cache log.
//
// A drain first moves the records aside (renames the file to asideName() and
// syncs the directory) and starts a new file for later records, then hands what
// it moved aside to the caller's replay, and removes it only as far as the replay
// got. A crash or a failed replay so loses nothing: the records wait, ahead of any
// newer ones, for the next drain, also after a restart. A crash in the middle of a
// replay can make the next drain replay some records once more.
class _cacheLog {
 public:
  ~_cacheLog();
  // Opens dir/name for appending (created 0600). Records an unfinished drain kept
  // aside stay there for the next Read.
  static Result<std::unique_ptr<_cacheLog>> Open(const std::string& dir, const std::string& name);

  // Appends "||||" + bb as one record; the first record since the last drain sets
  // the first-record statistics. A failed write leaves no partial record behind:
  // it is cut back, and when that cut fails too, no record is written and no
  // drain is made until a later try cuts it (a record has no length field, so
  // one written after torn bytes could not be told from them).
  Error Write(std::string_view bb, int64_t txid, int64_t time);

  // What a replay reports: its failure, if any, and with a failure how many bytes
  // from the start of what it was handed it did replay (whole records). Without a
  // failure every byte handed over counts as replayed.
  struct Replayed {
    size_t bytes = 0;
    Error err;
  };
  // Replays records in file order, walking them by their own framing.
  using ReplayFn = std::function<Replayed(std::string_view records)>;

  // Drains the log through replay, oldest records first: those an earlier drain
  // kept aside, then those written since (replay is called once for each part that
  // holds records). The log is drained only as far as it was replayed: replay
  // stops at its first failure, the rest is kept, and Read returns that failure.
  // When all is drained the first-record statistics are zero. An empty log calls
  // nothing and changes nothing. A failure to open the new file is returned after
  // a successful replay (the next Write tries again). Drains run one at a time;
  // Write may run meanwhile, except while the records are moved aside.
  Error Read(const ReplayFn& replay);

  fristStatBean FristStat() const;
  const std::string& fname() const { return fname_; }
  // Where a drain keeps the records it moved aside until they are replayed.
  std::string asideName() const { return fname_ + ".replay"; }

 private:
  _cacheLog(std::string fname, int fd) : fname_(std::move(fname)), fd_(fd) {}
  // Replays what lies aside and removes what was replayed; needs drainMu_.
  Error replayAside(const ReplayFn& replay);
  // Cuts the torn bytes of a failed write whose cut-back failed; needs mux_.
  Error cutTorn();

  std::mutex drainMu_;  // one drain at a time; taken before mux_
  std::mutex mux_;      // the file under fname_ and fd_
  std::string fname_;
  int fd_ = -1;         // -1 after a drain could not open the new file
  int64_t cutTo_ = -1;  // >= 0: torn bytes from here on are still to be cut
  mutable std::mutex statMu_;
  fristStatBean fristStat_;
};

// `LogUtil`: a file held open for appending (the back file), never written.
class LogUtil {
 public:
  ~LogUtil();
  static Result<std::unique_ptr<LogUtil>> Open(const std::string& dir, const std::string& name);
  const std::string& fname() const { return fname_; }

 private:
  LogUtil(std::string fname, int fd) : fname_(std::move(fname)), fd_(fd) {}
  std::string fname_;
  int fd_ = -1;
};

// Everything of one node's logs.
class Logs {
 public:
  // Makes the loggers without files (they echo to standard output only).
  explicit Logs(sys::Node& node);
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // Sets up the binary log, its statistics, the back file, the cache log and the
  // logger files, in that order. Fails with "bin log init failed:", "back log
  // init failed:", "cache log init failed:" or "log init failed:", each followed
  // by the error text; the caller reports it (once).
  //
  // A live binary-log file whose last record was torn by a crash is cut before
  // it (a warning). One damaged elsewhere (see ScanLastRecord) is moved aside
  // whole as the next rotated file, logged at error level on the system and the
  // error log, and recorded as a rotation at the time just after its last trusted
  // record (when it has one), so peers catching up from before it are handed it;
  // the log goes on in a new live file.
  Error LogInit();

  // The system log file's whole content; empty on any error.
  std::string SysLog() const;
  // The log directory (option `logdir`, "" = the working directory).
  std::string LogDir() const;

  // The three loggers keep their newest rolled files only (kKeptRolled...);
  // the general and the error log write at most kRepeatLines lines of one
  // statement per node.timing.logRepeatWindow, counting the ones left out (a
  // peer or client that repeats a refused request cannot flood them). The
  // binary logs are data: never pruned, never limited.
  static constexpr int kKeptRolledSys = 50;  // 1 MB each
  static constexpr int kKeptRolled = 5;      // vask.log and vask_error.log, 1 GB each
  static constexpr int kRepeatLines = 10;
  logging::Logging loggerSys;    // "vask_sys.log", LEVEL_DEBUG, rolled at 1 MB
  logging::Logging Logger;       // "vask.log", LEVEL_INFO (OFF without option log), 1 GB
  logging::Logging LoggerError;  // "vask_error.log", LEVEL_ERROR, 1 GB
  logging::Logging Binlog;       // raw writer of the live binary log, rolled at `binsize`

  // Set by LogInit.
  std::unique_ptr<_statLog> LogStat;
  std::unique_ptr<_binLog> BinLog;
  std::unique_ptr<LogUtil> BackLog;
  std::unique_ptr<_cacheLog> CacheLog;

  // Writes several keys of this node's store atomically (bound to the local
  // store's Batch with Level0Put/Level0Get); the rotation statistics use it.
  _statLog::BatchFn Level0Batch;

 private:
  sys::Node& node_;
};

// Makes the node's Logs and fills the hook Log with its system logger. Call
// before the services start; the local store service runs LogInit.
std::shared_ptr<Logs> Init(sys::Node& node);

}  // namespace vask::log
