// The node object: what belongs to one node of the cluster. Several nodes may
// live in one process (tests), so nothing here is a global.
//
// Thread safety: values that change at run time are atomics or guarded by their
// own mutex (the process-wide values below, LiveSettings). Options are set by
// Flag() and frozen before any other thread runs; afterwards they are read-only.
// Hooks and the service registry are filled during start-up and only read
// afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/sortmap.h"
#include "logging/logging.h"
#include "pimo/buffer/buffer.h"
#include "pimo/pool/buffer_pool.h"
#include "pimo/pool/gopool.h"
#include "sys/banner.h"
#include "sys/error.h"
#include "sys/hooks.h"
#include "sys/options.h"
#include "sys/server.h"

namespace vask::sys {

using STATTYPE = int8_t;
inline constexpr STATTYPE READY = 0;
inline constexpr STATTYPE PROXY = 1;
inline constexpr STATTYPE RUN = 2;

// Durations the node waits between steps; tests scale them down.
struct Timing {
  Duration serviceStartGap = std::chrono::milliseconds(500);  // between two Serve starts
  // Window of the repeat limit of the general and the error log (log::Logs).
  Duration logRepeatWindow = std::chrono::seconds(10);
};

class Node {
 public:
  Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // The start-up settings, read-only. Flag() fills them through SetOptions;
  // main freezes them before the packages start.
  const Options& opt;
  // Replaces the settings and seeds `live` with the values whose setting
  // changed. A fault (the process is aborted) once the settings are frozen:
  // other threads read them unlocked.
  void SetOptions(Options o);
  // Changes some settings before they are frozen (tests, Flag):
  //   node.EditOptions([&](sys::Options& o) { o.DBFILEDIR = dir; });
  template <class Fn>
  void EditOptions(Fn&& edit) {
    Options o = opt_;
    edit(o);
    SetOptions(std::move(o));
  }
  // Makes the settings read-only for the life of the node; idempotent.
  void FreezeOptions() { optFrozen_.store(true); }
  bool OptionsFrozen() const { return optFrozen_.load(); }
  // The settings that change while the node runs (seeded by SetOptions).
  LiveSettings live;
  // The decoded configuration file (written by Flag() with the options).
  ConfBean Conf;
  Timing timing;

  // Process-wide values.
  std::atomic<STATTYPE> SYS_STAT{READY};
  std::atomic<int64_t> _stat_seq{1};
  std::atomic<int64_t> UUID{0};
  std::chrono::system_clock::time_point STARTTIME;
  std::atomic<int64_t> TIME_DEVIATION{0};  // nanoseconds added to the local clock
  std::atomic<int> DBMode{1};
  const int8_t BatchMode = 1;
  const bool MEGERCLUSACK = true;
  std::atomic<int64_t> STATSEQ{0};
  std::atomic<int64_t> MAXDELSEQ{0};
  std::atomic<int64_t> MAXDELSEQCURSOR{0};
  const std::string BINLOGNAME = "binlog.vsk";
  const std::string BACKLOGNAME = "back";
  const std::string CACHELOGNAME = "cache";
  const std::string VASK_SYS_LOG = "vask_sys.log";

  std::vector<int64_t> TimeDeviationList() const;
  void AddTimeDeviation(int64_t d);
  void ClearTimeDeviationList();

  // The local clock in nanoseconds since the Unix epoch; replaceable for tests.
  std::function<int64_t()> localClock;
  // Cluster time: the local clock plus TIME_DEVIATION.
  int64_t TimeNano() const { return localClock() + TIME_DEVIATION.load(); }

  // The service registry: key (1..5) -> the service and the hooks it calls.
  // Filled only through Register during start-up.
  container::SortMap<int, Registration> Service;
  Hooks hooks;

  // Registers a service under its fixed key with the names of the hooks
  // (members of Hooks) that it calls; start-up refuses to go on while one of
  // them is empty.
  void Register(int key, std::shared_ptr<Server> srv, std::vector<std::string> requiredHooks);

  // The node's worker pool (made at start-up from option `go`, see main.cc) and
  // its byte-buffer pools. Jobs that wait for other jobs never run on goPool.
  pimo::BufferPool bufferPool;
  pimo::BufPool bufPool;
  std::unique_ptr<pimo::GoPool> goPool;  // declared last of the three: ends first

  // The system logger from hook Log, or null while the hook is empty.
  logging::Logging* SysLog() const { return hooks.Log ? hooks.Log() : nullptr; }
  // Logs the operands' message centred between runs of "=" to 80 characters at
  // INFO through the system logger. Used for service start lines, "service off"
  // lines and start failures; nothing while hook Log is empty.
  template <class... R>
  void FmtLog(logging::Operand first, const R&... rest) {
    if (logging::Logging* log = SysLog()) logging::FmtLog(*log, first, rest...);
  }
  // Writes a single line feed into the system log file (no header, no echo).
  void BlankLine();

  // Names of the hooks that are still empty, in their order of declaration.
  std::vector<std::string> MissingHooks() const;
  // The hooks this node cannot start without: Log (start lines and banner),
  // Cmd in command mode, and every hook a registered service declared.
  std::vector<std::string> RequiredHooks() const;
  // Fails naming every required hook that is empty (or that Hooks does not have).
  Error CheckHooks() const;

  // Reports a start that cannot go on: the text once on standard error (through
  // startErr), and once in the system log file when that is open (centred like
  // FmtLog), not echoed to standard output. The caller then ends the process.
  void StartFailed(const std::string& text);
  // Where StartFailed writes its line; standard error unless a test replaces it.
  std::function<void(std::string_view line)> startErr;

  // Starts the registered services (or runs the Cmd hook in command mode and
  // returns when it returns). Server mode: logs the banner, runs each service's
  // Serve in a task of its own in ascending key order, timing.serviceStartGap
  // apart (the local store's Serve is also awaited before key 2 starts), then
  // blocks until Halt(); a Serve that fails or throws is dropped and the others
  // still start.
  void Start();
  // Closes every service in descending key order (errors and exceptions of Close
  // are ignored), then ends via exitProcess(0). A concurrent second call waits
  // for the first to finish.
  void Stop();
  // How the node ends the process; tests replace it.
  std::function<void(int status)> exitProcess;
  // Lets a blocked Start() return (tests and exitProcess replacements).
  void Halt();

  // True once Halt() was called.
  bool Halted() const;

  // Sets the state at once (timenano <= 0) or after timenano nanoseconds; only a
  // later delayed request cancels an earlier delayed one, an immediate request
  // leaves a pending delayed one in place.
  void SetStat(STATTYPE stat, int64_t timenano);
  bool IsREADY() const { return SYS_STAT.load() == READY; }
  bool IsPROXY() const { return SYS_STAT.load() == PROXY; }
  bool IsRUN() const { return SYS_STAT.load() == RUN; }
  bool IsStandAlone() const { return live.CLUSTER_NUM.load() == 0; }

 private:
  struct Impl;
  Options opt_;
  std::atomic<bool> optFrozen_{false};
  bool waitHalt(Duration d);  // true when halted within d
  void statTimerLoop();
  std::unique_ptr<Impl> impl_;
  mutable std::mutex devMu_;
  std::vector<int64_t> TIME_DEVIATION_LIST;
};

}  // namespace vask::sys
