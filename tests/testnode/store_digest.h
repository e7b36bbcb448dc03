// The replicated part of a node's store, as crash tests compare it between
// nodes: every key beginning "2_" (table data, the keys a batch writes) with its
// value; a row value ("2_0_") is taken out of its envelope, because the
// envelope's IsLocal flag and compression differ from node to node by design.
// Node-local records (node id, namespace, back log, cache log, state sequence,
// the index cleanup's own "3_2_" records) are left out.
//
//   Result<ReplicatedRows> rows = ReadReplicated(engine);
//   uint64_t d = Digest(*rows);
//
// Stateless helpers; safe from any thread as far as the store is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "db/db.h"
#include "level1/row_envelope.h"
#include "sys/error.h"

namespace vask::testnode {

// Key -> comparable value. A row value that does not decode is kept as
// "<bad envelope>" followed by the stored bytes, so that it shows in a diff.
using ReplicatedRows = std::map<std::string, std::string>;

inline std::string ComparableValue(std::string_view key, std::string_view stored) {
  if (!key.starts_with(level1::kRowKeyPrefix)) return std::string(stored);
  Result<stub::DataBeen> d = level1::decodeDataBeen(stored);
  if (!d.ok()) return "<bad envelope>" + std::string(stored);
  return d.value().Value;
}

inline Result<ReplicatedRows> ReadReplicated(db::DBEngine& engine) {
  Result<db::KV> kv = engine.GetLike("2_");
  if (!kv.ok()) return kv.error();
  ReplicatedRows rows;
  for (const auto& [k, v] : kv.value()) rows.emplace(k, ComparableValue(k, v));
  return rows;
}

// FNV-1a over "key NUL value NUL" in key order.
inline uint64_t Digest(const ReplicatedRows& rows) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0;
    h *= 1099511628211ull;
  };
  for (const auto& [k, v] : rows) {
    mix(k);
    mix(v);
  }
  return h;
}

}  // namespace vask::testnode
