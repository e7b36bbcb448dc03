// The table export: read back here by an independent walker (gzip, record
// framing, Snappy, the packet's sections), and loaded by the cluster core's
// import into a second node, whose queries must give the same rows.
#include "level2/export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "key/key.h"
#include "level1/batch_log.h"
#include "level1/core/vklog.h"
#include "level1/row_envelope.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "level2/raw_table.h"
#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "stub/serialize.h"
#include "util/compress.h"

namespace vask::level2 {
namespace {

using key::KeyLevel2;
using testing::FakeCluster;
using testing::RawTable;
constexpr int64_t kSec = 1000000000;

struct Rec {
  int64_t t = 0, txid = 0;
  size_t packetLen = 0;
  std::map<std::string, std::string> puts;
  std::vector<std::string> dels;
};

// Reads an export file by its own framing: gzip, then "||||", i32 length,
// i64 time, i64 txid, a Snappy block holding a map section and a text list.
std::vector<Rec> Walk(const std::string& gz) {
  std::string bs;
  EXPECT_FALSE(util::UnGzip(gz, &bs));
  std::vector<Rec> out;
  size_t p = 0;
  while (p < bs.size()) {
    if (bs.size() - p < 24 || bs.substr(p, 4) != "||||") {
      ADD_FAILURE() << "bad record head at " << p;
      break;
    }
    const int32_t L = pimo::BytesToInt32(std::string_view(bs).substr(p + 4, 4));
    if (L < 20 || p + 4 + static_cast<size_t>(L) > bs.size()) {
      ADD_FAILURE() << "bad record length at " << p;
      break;
    }
    Rec r;
    r.t = pimo::BytesToInt64(std::string_view(bs).substr(p + 8, 8));
    r.txid = pimo::BytesToInt64(std::string_view(bs).substr(p + 16, 8));
    auto packet = pimo::SnappyDecode(std::string_view(bs).substr(p + 24, L - 20));
    EXPECT_TRUE(packet.ok());
    if (packet.ok()) {
      r.packetLen = packet->size();
      stub::DecodeStub d(*packet);
      auto m = d.ToMapField();
      auto l = d.ToStrArray();
      EXPECT_TRUE(m.ok() && l.ok());
      EXPECT_EQ(static_cast<size_t>(d.custor), packet->size());
      if (m.ok()) {
        for (const auto& [k, v] : *m) r.puts[k] = std::string(v);
      }
      if (l.ok()) r.dels = *l;
    }
    out.push_back(std::move(r));
    p += 4 + L;
  }
  return out;
}

// The binary log and store of an importing node, as the log administrator
// sees them; the store is a second fake cluster's real store.
class Files : public level1::LogFiles {
 public:
  Error AppendBinLog(std::string_view record, int64_t t) override {
    bin.append(record);
    if (t > lastTime) lastTime = t;
    return Error();
  }
  int64_t LastTime() override { return lastTime; }
  int64_t LastTxid() override { return 0; }
  Num FileAfter(int64_t) override { return Num{}; }
  Result<std::string> ReadRotated(int32_t) override { return Error::Code(201); }
  Result<std::string> ReadLiveGzip() override { return util::GzipWrite(bin); }
  Error AppendCache(std::string_view, int64_t, int64_t) override { return Error(); }
  Error ReplayCache(const std::function<Replayed(std::string_view)>&) override { return Error(); }
  std::string bin;
  int64_t lastTime = 0;
};

class Store : public level1::KVStore {
 public:
  explicit Store(db::ldb& s) : s_(s) {}
  Error Batch(const db::KV& puts, const std::vector<std::string>& dels) override {
    return s_.Batch(puts, dels);
  }
  Error Put(const std::string& k, const std::string& v) override { return s_.Put(k, v); }
  Result<std::string> Get(const std::string& k) override { return s_.Get(k); }
  Error Del(const std::string& k) override { return s_.Del(k); }
  Result<std::vector<std::string>> KeysPrefix(const std::string& p) override {
    return s_.GetKeysPrefix(p);
  }

 private:
  db::ldb& s_;
};

class ExportTest : public ::testing::Test {
 protected:
  ExportTest() {
    fc.node.localClock = [this] { return now.load(); };
    api = fc.api();
    api.WriteBatchLogRecord = [this](const db::KV& puts, const std::vector<std::string>& dels) {
      level1::batchLog b;
      b.batch.__set_Kvmap(puts);
      b.batch.__set_Dels(dels);
      b.txid = ++txid;
      b.timenano = fc.node.TimeNano();
      return b.toBuffer();
    };
  }

  // Table T: three columns, two indexes; rows 1..n, every third row without
  // indexed values, every fifth sharing its "city" value.
  void Fill(RawTable& t, int64_t n) {
    t.Define({{"name", ""}, {"city", ""}, {"zip", ""}}, {{"city", 0}, {"zip", 0}});
    for (int64_t id = 1; id <= n; ++id) {
      std::map<std::string, std::string> f{{"name", "n" + std::to_string(id)}};
      if (id % 3 == 0) {
        t.Row(id, {}, f);
      } else {
        t.Row(id,
              {{"city", id % 5 == 0 ? "same" : "c" + std::to_string(id)},
               {"zip", std::string(24, static_cast<char>('a' + id % 7))}},
              f);
      }
    }
  }

  // Every key of the six families of table in the store, with its value as
  // the export must give it (row values out of their envelope).
  std::map<std::string, std::string> Expected(const std::string& table) {
    std::map<std::string, std::string> out;
    std::vector<std::string> fam = KeyLevel2.Tables(table);
    for (size_t i = 0; i < fam.size(); ++i) {
      for (const std::string& k : fc.Keys(fam[i])) {
        if (i >= 4 && k != fam[i]) continue;  // the definitions are whole keys
        std::string v = fc.store.Get(k).value();
        if (i == 0) v = level1::decodeDataBeen(v).value().Value;
        out[k] = v;
      }
    }
    return out;
  }

  FakeCluster fc;
  ClusterApi api;
  std::atomic<int64_t> now{1700000000 * kSec};
  std::atomic<int64_t> txid{100};
};

TEST_F(ExportTest, OneRecordPerFamilyInOrderHoldingEveryKey) {
  RawTable t(api, "orders");
  Fill(t, 60);
  Result<std::string> gz = Export(api, "orders");
  ASSERT_TRUE(gz.ok()) << gz.error().Describe();
  ASSERT_FALSE(util::CheckGzip(*gz));
  // One stream, byte for byte what compressing the records at once gives.
  std::string plain;
  ASSERT_FALSE(util::UnGzip(*gz, &plain));
  EXPECT_EQ(util::GzipWrite(plain).value(), *gz);
  std::vector<Rec> recs = Walk(*gz);
  const std::vector<std::string> fam = KeyLevel2.Tables("orders");
  ASSERT_EQ(recs.size(), 5u);  // rows, entries, counters, stubs, definition
  std::map<std::string, std::string> all;
  std::set<int64_t> txids;
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_TRUE(recs[i].dels.empty());
    EXPECT_EQ(recs[i].t, now.load());
    txids.insert(recs[i].txid);
    for (const auto& [k, v] : recs[i].puts) {
      EXPECT_TRUE(k.starts_with(fam[i])) << i << " " << k;
      all[k] = v;
    }
  }
  EXPECT_EQ(txids.size(), recs.size());
  EXPECT_EQ(recs[4].puts.count(KeyLevel2.Table("orders")), 1u);
  EXPECT_EQ(all, Expected("orders"));
  // Row values are plain row records.
  for (const auto& [k, v] : recs[0].puts) {
    auto row = stub::DecodeTableStub(v);
    ASSERT_TRUE(row.ok()) << k;
    EXPECT_EQ(KeyLevel2.SeqKey("orders", row->ID), k);
  }
}

TEST_F(ExportTest, ImportOnAnotherNodeGivesTheSameRows) {
  RawTable t(api, "orders");
  Fill(t, 200);
  Result<std::string> gz = Export(api, "orders");
  ASSERT_TRUE(gz.ok()) << gz.error().Describe();

  FakeCluster other;
  other.node.UUID.store(2);
  Files files;
  Store store(other.store);
  level1::LogAdmin vk(other.node, files, store, nullptr, nullptr, nullptr);
  ASSERT_FALSE(vk.parseGzfile(*gz, ""));
  EXPECT_EQ(vk.SyncCount(), 5);

  // The same keys; row values in the importing node's envelope.
  std::vector<std::string> mine = fc.Keys("2_");
  EXPECT_EQ(other.Keys("2_"), mine);
  for (const std::string& k : mine) {
    const std::string a = fc.store.Get(k).value();
    const std::string b = other.store.Get(k).value();
    if (k.starts_with("2_0_")) {
      auto ra = level1::decodeDataBeen(a);
      auto rb = level1::decodeDataBeen(b);
      ASSERT_TRUE(ra.ok() && rb.ok()) << k;
      EXPECT_EQ(ra->Value, rb->Value) << k;
      EXPECT_TRUE(rb->IsLocal);
    } else {
      EXPECT_EQ(a, b) << k;
    }
  }

  // The queries of both nodes agree.
  Level2 here(fc.node, fc.api(), nullptr);
  Level2 there(other.node, other.api(), nullptr);
  auto same = [](const Result<Stubs>& a, const Result<Stubs>& b) {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ(a.value()[i].ID, b.value()[i].ID);
      EXPECT_EQ(a.value()[i].Field, b.value()[i].Field);
    }
  };
  stub::TableStub s;
  s.Tablename = "orders";
  Result<Stubs> rows = there.SelectsByIdLimit(0, s, 1, 1000);
  EXPECT_EQ(rows->size(), 200u);
  same(here.SelectsByIdLimit(0, s, 1, 1000), rows);
  same(here.SelectsByIdx(0, "orders", "city", "same"),
       there.SelectsByIdx(0, "orders", "city", "same"));
  const std::string zip(24, 'c');
  same(here.SelectByIdxDescLimit(0, "orders", "zip", zip, 200, 5),
       there.SelectByIdxDescLimit(0, "orders", "zip", zip, 200, 5));
  EXPECT_EQ(there.SelectId(0, s).value(), 200);
}

// The records carry the time of the export: the plain import skips a file
// older than three seconds before its own last logged write, the forced one
// applies it.
TEST_F(ExportTest, PlainImportSkipsAnOldExportForcedImportAppliesIt) {
  RawTable t(api, "orders");
  Fill(t, 10);
  Result<std::string> gz = Export(api, "orders");
  ASSERT_TRUE(gz.ok());
  FakeCluster other;
  Files files;
  files.lastTime = now.load() + 10 * kSec;
  Store store(other.store);
  level1::LogAdmin vk(other.node, files, store, nullptr, nullptr, nullptr);
  ASSERT_FALSE(vk.parseGzfile(*gz, ""));
  EXPECT_TRUE(other.Keys("2_").empty());
  ASSERT_FALSE(vk.ForcedCoverageParseGzfile(*gz, "", 0));
  EXPECT_EQ(other.Keys("2_"), fc.Keys("2_"));
}

TEST_F(ExportTest, FamiliesPresentDecideTheRecords) {
  // Rows without any index: rows, the row-id counter, the definition.
  RawTable plain(api, "plain");
  plain.Define({{"a", ""}}, {});
  plain.Row(1);
  plain.Row(2);
  std::vector<Rec> recs = Walk(Export(api, "plain").value());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].puts.size(), 2u);
  EXPECT_EQ(
      recs[1].puts,
      (std::map<std::string, std::string>{{KeyLevel2.MaxSeqForId("plain"), testing::Num(2)}}));
  EXPECT_EQ(recs[2].puts.begin()->first, KeyLevel2.Table("plain"));

  // A topic table: exported under the topic name and its suffix, with the
  // topic definition.
  const std::string topic = key::Topic("news");
  RawTable tt(api, topic);
  tt.Row(1);
  stub::TableStub d;
  d.Tablename = "news";
  d.__set_Field({{"msg", ""}});
  tt.Put(KeyLevel2.TableMQ(topic), stub::EncodeTableStub(d).value());
  recs = Walk(Export(api, topic).value());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].puts.size(), 1u);
  EXPECT_EQ(recs[2].puts.begin()->first, KeyLevel2.TableMQ(topic));
  EXPECT_EQ(stub::DecodeTableStub(recs[2].puts.begin()->second)->Tablename, "news");
}

// Keys of a table whose checksum text begins with the digits of this one's
// are never taken.
TEST_F(ExportTest, NeighbourTableKeysStayOut) {
  RawTable t(api, "orders");
  t.Define({{"c", ""}}, {{"c", 0}});
  t.Row(1, {{"c", "v"}});
  const std::string c = key::tr("orders");
  for (const std::string& k :
       {"2_0_" + c + "7_id_1", "2_1_" + c + "7_c_v_1", "2_2_" + c + "7_id", "2_3_" + c + "7_id_1",
        "2_5_" + c + "7", "2_6_" + c + "7", "2_5_" + c + "_x"}) {
    t.Put(k, "neighbour");
  }
  std::vector<Rec> recs = Walk(Export(api, "orders").value());
  std::map<std::string, std::string> all;
  for (const Rec& r : recs) all.insert(r.puts.begin(), r.puts.end());
  EXPECT_EQ(all, Expected("orders"));
  for (const auto& [k, v] : all) EXPECT_NE(v, "neighbour") << k;

  // A name that holds only a neighbour's keys has nothing to export.
  Result<std::string> none = Export(api, "nosuch");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "411");
}

// A row that no storing node gives is left out; the export still succeeds.
TEST_F(ExportTest, UnreadableRowIsLeftOut) {
  RawTable t(api, "orders");
  t.Row(1);
  t.Row(2);
  t.Row(3);
  const std::string gone = KeyLevel2.SeqKey("orders", 2);
  ClusterApi a = api;
  a.GetValue = [inner = api.GetValue, gone](const std::string& k) {
    if (k == gone) return Result<std::optional<std::string>>(Error::Code(506));
    return inner(k);
  };
  std::vector<Rec> recs = Walk(Export(a, "orders").value());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].puts.size(), 2u);
  EXPECT_EQ(recs[0].puts.count(gone), 0u);

  // When no row at all can be read, there is no row record.
  a.GetValue = [](const std::string&) { return Result<std::optional<std::string>>(std::nullopt); };
  recs = Walk(Export(a, "orders").value());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].puts.begin()->first.starts_with("2_2_"));
}

// The bound: the packets of a table may come to maxBytes and no more; over it
// the export is refused, and a listing that cannot fit reads no value.
TEST_F(ExportTest, SizeBound) {
  RawTable t(api, "orders");
  Fill(t, 100);
  std::vector<Rec> recs = Walk(Export(api, "orders").value());
  size_t total = 0;
  for (const Rec& r : recs) total += r.packetLen;

  struct Case {
    size_t maxBytes;
    bool ok;
  } cases[] = {{total, true}, {total - 1, false}, {total / 2, false}, {1, false}, {0, false}};
  for (const Case& c : cases) {
    Result<std::string> r = Export(api, "orders", ExportLimits{c.maxBytes});
    EXPECT_EQ(r.ok(), c.ok) << c.maxBytes;
    if (!r.ok()) EXPECT_EQ(r.error().text(), kExportTooLarge) << c.maxBytes;
  }

  std::atomic<int> reads{0};
  ClusterApi counted = api;
  counted.GetValue = [&reads, inner = api.GetValue](const std::string& k) {
    reads.fetch_add(1);
    return inner(k);
  };
  Result<std::string> r = Export(counted, "orders", ExportLimits{1000});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kExportTooLarge);
  EXPECT_EQ(reads.load(), 0);  // 100 rows cannot fit in 1000 bytes: refused at the listing
}

}  // namespace
}  // namespace vask::level2
