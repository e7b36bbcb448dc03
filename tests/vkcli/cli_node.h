// A stand-alone node as a process with its client service on 127.0.0.1 (the
// test node vask-testnode, built beside the test binary), a client account
// with a password generated per test, its own data and log directories. The
// test reads its system log and its memory figures from /proc.
//
//   CliNode n;
//   ASSERT_TRUE(n.Start({"-clibudget", "64"}));   // waits until Ping answers
//   auto c = n.Dial(); c->cli->Auth(a, n.Login());
//
// Kills only its own process (also when the test fails).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "db/temp_dir.h"
#include "level1/node_proc.h"
#include "vkcli/cli_client.h"

namespace vask::vkcli::testing {

class CliNode {
 public:
  CliNode() {
    std::random_device rd;
    password = std::to_string(rd()) + "-" + std::to_string(rd());
  }
  ~CliNode() { Kill(); }
  CliNode(const CliNode&) = delete;
  CliNode& operator=(const CliNode&) = delete;

  static bool Available() { return ::access(level1::testing::TestNodeBinary().c_str(), X_OK) == 0; }

  // Starts the node and waits until its client service answers Ping.
  bool Start(const std::vector<std::string>& extra = {},
             std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    addr = "127.0.0.1:" + std::to_string(level1::testing::FreePort());
    const std::string data = dir / "data";
    std::vector<std::string> args = {level1::testing::TestNodeBinary(),
                                     "-c",
                                     dir / "absent.json",
                                     "-logdir",
                                     dir.path(),
                                     "-admin",
                                     "",
                                     "-dir",
                                     data,
                                     "-cli",
                                     addr,
                                     "-cliaccount",
                                     "app=" + password};
    args.insert(args.end(), extra.begin(), extra.end());
    // The node ends with _exit while its threads run (a TSan build would
    // report them as leaked), and LevelDB is not instrumented.
    const std::string supp = dir / "tsan.supp";
    std::ofstream(supp) << "race:libleveldb.so\n";
    std::vector<std::string> env = {"TSAN_OPTIONS=report_thread_leaks=0 suppressions=" + supp};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 13) != "TSAN_OPTIONS=") env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir / "stdout.txt";
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(o, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid < 0) return false;
    return WaitFor(
        [&] {
          if (!Alive()) return true;
          try {
            return Dial()->PingOk();
          } catch (...) {
            return false;
          }
        },
        bound) &&
           Alive();
  }

  std::unique_ptr<Client> Dial() const { return Client::Dial(addr); }
  std::unique_ptr<Client> DialFrom(const std::string& from) const {
    return Client::DialFrom(addr, from);
  }
  std::string Login() const { return "app=" + password; }

  bool Alive() {
    if (pid <= 0) return false;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }

  // The system log so far.
  std::string SysLog() const { return ReadFile(dir / "vask_sys.log"); }
  std::string Output() const { return ReadFile(dir / "stdout.txt"); }

  // A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS") or a count
  // ("Threads"); -1 when unreadable.
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
  }
  // Resets the peak resident size (VmHWM) to the current one.
  void ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  }

  vask::testing::TempDir dir;
  std::string addr, password;
  pid_t pid = -1;

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

}  // namespace vask::vkcli::testing
