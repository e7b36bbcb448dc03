// The store opened and scanned over damaged files: one file of a small store
// (a table, the write-ahead log, the manifest or CURRENT) is replaced by the
// input, then the store is opened as a node opens it (a repair when it reports
// corruption or lost CURRENT) and walked whole. The first input byte picks the
// file (bit 0x80: CURRENT is lost as well); the rest is its new content.
// Checks: an open store walks the same keys by every scan (keys only, keys
// with values, and the ranged read).
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"
#include "fuzz/scratch.h"
#include "fuzz/store_files.h"

namespace fs = std::filesystem;
using namespace vask;

namespace {

struct Template {
  std::string dir;
  std::vector<std::string> files;
};

const Template& TheTemplate() {
  static const Template* t = [] {
    auto* t = new Template;
    t->dir = fuzz::Scratch() / "template";
    if (!fuzz::MakeStoreFiles(t->dir)) __builtin_trap();
    t->files = fuzz::StoreFileNames(t->dir);
    if (t->files.empty()) __builtin_trap();
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Template& t = TheTemplate();
  // A directory of its own per input: nothing an earlier store left behind
  // (a repair's files, a directory that could not be removed) is in the way.
  static uint64_t n = 0;
  const std::string dir = fuzz::Scratch() / ("store" + std::to_string(n++));
  std::error_code ec;
  // The fuzzer's timer signal may interrupt the copy, which does not resume.
  for (int i = 0; i < 100; i++) {
    fs::copy(t.dir, dir, ec);
    if (ec != std::errc::interrupted) break;
    fs::remove_all(dir, ec);
  }
  if (ec) {
    std::fprintf(stderr, "copy of the store files failed: %s\n", ec.message().c_str());
    __builtin_trap();
  }
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } remove{dir};
  const std::string& name = t.files[(data[0] & 0x7f) % t.files.size()];
  fuzz::WriteBytes(dir + "/" + name, fuzz::AsView(data + 1, size - 1));
  if (data[0] & 0x80) fs::remove(dir + "/CURRENT", ec);

  db::ldb store(dir, db::Settings{4 << 20, false});
  if (store.Open()) return 0;
  (void)store.RepairReport();
  auto all = store.GetLike("");
  auto keys = store.GetKeys();
  auto range = store.GetIterLimit("", "\xff");
  if (all.ok() && keys.ok()) {
    if (all->size() != keys->size()) __builtin_trap();
    size_t i = 0;
    for (const auto& [k, v] : *all) {
      if (k != (*keys)[i++]) __builtin_trap();
      auto one = store.Get(k);
      if (one.ok() && *one != v) __builtin_trap();
    }
  }
  if (all.ok() && range.ok()) {
    for (const auto& [k, v] : *range) {
      if (!k.empty() && static_cast<unsigned char>(k[0]) == 0xff) continue;
      auto it = all->find(k);
      if (it == all->end() || it->second != v) __builtin_trap();
    }
  }
  (void)store.Close();
  return 0;
}
