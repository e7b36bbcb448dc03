// Files for the fuzz targets whose decoder is reached through a file (the
// start-up scan of the binary log, the key store, backup files, key files).
//
// Scratch() is one directory per process, made on first use and removed at a
// normal exit. It is placed in the memory file system when there is one: those
// targets write, and some fsync, files on every input. Single-threaded use (a
// libFuzzer target runs one input at a time).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vask::fuzz {

class ScratchDir {
 public:
  ScratchDir() {
    namespace fs = std::filesystem;
    // TMPDIR when set (the fuzz runner gives each target one and removes it even
    // after a crash), else the memory file system, else the system's default.
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp == nullptr || *tmp == '\0') && ::access("/dev/shm", W_OK) == 0
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    std::string tmpl = (base / "vask_fuzz_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline ScratchDir& Scratch() {
  static ScratchDir dir;
  return dir;
}

// Replaces the file at path with bytes; aborts when it cannot (the run would
// test nothing).
inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::abort();
}

inline std::string_view AsView(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace vask::fuzz
