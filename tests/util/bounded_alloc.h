// Runs a piece of work in a forked child and reports how much address space it
// took, so a test can show that a decoder of outside bytes never sizes a buffer
// from a length it has not checked against its input.
//
// Two measures, because a huge allocation either succeeds (it only reserves
// address space, the pages are never touched) or fails and is turned into an
// error by the code under test:
//  - the child's peak virtual size (VmPeak, reset to the current size by fork)
//    may grow by at most `budget` bytes;
//  - in builds without a sanitizer the child also runs under RLIMIT_AS of its
//    size + budget, and the work's result text must not report a failed
//    allocation. (Sanitizer runtimes reserve terabytes of shadow memory and
//    cannot run under RLIMIT_AS; a failed allocation there ends the child.)
//
// The work runs in the child only: it must not rely on other threads of the
// test process. Call from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace vask::testing {

// The value of a "Vm...:" line of /proc/self/status in bytes, or -1.
inline int64_t VmField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return std::strtoll(line.c_str() + n + 1, nullptr, 10) * 1024;
    }
  }
  return -1;
}

// Runs work() in a child within `budget` bytes of new address space. Success
// when the child finished, its peak grew by less than budget and the text
// work() returned does not tell of a failed allocation; the text is then in
// *text when given.
inline ::testing::AssertionResult RunsWithin(int64_t budget,
                                             const std::function<std::string()>& work,
                                             std::string* text = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    const int64_t start = VmField("VmSize");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(start + budget);
    ::setrlimit(RLIMIT_AS, &rl);
#endif
    std::string out = work();
    const int64_t growth = VmField("VmPeak") - start;
    std::string msg = std::to_string(growth) + "\n" + out;
    size_t done = 0;
    while (done < msg.size()) {
      ssize_t w = ::write(fds[1], msg.data() + done, msg.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fds[0], buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "the child did not finish (status " << status << ")";
  }
  const size_t nl = got.find('\n');
  if (nl == std::string::npos) return ::testing::AssertionFailure() << "no report from the child";
  const int64_t growth = std::strtoll(got.c_str(), nullptr, 10);
  const std::string out = got.substr(nl + 1);
  if (growth >= budget) {
    return ::testing::AssertionFailure()
           << "address space grew by " << growth << " bytes (budget " << budget << "): " << out;
  }
  if (out.find("bad_alloc") != std::string::npos || out.find("allocate") != std::string::npos) {
    return ::testing::AssertionFailure() << "an allocation failed under the limit: " << out;
  }
  if (text != nullptr) *text = out;
  return ::testing::AssertionSuccess() << out;
}

}  // namespace vask::testing
