// A small store made the same way every time, whose files the store-scan
// target replaces one at a time with damaged bytes (and whose files are that
// target's seeds): a table, a write-ahead log, the manifest and CURRENT.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"

namespace vask::fuzz {

// Makes the store in dir (which must not exist); false when it cannot.
inline bool MakeStoreFiles(const std::string& dir) {
  const db::Settings small{4 << 20, false};
  {
    db::ldb s(dir, small);
    if (s.Open()) return false;
    for (int i = 0; i < 40; i++) {
      if (s.Put("2_0_t_" + std::to_string(i), std::string(static_cast<size_t>(i) * 7, 'v'))) {
        return false;
      }
    }
    if (s.Batch({{"1_5_cache", std::string(25, '\1')}}, {"2_0_t_3"})) return false;
  }
  // Reopened: the first log becomes a table; the next writes go to a new log.
  db::ldb s(dir, small);
  if (s.Open()) return false;
  return !s.Put("2_2_t", std::string("\0\0\0\0\0\0\0\x28", 8)) && !s.Del("2_0_t_7") && !s.Close();
}

// The store's own files of dir, by name (not its lock or its text logs).
inline std::vector<std::string> StoreFileNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n == "LOCK" || n.rfind("LOG", 0) == 0) continue;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vask::fuzz
