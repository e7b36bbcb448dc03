// Stored table definitions on arbitrary bytes: the input, cut at each 0xFF
// 0xFE pair, is stored as definitions of data and topic tables; the catalogues
// reload from them (a definition that does not decode fails the reload, which
// keeps the catalogue), and every definition that decodes is stored again
// through the schema operations and checked as a row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "stub/serialize.h"

namespace {

struct Node {
  vask::level2::testing::FakeCluster fc;
  vask::level2::Level2 l2{fc.node, fc.api(), nullptr};
};

std::vector<std::string_view> Cut(std::string_view in) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t i = 0; i + 1 < in.size() && out.size() < 16; ++i) {
    if (static_cast<uint8_t>(in[i]) == 0xFF && static_cast<uint8_t>(in[i + 1]) == 0xFE) {
      out.push_back(in.substr(from, i - from));
      from = i + 2;
      ++i;
    }
  }
  out.push_back(in.substr(from));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node* node = new Node();
  auto& fc = node->fc;
  auto& l2 = node->l2;
  std::vector<std::string> keys = fc.Keys("");
  if (!keys.empty() && fc.store.Batch({}, keys)) __builtin_trap();
  const std::vector<std::string_view> parts =
      Cut(std::string_view(reinterpret_cast<const char*>(data), size));
  vask::db::KV kv;
  for (size_t i = 0; i < parts.size(); ++i) {
    kv[(i % 2 == 0 ? "2_5_" : "2_6_") + std::to_string(i)] = std::string(parts[i]);
  }
  if (fc.store.Batch(kv, {})) __builtin_trap();
  l2.loadtableInfo();
  (void)l2.LoadTableInfo();
  (void)l2.LoadMQTableInfo();
  for (std::string_view p : parts) {
    vask::Result<vask::stub::TableStub> d = vask::stub::DecodeTableStub(p);
    if (!d.ok()) continue;
    vask::stub::TableStub row = d.value();
    (void)l2.Vask.check(row);
    (void)l2.AlterTable(d.value());
    (void)l2.CreateTableMq(d.value());
  }
  return 0;
}
