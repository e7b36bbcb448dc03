// The baseline of the benchmarks: raw LevelDB opened with the node store's
// settings (bloom filter 10 bits, 1024 open files, 32 MiB block cache, no sync)
// in a fresh temporary directory, removed again when the object goes.
#pragma once

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace vask::bench {

// A fresh directory in the temporary directory ($TMPDIR, else /tmp; "" when
// none could be made).
inline std::string TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "vask-bench-XXXXXX").string();
  const char* d = ::mkdtemp(tmpl.data());
  return d ? d : "";
}

struct RawLevelDB {
  std::string dir = TempDir();
  std::unique_ptr<leveldb::Cache> cache{leveldb::NewLRUCache(32 << 20)};
  std::unique_ptr<const leveldb::FilterPolicy> bloom{leveldb::NewBloomFilterPolicy(10)};
  std::unique_ptr<leveldb::DB> db;

  explicit RawLevelDB(size_t writeBuffer) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.max_open_files = 1024;
    o.block_cache = cache.get();
    o.write_buffer_size = writeBuffer;
    o.filter_policy = bloom.get();
    leveldb::DB* p = nullptr;
    if (!leveldb::DB::Open(o, dir, &p).ok()) abort();
    db.reset(p);
  }
  ~RawLevelDB() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  RawLevelDB(const RawLevelDB&) = delete;
  RawLevelDB& operator=(const RawLevelDB&) = delete;
};

}  // namespace vask::bench
