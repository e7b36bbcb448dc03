// An index added to a table that already has rows: the background fill gives
// every existing row its entry in bounded batches, resumes where it stopped
// after a restart, and meanwhile the queries by that index answer "413"
// instead of a partial answer. Also: an update after the index was added
// gives the row its entry. Entries are read back raw from the store.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "key/key.h"
#include "level1/node_choice.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "level2/rows.h"
#include "stub/serialize.h"
#include "util/thrift_codec.h"

namespace vask::level2 {
namespace {

using testing::FakeCluster;

int64_t BE(const std::string& b) {
  if (b.size() != 8) return -1;
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

Stub Def(std::vector<std::string> idx) {
  Stub def;
  def.Tablename = "t";
  def.__set_Field({{"a", ""}, {"b", ""}});
  std::map<std::string, int8_t> i;
  for (auto& c : idx) i[c] = 0;
  def.__set_Idx(i);
  return def;
}

Stub Row(std::map<std::string, std::string> fields, int64_t id = 0) {
  Stub s;
  s.Tablename = "t";
  s.ID = id;
  s.__set_Field(std::move(fields));
  return s;
}

class IndexFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fc = std::make_unique<FakeCluster>();
    Restart();
  }
  // A new Level2 over the same store, as after a restart of the node.
  void Restart() {
    l2.reset();
    l2 = std::make_unique<Level2>(fc->node, fc->api(), nullptr);
    l2->SetIndexFillBatch(kBatch);
    l2->loadtableInfo();
  }
  // Runs fill steps until none is due; the number of steps that wrote.
  int FillAll() {
    int steps = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      Result<bool> r = l2->IndexFillStep();
      EXPECT_TRUE(r.ok()) << r.error().text();
      if (!r.ok() || !r.value()) return steps;
      steps++;
    }
    ADD_FAILURE() << "the fill never ended";
    return steps;
  }
  // The entry keys of value v of index idx, and the row id each holds.
  std::map<std::string, int64_t> Entries(const std::string& idx, const std::string& v) {
    std::map<std::string, int64_t> out;
    for (const std::string& k : fc->Keys("2_1_" + key::tr("t") + "_" + idx + "_" + v + "_")) {
      out[k] = BE(fc->store.Get(k).value());
    }
    return out;
  }
  std::string E(const std::string& idx, const std::string& v, int64_t n) {
    return "2_1_" + key::tr("t") + "_" + idx + "_" + v + "_" + std::to_string(n);
  }
  std::set<int64_t> Ids(const Result<Stubs>& r) {
    std::set<int64_t> out;
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) {
      for (const Stub& s : r.value()) out.insert(s.ID);
    }
    return out;
  }

  static constexpr int64_t kBatch = 10;
  std::unique_ptr<FakeCluster> fc;
  std::unique_ptr<Level2> l2;
};

TEST_F(IndexFillTest, AddedIndexCoversEveryExistingRowAfterTheFill) {
  constexpr int64_t kRows = 45;
  ASSERT_FALSE(l2->CreateTable(Def({"a"})));
  for (int64_t i = 1; i <= kRows; ++i) {
    ASSERT_EQ(
        l2->Insert(0, Row({{"a", "a" + std::to_string(i)}, {"b", "v" + std::to_string(i % 3)}}))
            .value(),
        i);
  }
  ASSERT_FALSE(l2->AlterTable(Def({"a", "b"})));

  // While the fill runs, every query by the new index says the index is not
  // there yet; the old index answers as before.
  struct Query {
    const char* name;
    std::function<Error()> run;
  } queries[] = {
      {"SelectIdByIdx", [&] { return l2->SelectIdByIdx(0, "t", "b", "v0").error(); }},
      {"SelectByIdx", [&] { return l2->SelectByIdx(0, "t", "b", "v0").error(); }},
      {"SelectsByIdx", [&] { return l2->SelectsByIdx(0, "t", "b", "v0").error(); }},
      {"SelectsByIdxLimit",
       [&] {
         return l2->SelectsByIdxLimit(0, "t", "b", {"v0", "v1"}, 0, 10).error();
       }},
      {"SelectByIdxDescLimit",
       [&] { return l2->SelectByIdxDescLimit(0, "t", "b", "v0", kRows, 10).error(); }},
      {"SelectByIdxAscLimit",
       [&] { return l2->SelectByIdxAscLimit(0, "t", "b", "v0", 0, 10).error(); }},
      {"SelectIdByIdxSeq", [&] { return l2->SelectIdByIdxSeq(0, "t", "b", "v0", 1).error(); }},
  };
  auto expectQueries = [&](const std::string& want) {
    for (const Query& q : queries) EXPECT_EQ(q.run().text(), want) << q.name;
    EXPECT_EQ(Ids(l2->SelectsByIdx(0, "t", "a", "a7")), std::set<int64_t>{7});
  };
  expectQueries("413");
  // One bounded step, then an update of a row the fill has not reached: the
  // update gives it its entry, and the fill does not give it a second one.
  Result<bool> step = l2->IndexFillStep();
  ASSERT_TRUE(step.ok() && step.value());
  EXPECT_EQ(Entries("b", "v0").size() + Entries("b", "v1").size() + Entries("b", "v2").size(),
            size_t{kBatch});
  expectQueries("413");
  ASSERT_FALSE(l2->Update(0, Row({{"a", "changed"}}, 40)));
  int of40 = 0;
  for (const auto& [k, id] : Entries("b", "v1")) of40 += id == 40 ? 1 : 0;
  EXPECT_EQ(of40, 1);  // 40 % 3 == 1

  EXPECT_GE(FillAll(), 1);
  expectQueries("");
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const std::string v = "v" + std::to_string(r);
    std::set<int64_t> want;
    for (int64_t i = 1; i <= kRows; ++i) {
      if (i % 3 == r) want.insert(i);
    }
    EXPECT_EQ(Ids(l2->SelectsByIdx(0, "t", "b", v)), want);
    // One entry per row: numbers 1..count, each row once.
    std::map<std::string, int64_t> es = Entries("b", v);
    EXPECT_EQ(es.size(), want.size());
    std::set<int64_t> rows;
    for (const auto& [k, id] : es) rows.insert(id);
    EXPECT_EQ(rows, want);
  }
  // Every row's stub names both of its entries.
  for (int64_t i = 1; i <= kRows; ++i) {
    Result<std::string> st = fc->store.Get(key::KeyLevel2.PteToIdxStub("t", i));
    ASSERT_TRUE(st.ok());
    Result<std::map<std::string, std::string>> m = DecodeIdxStub("t", st.value());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->size(), 2u) << i;
  }
  // Moving a filled row keeps the index right.
  ASSERT_FALSE(l2->Update(0, Row({{"b", "v9"}}, 3)));
  EXPECT_EQ(Ids(l2->SelectsByIdx(0, "t", "b", "v9")), std::set<int64_t>{3});
  EXPECT_EQ(Ids(l2->SelectsByIdx(0, "t", "b", "v0")).count(3), 0u);
}

TEST_F(IndexFillTest, FillStoppedByARestartResumesWhereItWas) {
  constexpr int64_t kRows = 35;
  ASSERT_FALSE(l2->CreateTable(Def({})));
  for (int64_t i = 1; i <= kRows; ++i) {
    ASSERT_EQ(l2->Insert(0, Row({{"a", "x"}, {"b", "y"}})).value(), i);
  }
  ASSERT_FALSE(l2->AlterTable(Def({"a"})));
  for (int s = 0; s < 2; ++s) {
    Result<bool> step = l2->IndexFillStep();
    ASSERT_TRUE(step.ok() && step.value());
  }
  ASSERT_EQ(Entries("a", "x").size(), size_t{2 * kBatch});
  Restart();
  EXPECT_EQ(l2->SelectsByIdx(0, "t", "a", "x").error().text(), "413");
  EXPECT_EQ(FillAll(), 2);  // rows 21..30 and 31..35: the first 20 are not redone
  // Entry numbers 1..35 each once, row i under number i: no number drawn twice.
  std::map<std::string, int64_t> es = Entries("a", "x");
  ASSERT_EQ(es.size(), size_t{kRows});
  for (int64_t i = 1; i <= kRows; ++i) EXPECT_EQ(es[E("a", "x", i)], i);
  EXPECT_EQ(Ids(l2->SelectsByIdx(0, "t", "a", "x")).size(), size_t{kRows});
  Result<bool> idle = l2->IndexFillStep();
  EXPECT_TRUE(idle.ok() && !idle.value());
}

TEST_F(IndexFillTest, FillRunsOnlyOnItsExecutingNodeAndDropEndsIt) {
  ASSERT_FALSE(l2->CreateTable(Def({})));
  ASSERT_EQ(l2->Insert(0, Row({{"a", "x"}})).value(), 1);
  ASSERT_FALSE(l2->AlterTable(Def({"a"})));
  // With a running peer that the rendezvous choice prefers for the table's
  // fill, this node leaves the fill alone.
  fc->node.live.CLUSTER_NUM.store(1);
  int64_t peer = 2;
  while (peer < 1000 && level1::pon(fc->node, {peer, 1}).ExcuNode(IndexFillKey("t", "a")) != peer) {
    peer++;
  }
  ASSERT_LT(peer, 1000);
  fc->SetPeers({peer});
  Result<bool> r = l2->IndexFillStep();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(Entries("a", "x").empty());
  EXPECT_EQ(l2->SelectsByIdx(0, "t", "a", "x").error().text(), "413");
  fc->SetPeers({});
  fc->node.live.CLUSTER_NUM.store(0);
  // A drop ends the fill with the table: a table made again under the name
  // has no fill pending.
  ASSERT_FALSE(l2->DropTable(Def({})));
  EXPECT_TRUE(fc->Keys("2_").empty());
  ASSERT_FALSE(l2->CreateTable(Def({"a"})));
  EXPECT_EQ(l2->SelectsByIdx(0, "t", "a", "x").error().text(), "");
  Result<bool> idle = l2->IndexFillStep();
  EXPECT_TRUE(idle.ok() && !idle.value());
}

TEST_F(IndexFillTest, UpdateGivesARowTheEntryOfAnIndexAddedAfterIt) {
  // Stored with index a only (stub present), then b is added: an update that
  // names a only still gives the row its entry of b, from the stored value.
  ASSERT_FALSE(l2->CreateTable(Def({"a"})));
  ASSERT_EQ(l2->Insert(0, Row({{"a", "1"}, {"b", "2"}})).value(), 1);
  ASSERT_FALSE(l2->AlterTable(Def({"a", "b"})));
  ASSERT_FALSE(l2->Update(0, Row({{"a", "5"}}, 1)));
  EXPECT_EQ(Entries("b", "2"), (std::map<std::string, int64_t>{{E("b", "2", 1), 1}}));
  EXPECT_EQ(Entries("a", "5"), (std::map<std::string, int64_t>{{E("a", "5", 1), 1}}));
}

}  // namespace
}  // namespace vask::level2
