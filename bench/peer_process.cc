#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keystore/test_keys.h"
#include "level1/core/level1.h"

namespace vask::bench {

namespace fs = std::filesystem;
using level1::testing::ClusterNode;
using level1::testing::ClusterOpts;
using level1::testing::WaitFor;

namespace {

// Nodes of a benchmark start in a second or two; the bound is for a loaded
// machine.
constexpr std::chrono::seconds kStartBound{60};
// How long a peer may take to stop once asked before it is killed.
constexpr std::chrono::seconds kStopBound{10};

ClusterOpts BenchOpts() {
  ClusterOpts o;
  o.stateDriver = true;
  o.stateTick = std::chrono::milliseconds(100);
  return o;
}

// Every node RUN with `others` peers linked and the run's membership complete.
bool Settled(ClusterNode& n, int others) {
  return n.Peers() == others && n.node.IsRUN() && n.node.hooks.GetRunUUID &&
         n.node.hooks.GetRunUUID().size() == static_cast<size_t>(others + 1);
}

// A random password for one run: 32 hex digits.
std::string RunPassword() {
  std::random_device rd;  // the system's random source
  static const char* hex = "0123456789abcdef";
  std::string pw;
  for (int i = 0; i < 8; i++) {
    uint32_t v = rd();
    for (int k = 0; k < 4; k++) {
      pw.push_back(hex[v & 15]);
      pw.push_back(hex[(v >> 4) & 15]);
      v >>= 8;
    }
  }
  return pw;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One line from fd (without its newline); false at end of input or an error
// before the newline.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line->size() > 4096) return false;
    line->push_back(c);
  }
}

}  // namespace

void ApplyGroupEnv(ClusterNode& n) {
  // VASK_BENCH_GROUP_LEADERS groups in their first step at once (default the
  // node's), VASK_BENCH_GROUP_MAX batches per group (1 and a large LEADERS:
  // every batch its own transaction, as without grouping).
  level1::Level1::GroupLimits g;
  if (const char* v = std::getenv("VASK_BENCH_GROUP_LEADERS")) g.leaders = std::atoi(v);
  if (const char* v = std::getenv("VASK_BENCH_GROUP_MAX")) g.maxBatches = std::atoi(v);
  n.svc->level1().SetGroupLimits(g);
}

Error PeerProcesses::Start(int peers) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "vask-bench-procs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::Text("cannot make the run's directory");
  runDir_ = tmpl;
  const std::string password = RunPassword();
  ClusterOpts o = BenchOpts();
  o.password = password;
  try {
    coord_ = std::make_unique<ClusterNode>(o);
    coord_->Start();
  } catch (const std::exception& e) {
    Stop();
    return Error::Text(std::string("coordinator: ") + e.what());
  }
  ApplyGroupEnv(*coord_);
  for (int i = 0; i < peers; i++) {
    if (Error e = startPeer(i, peers + 1, password)) {
      Stop();
      return e;
    }
  }
  const bool ok = WaitFor(
      [&] {
        if (!peersAlive()) return true;  // ends the wait; checked below
        for (const Peer& p : peers_) {
          if (!fs::exists(p.dir + "/ready")) return false;
        }
        return Settled(*coord_, peers);
      },
      kStartBound);
  if (!ok || !peersAlive()) {
    Stop();
    return Error::Text(ok ? "a peer process ended during start-up"
                          : "the nodes did not link and turn RUN in time");
  }
  return Error();
}

Error PeerProcesses::startPeer(int i, int nodes, const std::string& password) {
  Peer p;
  p.dir = runDir_ + "/peer" + std::to_string(i);
  std::error_code ec;
  fs::create_directories(p.dir + "/data", ec);
  fs::create_directories(p.dir + "/tmp", ec);
  if (ec) return Error::Text("cannot make a peer's directory");
  // The coordinator's key pair (generated once per process by the fixtures).
  vask::testing::PlaceTestKeys(p.dir + "/data");

  // Everything the child needs is made before the fork: after it, in a
  // process with many threads, only async-signal-safe calls.
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Error::Text("cannot find this program to start a peer");
  std::vector<std::string> args = {self, kPeerModeArg, coord_->Addr(), p.dir,
                                   std::to_string(nodes)};
  // The peer's own temporary directories go inside its directory.
  std::vector<std::string> envs = {"TMPDIR=" + p.dir + "/tmp"};
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) envs.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::Text("pipe: cannot make a peer's input");
  // The password waits in the pipe (far below its capacity): written before
  // the peer exists, a peer that fails early cannot make it a SIGPIPE here.
  if (!WriteAll(fds[1], password + "\n")) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::Text("cannot hand a peer its settings");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::Text("fork: cannot start a peer");
  }
  if (pid == 0) {
    // Standard input is the pipe; standard output goes nowhere (the node logs
    // to its files), standard error stays the benchmark's. No other
    // descriptor of this process (sockets, store files, other peers' pipes)
    // goes along.
    if (fds[0] == 0 ? ::fcntl(0, F_SETFD, 0) < 0 : ::dup2(fds[0], 0) < 0) ::_exit(127);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull < 0 || ::dup2(devnull, 1) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  p.pid = pid;
  p.toPeer = fds[1];
  peers_.push_back(p);
  return Error();
}

bool PeerProcesses::peersAlive() {
  for (Peer& p : peers_) {
    if (p.pid <= 0) return false;
    if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
      p.pid = -1;
      return false;
    }
  }
  return true;
}

void PeerProcesses::Stop() {
  if (coord_) {
    coord_->Stop();
    coord_.reset();
  }
  // A closed standard input asks each peer to stop.
  for (Peer& p : peers_) {
    if (p.toPeer >= 0) ::close(p.toPeer);
    p.toPeer = -1;
  }
  const auto end = std::chrono::steady_clock::now() + kStopBound;
  for (Peer& p : peers_) {
    while (p.pid > 0 && std::chrono::steady_clock::now() < end) {
      if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
        p.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (p.pid > 0) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
      p.pid = -1;
    }
  }
  peers_.clear();
  if (!runDir_.empty()) {
    std::error_code ec;
    fs::remove_all(runDir_, ec);
    runDir_.clear();
  }
}

std::vector<std::string> PeerProcesses::PeerStoreDirs() const {
  std::vector<std::string> out;
  for (const Peer& p : peers_) out.push_back(p.dir + "/data/db");
  return out;
}

int RunPeer(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "peer mode: %s <coordinator address> <directory> <nodes>\n", kPeerModeArg);
    return 2;
  }
  const std::string coord = argv[2], dir = argv[3];
  const int others = std::atoi(argv[4]) - 1;
  std::string password;
  if (!ReadLine(0, &password) || password.empty()) {
    std::fprintf(stderr, "peer mode: no cluster password on standard input\n");
    return 2;
  }
  ClusterOpts o = BenchOpts();
  o.password = password;
  o.root = dir;
  // Left to the end of the process: the node is never destroyed, and the
  // process ends with _exit (its threads still run).
  auto* n = new ClusterNode(o);
  // Removes this peer's files, and the run's directory with its last peer
  // (when the benchmark could not), then ends the process.
  auto leave = [dir](int status) {
    for (int i = 0; i < 3; i++) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!ec) break;  // else a file appeared meanwhile: again
    }
    ::rmdir(fs::path(dir).parent_path().c_str());
    std::fflush(stderr);
    ::_exit(status);
  };
  try {
    n->Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer mode: the node did not start: %s\n", e.what());
    leave(1);
  }
  ApplyGroupEnv(*n);
  if (Error e = n->svc->client2Serve(coord)) {
    std::fprintf(stderr, "peer mode: cannot join the coordinator: %s\n", e.text().c_str());
    leave(1);
  }
  std::atomic<bool> inputClosed{false};
  std::thread watch([&] {
    char buf[64];
    while (true) {
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR)) break;
    }
    inputClosed.store(true);
  });
  // Ready once it is RUN with all the others linked (the coordinator checks
  // its own side).
  if (WaitFor([&] { return inputClosed.load() || Settled(*n, others); }, kStartBound) &&
      !inputClosed.load()) {
    vask::testing::Spit(dir + "/ready", "ready\n");
  }
  watch.join();
  // Asked to stop (or the benchmark is gone). The node stops first so that
  // its store writes no more files; a stop that hangs must not keep the
  // process or its files.
  std::thread([leave] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    leave(1);
  }).detach();
  n->Stop();
  leave(0);
  return 0;  // not reached
}

}  // namespace vask::bench
