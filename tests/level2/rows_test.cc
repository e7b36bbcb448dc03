// Row writes: the keys an insert, update or delete leaves in the store (read
// back raw, with the test's own decoding of keys and numbers), the index-entry
// rules, the stale-index log, the guards on ids and names, store failures, and
// concurrent writers of one table and of one row.
#include "level2/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "key/key.h"
#include "level1/row_envelope.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "stub/serialize.h"
#include "util/thrift_codec.h"

namespace vask::level2 {
namespace {

using testing::FakeCluster;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const std::string kAbsent = "<absent>";

// 8 bytes big-endian, decoded here rather than by the code under test.
int64_t BE(const std::string& b) {
  if (b.size() != 8) return -1;
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}
std::string ToBE(int64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, n = static_cast<int64_t>(static_cast<uint64_t>(n) >> 8)) {
    out[i] = static_cast<char>(n & 0xff);
  }
  return out;
}

Stub Row(const std::string& table, std::map<std::string, std::string> fields,
         std::map<std::string, int8_t> idx = {}, int64_t id = 0) {
  Stub s;
  s.Tablename = table;
  s.ID = id;
  s.__set_Field(std::move(fields));
  if (!idx.empty()) s.__set_Idx(std::move(idx));
  return s;
}

// A stand-alone running node with Level2 over it; `wrap` may replace slots of
// the cluster seam before Level2 takes it.
class RowsTest : public ::testing::Test {
 protected:
  void Start(std::function<void(ClusterApi&)> wrap = nullptr, int dbMode = 1) {
    fc = std::make_unique<FakeCluster>();
    fc->node.DBMode.store(dbMode);
    ClusterApi a = fc->api();
    if (wrap) wrap(a);
    l2 = std::make_unique<Level2>(fc->node, a, nullptr);
  }
  void SetUp() override { Start(); }

  // Stores a definition and reloads the data-table catalogue.
  void Define(const std::string& table, std::vector<std::string> cols,
              std::vector<std::string> idx) {
    Stub def;
    def.Tablename = table;
    std::map<std::string, std::string> f;
    for (auto& c : cols) f[c] = "";
    std::map<std::string, int8_t> i;
    for (auto& c : idx) i[c] = 0;
    def.__set_Field(f);
    def.__set_Idx(i);
    ASSERT_FALSE(fc->store.Put(key::KeyLevel2.Table(table), stub::EncodeTableStub(def).value()));
    ASSERT_FALSE(l2->Vask.LoadTableInfo());
    ASSERT_TRUE(l2->Vask.GetTable(table));
  }

  std::string Get(const std::string& k) {
    Result<std::string> v = fc->store.Get(k);
    return v.ok() ? v.value() : kAbsent;
  }
  // The row record under the row key, out of its envelope.
  std::optional<Stub> StoredRow(const std::string& table, int64_t id) {
    Result<std::string> v = fc->store.Get(key::KeyLevel2.SeqKey(table, id));
    if (!v.ok()) return std::nullopt;
    Result<stub::DataBeen> d = level1::decodeDataBeen(v.value());
    if (!d.ok()) return std::nullopt;
    Result<Stub> s = stub::DecodeTableStub(d.value().Value);
    if (!s.ok()) return std::nullopt;
    return s.value();
  }
  // The stub's map read with the plain Thrift reader (not the checked one).
  std::map<std::string, std::string> StubMap(const std::string& table, int64_t id) {
    Result<std::string> v = fc->store.Get(key::KeyLevel2.PteToIdxStub(table, id));
    stub::IdxStub st;
    if (!v.ok() || util::TDecode(v.value(), st)) return {{"<no stub>", ""}};
    return st.IdxMap;
  }
  // The stale-index log: sequence number -> removed key.
  std::map<int64_t, std::string> StaleLog() {
    std::map<int64_t, std::string> out;
    for (const std::string& k : fc->Keys("3_2_")) out[std::stoll(k.substr(4))] = Get(k);
    return out;
  }
  int64_t DelMark() { return BE(Get("3_1_del")); }
  std::string E(const std::string& table, const std::string& idx, const std::string& v, int64_t n) {
    return "2_1_" + key::tr(table) + "_" + idx + "_" + v + "_" + std::to_string(n);
  }

  std::unique_ptr<FakeCluster> fc;
  std::unique_ptr<Level2> l2;
};

// ---- insert ----

TEST_F(RowsTest, InsertWritesRowEntriesAndStubAsKeys) {
  // Index value texts: shorter than 20 bytes unchanged, 20 bytes and more by
  // their CRC-64/XZ in decimal (reference values computed independently).
  struct Case {
    std::string value, text;
  };
  const std::vector<Case> cases = {
      {"ab", "ab"},
      {"", ""},
      {"x_1", "x_1"},
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},  // 19 bytes
      {"abcdefghijklmnopqrst", "3220404658222730942"},
      {"abcdefghijklmnopqrsu", "11502017833093976529"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    Start();
    Define("t", {"a", "b", "c"}, {"a", "b"});
    Result<int64_t> id = l2->Insert(0, Row("t", {{"a", c.value}, {"c", "plain"}}));
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(id.value(), 1);
    const std::string t = key::tr("t");
    // The row record carries the id and the table's full index set.
    std::optional<Stub> r = StoredRow("t", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ID, 1);
    EXPECT_EQ(r->Field.at("a"), c.value);
    EXPECT_EQ(r->Idx.size(), 2u);
    // One entry (b has no value), holding the id; the stub names it.
    EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", c.text, 1)});
    EXPECT_EQ(BE(Get(E("t", "a", c.text, 1))), 1);
    EXPECT_EQ(StubMap("t", 1), (std::map<std::string, std::string>{{"a", E("t", "a", c.text, 1)}}));
    EXPECT_EQ(BE(Get("2_2_" + t + "_id")), 1);
    EXPECT_EQ(BE(Get("2_2_" + t + "_a_" + c.text)), 1);

    // The same value again: entry 2; another value starts at 1.
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", c.value}})).value(), 2);
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", c.value + "z"}})).value(), 3);
    EXPECT_EQ(BE(Get(E("t", "a", c.text, 2))), 2);
    EXPECT_EQ(BE(Get(E("t", "a", key::idxValue(c.value + "z"), 1))), 3);
  }
}

TEST_F(RowsTest, InsertWithoutIndexedValuesHasNoEntryAndNoStub) {
  Define("t", {"a", "b"}, {"a"});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"b", "1"}})).value(), 1);
  EXPECT_TRUE(fc->Keys("2_1_").empty());
  EXPECT_TRUE(fc->Keys("2_3_").empty());
  // Its delete then removes the row key alone.
  ASSERT_FALSE(l2->Delete(0, Row("t", {}, {}, 1)));
  EXPECT_TRUE(fc->Keys("2_0_").empty());
  EXPECT_TRUE(StaleLog().empty());
}

TEST_F(RowsTest, InsertRefusalsTakeNoCounter) {
  const std::string longName(128, 'n');
  struct Case {
    const char* what;
    int dbMode;
    Stub row;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no columns", 1, Row("t", {}), "401"},
      {"empty table name", 1, Row("", {{"a", "1"}}), "401"},
      {"unknown table (strict)", 1, Row("nope", {{"a", "1"}}), "411"},
      {"unknown column (strict)", 1, Row("t", {{"a", "1"}, {"zz", "1"}}), "412"},
      {"unknown column and index (strict)", 1, Row("t", {{"zz", "1"}}, {{"yy", 0}}), "413"},
      {"column name over 127 bytes", 0, Row("t", {{longName, "1"}}), "401"},
      {"index name over 127 bytes", 0, Row("t", {{"a", "1"}}, {{longName, 0}}), "401"},
      // An index name that fits the record but whose entry key would not fit a
      // batch (keys of at most 127 bytes).
      {"entry key too long", 0,
       Row("t", {{std::string(120, 'i'), "v"}}, {{std::string(120, 'i'), 0}}), "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(nullptr, c.dbMode);
    Define("t", {"a"}, {"a"});
    Result<int64_t> r = l2->Insert(0, c.row);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_TRUE(fc->Keys("2_2_").empty());
    EXPECT_TRUE(fc->Keys("2_0_").empty());
  }
}

TEST_F(RowsTest, InsertMqNeedsNoDefinitionInStrictMode) {
  const std::string table = key::Topic("news");
  Result<int64_t> id = l2->InsertMq(0, Row(table, {{"msg", "hello"}}));
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id.value(), 1);
  EXPECT_EQ(StoredRow(table, 1)->Field.at("msg"), "hello");
  EXPECT_TRUE(fc->Keys("2_1_").empty());
  EXPECT_TRUE(fc->Keys("2_3_").empty());
  // A data-table insert of the same name is refused: no definition.
  EXPECT_EQ(l2->Insert(0, Row(table, {{"msg", "x"}})).error().text(), "411");
}

TEST_F(RowsTest, FailedBatchWritesNothingButTheCounters) {
  Define("t", {"a"}, {"a"});
  fc->FailBatchAfter(0, 505);
  Result<int64_t> r = l2->Insert(0, Row("t", {{"a", "v"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "505");
  EXPECT_TRUE(fc->Keys("2_0_").empty());
  EXPECT_TRUE(fc->Keys("2_1_").empty());
  EXPECT_TRUE(fc->Keys("2_3_").empty());
  // The next insert gets the next id: the failed one left a gap.
  fc->FailBatchAfter(-1);
  EXPECT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), 2);
  EXPECT_EQ(BE(Get(E("t", "a", "v", 2))), 2);
}

// ---- update ----

TEST_F(RowsTest, UpdateMovesEntryOnlyWhenTheValueTextChanges) {
  const std::string c20a = "abcdefghijklmnopqrst";
  const std::string c20b = "abcdefghijklmnopqrsu";
  struct Case {
    std::string from, to;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"ab", "ab", false},  {"ab_x", "ab", true},  // the old entry is not "ab_" + digits
      {"ab", "ab_x", true}, {"x_1", "x", true},    // entry "x_1_1" is no entry of value "x"
      {"x", "x_1", true},                          // entry "x_1" is no entry of value "x_1"
      {"ab", "abc", true},  {"", "e", true},      {c20a, c20a, false}, {c20a, c20b, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.from + "\" -> \"" + c.to + "\"");
    Start();
    Define("t", {"a", "b"}, {"a", "b"});
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", c.from}, {"b", "keep"}})).value(), 1);
    const std::string oldKey = E("t", "a", key::idxValue(c.from), 1);
    const std::string bKey = E("t", "b", "keep", 1);
    const int64_t batches = fc->batches.load();

    ASSERT_FALSE(l2->Update(0, Row("t", {{"a", c.to}}, {}, 1)));
    EXPECT_EQ(StoredRow("t", 1)->Field.at("a"), c.to);
    EXPECT_EQ(StoredRow("t", 1)->Field.at("b"), "keep");
    EXPECT_EQ(fc->batches.load(), batches + 1);
    const std::string newKey = c.moves ? E("t", "a", key::idxValue(c.to), 1) : oldKey;
    EXPECT_EQ(StubMap("t", 1), (std::map<std::string, std::string>{{"a", newKey}, {"b", bKey}}));
    EXPECT_EQ(BE(Get(newKey)), 1);
    EXPECT_EQ(BE(Get(bKey)), 1);
    if (c.moves) {
      EXPECT_EQ(Get(oldKey), kAbsent);
      EXPECT_EQ(StaleLog(), (std::map<int64_t, std::string>{{1, oldKey}}));
      EXPECT_EQ(DelMark(), 1);
      EXPECT_EQ(fc->node.MAXDELSEQ.load(), 1);
    } else {
      EXPECT_EQ(fc->Keys("2_1_").size(), 2u);
      EXPECT_TRUE(StaleLog().empty());
      EXPECT_EQ(Get("3_1_del"), kAbsent);
    }
  }
}

TEST_F(RowsTest, UpdateOfTwoIndexedValuesLogsBothRemovedEntries) {
  Define("t", {"a", "b"}, {"a", "b"});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "1"}, {"b", "2"}})).value(), 1);
  ASSERT_FALSE(l2->Update(0, Row("t", {{"a", "3"}, {"b", "4"}}, {}, 1)));
  std::map<int64_t, std::string> log = StaleLog();
  ASSERT_EQ(log.size(), 2u);
  std::set<std::string> removed{log.begin()->second, log.rbegin()->second};
  EXPECT_EQ(removed, (std::set<std::string>{E("t", "a", "1", 1), E("t", "b", "2", 1)}));
  EXPECT_EQ(log.rbegin()->first, log.begin()->first + 1);
  EXPECT_EQ(DelMark(), log.rbegin()->first);
  EXPECT_EQ(fc->Keys("2_1_"), (std::vector<std::string>{E("t", "a", "3", 1), E("t", "b", "4", 1)}));
}

TEST_F(RowsTest, UpdateAnswers) {
  struct Case {
    const char* what;
    int dbMode;
    Stub row;
    std::string err;  // "" success
    bool writes;
  };
  const std::vector<Case> cases = {
      {"only unknown columns, strict", 1, Row("t", {{"zz", "1"}}, {}, 1), "412", false},
      {"only unknown columns, not strict", 0, Row("t", {{"zz", "1"}}, {}, 1), "", false},
      {"absent row", 1, Row("t", {{"a", "1"}}, {}, 99), "410", false},
      {"unknown table", 0, Row("nope", {{"a", "1"}}, {}, 1), "411", false},
      {"no columns", 1, Row("t", {}, {}, 1), "401", false},
      {"known column", 1, Row("t", {{"b", "2"}}, {}, 1), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(nullptr, c.dbMode);
    Define("t", {"a", "b"}, {"a"});
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "1"}})).value(), 1);
    const int64_t batches = fc->batches.load();
    Error e = l2->Update(0, c.row);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.err);
    EXPECT_EQ(fc->batches.load(), batches + (c.writes ? 1 : 0));
  }
}

TEST_F(RowsTest, UpdateOfRowWithoutStubMakesEntriesOfEveryIndexedValue) {
  // A row stored before its columns were indexed has no stub: the update
  // makes the entries of every index of the table the row has a value of,
  // the column it names and the one it does not.
  Define("t", {"a", "b"}, {});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "1"}, {"b", "2"}})).value(), 1);
  Define("t", {"a", "b"}, {"a", "b"});
  ASSERT_FALSE(l2->Update(0, Row("t", {{"a", "5"}}, {}, 1)));
  EXPECT_EQ(fc->Keys("2_1_"), (std::vector<std::string>{E("t", "a", "5", 1), E("t", "b", "2", 1)}));
  EXPECT_EQ(StubMap("t", 1), (std::map<std::string, std::string>{{"a", E("t", "a", "5", 1)},
                                                                 {"b", E("t", "b", "2", 1)}}));
  EXPECT_TRUE(StaleLog().empty());
}

TEST_F(RowsTest, UpdateWithoutStubIndexesOnlyColumnsTheRowStores) {
  // Not strict: the request's index names are its own, but a column the table
  // does not have is not stored, so it gets no entry pointing at the row.
  Start(nullptr, 0);
  Define("t", {"a"}, {});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "1"}})).value(), 1);
  ASSERT_FALSE(l2->Update(0, Row("t", {{"a", "2"}, {"zz", "3"}}, {{"a", 0}, {"zz", 0}}, 1)));
  EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", "2", 1)});
  EXPECT_EQ(StoredRow("t", 1)->Field.count("zz"), 0u);
}

TEST_F(RowsTest, FailedUpdateBatchLeavesRowEntriesAndLogAsTheyWere) {
  Define("t", {"a"}, {"a"});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "old"}})).value(), 1);
  fc->FailBatchAfter(0, 506);
  EXPECT_EQ(l2->Update(0, Row("t", {{"a", "new"}}, {}, 1)).text(), "506");
  EXPECT_EQ(StoredRow("t", 1)->Field.at("a"), "old");
  EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", "old", 1)});
  EXPECT_TRUE(StaleLog().empty());
  EXPECT_EQ(fc->node.MAXDELSEQ.load(), 0);
}

TEST_F(RowsTest, CounterFailures) {
  // A counter key that fails (with `err`, or answers `value` when err is 0).
  struct Case {
    const char* what;
    bool update;          // the failing call is an update of row 1, else an insert
    std::string counter;  // the failing counter key
    ErrCodeType err;
    int64_t value;
    std::string want;
  };
  const std::string c = key::tr("t");
  const std::vector<Case> cases = {
      {"row id: core error passes", false, "2_2_" + c + "_id", 502, 0, "502"},
      {"row id: 0 without error", false, "2_2_" + c + "_id", 0, 0, "503"},
      {"entry number (one step with the row id): core error passes", false, "2_2_" + c + "_a_new",
       502, 0, "502"},
      {"entry number: core 503 passes", false, "2_2_" + c + "_a_new", 503, 0, "503"},
      {"entry number below 1", false, "2_2_" + c + "_a_new", 0, -4, "503"},
      {"update: changed value, core error passes", true, "2_2_" + c + "_a_new", 502, 0, "502"},
      {"update: changed value, 0", true, "2_2_" + c + "_a_new", 0, 0, "503"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::atomic<bool> armed{false};
    Start([&](ClusterApi& a) {
      auto inner = a.GetAndIncrKey;
      a.GetAndIncrKey = [&, inner](const std::string& key) -> Result<int64_t> {
        if (armed.load() && key == k.counter) {
          if (k.err != 0) return util::Errors(k.err);
          return k.value;
        }
        return inner(key);
      };
      auto innerKeys = a.GetAndIncrKeys;
      a.GetAndIncrKeys =
          [&, innerKeys](const std::vector<std::string>& keys) -> Result<std::vector<int64_t>> {
        Result<std::vector<int64_t>> r = innerKeys(keys);
        if (!armed.load() || !r.ok()) return r;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] != k.counter) continue;
          if (k.err != 0) return util::Errors(k.err);
          r.value()[i] = k.value;
        }
        return r;
      };
    });
    Define("t", {"a"}, {"a"});
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "old"}})).value(), 1);
    const int64_t batches = fc->batches.load();
    armed = true;
    Error e = k.update ? l2->Update(0, Row("t", {{"a", "new"}}, {}, 1))
                       : l2->Insert(0, Row("t", {{"a", "new"}})).error();
    EXPECT_EQ(e.text(), k.want);
    EXPECT_EQ(fc->batches.load(), batches);
    EXPECT_EQ(StoredRow("t", 1)->Field.at("a"), "old");
    EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", "old", 1)});
    EXPECT_TRUE(StaleLog().empty());
  }
}

// ---- deletes ----

TEST_F(RowsTest, DeleteRemovesRowEntriesAndStubAndLogsEntries) {
  Define("t", {"a", "b"}, {"a", "b"});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "1"}, {"b", "2"}})).value(), 1);
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "1"}})).value(), 2);
  ASSERT_FALSE(l2->Delete(0, Row("t", {}, {}, 1)));
  EXPECT_FALSE(StoredRow("t", 1));
  EXPECT_EQ(Get(key::KeyLevel2.PteToIdxStub("t", 1)), kAbsent);
  EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", "1", 2)});
  std::map<int64_t, std::string> log = StaleLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.begin()->first, 1);
  EXPECT_EQ((std::set<std::string>{log[1], log[2]}),
            (std::set<std::string>{E("t", "a", "1", 1), E("t", "b", "2", 1)}));
  EXPECT_EQ(DelMark(), 2);

  struct Case {
    int64_t id;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{1, "410"}, {99, "410"}, {0, "401"}, {-1, "401"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(l2->Delete(0, Row("t", {}, {}, c.id)).text(), c.err);
  }
}

TEST_F(RowsTest, DeleteBatchesRanges) {
  struct Case {
    const char* what;
    int64_t from, to;
    std::string err;
    std::vector<int64_t> left;  // rows left of 1..6
  };
  const std::vector<Case> cases = {
      {"one id", 5, 5, "401", {1, 2, 3, 4, 5, 6}},
      {"reversed", 6, 5, "401", {1, 2, 3, 4, 5, 6}},
      {"two ids", 5, 6, "", {1, 2, 3, 4}},
      {"no rows in range", 10, 20, "", {1, 2, 3, 4, 5, 6}},
      {"start below 1", -5, 2, "", {3, 4, 5, 6}},
      {"end at the largest id", 4, kMax, "", {1, 2, 3}},
      {"whole int64 range overflows", kMin, kMax, "401", {1, 2, 3, 4, 5, 6}},
      {"span overflows", -2, kMax, "401", {1, 2, 3, 4, 5, 6}},
      {"everything", 0, kMax - 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    Define("t", {"a"}, {"a"});
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), i);
    const int64_t batches = fc->batches.load();
    Error e = l2->DeleteBatches(0, "t", c.from, c.to);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.err);
    std::vector<int64_t> left;
    for (int i = 1; i <= 6; ++i) {
      if (StoredRow("t", i)) left.push_back(i);
    }
    EXPECT_EQ(left, c.left);
    const size_t gone = 6 - c.left.size();
    EXPECT_EQ(fc->batches.load(), batches + (gone > 0 ? 1 : 0));
    EXPECT_EQ(fc->Keys("2_1_").size(), c.left.size());
    EXPECT_EQ(fc->Keys("2_3_").size(), c.left.size());
    EXPECT_EQ(StaleLog().size(), gone);
    if (gone > 0) EXPECT_EQ(DelMark(), static_cast<int64_t>(gone));
  }
}

TEST_F(RowsTest, DeleteBatchesOfAWideRangeListsTheRowsThatExist) {
  // A row-id counter far ahead of the rows (most rows long gone): the range
  // is not walked id by id.
  Define("t", {"a"}, {"a"});
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), i);
  ASSERT_FALSE(fc->store.Put(key::KeyLevel2.MaxSeqForId("t"), ToBE(kMax - 10)));
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "w"}})).value(), kMax - 9);
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "w"}})).value(), kMax - 8);
  ASSERT_FALSE(l2->DeleteBatches(0, "t", 2, kMax));
  EXPECT_TRUE(StoredRow("t", 1));
  EXPECT_FALSE(StoredRow("t", 2));
  EXPECT_FALSE(StoredRow("t", 3));
  EXPECT_FALSE(StoredRow("t", kMax - 9));
  EXPECT_FALSE(StoredRow("t", kMax - 8));
  EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", "v", 1)});
  EXPECT_EQ(StaleLog().size(), 4u);
}

TEST_F(RowsTest, DeleteBatchLists) {
  struct Case {
    const char* what;
    std::vector<int64_t> ids;
    std::string err;
    std::vector<int64_t> left;
    size_t logged;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "401", {1, 2, 3}, 0},
      {"absent rows only", {7, 0, -1, kMax}, "", {1, 2, 3}, 0},
      {"present and absent", {3, 9, 1}, "", {2}, 2},
      {"one id twice", {2, 2}, "", {1, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    Define("t", {"a"}, {"a"});
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), i);
    const int64_t batches = fc->batches.load();
    Error e = l2->DeleteBatch(0, "t", c.ids);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.err);
    std::vector<int64_t> left;
    for (int i = 1; i <= 3; ++i) {
      if (StoredRow("t", i)) left.push_back(i);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(fc->batches.load(), batches + (left.size() < 3 ? 1 : 0));
    EXPECT_EQ(fc->Keys("2_1_").size(), c.left.size());
    EXPECT_EQ(StaleLog().size(), c.logged);
  }
}

TEST_F(RowsTest, WritesFromANodeNotRunningAreServedByARunningPeer) {
  // This node (fc) runs; a second node that is not running forwards every row
  // write to it through the forwarded form and gets its answers.
  Define("t", {"a"}, {"a"});
  FakeCluster other;
  other.SetRun(false);
  other.SetPeers({1});
  other.SetProxy([&](const stub::TableParam& tp, int64_t, int8_t op) {
    return std::optional<stub::TableParam>(l2->ServeProxy(op, tp));
  });
  Level2 away(other.node, other.api(), nullptr);

  for (int i = 1; i <= 5; ++i) ASSERT_EQ(away.Insert(0, Row("t", {{"a", "v"}})).value(), i);
  ASSERT_FALSE(away.Update(0, Row("t", {{"a", "w"}}, {}, 1)));
  EXPECT_EQ(StoredRow("t", 1)->Field.at("a"), "w");
  ASSERT_FALSE(away.Delete(0, Row("t", {}, {}, 2)));
  EXPECT_EQ(away.Delete(0, Row("t", {}, {}, 2)).text(), "410");
  EXPECT_EQ(away.DeleteBatches(0, "t", 3, 3).text(), "401");
  ASSERT_FALSE(away.DeleteBatches(0, "t", 3, 4));
  EXPECT_EQ(away.DeleteBatch(0, "t", {}).text(), "401");
  ASSERT_FALSE(away.DeleteBatch(0, "t", {5, 9}));
  EXPECT_EQ(fc->Keys("2_0_"), std::vector<std::string>{key::KeyLevel2.SeqKey("t", 1)});
  EXPECT_EQ(fc->Keys("2_1_"), std::vector<std::string>{E("t", "a", "w", 1)});
  EXPECT_EQ(StaleLog().size(), 5u);  // the moved entry and four deleted rows'
  // Nothing was written on the forwarding node.
  EXPECT_TRUE(other.Keys("2_").empty());
  EXPECT_TRUE(other.Keys("3_").empty());
}

// ---- the index stub read back ----

TEST(IdxStubTest, DecodeAcceptsOnlyEntriesOfTheTablesOwnIndexes) {
  const std::string c = key::tr("t");
  struct Case {
    const char* what;
    std::map<std::string, std::string> m;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"entries", {{"a", "2_1_" + c + "_a_v_1"}, {"b_c", "2_1_" + c + "_b_c_x_y_12"}}, true},
      {"empty value", {{"a", "2_1_" + c + "_a__3"}}, true},
      {"20-digit value", {{"a", "2_1_" + c + "_a_18446744073709551615_3"}}, true},
      {"no map", {}, true},
      {"other table", {{"a", "2_1_1_a_v_1"}}, false},
      {"other index", {{"a", "2_1_" + c + "_b_v_1"}}, false},
      {"a definition", {{"a", "2_5_" + c}}, false},
      {"a counter", {{"a", "2_2_" + c + "_a_v"}}, false},
      {"no number", {{"a", "2_1_" + c + "_a_v_"}}, false},
      {"number 0", {{"a", "2_1_" + c + "_a_v_0"}}, false},
      {"number past int64", {{"a", "2_1_" + c + "_a_v_9223372036854775808"}}, false},
      {"value too long", {{"a", "2_1_" + c + "_a_" + std::string(21, 'v') + "_1"}}, false},
      {"no value part", {{"a", "2_1_" + c + "_a_1"}}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    stub::IdxStub st;
    if (!k.m.empty()) st.__set_IdxMap(k.m);
    Result<std::map<std::string, std::string>> r = DecodeIdxStub("t", util::TEncode(st).value());
    EXPECT_EQ(r.ok(), k.ok);
    if (k.ok) EXPECT_EQ(r.value(), k.m);
  }
  EXPECT_FALSE(DecodeIdxStub("t", "\xff\xff\xff").ok());
}

TEST(IdxStubTest, KeepsIndexEntryOnlyForThePrefixFollowedByDigits) {
  struct Case {
    std::string oldKey, prefix;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"2_1_9_a_ab_7", "2_1_9_a_ab_", true},   {"2_1_9_a_ab_x_7", "2_1_9_a_ab_", false},
      {"2_1_9_a_x_1_1", "2_1_9_a_x_", false},  {"2_1_9_a_x_17", "2_1_9_a_x_", true},
      {"2_1_9_a_ab_", "2_1_9_a_ab_", false},   {"2_1_9_a_ab_7", "2_1_9_a_abc_", false},
      {"2_1_9_a_ab_-7", "2_1_9_a_ab_", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepsIndexEntry(c.oldKey, c.prefix), c.keeps) << c.oldKey << " / " << c.prefix;
  }
}

TEST_F(RowsTest, DamagedStubNeverDeletesKeysOutsideTheRow) {
  Define("t", {"a"}, {"a"});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), 1);
  const std::string def = key::KeyLevel2.Table("t");
  stub::IdxStub st;
  st.__set_IdxMap({{"a", def}});
  ASSERT_FALSE(fc->store.Put(key::KeyLevel2.PteToIdxStub("t", 1), util::TEncode(st).value()));
  ASSERT_FALSE(l2->Delete(0, Row("t", {}, {}, 1)));
  EXPECT_NE(Get(def), kAbsent);
  EXPECT_FALSE(StoredRow("t", 1));
  EXPECT_EQ(Get(key::KeyLevel2.PteToIdxStub("t", 1)), kAbsent);
  EXPECT_TRUE(StaleLog().empty());
}

// ---- store failures ----

TEST_F(RowsTest, StoreFailuresOtherThanNotFoundFailTheOperation) {
  // A read error on the stub (or row) key is no "no stub": nothing is
  // written and the answer is "500", never a store text.
  std::atomic<bool> fail{false};
  std::string failKey;
  Start([&](ClusterApi& a) {
    auto inner = a.GetLocal;
    a.GetLocal = [&, inner](const std::string& k) -> Result<std::string> {
      if (fail.load() && k == failKey) return Error::Text("IO error: disk gone");
      return inner(k);
    };
  });
  Define("t", {"a"}, {"a"});
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), 1);
  ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v"}})).value(), 2);
  const int64_t batches = fc->batches.load();
  fail = true;

  failKey = key::KeyLevel2.PteToIdxStub("t", 1);
  EXPECT_EQ(l2->Update(0, Row("t", {{"a", "w"}}, {}, 1)).text(), "500");
  EXPECT_EQ(l2->Delete(0, Row("t", {}, {}, 1)).text(), "500");
  EXPECT_EQ(l2->DeleteBatch(0, "t", {2, 1}).text(), "500");
  failKey = key::KeyLevel2.SeqKey("t", 2);
  EXPECT_EQ(l2->DeleteBatches(0, "t", 1, 2).text(), "500");
  failKey = key::KeyLevel2.MaxSeqForId("t");
  EXPECT_EQ(l2->DeleteBatches(0, "t", 1, 2).text(), "500");

  EXPECT_EQ(fc->batches.load(), batches);
  EXPECT_TRUE(StoredRow("t", 1));
  EXPECT_TRUE(StoredRow("t", 2));
  EXPECT_EQ(fc->Keys("2_1_").size(), 2u);
}

// ---- concurrency ----

TEST_F(RowsTest, ConcurrentInsertsOfOneTableGetDistinctConsecutiveIds) {
  Define("t", {"a"}, {"a"});
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::mutex mu;
  std::vector<int64_t> ids;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        Result<int64_t> id = l2->Insert(0, Row("t", {{"a", "same"}}));
        std::lock_guard<std::mutex> g(mu);
        ids.push_back(id.ok() ? id.value() : -1);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::sort(ids.begin(), ids.end());
  std::vector<int64_t> want(kThreads * kEach);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(ids, want);
  // One entry per row, entry numbers 1..N, each holding a distinct row id.
  std::set<int64_t> rows;
  for (int64_t n = 1; n <= kThreads * kEach; ++n) rows.insert(BE(Get(E("t", "a", "same", n))));
  EXPECT_EQ(rows.size(), want.size());
  EXPECT_EQ(*rows.begin(), 1);
  EXPECT_EQ(fc->Keys("2_1_").size(), want.size());
}

TEST_F(RowsTest, ConcurrentUpdateAndDeleteOfOneRowLeaveNoEntryBehind) {
  // Whatever order they run in, once both are done the row is gone and no
  // entry or stub of it is left (the delete holds the row across its batch).
  Define("t", {"a"}, {"a"});
  for (int round = 0; round < 150; ++round) {
    Result<int64_t> id = l2->Insert(0, Row("t", {{"a", "v0"}}));
    ASSERT_TRUE(id.ok());
    std::atomic<bool> go{false};
    Error up, del;
    std::thread tu([&] {
      while (!go.load()) std::this_thread::yield();
      up = l2->Update(0, Row("t", {{"a", "v" + std::to_string(round + 1)}}, {}, id.value()));
    });
    std::thread td([&] {
      while (!go.load()) std::this_thread::yield();
      del = l2->Delete(0, Row("t", {}, {}, id.value()));
    });
    go = true;
    tu.join();
    td.join();
    ASSERT_FALSE(del) << del.text();
    ASSERT_TRUE(up.ok() || up.text() == "410") << up.text();
    ASSERT_FALSE(StoredRow("t", id.value()));
    ASSERT_EQ(Get(key::KeyLevel2.PteToIdxStub("t", id.value())), kAbsent);
    for (const std::string& k : fc->Keys("2_1_")) {
      ASSERT_NE(BE(Get(k)), id.value()) << "entry " << k << " of a deleted row";
    }
  }
}

// Two nodes updating one row at once: the row stripe is each node's own, so
// nothing orders them. Each batch is whole, so the row and its stub still
// agree; the losing update's entry may stay behind, and no query of the
// losing value answers the row.
TEST_F(RowsTest, TwoNodesUpdatingOneRowLeaveRowAndStubInAgreement) {
  Define("t", {"a"}, {"a"});
  Level2 other(fc->node, fc->api(), nullptr);
  ASSERT_FALSE(other.Vask.LoadTableInfo());
  for (int round = 0; round < 100; ++round) {
    Result<int64_t> id = l2->Insert(0, Row("t", {{"a", "v0"}}));
    ASSERT_TRUE(id.ok());
    const std::string va = "a" + std::to_string(round);
    const std::string vb = "b" + std::to_string(round);
    std::atomic<bool> go{false};
    Error ea, eb;
    std::thread ta([&] {
      while (!go.load()) std::this_thread::yield();
      ea = l2->Update(0, Row("t", {{"a", va}}, {}, id.value()));
    });
    std::thread tb([&] {
      while (!go.load()) std::this_thread::yield();
      eb = other.Update(0, Row("t", {{"a", vb}}, {}, id.value()));
    });
    go = true;
    ta.join();
    tb.join();
    ASSERT_FALSE(ea) << ea.text();
    ASSERT_FALSE(eb) << eb.text();
    std::optional<Stub> r = StoredRow("t", id.value());
    ASSERT_TRUE(r);
    const std::string won = r->Field["a"];
    ASSERT_TRUE(won == va || won == vb) << won;
    const std::string lost = won == va ? vb : va;
    const std::map<std::string, std::string> st = StubMap("t", id.value());
    ASSERT_EQ(st.size(), 1u);
    const std::string& entry = st.at("a");
    ASSERT_TRUE(entry.starts_with(key::KeyLevel2.IndexName("t", "a", won))) << entry;
    ASSERT_EQ(BE(Get(entry)), id.value());
    Result<Stubs> w = l2->SelectsByIdx(0, "t", "a", won);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w->size(), 1u);
    EXPECT_EQ(w->front().ID, id.value());
    Result<Stubs> l = l2->SelectsByIdx(0, "t", "a", lost);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->empty());
  }
}

// A commit of another node that changes the row while an update of it is
// between its read and its batch (the running set changing, two nodes taking
// themselves for the row's executing node): the update writes nothing from
// the old read; it is made again from the new row, or, when the row keeps
// changing, answers "512" and leaves the other node's row as it is.
TEST_F(RowsTest, UpdateIsMadeAgainWhenItsRowChangedBeforeItsBatch) {
  struct Case {
    const char* name;
    int changes;    // commits of the other node, one per entry number drawn
    bool answered;  // the update succeeds
  };
  const Case cases[] = {{"changed once", 1, true}, {"changed at every try", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> left{c.changes};
    std::atomic<int> draws{0};
    FakeCluster* fake = nullptr;
    int64_t rowId = 0;
    Start([&](ClusterApi& a) {
      auto inner = a.GetAndIncrKey;
      a.GetAndIncrKey = [&, inner](const std::string& k) {
        draws++;
        if (rowId > 0 && left.fetch_sub(1) > 0) {
          // The other node's update: column b and the row's entry move to "o".
          Stub other = Row("t", {{"a", "o"}, {"b", "other" + std::to_string(draws.load())}},
                           {{"a", 0}}, rowId);
          Level2 o(fake->node, fake->api(), nullptr);
          if (!o.Vask.LoadTableInfo()) (void)o.Update(1, other);
        }
        return inner(k);
      };
    });
    fake = fc.get();
    Define("t", {"a", "b"}, {"a"});
    Result<int64_t> id = l2->Insert(0, Row("t", {{"a", "x"}, {"b", "0"}}, {{"a", 0}}));
    ASSERT_TRUE(id.ok());
    rowId = id.value();
    Error e = l2->Update(0, Row("t", {{"a", "y"}}, {{"a", 0}}, rowId));
    std::optional<Stub> r = StoredRow("t", rowId);
    ASSERT_TRUE(r);
    const std::map<std::string, std::string> st = StubMap("t", rowId);
    ASSERT_EQ(st.size(), 1u);
    if (c.answered) {
      ASSERT_FALSE(e) << e.text();
      // Made from the other node's row: its column b stays, a is the update's.
      EXPECT_EQ(r->Field.at("a"), "y");
      EXPECT_EQ(r->Field.at("b").substr(0, 5), "other");
      EXPECT_TRUE(st.at("a").starts_with(key::KeyLevel2.IndexName("t", "a", "y"))) << st.at("a");
    } else {
      EXPECT_EQ(e.text(), "512");
      EXPECT_EQ(r->Field.at("a"), "o");
      EXPECT_TRUE(st.at("a").starts_with(key::KeyLevel2.IndexName("t", "a", "o"))) << st.at("a");
    }
    // Exactly one entry of the table names the row: the stub's.
    for (const std::string& k : fc->Keys("2_1_" + key::tr("t") + "_")) {
      if (BE(Get(k)) == rowId) EXPECT_EQ(k, st.at("a"));
    }
  }
}

TEST_F(RowsTest, RowsInsertedDuringADropDoNotSurviveIt) {
  // Inserters run until the table is gone (strict mode: "411" once the drop
  // has reloaded the catalogue). Each insert holds the table name's stripe
  // for reading from its catalogue check to its batch, so none commits after
  // the drop's last pass.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Start();
    Define("t", {"a"}, {"a"});
    std::atomic<int> inserted{0};
    std::vector<std::thread> ts;
    std::vector<std::string> lastErr(4);
    for (int w = 0; w < 4; ++w) {
      ts.emplace_back([&, w] {
        for (;;) {
          Result<int64_t> r = l2->Insert(0, Row("t", {{"a", "v" + std::to_string(w)}}));
          if (!r.ok()) {
            lastErr[w] = r.error().text();
            return;
          }
          inserted.fetch_add(1);
        }
      });
    }
    for (int spin = 0; inserted.load() < 20 && spin < 200000; ++spin) std::this_thread::yield();
    Error drop = l2->DropTable(Row("t", {}));
    for (auto& t : ts) t.join();
    ASSERT_FALSE(drop) << drop.text();
    for (const std::string& e : lastErr) EXPECT_EQ(e, "411");
    for (const std::string& prefix : key::KeyLevel2.Tables("t")) {
      EXPECT_TRUE(fc->Keys(prefix).empty()) << prefix;
    }
  }
}

TEST_F(RowsTest, StaleLogHighMarkNeverMovesDown) {
  // Every "3_1_del" written, in the order of the writes.
  std::mutex mu;
  std::vector<int64_t> marks;
  Start([&](ClusterApi& a) {
    auto inner = a.LocalBatch;
    a.LocalBatch = [&, inner](const db::KV& puts, const std::vector<std::string>& dels) {
      Error e = inner(puts, dels);
      auto it = puts.find("3_1_del");
      if (it != puts.end()) {
        std::lock_guard<std::mutex> g(mu);
        marks.push_back(BE(it->second));
      }
      return e;
    };
  });
  Define("t", {"a", "b"}, {"a", "b"});
  constexpr int kRows = 240;
  for (int i = 1; i <= kRows; ++i) {
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "x"}, {"b", std::to_string(i)}})).value(), i);
  }
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w) {
    ts.emplace_back([&, w] {
      for (int id = 1 + w; id <= kRows; id += 8) {
        if (id % 2 == 0) {
          (void)l2->Delete(0, Row("t", {}, {}, id));
        } else {
          (void)l2->Update(0, Row("t", {{"a", "y"}, {"b", "n"}}, {}, id));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_FALSE(marks.empty());
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
  // Every removed entry logged once under its own number.
  const int64_t total = fc->node.MAXDELSEQ.load();
  EXPECT_EQ(total, kRows * 2);
  EXPECT_EQ(DelMark(), total);
  std::map<int64_t, std::string> log = StaleLog();
  EXPECT_EQ(static_cast<int64_t>(log.size()), total);
  EXPECT_EQ(log.begin()->first, 1);
  EXPECT_EQ(log.rbegin()->first, total);
}

// A DeleteBatch of millions of ids (most of them above the table's row-id
// counter) holds only a bounded number of stripes while it writes: the
// stripes held are counted from another thread inside each of its batches,
// and a row of another table stays readable there. The rows, entries, stubs
// and stale-index log it leaves are those of one delete of the listed rows.
TEST_F(RowsTest, LargeDeleteBatchHoldsFewStripesAndDeletesTheListedRows) {
  constexpr int64_t kRows = 600;
  constexpr size_t kBound = 64;  // one chunk of rows and the table, of 16384 stripes
  std::vector<std::string> probes;  // one key per stripe of strLock
  std::atomic<size_t> maxHeld{0};
  std::atomic<int> deleteBatches{0};
  std::atomic<bool> otherRead{true};
  Start([&](ClusterApi& a) {
    auto inner = a.Batch;
    a.Batch = [&, inner](int16_t kind, const db::KV& puts, const std::vector<std::string>& dels) {
      if (kind == 3) {
        deleteBatches++;
        std::thread probe([&] {
          size_t held = 0;
          for (const std::string& k : probes) {
            if (l2->strLock.TryLock(k)) {
              l2->strLock.Unlock(k);
            } else {
              held++;
            }
          }
          maxHeld.store(std::max(maxHeld.load(), held));
          // The read of the other table's row runs only when its stripe is
          // free (the delete takes none while it waits here): a held stripe
          // fails the test instead of blocking it.
          const std::string uk = key::KeyLevel2.SeqKey("u", 1);
          if (!l2->strLock.TryRLock(uk)) {
            otherRead = false;
            return;
          }
          l2->strLock.RUnlock(uk);
          Result<Stub> r = l2->SelectById(0, Row("u", {}, {}, 1));
          if (!r.ok() || r->Field.at("a") != "other") otherRead = false;
        });
        probe.join();
      }
      return inner(kind, puts, dels);
    };
  });
  {
    std::vector<bool> seen(l2->strLock.MuxNum(), false);
    size_t left = seen.size();
    for (int64_t i = 0; left > 0; ++i) {
      std::string k = "probe" + std::to_string(i);
      const size_t st = l2->strLock.Stripe(k);
      if (seen[st]) continue;
      seen[st] = true;
      left--;
      probes.push_back(std::move(k));
    }
  }
  Define("t", {"a"}, {"a"});
  Define("u", {"a"}, {"a"});
  ASSERT_EQ(l2->Insert(0, Row("u", {{"a", "other"}})).value(), 1);
  for (int64_t i = 1; i <= kRows; ++i) {
    ASSERT_EQ(l2->Insert(0, Row("t", {{"a", "v" + std::to_string(i % 7)}})).value(), i);
  }
  // Every even row and row 1 once more, then millions of ids no row has.
  std::vector<int64_t> ids;
  for (int64_t i = 2; i <= kRows; i += 2) ids.push_back(i);
  ids.push_back(1);
  ids.push_back(1);
  for (int64_t i = kRows + 1; i <= 4000000; ++i) ids.push_back(i);
  ids.push_back(kMax);
  ids.push_back(0);
  ids.push_back(-5);
  ASSERT_FALSE(l2->DeleteBatch(0, "t", ids));

  EXPECT_GE(deleteBatches.load(), 1);
  EXPECT_LE(maxHeld.load(), kBound);
  EXPECT_TRUE(otherRead.load());
  std::set<int64_t> left;
  for (int64_t i = 1; i <= kRows; ++i) {
    if (StoredRow("t", i)) left.insert(i);
  }
  std::set<int64_t> want;
  for (int64_t i = 3; i <= kRows; i += 2) want.insert(i);
  EXPECT_EQ(left, want);
  // Entries and stubs only of the rows left, each entry naming one of them.
  const std::string c = key::tr("t");
  EXPECT_EQ(fc->Keys("2_3_" + c + "_").size(), want.size());
  std::vector<std::string> entries = fc->Keys("2_1_" + c + "_");
  EXPECT_EQ(entries.size(), want.size());
  for (const std::string& k : entries) EXPECT_EQ(want.count(BE(Get(k))), 1u) << k;
  // One log record per removed entry (row 1, listed twice, is removed once).
  EXPECT_EQ(StaleLog().size(), size_t{kRows / 2 + 1});
  EXPECT_TRUE(StoredRow("u", 1));
}

}  // namespace
}  // namespace vask::level2
