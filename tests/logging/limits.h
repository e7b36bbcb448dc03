// Process resource limits lowered for one scope, to make file writes and opens
// fail for real. Both limits are process-wide: hold a guard only while the test
// thread alone touches files, and keep its scope short. The old limits (and the
// SIGXFSZ disposition) come back when the guard goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace vask::testing {

// Files may not grow past `bytes`: a write that would is cut short, the next one
// fails with EFBIG (SIGXFSZ is ignored meanwhile, so the process is not killed).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_ = ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit l = saved_;
    l.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_ = SIG_DFL;
};

// No new descriptor can be opened (EMFILE), even after the open descriptor `fd`
// is closed: the limit is set to the lowest number that is free or `fd`.
class NoNewFiles {
 public:
  explicit NoNewFiles(int fd) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int lowest = fd;
    for (int i = 0; i < fd; i++) {
      if (::fcntl(i, F_GETFD) == -1) {
        lowest = i;
        break;
      }
    }
    rlimit l = saved_;
    l.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
  }
  ~NoNewFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewFiles(const NoNewFiles&) = delete;
  NoNewFiles& operator=(const NoNewFiles&) = delete;

 private:
  rlimit saved_{};
};

// The descriptor this process holds open on `path` (compared by its resolved
// name in /proc/self/fd), or -1.
inline int OpenDescriptorOf(const std::string& path) {
  char want[PATH_MAX];
  if (::realpath(path.c_str(), want) == nullptr) return -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    char got[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), got, sizeof(got) - 1);
    if (n <= 0) continue;
    got[n] = '\0';
    if (std::string(got) == want) found = std::max(found, std::atoi(e->d_name));
  }
  ::closedir(d);
  return found;
}

}  // namespace vask::testing
