// Nodes as separate processes (vask-testnode, built beside this test): a full
// mesh from two joins, a stopped node detected and relinked, a killed node
// restarted and rejoined. Links are observed through the nodes' logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/temp_dir.h"
#include "keystore/test_keys.h"
#include "level1/cluster_fixture.h"
#include "level1/node_proc.h"

namespace vask::level1 {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::TestNodeBinary;
using testing::WaitFor;

// Separate processes start, link and notice a lost peer in a second or two; the
// bound is generous for sanitizer builds on a loaded two-core machine.
constexpr std::chrono::seconds kProcessBound{90};

std::string ReadAll(const std::string& path) { return vask::testing::Slurp(path); }

// One node process with its own data directory and cluster port. Unlike
// testing::NodeProc it starts the node without the test node's status and
// load driver: only the link code runs, observed through the logs.
class NodeProc {
 public:
  explicit NodeProc(std::string password) : pw_(std::move(password)), port_(FreePort()) {
    fs::create_directories(dir_ / "data");
    vask::testing::PlaceTestKeys(dir_ / "data");
  }
  ~NodeProc() { Kill(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Start(const std::vector<std::string>& joins = {}) {
    std::vector<std::string> args = {
        TestNodeBinary(), "-dir", dir_ / "data", "-logdir", dir_ / "logs", "-cs",        Addr(),
        "-clus",          "1",    "-pwd",        pw_,       "-log",        "-timescale", "20"};
    for (const std::string& j : joins) {
      args.push_back("-join");
      args.push_back(j);
    }
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      FILE* out = std::freopen((dir_ / "out.txt").c_str(), "a", stdout);
      FILE* err = std::freopen((dir_ / "err.txt").c_str(), "a", stderr);
      (void)out;
      (void)err;
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Log() { return ReadAll(dir_ / "logs/vask.log"); }
  std::string ErrLog() { return ReadAll(dir_ / "logs/vask_error.log"); }

  // Peer ids in the "add vc:" lines of the general log, with their counts.
  std::multiset<int64_t> Added() {
    std::multiset<int64_t> ids;
    std::istringstream in(Log());
    std::string line;
    const std::string tag = "add vc:";
    while (std::getline(in, line)) {
      size_t p = line.find(tag);
      if (p == std::string::npos) continue;
      ids.insert(std::strtoll(line.c_str() + p + tag.size(), nullptr, 10));
    }
    return ids;
  }
  std::set<int64_t> Peers() {
    std::multiset<int64_t> m = Added();
    return std::set<int64_t>(m.begin(), m.end());
  }

 private:
  vask::testing::TempDir dir_;
  std::string pw_;
  int port_;
  pid_t pid_ = -1;
};

TEST(ClusterProcesses, MeshStopResumeKillRestart) {
  ASSERT_TRUE(fs::exists(TestNodeBinary()));
  const std::string pw = "pw-" + std::to_string(::getpid());
  NodeProc a(pw), b(pw), c(pw);
  a.Start();
  b.Start({a.Addr()});
  c.Start({a.Addr()});
  ASSERT_TRUE(WaitFor(
      [&] { return a.Peers().size() == 2 && b.Peers().size() == 2 && c.Peers().size() == 2; },
      kProcessBound))
      << a.Log() << b.Log() << c.Log();

  // b's id is the one that a and c both linked.
  int64_t idB = 0, idC = 0;
  for (int64_t id : a.Peers()) {
    if (c.Peers().count(id)) idB = id;
  }
  for (int64_t id : a.Peers()) {
    if (id != idB) idC = id;
  }
  ASSERT_NE(idB, 0);
  ASSERT_NE(idC, 0);

  // A stopped node misses its pings; once resumed it is linked again.
  b.Signal(SIGSTOP);
  const std::string lost = "ping failed:[" + std::to_string(idB) + "]";
  ASSERT_TRUE(WaitFor([&] { return a.ErrLog().find(lost) != std::string::npos; }, kProcessBound))
      << a.ErrLog();
  b.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return a.Added().count(idB) >= 2; }, kProcessBound)) << a.Log();

  // A killed node restarted on its data directory (same id) rejoins.
  c.Kill();
  const size_t before = a.Added().count(idC);
  c.Start({a.Addr()});
  ASSERT_TRUE(WaitFor([&] { return a.Added().count(idC) > before; }, kProcessBound)) << a.Log();
}

}  // namespace
}  // namespace vask::level1
