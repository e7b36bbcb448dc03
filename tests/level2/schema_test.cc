// Schema operations on a stand-alone node over a real store: create, alter,
// topic tables, drop (checked by prefix scans of the store), re-initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "key/key.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "level2/table_def.h"
#include "stub/serialize.h"

namespace vask::level2 {
namespace {

using testing::Def;
using testing::FakeCluster;

// The definition stored under k, decoded by the codec.
std::optional<Stub> Stored(FakeCluster& fc, const std::string& k) {
  Result<std::string> v = fc.store.Get(k);
  if (!v.ok()) return std::nullopt;
  Result<Stub> d = stub::DecodeTableStub(v.value());
  if (!d.ok()) return std::nullopt;
  return d.value();
}

template <class Pred>
bool WaitFor(Pred p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SchemaTest, CreateRefusesAnExistingTableAlterReplaces) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTable(Def("t", {{"a", "\x03"}, {"b", ""}}, {{"a", 0}})));
  const std::string k = "2_5_" + key::tr("t");
  ASSERT_TRUE(Stored(fc, k));
  EXPECT_EQ(Stored(fc, k)->Field.size(), 2u);
  EXPECT_EQ(fc.reinits.load(), 1);
  ASSERT_NE(l2.Vask.GetTable("t"), nullptr);
  EXPECT_EQ(l2.Vask.GetTable("t")->Idx.count("a"), 1u);

  const std::string before = fc.store.Get(k).value();
  EXPECT_EQ(l2.CreateTable(Def("t", {{"z", ""}})).text(), "409");
  EXPECT_EQ(fc.store.Get(k).value(), before);
  EXPECT_EQ(fc.reinits.load(), 1);

  ASSERT_FALSE(l2.AlterTable(Def("t", {{"z", ""}})));
  EXPECT_EQ(Stored(fc, k)->Field, (std::map<std::string, std::string>{{"z", ""}}));
  EXPECT_EQ(l2.Vask.GetTable("t")->Fields.count("a"), 0u);
  // Alter creates a missing table too.
  ASSERT_FALSE(l2.AlterTable(Def("u", {{"a", ""}})));
  EXPECT_NE(l2.Vask.GetTable("u"), nullptr);
}

TEST(SchemaTest, BlankColumnsAndIndexesOfNoColumnAreDropped) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTable(
      Def("t", {{"   ", "x"}, {"a", "y"}, {" b ", ""}}, {{"   ", 3}, {"zz", 1}, {"a", 2}})));
  std::optional<Stub> d = Stored(fc, key::KeyLevel2.Table("t"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Field, (std::map<std::string, std::string>{{" b ", ""}, {"a", "y"}}));
  EXPECT_EQ(d->Idx, (std::map<std::string, int8_t>{{"a", 0}}));

  // A definition whose only column is blank passes the check and is stored
  // without any column.
  ASSERT_FALSE(l2.CreateTable(Def("blank", {{" ", ""}})));
  d = Stored(fc, key::KeyLevel2.Table("blank"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Field.empty());
}

TEST(SchemaTest, RefusedDefinitionsSendNothing) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  struct Case {
    const char* name;
    Stub def;
    std::string err;
  };
  const Case cases[] = {
      {"column of 81 bytes", Def("t", {{std::string(81, 'c'), ""}}), "408"},
      {"no columns", Def("t", {}), "401"},
      {"no name", Def("", {{"a", ""}}), "401"},
      {"index name of 128 bytes",
       Def("t", {{std::string(128, 'i'), ""}}, {{std::string(128, 'i'), 0}}), "408"},
      {"table name of 32768 bytes", Def(std::string(32768, 't'), {{"a", ""}}), "401"},
      // Index names whose entry keys cannot be told apart: index "a" of value
      // "b_x" and index "a_b" of value "x" would share keys and counters.
      {"indexes a and a_b", Def("t", {{"a", ""}, {"a_b", ""}}, {{"a", 0}, {"a_b", 0}}), "401"},
      {"indexes a and a_", Def("t", {{"a", ""}, {"a_", ""}}, {{"a", 0}, {"a_", 0}}), "401"},
      {"indexes x and x__y", Def("t", {{"x", ""}, {"x__y", ""}}, {{"x", 0}, {"x__y", 0}}), "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l2.CreateTable(c.def).text(), c.err);
    EXPECT_EQ(l2.AlterTable(c.def).text(), c.err);
  }
  EXPECT_EQ(fc.batches.load(), 0);
  EXPECT_EQ(fc.reinits.load(), 0);
  EXPECT_TRUE(fc.Keys("2_").empty());

  // The collision those refusals avoid.
  EXPECT_EQ(key::KeyLevel2.IndexName("t", "a", "b_x"), key::KeyLevel2.IndexName("t", "a_b", "x"));
  EXPECT_EQ(key::KeyLevel2.MaxSeqForIdx("t", "a", "b_x"),
            key::KeyLevel2.MaxSeqForIdx("t", "a_b", "x"));
  // Names that only share a beginning are kept apart by the separator; a
  // column that is not indexed makes no entries.
  ASSERT_FALSE(l2.CreateTable(Def("ok1", {{"a", ""}, {"ab", ""}}, {{"a", 0}, {"ab", 0}})));
  ASSERT_FALSE(l2.CreateTable(Def("ok2", {{"a", ""}, {"a_b", ""}}, {{"a", 0}})));
  EXPECT_EQ(l2.Vask.GetTable("ok2")->Idx.size(), 1u);

  // At the limits the names are stored.
  ASSERT_FALSE(l2.CreateTable(Def(std::string(32767, 't'), {{std::string(80, 'c'), ""}})));
  EXPECT_TRUE(Stored(fc, key::KeyLevel2.Table(std::string(32767, 't'))));
}

// Two table names with one CRC-32 (their key text), found once by a birthday
// search over the names "t0", "t1", ... (the test asserts that they collide).
std::pair<std::string, std::string> TableNameTwins() { return {"t928096", "t11200040"}; }

// Keys are addressed by the CRC-32 of the table name, so a name that shares
// it with a stored table's name addresses that table's keys: its drop or
// alter must not take the other table's definition and rows with it.
TEST(SchemaTest, ANameThatSharesAnotherTablesKeyTextLeavesThatTableAlone) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  const auto [owner, twin] = TableNameTwins();
  ASSERT_NE(owner, twin);
  ASSERT_EQ(key::tr(owner), key::tr(twin));
  ASSERT_FALSE(l2.CreateTable(Def(owner, {{"a", ""}}, {{"a", 0}})));
  Stub row;
  row.Tablename = owner;
  row.__set_Field({{"a", "v"}});
  ASSERT_EQ(l2.Insert(0, row).value(), 1);
  const std::vector<std::string> before = fc.Keys("2_");
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(l2.CreateTable(Def(twin, {{"b", ""}})).text(), "409");
  EXPECT_EQ(l2.AlterTable(Def(twin, {{"b", ""}})).text(), "401");
  EXPECT_EQ(l2.DropTable(Def(twin, {{"b", ""}})).text(), "401");
  EXPECT_EQ(fc.Keys("2_"), before);
  EXPECT_EQ(Stored(fc, key::KeyLevel2.Table(owner))->Tablename, owner);
  EXPECT_NE(l2.Vask.GetTable(owner), nullptr);

  // The owner itself alters and drops as ever.
  ASSERT_FALSE(l2.AlterTable(Def(owner, {{"a", ""}, {"c", ""}})));
  ASSERT_FALSE(l2.DropTable(Def(owner, {{"a", ""}})));
  EXPECT_TRUE(fc.Keys("2_").empty());
}

TEST(SchemaTest, TopicTables) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTableMq(Def("news", {{"m", ""}})));
  ASSERT_FALSE(l2.CreateTableMq(Def("sport", {{"m", ""}})));
  const std::string k = "2_6_" + key::tr(std::string("news") + std::string(key::topicSuffix));
  std::optional<Stub> d = Stored(fc, k);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Tablename, "news");
  EXPECT_NE(l2.VaskMq.GetTable("news"), nullptr);
  EXPECT_NE(l2.VaskMq.GetTable("sport"), nullptr);
  EXPECT_EQ(l2.Vask.GetTable("news"), nullptr);
  EXPECT_EQ(l2.CreateTableMq(Def("news", {{"m", ""}})).text(), "409");
  // A data table of the same name is another table.
  EXPECT_FALSE(l2.CreateTable(Def("news", {{"m", ""}})));

  // Not running: no state check of its own; the cluster write answers.
  fc.SetRun(false);
  EXPECT_EQ(l2.CreateTableMq(Def("weather", {{"m", ""}})).text(), "501");
}

TEST(SchemaTest, UnacknowledgedReinitKeepsTheDefinitionButNotTheOwnReload) {
  FakeCluster fc;
  fc.SetReinitCode(506);
  Level2 l2(fc.node, fc.api(), nullptr);
  EXPECT_FALSE(l2.CreateTable(Def("t", {{"a", ""}})));
  EXPECT_TRUE(Stored(fc, key::KeyLevel2.Table("t")));
  EXPECT_EQ(l2.Vask.GetTable("t"), nullptr);
}

TEST(SchemaTest, AFailedWriteIsTheAnswer) {
  FakeCluster fc;
  fc.FailBatchAfter(0, 505);
  Level2 l2(fc.node, fc.api(), nullptr);
  EXPECT_EQ(l2.CreateTable(Def("t", {{"a", ""}})).text(), "505");
  EXPECT_FALSE(Stored(fc, key::KeyLevel2.Table("t")));
  EXPECT_EQ(fc.reinits.load(), 0);
}

TEST(SchemaTest, ConcurrentCreationsOfOneTable) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      Error e = l2.CreateTable(Def("t", {{"c" + std::to_string(i), ""}}));
      if (!e) ok.fetch_add(1);
      if (e.text() == "409") exists.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 7);
}

// Writes keys of every family of table `name` the way rows would.
void PutFamilies(FakeCluster& fc, const std::string& name, int rows) {
  const std::string c = key::tr(name);
  db::KV kv;
  for (int i = 1; i <= rows; ++i) {
    kv[key::KeyLevel2.SeqKey(name, i)] = "row";
    kv[key::KeyLevel2.IndexKey(name, "a", "v" + std::to_string(i % 7), i)] = std::to_string(i);
    kv[key::KeyLevel2.PteToIdxStub(name, i)] = "stub";
    if (kv.size() > 20000) {
      ASSERT_FALSE(fc.store.Batch(kv, {}));
      kv.clear();
    }
  }
  kv[key::KeyLevel2.MaxSeqForId(name)] = std::string(8, '\0');
  kv[key::KeyLevel2.MaxSeqForIdx(name, "a", "v1")] = std::string(8, '\0');
  ASSERT_FALSE(fc.store.Batch(kv, {}));
}

TEST(SchemaTest, DropLeavesNothingOfTheTableAndTouchesNoOtherTable) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTable(Def("t", {{"a", ""}}, {{"a", 0}})));
  ASSERT_FALSE(l2.CreateTable(Def("other", {{"a", ""}})));
  PutFamilies(fc, "t", 50);
  PutFamilies(fc, "other", 5);
  // Keys of a table whose checksum text begins with the digits of t's.
  const std::string c = key::tr("t");
  const std::vector<std::string> neighbours = {"2_0_" + c + "7_id_1", "2_1_" + c + "7_a_v_1",
                                               "2_2_" + c + "7_id",   "2_3_" + c + "7_id_1",
                                               "2_5_" + c + "7",      "2_6_" + c + "7"};
  // (stored definitions of a neighbour must decode: the catalogue reads them)
  const std::string neighbourDef = stub::EncodeTableStub(Def("n", {{"a", ""}})).value();
  for (const std::string& k : neighbours) ASSERT_FALSE(fc.store.Put(k, neighbourDef));

  ASSERT_FALSE(l2.DropTable(Def("t", {})));
  for (const std::string& k : fc.Keys("2_")) {
    EXPECT_FALSE(k.rfind("2_0_" + c + "_", 0) == 0 || k.rfind("2_1_" + c + "_", 0) == 0 ||
                 k.rfind("2_2_" + c + "_", 0) == 0 || k.rfind("2_3_" + c + "_", 0) == 0 ||
                 k == "2_5_" + c || k == "2_6_" + c)
        << k;
  }
  for (const std::string& k : neighbours) EXPECT_TRUE(fc.store.Has(k)) << k;
  EXPECT_EQ(fc.Keys("2_0_" + key::tr("other") + "_").size(), 5u);
  EXPECT_TRUE(fc.store.Has(key::KeyLevel2.Table("other")));
  // The catalogue forgot the table; the other is still known.
  EXPECT_EQ(l2.Vask.GetTable("t"), nullptr);
  EXPECT_NE(l2.Vask.GetTable("other"), nullptr);

  // Dropping what is not there succeeds and writes nothing.
  const int64_t batches = fc.batches.load();
  EXPECT_FALSE(l2.DropTable(Def("t", {})));
  EXPECT_FALSE(l2.DropTable(Def("never", {})));
  EXPECT_EQ(fc.batches.load(), batches);
}

TEST(SchemaTest, DropOfATopicTableRemovesItsDefinition) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTableMq(Def("news", {{"m", ""}})));
  const std::string table = key::Topic("news");
  PutFamilies(fc, table, 3);
  ASSERT_FALSE(l2.DropTable(Def(table, {})));
  EXPECT_TRUE(fc.Keys("2_").empty());
  EXPECT_EQ(l2.VaskMq.GetTable("news"), nullptr);
}

TEST(SchemaTest, BigDropRunsInPassesDefinitionLast) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTable(Def("big", {{"a", ""}}, {{"a", 0}})));
  PutFamilies(fc, "big", 40000);  // 120002 keys besides the definition
  const std::string c = key::tr("big");
  const size_t all = fc.Keys("2_").size();

  // The second pass fails: the first pass's keys are gone, the rest stays,
  // the definition with it.
  fc.FailBatchAfter(1, 512);
  EXPECT_EQ(l2.DropTable(Def("big", {})).text(), "512");
  const size_t left = fc.Keys("2_").size();
  EXPECT_LT(left, all);
  EXPECT_GE(all - left, 32768u);
  EXPECT_TRUE(fc.store.Has(key::KeyLevel2.Table("big")));
  EXPECT_NE(l2.Vask.GetTable("big"), nullptr);

  fc.FailBatchAfter(-1);
  const int64_t before = fc.batches.load();
  const int64_t reinits = fc.reinits.load();
  ASSERT_FALSE(l2.DropTable(Def("big", {})));
  EXPECT_TRUE(fc.Keys("2_").empty());
  EXPECT_GE(fc.batches.load() - before, 3);
  EXPECT_EQ(fc.reinits.load() - reinits, fc.batches.load() - before);
  EXPECT_EQ(l2.Vask.GetTable("big"), nullptr);
}

TEST(SchemaTest, DropStateChecks) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  EXPECT_EQ(l2.DropTable(Def("", {})).text(), "401");
  fc.SetRun(false);
  EXPECT_EQ(l2.DropTable(Def("t", {})).text(), "502");
  fc.SetPeers({3});
  fc.SetProxy([](const stub::TableParam& tp, int64_t, int8_t op) {
    stub::TableParam a;
    if (op != OP_DropTable || tp.Stub.Tablename != "t") a.Err = "401";
    return std::optional<stub::TableParam>(a);
  });
  EXPECT_FALSE(l2.DropTable(Def("t", {})));  // forwarded
}

TEST(SchemaTest, RowsWrittenUnderTheTableStripeDoNotSurviveADrop) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTable(Def("t", {{"a", ""}})));
  ClusterApi api = fc.api();
  std::atomic<bool> writerIn{false}, dropDone{false};
  Error dropErr;
  std::thread writer;
  {
    // A row write holds the table's stripe for reading across its batch.
    StripeGuard rowWrite(l2.strLock, {{"t", StripeGuard::kRead}});
    std::thread drop([&] {
      dropErr = l2.DropTable(Def("t", {}));
      dropDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return l2.ccPut() == 1; }));
    EXPECT_FALSE(dropDone.load());
    ASSERT_FALSE(api.Batch(
        1, {{key::KeyLevel2.SeqKey("t", 1), "row"}, {key::KeyLevel2.PteToIdxStub("t", 1), "stub"}},
        {}));
    writer = std::move(drop);
  }
  writer.join();
  EXPECT_FALSE(dropErr);
  EXPECT_TRUE(fc.Keys("2_").empty());
}

TEST(SchemaTest, DefinitionListingsFollowTheState) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  ASSERT_FALSE(l2.CreateTable(Def("a", {{"x", ""}})));
  ASSERT_FALSE(l2.CreateTable(Def("b", {{"x", ""}})));
  ASSERT_FALSE(l2.CreateTableMq(Def("q", {{"x", ""}})));
  ASSERT_EQ(l2.LoadTableInfo().value().size(), 2u);
  ASSERT_EQ(l2.LoadMQTableInfo().value().size(), 1u);
  EXPECT_EQ(l2.LoadMQTableInfo().value()[0].Tablename, "q");
  fc.SetRun(false);
  EXPECT_TRUE(l2.LoadTableInfo().value().empty());
  EXPECT_TRUE(l2.LoadMQTableInfo().value().empty());
}

}  // namespace
}  // namespace vask::level2

namespace vask::level2 {
namespace {

TEST(SchemaTest, ANodeThatIsNotRunningCreatesAndLearnsTablesThroughARunningPeer) {
  FakeCluster a, b;
  a.SetRun(false);
  a.SetPeers({2});
  Level2 la(a.node, a.api(), nullptr);
  Level2 lb(b.node, b.api(), nullptr);
  a.SetProxy([&](const stub::TableParam& tp, int64_t, int8_t op) {
    return std::optional<stub::TableParam>(lb.ServeProxy(op, tp));
  });
  ASSERT_FALSE(la.CreateTable(Def("t", {{"a", ""}}, {{"a", 0}})));
  ASSERT_FALSE(la.CreateTableMq(Def("news", {{"m", ""}})));
  EXPECT_EQ(la.CreateTable(Def("t", {{"a", ""}})).text(), "409");
  // Stored on the running peer only; this node learns it at its reload.
  EXPECT_TRUE(b.store.Has(key::KeyLevel2.Table("t")));
  EXPECT_FALSE(a.store.Has(key::KeyLevel2.Table("t")));
  EXPECT_NE(lb.Vask.GetTable("t"), nullptr);
  la.loadtableInfo();
  ASSERT_NE(la.Vask.GetTable("t"), nullptr);
  EXPECT_EQ(la.Vask.GetTable("t")->Idx.count("a"), 1u);
  EXPECT_NE(la.VaskMq.GetTable("news"), nullptr);

  ASSERT_FALSE(la.DropTable(Def("t", {})));
  EXPECT_TRUE(b.Keys("2_5_").empty());
  la.loadtableInfo();
  EXPECT_EQ(la.Vask.GetTable("t"), nullptr);

  // A peer that cannot read its definitions: the catalogue keeps what it has.
  ASSERT_FALSE(la.CreateTable(Def("u", {{"a", ""}})));
  la.loadtableInfo();
  ASSERT_NE(la.Vask.GetTable("u"), nullptr);
  ASSERT_FALSE(b.store.Put(key::KeyLevel2.Table("bad"), std::string("\x01", 1)));
  la.loadtableInfo();
  EXPECT_NE(la.Vask.GetTable("u"), nullptr);
  EXPECT_NE(la.VaskMq.GetTable("news"), nullptr);
  EXPECT_EQ(lb.ServeProxy(OP_LoadTableInfo, stub::TableParam()).Err, "500");
}

}  // namespace
}  // namespace vask::level2
