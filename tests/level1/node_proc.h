// One node as a separate process (vask-testnode, built beside the test binary):
// its own data directory, logs and cluster port picked free at run time. The
// test starts, stops, kills and restarts it over the same files, reads what the
// test node's driver writes (status file, load log), and, while it is stopped,
// reads its store.
//
//   NodeProc a(pw, {"-load", "2"});
//   a.Start();                       // or a.Start({b.Addr()}, {"VASK_FAILPOINT=x"})
//   WaitFor([&] { return a.Status().stat == sys::RUN; }, bound);
//   a.Kill();                        // kill -9, reaped
//
// Not thread-safe: one test thread drives it. Kills only its own process; the
// process is killed with the test process too.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/temp_dir.h"
#include "keystore/test_keys.h"
#include "testnode/store_digest.h"

namespace vask::level1::testing {

inline std::string TestNodeBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vask-testnode").string();
}

inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// What the test node's -status file says; stat -1 while there is none.
struct NodeStatus {
  int stat = -1;
  int peers = -1;
  long keys = -1;
  std::string digest;
  long long deviation = 0;  // the node's TIME_DEVIATION, ns
};

// The load log of the test node's writers.
struct LoadLog {
  std::vector<std::string> begun;                        // "B id", in order
  std::vector<std::string> acked;                        // "A id", in order
  std::map<std::string, std::string> failed;             // "E id code"
  std::map<std::string, std::vector<int64_t>> counters;  // "C key value", in order
};

class NodeProc {
 public:
  NodeProc(std::string password, std::vector<std::string> extra)
      : pw_(std::move(password)), extra_(std::move(extra)), port_(FreePort()) {
    std::filesystem::create_directories(dir_ / "data");
    vask::testing::PlaceTestKeys(dir_ / "data");
  }
  ~NodeProc() {
    Kill();
    // A failed test leaves the node's data and logs for the diagnosis.
    if (::testing::Test::HasFailure()) {
      dir_.Keep();
      std::fprintf(stderr, "node dir kept: %s\n", dir_.path().c_str());
    }
  }
  NodeProc(const NodeProc&) = delete;
  NodeProc& operator=(const NodeProc&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_.path(); }

  // Starts the process; extra replaces the extra options given at construction
  // when not null; env entries ("NAME=value") are added to this environment.
  void Start(const std::vector<std::string>& joins = {}, const std::vector<std::string>& env = {},
             const std::vector<std::string>* extra = nullptr) {
    std::vector<std::string> args = {TestNodeBinary(), "-dir",           dir_ / "data",
                                     "-logdir",        dir_ / "logs",    "-cs",
                                     Addr(),           "-pwd",           pw_,
                                     "-log",           "-status",        dir_ / "status.txt",
                                     "-loadlog",       dir_ / "load.txt"};
    for (const std::string& e : extra ? *extra : extra_) args.push_back(e);
    for (const std::string& j : joins) {
      args.push_back("-join");
      args.push_back(j);
    }
    std::filesystem::remove(dir_ / "status.txt");
    // The node ends with _exit while its service threads run (by design): the
    // thread sanitizer must not count them as leaks and change the status.
    // The first entry of a name wins, so this one goes first.
    std::string tsan = "TSAN_OPTIONS=report_thread_leaks=0";
    if (const char* o = std::getenv("TSAN_OPTIONS")) tsan += std::string(" ") + o;
    std::vector<std::string> envs = {tsan};
    for (const std::string& e : env) envs.push_back(e);
    for (char** e = environ; *e != nullptr; e++) envs.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir_ / "out.txt", err = dir_ / "err.txt";
    const std::string wd = dir_.path();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process that ends early (a failed assertion, ctest's time-out)
      // takes its nodes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (::chdir(wd.c_str()) != 0) ::_exit(127);
      if (std::freopen(out.c_str(), "a", stdout) == nullptr) ::_exit(127);
      if (std::freopen(err.c_str(), "a", stderr) == nullptr) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // kill -9, then reaps the process.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A requested stop (SIGTERM); waits up to bound for the process to end, then
  // kills it. True when it ended by itself with status 0.
  bool Stop(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool clean = WaitExit(bound, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    Kill();
    return clean;
  }

  // Waits up to bound for the process to end by itself (reaped); status as
  // waitpid gives it.
  bool WaitExit(std::chrono::milliseconds bound, int* status) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
      pid_t r = ::waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  NodeStatus Status() const {
    NodeStatus s;
    std::istringstream in(vask::testing::Slurp(dir_ / "status.txt"));
    std::string k;
    while (in >> k) {
      if (k == "stat")
        in >> s.stat;
      else if (k == "peers")
        in >> s.peers;
      else if (k == "keys")
        in >> s.keys;
      else if (k == "digest")
        in >> s.digest;
      else if (k == "deviation")
        in >> s.deviation;
    }
    return s;
  }

  LoadLog Load() const {
    LoadLog l;
    std::istringstream in(vask::testing::Slurp(dir_ / "load.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string kind, id, code;
      f >> kind >> id >> code;
      if (id.empty()) continue;  // a line cut short by the kill
      if (kind == "B")
        l.begun.push_back(id);
      else if (kind == "A")
        l.acked.push_back(id);
      else if (kind == "E")
        l.failed[id] = code;
      else if (kind == "C" && !code.empty())
        l.counters[id].push_back(std::stoll(code));
    }
    return l;
  }
  // The writers end their loop once this file exists (a restart keeps them off).
  void StopLoad() { vask::testing::Spit(dir_ / "load.txt.stop", "stop"); }

  // The replicated keys of the store; only while the process is not running.
  Result<testnode::ReplicatedRows> Rows() const {
    Result<std::shared_ptr<db::DBEngine>> e = db::New(dir_ / "data/db", {});
    if (!e.ok()) return e.error();
    Result<testnode::ReplicatedRows> rows = testnode::ReadReplicated(*e.value());
    (void)e.value()->Close();
    return rows;
  }

  std::string Log() const { return vask::testing::Slurp(dir_ / "logs/vask.log"); }
  std::string ErrLog() const { return vask::testing::Slurp(dir_ / "logs/vask_error.log"); }
  std::string Stderr() const { return vask::testing::Slurp(dir_ / "err.txt"); }

 private:
  vask::testing::TempDir dir_;
  std::string pw_;
  std::vector<std::string> extra_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace vask::level1::testing
