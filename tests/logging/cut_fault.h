// Makes the cut-back of a failed append fail as well: while a FailCuts guard
// lives, every ftruncate of this process fails with EIO (as on a failing disk).
//
// This header defines ftruncate itself. The code under test is linked statically
// into the test binary, so its calls bind to this definition, which passes
// through to the system call when no guard lives. Include it in exactly one file
// of a test binary (a second one fails the link). Hold a guard only while the
// test thread alone touches files.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vask::testing {

inline std::atomic<bool> failCuts{false};

class FailCuts {
 public:
  FailCuts() { failCuts.store(true); }
  ~FailCuts() { failCuts.store(false); }
  FailCuts(const FailCuts&) = delete;
  FailCuts& operator=(const FailCuts&) = delete;
};

}  // namespace vask::testing

extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (vask::testing::failCuts.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}
