/*
 * File-system and zlib steps for turning a finished log file into a gzip file without ever
 * exposing a half-written result. GzipFile reads the source in chunks, deflates each, and passes
 * the output to WriteAll on a temporary file; RenameNoReplace then publishes that file once it is
 * synced and closed. Failures travel back as Error values whose text carries the errno message for
 * system calls, while descriptors are closed by a small owner class.
 */
#include "logging/file_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vask::logging::internal {
namespace {

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error::Text(what + " " + path + ": " + std::strerror(err));
}

// Closes fd on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership by leaving -1 behind, so the destructor will not close the descriptor a
  // second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Examples: "a/b.gz" gives "a", "b.gz" gives ".", and "/b.gz" gives "/".
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error WriteAll(int fd, std::string_view data, int64_t* written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Text(std::string("write log file: ") + std::strerror(errno));
    }
    if (written != nullptr) *written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then the whole
    // "/a/b", where npos ends the loop.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return SysError("mkdir", path, errno);
    }
  }
  return Error();
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  if (errno != EINVAL && errno != ENOSYS) return SysError("rename", from, errno);
  // The file system cannot rename without replacing: a hard link fails the same
  // way when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  // Between link and unlink both names refer to the same file, so the data is reachable
  // throughout.
  if (::unlink(from.c_str()) != 0) return SysError("rename", from, errno);
  return Error();
}

bool PathTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error GzipFile(const std::string& src, const std::string& dst, const std::string& nameField) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return SysError("open", src, errno);
  const std::string tmp = dst + ".tmp";
  // O_TRUNC discards what an interrupted earlier run may have left under the temporary name.
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return SysError("create", tmp, errno);

  z_stream zs{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of the zlib wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ::unlink(tmp.c_str());
    return Error::Text("gzip: init failed");
  }
  // zlib keeps pointers to head and name and reads them during deflate, so both must outlive the
  // header's output.
  std::vector<char> name(nameField.begin(), nameField.end());
  name.push_back('\0');
  gz_header head{};
  head.name = reinterpret_cast<Bytef*>(name.data());
  head.os = 255;  // unknown
  deflateSetHeader(&zs, &head);

  std::vector<char> ibuf(1 << 16), obuf(1 << 16);
  Error err;
  bool done = false;
  while (!done && !err) {
    ssize_t n = ::read(in.get(), ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read", src, errno);
      break;
    }
    // A read of 0 bytes is end of file; an empty source therefore still yields a valid gzip
    // stream.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
      zs.avail_out = static_cast<uInt>(obuf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        err = Error::Text("gzip: deflate failed");
        break;
      }
      const size_t have = obuf.size() - zs.avail_out;
      // A completely filled output buffer may mean more output is pending, so deflate runs again
      // before new input is read.
      err = WriteAll(out.get(), std::string_view(obuf.data(), have), nullptr);
    } while (!err && zs.avail_out == 0);
    if (flush == Z_FINISH && rc == Z_STREAM_END) done = true;
  }
  deflateEnd(&zs);
  if (!err && ::fsync(out.get()) != 0) err = SysError("sync", tmp, errno);
  if (!err && ::close(out.release()) != 0) err = SysError("close", tmp, errno);
  if (!err) err = RenameNoReplace(tmp, dst);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  Fd dir(::open(DirOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // make the new name durable; best effort
  return Error();
}

}  // namespace vask::logging::internal
