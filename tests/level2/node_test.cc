// The table layer on a real stand-alone node (cluster core, binary log and
// local store as the node starts them, bound by level2::Init): a table of
// three columns and two indexes filled with many rows, read back through every
// query, rows moved between index values and removed by every delete, and the
// table dropped without a trace in the store. The store is checked with the
// test's own key texts and prefix scans.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "key/key.h"
#include "level1/cluster_fixture.h"
#include "level2/init.h"
#include "level2/level2.h"
#include "level2/rows.h"
#include "stub/serialize.h"
#include "util/bytes.h"

namespace vask::level2 {
namespace {

using level1::testing::ClusterNode;
using level1::testing::ClusterOpts;

// Rows of the big table; fewer under the sanitizers (about 10x slower there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VASK_TABLE_ROWS 10000
#else
#define VASK_TABLE_ROWS 100000
#endif
constexpr int64_t kRows = VASK_TABLE_ROWS;
constexpr int kThreads = 8;
constexpr int kCities = 10;
const std::string kTable = "people";

// The table's name as it appears in keys: the decimal CRC-32 of the name.
std::string KeyName(const std::string& table) {
  return std::to_string(::crc32(0, reinterpret_cast<const Bytef*>(table.data()), table.size()));
}
// The prefix of the entries of one index value: "2_1_" c "_" index "_" value "_".
std::string EntryPrefix(const std::string& idx, const std::string& value) {
  return "2_1_" + KeyName(kTable) + "_" + idx + "_" + value + "_";
}

Stub Row(std::map<std::string, std::string> fields, int64_t id = 0) {
  Stub s;
  s.Tablename = kTable;
  s.ID = id;
  s.__set_Field(std::move(fields));
  return s;
}

std::string Name(int64_t k) { return "n" + std::to_string(k); }
std::string City(int64_t k) { return "c" + std::to_string(k % kCities); }

// Runs fn(i) for i in [0, n) on kThreads threads.
template <class Fn>
void Parallel(int64_t n, Fn fn) {
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = t; i < n; i += kThreads) fn(i);
    });
  }
  for (auto& t : ts) t.join();
}

class NodeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOpts o;
    o.clus = 0;  // stand-alone
    n = std::make_unique<ClusterNode>(o);
    n->Start();
    l2 = Init(n->node, *n->svc, &n->logs->LoggerError);
    n->node.SYS_STAT.store(sys::RUN);
  }
  void TearDown() override {
    l2.reset();
    n->Stop();
  }

  std::vector<std::string> Keys(const std::string& prefix) {
    return n->l0->GetKeysPrefix(prefix).value();
  }
  // Every key of the table in the store (data keys "2_0_" to "2_3_" with the
  // table's key name, and the definition).
  std::vector<std::string> TableKeys() {
    std::vector<std::string> out;
    const std::string c = KeyName(kTable);
    for (const char* fam : {"2_0_", "2_1_", "2_2_", "2_3_"}) {
      for (auto& k : Keys(std::string(fam) + c + "_")) out.push_back(k);
    }
    for (auto& k : Keys("2_5_" + c)) out.push_back(k);
    return out;
  }

  void Create() {
    Stub def;
    def.Tablename = kTable;
    def.__set_Field({{"name", ""}, {"city", ""}, {"note", ""}});
    def.__set_Idx({{"name", 0}, {"city", 0}});
    ASSERT_FALSE(l2->CreateTable(def));
    ASSERT_NE(l2->Vask.GetTable(kTable), nullptr);
  }

  // Inserts rows 0..count-1 (k -> name n<k>, city c<k%10>); id of each k.
  std::vector<int64_t> Fill(int64_t count) {
    std::vector<int64_t> ids(count, 0);
    std::atomic<int64_t> failures{0};
    Parallel(count, [&](int64_t k) {
      Result<int64_t> id = l2->Insert(
          0, Row({{"name", Name(k)}, {"city", City(k)}, {"note", "note" + std::to_string(k)}}));
      if (id.ok()) {
        ids[k] = id.value();
      } else {
        failures++;
      }
    });
    EXPECT_EQ(failures.load(), 0);
    return ids;
  }

  std::unique_ptr<ClusterNode> n;
  std::shared_ptr<Level2> l2;
};

// The row k must carry.
void ExpectRow(const Stub& s, int64_t k, int64_t id) {
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ(s.Field.at("name"), Name(k));
  EXPECT_EQ(s.Field.at("city"), City(k));
  EXPECT_EQ(s.Field.at("note"), "note" + std::to_string(k));
}

TEST_F(NodeTableTest, ManyRowsWrittenReadMovedDeletedAndDropped) {
  Create();
  const std::vector<int64_t> ids = Fill(kRows);
  // Ids are distinct and exactly 1..kRows.
  std::map<int64_t, int64_t> kOf;  // id -> k
  for (int64_t k = 0; k < kRows; k++) kOf[ids[k]] = k;
  ASSERT_EQ(static_cast<int64_t>(kOf.size()), kRows);
  ASSERT_EQ(kOf.begin()->first, 1);
  ASSERT_EQ(kOf.rbegin()->first, kRows);
  EXPECT_EQ(l2->SelectId(0, Row({})).value(), kRows);
  // One row, one stub, one entry per index.
  EXPECT_EQ(static_cast<int64_t>(Keys("2_0_" + KeyName(kTable) + "_").size()), kRows);
  EXPECT_EQ(static_cast<int64_t>(Keys("2_3_" + KeyName(kTable) + "_").size()), kRows);
  EXPECT_EQ(static_cast<int64_t>(Keys("2_1_" + KeyName(kTable) + "_").size()), 2 * kRows);

  // By id, and by the unique index (oldest row of a value).
  std::atomic<int64_t> bad{0};
  Parallel(kRows, [&](int64_t k) {
    Result<Stub> r = l2->SelectById(0, Row({}, ids[k]));
    Result<Stub> x = l2->SelectByIdx(0, kTable, "name", Name(k));
    if (!r.ok() || !x.ok() || r->Field.at("name") != Name(k) || r->Field.at("city") != City(k) ||
        r->ID != ids[k] || x->ID != ids[k] || r->Field.at("note") != "note" + std::to_string(k)) {
      bad++;
    }
  });
  EXPECT_EQ(bad.load(), 0);

  // By id range: pages of 997 rows from 1 cover every row once, in id order.
  {
    int64_t next = 1, seen = 0;
    while (next <= kRows) {
      Result<Stubs> page = l2->SelectsByIdLimit(0, Row({}), next, 997);
      ASSERT_TRUE(page.ok()) << page.error().text();
      ASSERT_FALSE(page->empty());
      for (const Stub& s : *page) {
        ASSERT_EQ(s.ID, next);
        ExpectRow(s, kOf[s.ID], s.ID);
        next++;
        seen++;
      }
    }
    EXPECT_EQ(seen, kRows);
    EXPECT_TRUE(l2->SelectsByIdLimit(0, Row({}), kRows + 1, 10)->empty());
  }

  // By city: every query of an index value agrees with the entries' order.
  const int64_t perCity = kRows / kCities;
  for (int c = 0; c < kCities; c++) {
    SCOPED_TRACE(c);
    const std::string city = "c" + std::to_string(c);
    Result<Stubs> all = l2->SelectsByIdx(0, kTable, "city", city);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(static_cast<int64_t>(all->size()), perCity);
    std::vector<int64_t> order;  // ids, oldest entry first
    for (const Stub& s : *all) {
      ExpectRow(s, kOf[s.ID], s.ID);
      ASSERT_EQ(s.Field.at("city"), city);
      order.push_back(s.ID);
    }
    EXPECT_EQ(std::set<int64_t>(order.begin(), order.end()).size(), order.size());
    EXPECT_EQ(l2->SelectIdByIdx(0, kTable, "city", city).value(), perCity);
    EXPECT_EQ(l2->SelectByIdx(0, kTable, "city", city)->ID, order.front());
    for (int64_t seq : {int64_t{1}, perCity / 2, perCity}) {
      EXPECT_EQ(l2->SelectIdByIdxSeq(0, kTable, "city", city, seq).value(), order[seq - 1]);
    }
    // A window of 5 entries toward newer, from the row of entry 100, and toward older.
    const int64_t from = order[99];
    Result<Stubs> up = l2->SelectByIdxAscLimit(0, kTable, "city", city, from, 5);
    Result<Stubs> down = l2->SelectByIdxDescLimit(0, kTable, "city", city, from, 5);
    ASSERT_TRUE(up.ok() && down.ok());
    ASSERT_EQ(up->size(), 5u);
    ASSERT_EQ(down->size(), 5u);
    for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ((*up)[i].ID, order[99 + i]);
      EXPECT_EQ((*down)[i].ID, order[99 - i]);
    }
  }
  // Several values with an offset: matches of c1 then c2, skipping 3.
  {
    Result<Stubs> two = l2->SelectsByIdxLimit(0, kTable, "city", {"c1", "c2"}, perCity - 3, 6);
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ((*two)[i].Field.at("city"), i < 3 ? "c1" : "c2");
    }
  }

  // Update moves a row from one city to another; its name entry stays.
  const int64_t moved = ids[0];  // city c0
  ASSERT_FALSE(l2->Update(0, Row({{"city", "elsewhere"}}, moved)));
  {
    Result<Stubs> c0 = l2->SelectsByIdx(0, kTable, "city", "c0");
    ASSERT_TRUE(c0.ok());
    EXPECT_EQ(static_cast<int64_t>(c0->size()), perCity - 1);
    for (const Stub& s : *c0) EXPECT_NE(s.ID, moved);
    EXPECT_EQ(static_cast<int64_t>(Keys(EntryPrefix("city", "c0")).size()), perCity - 1);
    Result<Stubs> e = l2->SelectsByIdx(0, kTable, "city", "elsewhere");
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e->size(), 1u);
    EXPECT_EQ((*e)[0].ID, moved);
    EXPECT_EQ((*e)[0].Field.at("name"), Name(0));
    EXPECT_EQ((*e)[0].Field.at("note"), "note0");
    EXPECT_EQ(l2->SelectByIdx(0, kTable, "name", Name(0))->ID, moved);
  }

  // Delete, DeleteBatches and DeleteBatch remove rows, stubs and entries.
  auto gone = [&](int64_t id) {
    const int64_t k = kOf[id];
    const std::string c = KeyName(kTable);
    EXPECT_EQ(l2->SelectById(0, Row({}, id)).error().text(), "410") << id;
    EXPECT_FALSE(n->l0->Has("2_3_" + c + "_id_" + std::to_string(id))) << id;
    EXPECT_TRUE(Keys(EntryPrefix("name", Name(k))).empty()) << id;
    EXPECT_FALSE(l2->SelectByIdx(0, kTable, "name", Name(k)).ok()) << id;
  };
  ASSERT_FALSE(l2->Delete(0, Row({}, moved)));
  gone(moved);
  EXPECT_TRUE(Keys(EntryPrefix("city", "elsewhere")).empty());
  ASSERT_FALSE(l2->DeleteBatches(0, kTable, 10, 59));
  ASSERT_FALSE(l2->DeleteBatch(0, kTable, {100, 200, 300, kRows}));
  std::set<int64_t> removed = {moved, 100, 200, 300, kRows};
  for (int64_t id = 10; id <= 59; id++) removed.insert(id);
  for (int64_t id : removed) gone(id);
  EXPECT_EQ(Keys("2_0_" + KeyName(kTable) + "_").size(), kRows - removed.size());
  EXPECT_EQ(Keys("2_3_" + KeyName(kTable) + "_").size(), kRows - removed.size());
  EXPECT_EQ(Keys("2_1_" + KeyName(kTable) + "_").size(), 2 * (kRows - removed.size()));
  // The rest still read back.
  EXPECT_EQ(l2->SelectById(0, Row({}, 60))->Field.at("name"), Name(kOf[60]));
  int64_t left = 0;
  for (int c = 0; c < kCities; c++) {
    left +=
        static_cast<int64_t>(l2->SelectsByIdx(0, kTable, "city", "c" + std::to_string(c))->size());
  }
  EXPECT_EQ(left, kRows - static_cast<int64_t>(removed.size()));

  // Drop: nothing of the table is left, and the catalogue forgets it.
  ASSERT_FALSE(TableKeys().empty());
  ASSERT_FALSE(l2->DropTable(Row({})));
  EXPECT_TRUE(TableKeys().empty()) << TableKeys().size() << " keys left, e.g. " << TableKeys()[0];
  EXPECT_EQ(l2->Vask.GetTable(kTable), nullptr);
  EXPECT_FALSE(l2->Insert(0, Row({{"name", "x"}})).ok());
}

// The hooks of sys are served by this node's table layer.
TEST_F(NodeTableTest, HooksServeTheNodesTables) {
  Create();
  ASSERT_TRUE(l2->Insert(0, Row({{"name", "a"}, {"city", "b"}, {"note", "c"}})).ok());
  const auto& h = n->node.hooks;
  ASSERT_TRUE(h.Export && h.CcPut && h.CcGet && h.CountPut && h.CountGet);
  Result<std::string> gz = h.Export(kTable);
  ASSERT_TRUE(gz.ok()) << gz.error().text();
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // gzip
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(h.Export("no such table").error().text(), "411");
  EXPECT_EQ(h.CountPut(), l2->putCount());
  EXPECT_GE(h.CountPut(), 2);  // the create and the insert
  EXPECT_EQ(h.CcPut(), 0);
  // The cluster core's forwarded-operation slots keep the table layer alive
  // after the caller lets go of it.
  l2.reset();
  level1::ProxyOps& ops = n->svc->handlers().ops;
  ASSERT_TRUE(ops.SelectId && ops.Insert && ops.SelectIdByIdxSeq && ops.DeleteBatches);
  EXPECT_EQ(ops.SelectId(1, Row({})).value(), 1);
  EXPECT_EQ(ops.Insert(1, Row({{"name", "d"}})).value(), 2);
  EXPECT_EQ(h.CountPut(), 3);
}

// On a node as started, the fill of an index added by an alter runs after the
// index cleanup's round: before it the index answers "413", after it every
// existing row is found under its value.
TEST_F(NodeTableTest, IndexAddedByAlterIsFilledAfterTheCleanupRound) {
  Create();
  const std::vector<int64_t> ids = Fill(600);
  Stub def;
  def.Tablename = kTable;
  def.__set_Field({{"name", ""}, {"city", ""}, {"note", ""}});
  def.__set_Idx({{"name", 0}, {"city", 0}, {"note", 0}});
  ASSERT_FALSE(l2->AlterTable(def));
  EXPECT_EQ(l2->SelectsByIdx(0, kTable, "note", "note7").error().text(), "413");
  n->svc->syncTx().RunCleanTick();
  for (int64_t k = 0; k < 600; k += 37) {
    Result<Stubs> r = l2->SelectsByIdx(0, kTable, "note", "note" + std::to_string(k));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().ID, ids[k]);
  }
  EXPECT_EQ(static_cast<int64_t>(Keys("2_1_" + KeyName(kTable) + "_note_").size()), 600);
  EXPECT_TRUE(Keys("2_7_").empty());
}

// One cleanup round over the newest 1000 records written so far (a round runs
// only once 1000 numbers are pending and ends below the newest: the newest
// number is skipped and the cursor put back 1000 below it).
void CleanAllRecords(ClusterNode& n) {
  const int64_t newest = n.node.MAXDELSEQ.fetch_add(1);
  n.node.MAXDELSEQCURSOR.store(newest - 999);
  n.svc->syncTx().RunCleanTick();
}

// The interleaving that made the cleanup hand out an entry number twice: the
// value's only entry is removed, an insert draws the next number, the cleanup
// runs before that insert commits. The counter must not go back: the next
// draw is above the in-flight one, and the in-flight row stays findable
// under its value through later inserts and moves of the value.
TEST_F(NodeTableTest, CleanupNeverTakesBackAnEntryCounter) {
  Create();
  Result<int64_t> first = l2->Insert(0, Row({{"name", "x1"}, {"city", "hot"}}));
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(l2->Update(0, Row({{"city", "cold"}}, first.value())));  // entry 1 removed
  ASSERT_TRUE(Keys(EntryPrefix("city", "hot")).empty());

  // An insert in flight: its row id and entry number drawn, nothing written.
  const std::string counter = key::KeyLevel2.MaxSeqForIdx(kTable, "city", "hot");
  Result<int64_t> id = l2->api.GetAndIncrKey(key::KeyLevel2.MaxSeqForId(kTable));
  Result<int64_t> num = l2->api.GetAndIncrKey(counter);
  ASSERT_TRUE(id.ok() && num.ok());
  ASSERT_EQ(num.value(), 2);

  CleanAllRecords(*n);

  // The insert commits its row, entry and stub.
  Stub row = Row({{"name", "inflight"}, {"city", "hot"}}, id.value());
  row.__set_Idx({{"name", 0}, {"city", 0}});
  const std::string entry = EntryPrefix("city", "hot") + "2";
  db::KV puts{
      {key::KeyLevel2.SeqKey(kTable, id.value()), stub::EncodeTableStub(row).value()},
      {entry, util::Int64ToBytes(id.value())},
      {key::KeyLevel2.PteToIdxStub(kTable, id.value()), EncodeIdxStub({{"city", entry}}).value()}};
  ASSERT_FALSE(l2->api.Batch(1, puts, {}));

  Result<int64_t> next = l2->api.GetAndIncrKey(counter);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), 3);
  // A new row of the value, moved away again, with the cleanup in between.
  Result<int64_t> other = l2->Insert(0, Row({{"name", "x2"}, {"city", "hot"}}));
  ASSERT_TRUE(other.ok());
  CleanAllRecords(*n);
  ASSERT_FALSE(l2->Update(0, Row({{"city", "cold"}}, other.value())));
  CleanAllRecords(*n);
  Result<Stubs> hot = l2->SelectsByIdx(0, kTable, "city", "hot");
  ASSERT_TRUE(hot.ok());
  ASSERT_EQ(hot->size(), 1u);
  EXPECT_EQ(hot->front().ID, id.value());
  EXPECT_EQ(Keys(EntryPrefix("city", "hot")), std::vector<std::string>{entry});
}

// Two writers loop insert of value 'hot', query of the value, move of the row
// to 'cold', while cleanup rounds run all the time over every record: each
// fresh row is found under its value right after its insert.
TEST_F(NodeTableTest, FreshRowsStayFindableWhileTheCleanupRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 150;
#else
  constexpr int kRounds = 600;
#endif
  Create();
  std::atomic<bool> done{false};
  std::atomic<int64_t> missing{0}, failed{0};
  std::thread cleaner([&] {
    while (!done.load()) CleanAllRecords(*n);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        Result<int64_t> id = l2->Insert(
            0, Row({{"name", "w" + std::to_string(w) + "_" + std::to_string(i)}, {"city", "hot"}}));
        if (!id.ok()) {
          failed++;
          continue;
        }
        Result<Stubs> hot = l2->SelectsByIdx(0, kTable, "city", "hot");
        bool found = false;
        if (hot.ok()) {
          for (const Stub& s : *hot) found = found || s.ID == id.value();
        }
        if (!found) missing++;
        if (l2->Update(0, Row({{"city", "cold"}}, id.value()))) failed++;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  cleaner.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  // Every row ended as 'cold', each with one entry there and none under 'hot'.
  EXPECT_TRUE(Keys(EntryPrefix("city", "hot")).empty());
  EXPECT_EQ(l2->SelectsByIdx(0, kTable, "city", "cold")->size(), size_t{2 * kRounds});
}

}  // namespace
}  // namespace vask::level2
