// The built vask binary run as a process: what a start that fails writes to
// standard output, standard error and the system log, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/damaged_log.h"
#include "db/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vask::testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Outcome {
  bool ended = false;  // false: still running after the bound, killed
  int status = -1;     // exit status when it ended normally
  std::string out, err;
};

// Runs the binary in `cwd` with `args`, its output captured in files there;
// waits at most `bound` for it to end.
Outcome RunVask(const std::string& cwd, const std::vector<std::string>& args,
                std::chrono::seconds bound = std::chrono::seconds(60)) {
  const std::string outPath = cwd + "/stdout.txt", errPath = cwd + "/stderr.txt";
  std::vector<std::string> argv = {VASK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  Outcome r;
  if (pid < 0) return r;
  const auto end = std::chrono::steady_clock::now() + bound;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.out = ReadAll(outPath);
      r.err = ReadAll(errPath);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.ended = WIFEXITED(st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

// Options that keep a test node to its own directory.
std::vector<std::string> Isolated(const TempDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args = {"-c", dir / "absent.json", "-logdir", dir / "logs", "-admin",
                                   ""};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

struct FailCase {
  const char* name;
  // Prepares the directory and gives the extra options.
  std::vector<std::string> (*setUp)(const TempDir& dir);
  const char* line;    // the failure's text
  bool afterLogsOpen;  // the system log file holds it too
};

// Each failing start ends with a non-zero status and names its cause exactly
// once on standard error, whether the log files were open yet or not; standard
// output does not repeat it.
TEST(StartFailureTest, ReportedOnceOnStandardError) {
  const FailCase cases[] = {
      {"data directory under a file",
       [](const TempDir& dir) {
         std::ofstream(dir / "file") << "x";
         return std::vector<std::string>{"-dir", dir / "file/data"};
       },
       "init db error:", false},
      {"store whose write-ahead log its repair cannot take in",
       [](const TempDir& dir) {
         fs::create_directories(dir / "data/db");
         std::ofstream(dir / "data/db/000003.log", std::ios::binary)
             << vask::testing::LogWithRepeatedSequence();
         return std::vector<std::string>{"-dir", dir / "data"};
       },
       "repair of the store", false},
      {"binary-log directory is a file",
       [](const TempDir& dir) {
         fs::create_directories(dir / "data");
         std::ofstream(dir / "data/bin") << "x";
         return std::vector<std::string>{"-dir", dir / "data"};
       },
       "bin log init failed:", false},
      {"configured key files missing",
       [](const TempDir& dir) {
         return std::vector<std::string>{"-dir",        dir / "data",
                                         "-publickey",  dir / "no_pub.pem",
                                         "-privatekey", dir / "no_priv.pem"};
       },
       "publickey and privatekey authFailed", true},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "logs");
    const Outcome r = RunVask(dir.path(), Isolated(dir, c.setUp(dir)));
    ASSERT_TRUE(r.ended) << "still running; stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Count(r.err, c.line), 1u) << r.err;
    EXPECT_EQ(Count(r.out, c.line), 0u) << r.out;
    const std::string sysLog = ReadAll(dir / "logs/vask_sys.log");
    EXPECT_EQ(Count(sysLog, c.line), c.afterLogsOpen ? 1u : 0u) << sysLog;
  }
}

// How a start ends before any service runs: a refused command line with
// status 2 (the error line and the usage), help with 0 (the usage), a command
// mode without its console with 1 (the empty hook named); all on standard
// error only, and nothing opened.
TEST(StartFailureTest, EndsBeforeTheServicesWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;  // on standard error
  } cases[] = {
      {{"-buffer", "-1"}, 2, "-buffer"},
      {{"-go", "0"}, 2, "-go"},
      {{"-nosuch"}, 2, "-nosuch"},
      {{"-help"}, 0, "Usage: vask.exe"},
      {{"-cmd"}, 1, "vask: start failed: no package filled the hook(s) Cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    const Outcome r = RunVask(dir.path(), Isolated(dir, c.args));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: vask.exe"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "_data"));  // nothing was opened
  }
}

// A stop asked for by SIGTERM closes the services and ends with status 0.
TEST(StopTest, TermSignalEndsWithStatusZero) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  const std::string sysLog = dir / "logs/vask_sys.log";
  // The process ends with _exit while the tasks of the services are alive or
  // ended but not joined, on purpose; a ThreadSanitizer build of the binary
  // would report those threads as leaks and change the status.
  std::string tsan = "report_thread_leaks=0";
  if (const char* o = std::getenv("TSAN_OPTIONS")) tsan = std::string(o) + " " + tsan;
  ASSERT_EQ(::setenv("TSAN_OPTIONS", tsan.c_str(), 1), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<std::string> args = Isolated(dir, {"-clus", "0"});
    args.insert(args.begin(), VASK_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Started once the local store has logged the node id.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadAll(sysLog).find("UUID:") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ReadAll(sysLog).find("UUID:"), std::string::npos) << ReadAll(sysLog);
  ::kill(pid, SIGTERM);
  int st = 0;
  const auto stopEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t w = 0;
  while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < stopEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (w == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    FAIL() << "still running after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(ReadAll(sysLog).find("stop service:"), std::string::npos) << ReadAll(sysLog);
}

}  // namespace
