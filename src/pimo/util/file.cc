/*
 * Sizes a file with fstat, maps it and copies the mapping into a string that outlives it.
 */
#include "pimo/util/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vask::pimo {

namespace {
// Callers pass errno by value, before the string building here can change it.
Error SysErr(const char* op, const std::string& path, int err) {
  return Error::Text(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes the descriptor on every return path; the -1 of a failed open is skipped.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return SysErr("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return SysErr("stat", path, errno);
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return SysErr("read", path, EISDIR);
  if (st.st_size <= 0) return std::string();  // mmap refuses a zero length
  const size_t n = static_cast<size_t>(st.st_size);
  void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (m == MAP_FAILED) return SysErr("mmap", path, errno);
  std::string out(static_cast<const char*>(m), n);
  ::munmap(m, n);
  return out;
}

}  // namespace vask::pimo
