#include "sys/node.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "sys/banner.h"

namespace vask::sys {

struct Node::Impl {
  // Halt: lets a blocked Start(), the waits between service starts and a second
  // Stop() return.
  std::mutex mu;
  std::condition_variable cv;
  bool halted = false;
  bool stopping = false;

  // The tasks that run each service's Serve; joined when the node is destroyed.
  std::mutex tasksMu;
  std::vector<std::thread> tasks;

  // The delayed state request. Only the newest one can ever take effect (an older
  // one finds _stat_seq changed when it fires), so one slot and one timer thread
  // serve every delayed request.
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int64_t seq;
    STATTYPE stat;
  };
  std::mutex statMu;
  std::condition_variable statCv;
  std::optional<Pending> pending;
  bool statShutdown = false;
  std::thread statTimer;
};

namespace {

void DefaultExit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

Node::Node()
    : opt(opt_), STARTTIME(std::chrono::system_clock::now()), impl_(std::make_unique<Impl>()) {
  localClock = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  exitProcess = DefaultExit;
  startErr = [](std::string_view line) {
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
  };
  live.Seed(opt_);
}

void Node::SetOptions(Options o) {
  if (optFrozen_.load()) {
    // Other threads read the settings without a lock: changing them now would
    // be a data race, so this is a programming fault, not a recoverable error.
    std::fputs("vask: settings changed after they were frozen\n", stderr);
    std::abort();
  }
  live.Reseed(opt_, o);
  opt_ = std::move(o);
}

Node::~Node() {
  Halt();
  {
    std::lock_guard l(impl_->statMu);
    impl_->statShutdown = true;
  }
  impl_->statCv.notify_all();
  if (impl_->statTimer.joinable()) impl_->statTimer.join();
  // Services must have returned from Serve (or been closed) by now.
  std::vector<std::thread> tasks;
  {
    std::lock_guard l(impl_->tasksMu);
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t.join();
}

std::vector<int64_t> Node::TimeDeviationList() const {
  std::lock_guard l(devMu_);
  return TIME_DEVIATION_LIST;
}

void Node::AddTimeDeviation(int64_t d) {
  std::lock_guard l(devMu_);
  TIME_DEVIATION_LIST.push_back(d);
}

void Node::ClearTimeDeviationList() {
  std::lock_guard l(devMu_);
  TIME_DEVIATION_LIST.clear();
}

namespace {

// Calls visit(name, filled) for every hook, in the order of declaration.
template <class Visit>
void ForEachHook(const Hooks& h, Visit&& visit) {
  auto check = [&](const auto& slot, const char* name) { visit(name, static_cast<bool>(slot)); };
  check(h.IsClusRun, "IsClusRun");
  check(h.GetRemoteNode, "GetRemoteNode");
  check(h.GetRunUUID, "GetRunUUID");
  check(h.SyncCount, "SyncCount");
  check(h.TryRunToProxy, "TryRunToProxy");
  check(h.TryProxyToReady, "TryProxyToReady");
  check(h.ReSetStoreNodeNumber, "ReSetStoreNodeNumber");
  check(h.LoadData2VASK, "LoadData2VASK");
  check(h.ForcedCoverageData2VASK, "ForcedCoverageData2VASK");
  check(h.Export, "Export");
  check(h.Level0Put, "Level0Put");
  check(h.Level0Get, "Level0Get");
  check(h.Client2Serve, "Client2Serve");
  check(h.BroadRmNode, "BroadRmNode");
  check(h.ForceUnLock, "ForceUnLock");
  check(h.Lock, "Lock");
  check(h.ReqToken, "ReqToken");
  check(h.TryLock, "TryLock");
  check(h.UnLock, "UnLock");
  check(h.CcGet, "CcGet");
  check(h.CcPut, "CcPut");
  check(h.CountPut, "CountPut");
  check(h.CountGet, "CountGet");
  check(h.Cmd, "Cmd");
  check(h.Log, "Log");
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::vector<std::string> Node::MissingHooks() const {
  std::vector<std::string> out;
  ForEachHook(hooks, [&](const char* name, bool filled) {
    if (!filled) out.emplace_back(name);
  });
  return out;
}

void Node::Register(int key, std::shared_ptr<Server> srv, std::vector<std::string> requiredHooks) {
  Service.Put(key, Registration{std::move(srv), std::move(requiredHooks)});
}

std::vector<std::string> Node::RequiredHooks() const {
  std::vector<std::string> out = {"Log"};
  if (opt.CMD) out.emplace_back("Cmd");
  Service.FrontForEach([&](const int&, const Registration& r) {
    for (const std::string& h : r.hooks) {
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    return true;
  });
  return out;
}

Error Node::CheckHooks() const {
  std::vector<std::string> empty, unknown;
  for (const std::string& name : RequiredHooks()) {
    bool known = false, filled = false;
    ForEachHook(hooks, [&](const char* n, bool f) {
      if (name == n) {
        known = true;
        filled = f;
      }
    });
    if (!known) {
      unknown.push_back(name);
    } else if (!filled) {
      empty.push_back(name);
    }
  }
  std::string text;
  if (!empty.empty()) text = "no package filled the hook(s) " + JoinNames(empty);
  if (!unknown.empty()) {
    text += (text.empty() ? "" : "; ") + std::string("no such hook(s) ") + JoinNames(unknown);
  }
  return text.empty() ? Error() : Error::Text(text);
}

void Node::StartFailed(const std::string& text) {
  if (startErr) startErr("vask: start failed: " + text + "\n");
  logging::Logging* log = SysLog();
  if (log == nullptr || logging::LEVEL_INFO < log->Level()) return;
  // The system logger echoes its lines to standard output; this one has been
  // written to standard error already, so only the log file gets it.
  log->PrintlnFileOnly(logging::LEVEL_INFO, logging::SourceLoc::current(),
                       logging::FmtCentre(text));
}

void Node::BlankLine() {
  if (logging::Logging* log = SysLog()) log->Write("\n");  // a logger without a file writes nothing
}

bool Node::waitHalt(Duration d) {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, d, [&] { return impl_->halted; });
}

void Node::Start() {
  FreezeOptions();  // the services read them from their own threads
  if (opt.CMD) {
    // Command mode: the console instead of the services; no banner.
    if (hooks.Cmd) hooks.Cmd();
    return;
  }
  if (logging::Logging* log = SysLog()) log->Info(StartBanner());

  Service.BackForEach([&](const int& key, const Registration& reg) {
    const std::shared_ptr<Server> srv = reg.server;
    if (Halted()) return false;  // a stop was asked for: start nothing more
    // Set when Serve has returned (or failed); only awaited for the local store.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> served = done->get_future();
    const auto started = std::chrono::steady_clock::now();
    std::thread task([srv, done] {
      try {
        if (srv) srv->Serve();
      } catch (...) {
        // A failing Serve is dropped without a log line; the others still start.
      }
      done->set_value();
    });
    {
      std::lock_guard l(impl_->tasksMu);
      impl_->tasks.push_back(std::move(task));
    }
    if (key == SERVICE_LEVEL0) {
      // The later services use what the local store restores at its start, and
      // its Serve returns once that is complete.
      while (served.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (Halted()) return false;
      }
    }
    // The next service starts no earlier than the gap after this one.
    const Duration left = timing.serviceStartGap - (std::chrono::steady_clock::now() - started);
    return left <= Duration::zero() ? !Halted() : !waitHalt(left);
  });

  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->halted; });
}

void Node::Stop() {
  {
    std::unique_lock l(impl_->mu);
    if (impl_->stopping) {
      // Another caller is closing the services already; wait for it to finish.
      impl_->cv.wait(l, [&] { return impl_->halted; });
      return;
    }
    impl_->stopping = true;
  }
  try {
    Service.FrontForEach([](const int&, const Registration& reg) {
      try {
        if (reg.server) reg.server->Close();  // the result is ignored: every service gets closed
      } catch (...) {
      }
      return true;
    });
  } catch (...) {
  }
  exitProcess(0);
  Halt();  // reached only when exitProcess was replaced (tests)
}

void Node::Halt() {
  {
    std::lock_guard l(impl_->mu);
    impl_->halted = true;
  }
  impl_->cv.notify_all();
}

bool Node::Halted() const {
  std::lock_guard l(impl_->mu);
  return impl_->halted;
}

void Node::SetStat(STATTYPE stat, int64_t timenano) {
  if (timenano <= 0) {
    // Immediate: a delayed request made earlier stays pending.
    SYS_STAT.store(stat);
    return;
  }
  // Capped (about 31 years) so that the deadline cannot overflow the clock.
  constexpr int64_t kMaxDelay = 1000000000000000000;
  const auto due =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::min(timenano, kMaxDelay));
  {
    std::lock_guard l(impl_->statMu);
    // Drawn under the slot's lock: two concurrent requests must not leave the
    // older sequence number in the slot, where it could never take effect.
    const int64_t n = _stat_seq.fetch_add(1) + 1;
    impl_->pending = Impl::Pending{due, n, stat};
    if (!impl_->statTimer.joinable()) {
      impl_->statTimer = std::thread([this] { statTimerLoop(); });
    }
  }
  impl_->statCv.notify_all();
}

void Node::statTimerLoop() {
  Impl& im = *impl_;
  std::unique_lock l(im.statMu);
  while (!im.statShutdown) {
    if (!im.pending) {
      im.statCv.wait(l);
      continue;
    }
    const Impl::Pending p = *im.pending;
    // Woken early when a newer request replaces this one (or at shutdown).
    if (im.statCv.wait_until(
            l, p.due, [&] { return im.statShutdown || !im.pending || im.pending->seq != p.seq; })) {
      continue;
    }
    im.pending.reset();
    if (_stat_seq.load() == p.seq) SYS_STAT.store(p.stat);
  }
}

}  // namespace vask::sys
