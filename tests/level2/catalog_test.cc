// The catalogues: reloads and the strict-schema check.
#include "level2/catalog.h"

#include <gtest/gtest.h>

#include "key/key.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "level2/table_def.h"
#include "stub/serialize.h"

namespace vask::level2 {
namespace {

using testing::Def;
using testing::FakeCluster;

// A catalogue whose fetch answers what the test puts in `defs` (or fails).
struct Fixture {
  Result<Stubs> defs = Stubs{};
  Catalog c{0, [this] { return defs; }};
};

TEST(CatalogTest, EmptyBeforeTheFirstReload) {
  Fixture f;
  EXPECT_EQ(f.c.GetTable("t"), nullptr);
  ASSERT_NE(f.c.GetTableList(), nullptr);
  EXPECT_TRUE(f.c.GetTableList()->empty());
}

TEST(CatalogTest, ReloadReplacesTheWholeMapAndKeepsItOnAFailedFetch) {
  Fixture f;
  Stub first = Def("t", {{"a", "1"}}, {{"a", 5}});
  Stub later = Def("t", {{"b", "2"}});
  f.defs = Stubs{Def("u", {{"x", ""}}), first, later};
  ASSERT_FALSE(f.c.LoadTableInfo());
  std::shared_ptr<const TableMap> seen = f.c.GetTableList();
  ASSERT_EQ(seen->size(), 2u);
  // Of two definitions with one name the later stays.
  auto t = f.c.GetTable("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Fields, (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_TRUE(t->Idx.empty());

  // A failed fetch keeps the map and reports the failure.
  f.defs = Error::Code(500);
  EXPECT_EQ(f.c.LoadTableInfo().text(), "500");
  EXPECT_NE(f.c.GetTable("u"), nullptr);

  // An empty fetch empties it; a holder of the old map keeps its view.
  f.defs = Stubs{};
  ASSERT_FALSE(f.c.LoadTableInfo());
  EXPECT_EQ(f.c.GetTable("u"), nullptr);
  EXPECT_EQ(seen->size(), 2u);
}

TEST(CatalogTest, NewTableStructZeroesIndexValues) {
  TableStruct t = NewTableStruct(Def("t", {{"a", "x"}, {"b", ""}}, {{"a", 9}, {"b", -3}}));
  EXPECT_EQ(t.Tablename, "t");
  EXPECT_EQ(t.Idx, (std::map<std::string, int8_t>{{"a", 0}, {"b", 0}}));
  EXPECT_EQ(t.Fields.at("a"), "x");
}

TEST(CatalogTest, StrictCheck) {
  Fixture f;
  f.defs = Stubs{Def("t", {{"a", ""}, {"b", ""}, {"c", ""}}, {{"a", 0}, {"b", 0}}),
                 Def("plain", {{"a", ""}})};
  ASSERT_FALSE(f.c.LoadTableInfo());
  const std::map<std::string, int8_t> full{{"a", 0}, {"b", 0}};
  struct Case {
    const char* name;
    std::string table;
    bool withFields;
    std::map<std::string, std::string> fields;
    bool withIdx;
    std::map<std::string, int8_t> idx;
    std::string err;
    std::map<std::string, int8_t> idxAfter;
  };
  const Case cases[] = {
      {"known columns, no index named", "t", true, {{"a", "1"}}, false, {}, "", full},
      {"known columns and index", "t", true, {{"c", "1"}}, true, {{"b", 7}}, "", full},
      {"unknown table", "nope", true, {{"a", "1"}}, false, {}, "411", {}},
      {"no column map", "t", false, {}, false, {}, "401", {}},
      {"unknown column", "t", true, {{"a", "1"}, {"z", "1"}}, false, {}, "412", full},
      {"unknown index", "t", true, {{"a", "1"}}, true, {{"c", 0}}, "413", full},
      {"unknown column and index: 413", "t", true, {{"z", "1"}}, true, {{"y", 0}}, "413", full},
      {"table without index", "plain", true, {{"a", "1"}}, true, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stub row;
    row.Tablename = c.table;
    if (c.withFields) row.__set_Field(c.fields);
    if (c.withIdx) row.__set_Idx(c.idx);
    Error e = f.c.check(row);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.err);
    if (c.err != "411" && c.err != "401") {
      EXPECT_TRUE(row.__isset.Idx);
      EXPECT_EQ(row.Idx, c.idxAfter);
    }
  }
}

TEST(CatalogTest, ReloadThroughLevel2) {
  FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  // Stored definitions of both kinds, written as the schema operations write them.
  Stub t = Def("t", {{"a", ""}}, {{"a", 0}});
  Stub news = Def("news", {{"m", ""}});
  ASSERT_FALSE(fc.store.Put(key::KeyLevel2.Table("t"), stub::EncodeTableStub(t).value()));
  ASSERT_FALSE(fc.store.Put(key::KeyLevel2.TableMQ(key::Topic("news")),
                            stub::EncodeTableStub(news).value()));
  ASSERT_FALSE(fc.store.Put(key::KeyLevel2.TableMQ(key::Topic("sport")),
                            stub::EncodeTableStub(Def("sport", {{"m", ""}})).value()));

  // The registered reload fills both; topic tables go by their bare names.
  l2.Init();
  ASSERT_EQ(fc.injects.size(), 1u);
  fc.injects[0].second();
  EXPECT_NE(l2.Vask.GetTable("t"), nullptr);
  EXPECT_EQ(l2.Vask.GetTable("news"), nullptr);
  EXPECT_NE(l2.VaskMq.GetTable("news"), nullptr);
  EXPECT_NE(l2.VaskMq.GetTable("sport"), nullptr);
  EXPECT_EQ(l2.VaskMq.GetTable(key::Topic("news")), nullptr);

  // A definition that does not decode fails the fetch: the catalogue keeps
  // what it had.
  ASSERT_FALSE(fc.store.Put(key::KeyLevel2.Table("bad"), std::string("\x7f\x7f", 2)));
  EXPECT_FALSE(l2.LoadTableInfo().ok());
  fc.injects[0].second();
  EXPECT_NE(l2.Vask.GetTable("t"), nullptr);
  EXPECT_NE(l2.VaskMq.GetTable("news"), nullptr);
  ASSERT_FALSE(fc.store.Del(key::KeyLevel2.Table("bad")));

  // Not running and no running peer: nothing is known.
  fc.SetRun(false);
  fc.injects[0].second();
  EXPECT_TRUE(l2.Vask.GetTableList()->empty());
  EXPECT_TRUE(l2.VaskMq.GetTableList()->empty());

  // Not running with a running peer: the peer's definitions.
  fc.SetPeers({4});
  fc.SetProxy([](const stub::TableParam&, int64_t, int8_t op) {
    stub::TableParam a;
    if (op == OP_LoadTableInfo) a.__set_StubArray({Def("remote", {{"r", ""}})});
    if (op == OP_LoadMQTableInfo) a.__set_StubArray({});
    return std::optional<stub::TableParam>(a);
  });
  fc.injects[0].second();
  EXPECT_NE(l2.Vask.GetTable("remote"), nullptr);
  EXPECT_EQ(l2.Vask.GetTableList()->size(), 1u);
}

}  // namespace
}  // namespace vask::level2
