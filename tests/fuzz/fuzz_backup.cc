// Backup bytes as the store loads them (LoadBytes, and LoadDataFile through a
// file). Every record of bytes that decode is in the store afterwards with its
// last value; bytes that do not decode put nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/db.h"
#include "fuzz/scratch.h"

using namespace vask::db;

namespace {

// The store, made anew now and then so that the deletions of earlier inputs
// never pile up (a small write buffer keeps its memory small too).
ldb& Store() {
  static std::unique_ptr<ldb> db;
  static int uses = 0;
  if (!db || ++uses % 4096 == 0) {
    const std::string dir = vask::fuzz::Scratch() / "db";
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    db = std::make_unique<ldb>(dir, Settings{4 << 20, false});
    if (db->Open()) __builtin_trap();
  }
  return *db;
}

// Puts for the next input start from an empty store.
void Clear(ldb& db) {
  auto keys = db.GetKeys();
  if (!keys.ok()) __builtin_trap();
  for (const auto& k : keys.value()) db.Del(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ldb& db = Store();
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string file = vask::fuzz::Scratch() / "backup";
  vask::fuzz::WriteBytes(file, in);

  std::map<std::string, std::string> want;
  for (auto& r : RecoverBackup(file)) want[r.Key] = r.Value;

  const bool bytesFailed = static_cast<bool>(db.LoadBytes(in));
  auto all = db.GetLike("");
  if (!all.ok()) __builtin_trap();
  // RecoverBackup gives nothing on a decoding failure, so compare only then.
  if (!bytesFailed && all.value() != KV(want.begin(), want.end())) __builtin_trap();
  if (bytesFailed && !all.value().empty()) __builtin_trap();
  Clear(db);

  (void)db.LoadDataFile(file);
  auto again = db.GetLike("");
  if (!again.ok() || again.value() != KV(want.begin(), want.end())) __builtin_trap();
  Clear(db);
  return 0;
}
