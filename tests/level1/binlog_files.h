// Reads a node's binary-log directory back with a walker of its own (not the
// code under test): the transaction id of every record, oldest file first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "level1/cluster_fixture.h"
#include "pimo/util/bytes.h"
#include "util/compress.h"
#include "util/file.h"

namespace vask::level1::testing {

// Transaction ids of every record under dir ("binlog.vsk" last, rotated files
// "binlog_<n>.vsk.gz" by number). Rotated files are compressed in the
// background: waits (bounded) until none is left plain.
inline std::vector<int64_t> LoggedTxids(const std::string& dir) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.starts_with("binlog_") && name.ends_with(".vsk")) return false;
    }
    return true;
  }));
  std::vector<std::pair<int, std::string>> parts;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    std::string bytes = util::ReadFile(e.path()).value();
    if (name == "binlog.vsk") {
      parts.push_back({1 << 30, bytes});
    } else if (name.starts_with("binlog_") && name.ends_with(".vsk.gz")) {
      std::string plain;
      EXPECT_FALSE(util::UnGzip(bytes, &plain));
      parts.push_back({std::stoi(name.substr(7)), plain});
    }
  }
  std::sort(parts.begin(), parts.end());
  std::vector<int64_t> ids;
  for (const auto& [num, bs] : parts) {
    // "||||", length L, then L bytes: time (8), txid (8), the batch.
    size_t p = 0;
    while (p + 24 <= bs.size()) {
      EXPECT_EQ(std::string_view(bs).substr(p, 4), "||||");
      const int32_t L = pimo::BytesToInt32(std::string_view(bs).substr(p + 4, 4));
      ids.push_back(pimo::BytesToInt64(std::string_view(bs).substr(p + 16, 8)));
      p += 4 + static_cast<size_t>(L);
    }
    EXPECT_EQ(p, bs.size());
  }
  return ids;
}

// Numbers of the rotated files under dir (plain while being compressed, or ".gz").
inline size_t RotatedFiles(const std::string& dir) {
  std::set<int> nums;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with("binlog_")) nums.insert(std::stoi(name.substr(7)));
  }
  return nums.size();
}

}  // namespace vask::level1::testing
