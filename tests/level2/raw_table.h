// RawTable: writes rows of one table key by key in the layout of the row
// writes (row record, numbered index entries, index stub, row-id and
// index-value counters), through the fake cluster's Batch, so a test sets up
// exactly the store it needs (gaps, entries whose row is gone, odd stubs)
// without the row-write code. The index value text is computed here on its
// own (CRC-64/XZ in decimal from 20 bytes on).
//
//   RawTable t(fc.api(), "orders");
//   t.Row(1, {{"k", "a"}});          // row 1, column "c" = "r1", entry 1 of k = "a"
//
// One thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <map>
#include <string>

#include "key/key.h"
#include "level2/cluster_api.h"
#include "pimo/util/bytes.h"
#include "stub/serialize.h"
#include "stub/stub_types.h"
#include "util/thrift_codec.h"

namespace vask::level2::testing {

inline std::string Num(int64_t n) { return pimo::Int64ToBytes(n); }

inline std::string VText(const std::string& v) {
  if (v.size() < 20) return v;
  return std::to_string(lzma_crc64(reinterpret_cast<const uint8_t*>(v.data()), v.size(), 0));
}

class RawTable {
 public:
  RawTable(ClusterApi api, std::string table) : api_(std::move(api)), t_(std::move(table)) {}

  void Put(const std::string& k, const std::string& v) {
    ASSERT_FALSE(api_.Batch(1, {{k, v}}, {})) << k;
  }
  void Del(const std::string& k) { ASSERT_FALSE(api_.Batch(3, {}, {k})) << k; }

  // Row id with the given columns (default: "c" = "r<id>") and, per index
  // name, an entry of the given value numbered next for that value; the
  // row-id counter follows the highest id written.
  void Row(int64_t id, const std::map<std::string, std::string>& idx = {},
           std::map<std::string, std::string> fields = {}) {
    stub::TableStub s;
    s.Tablename = t_;
    s.ID = id;
    if (fields.empty()) fields["c"] = "r" + std::to_string(id);
    std::map<std::string, int8_t> names;
    stub::IdxStub st;
    for (const auto& [name, value] : idx) {
      names[name] = 0;
      fields[name] = value;
      const std::string v = VText(value);
      int64_t& n = entries_[name + "\x01" + v];
      ++n;
      const std::string ek = key::KeyLevel2.IndexKey(t_, name, v, n);
      Put(ek, Num(id));
      Put(key::KeyLevel2.MaxSeqForIdx(t_, name, v), Num(n));
      st.IdxMap[name] = ek;
      st.__isset.IdxMap = true;
    }
    s.__set_Field(fields);
    s.__set_Idx(names);
    Put(key::KeyLevel2.SeqKey(t_, id), stub::EncodeTableStub(s).value());
    if (!idx.empty()) Put(key::KeyLevel2.PteToIdxStub(t_, id), util::TEncode(st).value());
    if (id > maxId_) {
      maxId_ = id;
      Put(key::KeyLevel2.MaxSeqForId(t_), Num(id));
    }
  }

  // The table's definition under "2_5_" c.
  void Define(const std::map<std::string, std::string>& columns,
              const std::map<std::string, int8_t>& idx) {
    stub::TableStub d;
    d.Tablename = t_;
    d.__set_Field(columns);
    d.__set_Idx(idx);
    Put(key::KeyLevel2.Table(t_), stub::EncodeTableStub(d).value());
  }

  const std::string& name() const { return t_; }

 private:
  ClusterApi api_;
  std::string t_;
  std::map<std::string, int64_t> entries_;  // index, value text -> entries made
  int64_t maxId_ = 0;
};

}  // namespace vask::level2::testing
