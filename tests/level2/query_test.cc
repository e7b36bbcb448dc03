// The queries over a stand-alone fake cluster (a real local store). Rows,
// index entries, stubs and counters are written here key by key in the
// layout of the row writes, so each case sets up exactly the store it needs
// (gaps, entries whose row is gone, stubs of other values).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "key/key.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "level2/raw_table.h"
#include "pimo/util/bytes.h"
#include "stub/serialize.h"
#include "stub/stub_types.h"
#include "util/checksum.h"
#include "util/thrift_codec.h"

namespace vask::level2 {
namespace {

using key::KeyLevel2;
using testing::FakeCluster;
using testing::Num;
using testing::RawTable;
using testing::VText;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const std::string T = "orders";

class QueryTest : public ::testing::Test {
 protected:
  QueryTest() : l2(fc.node, fc.api(), nullptr), raw(fc.api(), T) {}

  void Put(const std::string& k, const std::string& v) { raw.Put(k, v); }
  void Del(const std::string& k) { raw.Del(k); }
  void Row(int64_t id, const std::map<std::string, std::string>& idx = {}) { raw.Row(id, idx); }

  // The row ids of a list, in order ({-1} for an error).
  static std::vector<int64_t> Ids(const Result<Stubs>& r) {
    std::vector<int64_t> out;
    if (!r.ok()) return {-1};
    for (const auto& s : r.value()) out.push_back(s.ID);
    return out;
  }

  FakeCluster fc;
  Level2 l2;
  RawTable raw;
};

stub::TableStub Named(const std::string& t, int64_t id = 0) {
  stub::TableStub s;
  s.Tablename = t;
  s.ID = id;
  return s;
}

// ---- the numbers ----

TEST_F(QueryTest, SelectIdIsTheRowIdCounterAndAbsentIs410) {
  Result<int64_t> none = l2.SelectId(0, Named(T));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "410");  // never the store's own text
  Row(1);
  Row(2);
  Row(3);
  EXPECT_EQ(l2.SelectId(0, Named(T)).value(), 3);
  Del(KeyLevel2.SeqKey(T, 3));
  EXPECT_EQ(l2.SelectId(0, Named(T)).value(), 3);
}

TEST_F(QueryTest, SelectIdByIdxIsTheHighestExistingEntry) {
  Result<int64_t> none = l2.SelectIdByIdx(0, T, "k", "a");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "410");
  for (int64_t id = 1; id <= 3; ++id) Row(id, {{"k", "a"}});
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", "a").value(), 3);
  Del(KeyLevel2.IndexKey(T, "k", "a", 3));
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", "a").value(), 2);
  // An entry whose row is gone still counts.
  Del(KeyLevel2.SeqKey(T, 2));
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", "a").value(), 2);
  Del(KeyLevel2.IndexKey(T, "k", "a", 2));
  Del(KeyLevel2.IndexKey(T, "k", "a", 1));
  Result<int64_t> empty = l2.SelectIdByIdx(0, T, "k", "a");
  ASSERT_TRUE(empty.ok());  // the counter is still there
  EXPECT_EQ(empty.value(), 0);
}

TEST_F(QueryTest, SelectIdByIdxSeqReadsOneEntry) {
  Row(7, {{"k", "a"}});
  Row(9, {{"k", "a"}});
  EXPECT_EQ(l2.SelectIdByIdxSeq(0, T, "k", "a", 2).value(), 9);
  Del(KeyLevel2.SeqKey(T, 9));  // the row is not looked at
  EXPECT_EQ(l2.SelectIdByIdxSeq(0, T, "k", "a", 2).value(), 9);
  Del(KeyLevel2.IndexKey(T, "k", "a", 1));
  struct Case {
    int64_t seq;
    std::string err;
  } cases[] = {{1, "410"}, {3, "410"}, {0, "401"}, {-1, "401"}, {kMax, "410"}};
  for (const Case& c : cases) {
    Result<int64_t> r = l2.SelectIdByIdxSeq(0, T, "k", "a", c.seq);
    ASSERT_FALSE(r.ok()) << c.seq;
    EXPECT_EQ(r.error().text(), c.err) << c.seq;
  }
}

// ---- rows by id ----

TEST_F(QueryTest, SelectByIdReadsTheRowOr410) {
  Row(4, {{"k", "a"}});
  Result<stub::TableStub> r = l2.SelectById(0, Named(T, 4));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ID, 4);
  EXPECT_EQ(r->Field.at("c"), "r4");
  EXPECT_EQ(r->Idx.count("k"), 1u);
  struct Case {
    stub::TableStub row;
    std::string err;
  } cases[] = {{Named(T, 5), "410"},  {Named("nosuch", 4), "410"}, {Named(T, 0), "401"},
               {Named(T, -3), "401"}, {Named("", 4), "401"},       {Named(T, kMax), "410"}};
  for (const Case& c : cases) {
    Result<stub::TableStub> e = l2.SelectById(0, c.row);
    ASSERT_FALSE(e.ok()) << c.row.Tablename << " " << c.row.ID;
    EXPECT_EQ(e.error().text(), c.err) << c.row.Tablename << " " << c.row.ID;
  }
}

TEST_F(QueryTest, SelectsByIdLimitWindowsAtTheirBounds) {
  for (int64_t id = 1; id <= 5; ++id) Row(id);
  Del(KeyLevel2.SeqKey(T, 1));
  Del(KeyLevel2.SeqKey(T, 2));
  // Row reads are counted: a very negative start must read from id 1 on, not
  // its way up from there (a read past a bound fails the query instead of
  // running for ever).
  ClusterApi counted = fc.api();
  int reads = 0;
  counted.GetValue = [&reads, inner = fc.api().GetValue](const std::string& k) {
    if (++reads > 1000) throw std::runtime_error("read past the bound");
    return inner(k);
  };
  Level2 q(fc.node, counted, nullptr);
  struct Case {
    int64_t start, limit;
    std::vector<int64_t> ids;
  } cases[] = {
      {1, 2, {3, 4}},   {1, -1, {}},  {1, kMin, {}},     {kMin, 10, {3, 4, 5}},
      {-5, 1, {3}},     {5, 10, {5}}, {6, 10, {}},       {4, kMax, {4, 5}},
      {kMax, kMax, {}}, {3, 1, {3}},  {0, 3, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    reads = 0;
    EXPECT_EQ(Ids(q.SelectsByIdLimit(0, Named(T), c.start, c.limit)), c.ids)
        << c.start << " " << c.limit;
    EXPECT_LE(reads, 5) << c.start << " " << c.limit;
  }
  Result<Stubs> zero = q.SelectsByIdLimit(0, Named(T), 1, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "401");
  Result<Stubs> noName = q.SelectsByIdLimit(0, Named(""), 1, 5);
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().text(), "401");
  Result<Stubs> unknown = q.SelectsByIdLimit(0, Named("nosuch"), 1, 5);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

// Ids and counters at the top of int64: every walk stops at its bound.
TEST_F(QueryTest, IdWalksNearTheLargestIdStopWithoutOverflow) {
  Row(kMax - 1, {{"k", "a"}});
  Row(kMax, {{"k", "a"}});
  EXPECT_EQ(Ids(l2.SelectsByIdLimit(0, Named(T), kMax - 1, kMax)),
            (std::vector<int64_t>{kMax - 1, kMax}));
  EXPECT_EQ(Ids(l2.SelectsByIdLimit(0, Named(T), kMax, kMax)), (std::vector<int64_t>{kMax}));
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "a", kMax - 1, kMax)),
            (std::vector<int64_t>{kMax - 1, kMax}));
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "a", kMax, kMax)), (std::vector<int64_t>{kMax}));
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "a", kMax, kMax)),
            (std::vector<int64_t>{kMax, kMax - 1}));
  EXPECT_EQ(l2.SelectId(0, Named(T)).value(), kMax);

  // An entry counter at the top: the walks over entry numbers stop there too.
  const std::string v = "top";
  Put(KeyLevel2.IndexKey(T, "k", v, kMax), Num(kMax));
  Put(KeyLevel2.MaxSeqForIdx(T, "k", v), Num(kMax));
  stub::IdxStub st;
  st.__set_IdxMap({{"k", KeyLevel2.IndexKey(T, "k", v, kMax)}});
  Put(KeyLevel2.PteToIdxStub(T, kMax), util::TEncode(st).value());
  // The row holds the value its entry names.
  stub::TableStub top = Named(T, kMax);
  top.__set_Field({{"k", v}});
  top.__set_Idx({{"k", 0}});
  Put(KeyLevel2.SeqKey(T, kMax), stub::EncodeTableStub(top).value());
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", v).value(), kMax);
  EXPECT_EQ(l2.SelectIdByIdxSeq(0, T, "k", v, kMax).value(), kMax);
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", v, kMax, 5)), (std::vector<int64_t>{kMax}));
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", v, kMax, 1)), (std::vector<int64_t>{kMax}));
}

// The row body is read under the row key's stripe held for reading: an
// update (writer) of the row waits, other readers do not.
TEST_F(QueryTest, RowReadHoldsTheRowStripeForReading) {
  Row(1, {{"k", "a"}});
  Level2* self = nullptr;
  int checked = 0;
  ClusterApi watched = fc.api();
  watched.GetValue = [&self, &checked, inner = fc.api().GetValue](const std::string& k) {
    EXPECT_FALSE(self->strLock.TryLock(k)) << k;
    if (self->strLock.TryRLock(k)) {
      self->strLock.RUnlock(k);
    } else {
      ADD_FAILURE() << "stripe held for writing: " << k;
    }
    ++checked;
    return inner(k);
  };
  Level2 w(fc.node, watched, nullptr);
  self = &w;
  EXPECT_EQ(w.SelectById(0, Named(T, 1))->ID, 1);
  EXPECT_EQ(Ids(w.SelectsByIdx(0, T, "k", "a")), (std::vector<int64_t>{1}));
  EXPECT_EQ(checked, 2);
  // Released afterwards.
  const std::string k = KeyLevel2.SeqKey(T, 1);
  ASSERT_TRUE(w.strLock.TryLock(k));
  w.strLock.Unlock(k);
}

// ---- rows of index values ----

TEST_F(QueryTest, SelectByIdxAndSelectsByIdxSkipEntriesWithoutRows) {
  for (int64_t id = 1; id <= 5; ++id) Row(id, {{"k", "a"}});
  Row(6, {{"k", "b"}});
  EXPECT_EQ(l2.SelectByIdx(0, T, "k", "a")->ID, 1);
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", "a")), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  Del(KeyLevel2.SeqKey(T, 1));              // entry 1 stays, its row is gone
  Del(KeyLevel2.IndexKey(T, "k", "a", 2));  // entry 2 is gone, its row stays
  EXPECT_EQ(l2.SelectByIdx(0, T, "k", "a")->ID, 3);
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", "a")), (std::vector<int64_t>{3, 4, 5}));

  for (const std::string v : {"nosuch", ""}) {
    Result<stub::TableStub> none = l2.SelectByIdx(0, T, "k", v);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "410");
    Result<Stubs> all = l2.SelectsByIdx(0, T, "k", v);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->empty());
  }
  // Entries present but none leads to a row.
  Del(KeyLevel2.SeqKey(T, 6));
  Result<stub::TableStub> gone = l2.SelectByIdx(0, T, "k", "b");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "410");
  for (const auto& [t, i] : std::vector<std::pair<std::string, std::string>>{{"", "k"}, {T, ""}}) {
    EXPECT_EQ(l2.SelectByIdx(0, t, i, "a").error().text(), "401");
    EXPECT_EQ(l2.SelectsByIdx(0, t, i, "a").error().text(), "401");
    EXPECT_EQ(l2.SelectIdByIdx(0, t, i, "a").error().text(), "401");
  }
}

TEST_F(QueryTest, SelectsByIdxLimitCountsTheOffsetAcrossValues) {
  Row(1, {{"k", "a"}});
  Row(2, {{"k", "b"}});
  Row(3, {{"k", "a"}});
  Row(4, {{"k", "b"}});
  Row(5, {{"k", "c"}});
  Row(6, {{"k", "c"}});
  Del(KeyLevel2.SeqKey(T, 5));  // c's oldest entry has no row
  using V = std::vector<std::string>;
  struct Case {
    V values;
    int64_t start, limit;
    std::vector<int64_t> ids;
  } cases[] = {
      {{"a", "b"}, 1, 2, {3, 2}},         // a's newer row, then b's older one
      {{"a", "b"}, 0, 10, {1, 3, 2, 4}},  // values in list order, each oldest first
      {{"a", "a"}, 0, 10, {1, 3}},        // a value given twice counts once
      {{"b", "a", "b"}, 0, 3, {2, 4, 1}},
      {{"c", "a"}, 1, 10, {6, 1, 3}},  // c's entry without a row counts for the offset
      {{"c"}, 0, 10, {6}},             // ... but not for the limit
      {{"a", "b"}, 4, 10, {}},
      {{"a", "b"}, kMax, 10, {}},
      {{"a", "b"}, 0, -1, {}},
      {{"a", "b"}, 0, kMin, {}},
      {{"a", "b"}, 0, kMax, {1, 3, 2, 4}},
      {{}, 0, 10, {}},
      {{"nosuch", "b"}, 1, 1, {4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(l2.SelectsByIdxLimit(0, T, "k", c.values, c.start, c.limit)), c.ids)
        << ::testing::PrintToString(c.values) << " " << c.start << " " << c.limit;
  }
  struct Bad {
    std::string t, i;
    int64_t start, limit;
  } bad[] = {{T, "k", -1, 5}, {T, "k", kMin, 5}, {T, "k", 0, 0}, {"", "k", 0, 5}, {T, "", 0, 5}};
  for (const Bad& b : bad) {
    Result<Stubs> r = l2.SelectsByIdxLimit(0, b.t, b.i, {"a"}, b.start, b.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "401");
  }
}

// Value "v" is held by rows 2, 4, 6 and 8 (entries 1 to 4); the other rows up
// to the highest id 10 hold "w" or nothing.
class WindowTest : public QueryTest {
 protected:
  WindowTest() {
    for (int64_t id = 1; id <= 10; ++id) {
      if (id % 2 == 0 && id <= 8) {
        Row(id, {{"k", "v"}});
      } else if (id == 3 || id == 9) {
        Row(id, {{"k", "w"}});
      } else {
        Row(id);
      }
    }
  }
};

TEST_F(WindowTest, DescendingWindow) {
  struct Case {
    int64_t start, limit;
    std::vector<int64_t> ids;
  } cases[] = {
      {8, 10, {8, 6, 4, 2}}, {7, 2, {6, 4}},  // the walk steps down from a row without the value
      {9, 10, {8, 6, 4, 2}},                  // one below the highest id
      {10, 10, {}},                           // the highest id, a row without the value: nothing
      {kMax, 10, {}},        {2, 10, {2}},   {1, 10, {}}, {0, 10, {}},
      {kMin, 10, {}},        {8, 0, {}},     {8, -1, {}}, {8, 1, {8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "v", c.start, c.limit)), c.ids)
        << c.start << " " << c.limit;
  }
  Del(KeyLevel2.SeqKey(T, 6));  // an entry whose row is gone is left out
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "v", 8, 2)), (std::vector<int64_t>{8, 4}));
}

TEST_F(WindowTest, AscendingWindow) {
  struct Case {
    int64_t start, limit;
    std::vector<int64_t> ids;
  } cases[] = {
      {0, 10, {2, 4, 6, 8}},  // a start below 1 runs from the oldest entry
      {kMin, 2, {2, 4}},     {1, 10, {2, 4, 6, 8}}, {3, 2, {4, 6}}, {8, 10, {8}},
      {9, 10, {}},  // above every entry of the value: nothing
      {10, 10, {}},          {kMax, 10, {}},        {4, 0, {}},     {4, -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "v", c.start, c.limit)), c.ids)
        << c.start << " " << c.limit;
  }
  // A value without entries, and one without a counter.
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "nosuch", 0, 10)), std::vector<int64_t>{});
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "nosuch", 8, 10)), std::vector<int64_t>{});
}

// Value "x" and value "x_1" share a key prefix ("..._x_"); no query takes the
// entries of one for the other.
TEST_F(QueryTest, ValueXNeverTakesTheEntriesOfValueX1) {
  Row(1, {{"k", "x_1"}});
  Row(2, {{"k", "x"}});
  Row(3, {{"k", "x_1"}});
  Row(4, {{"k", "x_1"}});
  Row(5, {{"k", "x"}});
  Row(6, {{"k", "x_1"}});
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", "x")), (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", "x_1")), (std::vector<int64_t>{1, 3, 4, 6}));
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", "x").value(), 2);
  EXPECT_EQ(l2.SelectByIdx(0, T, "k", "x")->ID, 2);
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "x", 3, 10)), (std::vector<int64_t>{5}));
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "x", 1, 10)), (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "x", 4, 10)), (std::vector<int64_t>{2}));
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "x", 6, 10)), std::vector<int64_t>{});
  EXPECT_EQ(Ids(l2.SelectsByIdxLimit(0, T, "k", {"x", "x_1"}, 1, 3)),
            (std::vector<int64_t>{5, 1, 3}));
}

// A stub naming an entry of this value's prefix followed by more than digits
// (another value's entry, or a damaged key) does not start a window.
TEST_F(QueryTest, WindowStartNeedsDigitsAfterThePrefix) {
  Row(1, {{"k", "v"}});
  Row(2, {{"k", "v"}});
  Row(3, {{"k", "v"}});
  struct Case {
    std::string stubKey;
  } cases[] = {{KeyLevel2.IndexName(T, "k", "v") + "2x"},
               {KeyLevel2.IndexName(T, "k", "v") + "-2"},
               {KeyLevel2.IndexName(T, "k", "v") + "+2"},
               {KeyLevel2.IndexName(T, "k", "v") + "99999999999999999999"},
               {"zz" + KeyLevel2.IndexName(T, "k", "v") + "2"}};
  for (const Case& c : cases) {
    stub::IdxStub st;
    st.__set_IdxMap({{"k", c.stubKey}});
    Put(KeyLevel2.PteToIdxStub(T, 2), util::TEncode(st).value());
    // Row 2's stub does not count: the descending walk goes on to row 1.
    EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "v", 2, 10)), (std::vector<int64_t>{1}))
        << c.stubKey;
    // Ascending from 2: row 3 is the first that holds the value.
    EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "v", 2, 10)), (std::vector<int64_t>{3}))
        << c.stubKey;
  }
  // A stub that does not decode counts as none.
  Put(KeyLevel2.PteToIdxStub(T, 2), std::string("\xff\xff\xff", 3));
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "v", 2, 10)), (std::vector<int64_t>{1}));
}

TEST_F(QueryTest, IndexValuesFrom20BytesUseTheirCrc64Text) {
  const std::string v19(19, 'q');
  const std::string v20(20, 'q');
  Row(1, {{"k", v19}});
  Row(2, {{"k", v20}});
  Row(3, {{"k", v20}});
  // The keys the queries read, fixed here: raw text below 20 bytes, the
  // decimal CRC-64 from 20 bytes on.
  ASSERT_TRUE(fc.api().Has(KeyLevel2.IndexKey(T, "k", v19, 1)));
  ASSERT_TRUE(fc.api().Has(KeyLevel2.IndexKey(T, "k", VText(v20), 2)));
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", v19)), (std::vector<int64_t>{1}));
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", v20)), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", v20).value(), 2);
  EXPECT_EQ(l2.SelectIdByIdxSeq(0, T, "k", v20, 1).value(), 2);
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", v20, 3, 5)), (std::vector<int64_t>{3}));
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", v20, 3, 5)), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(Ids(l2.SelectsByIdxLimit(0, T, "k", {v20, v19}, 1, 5)), (std::vector<int64_t>{3, 1}));
  // Entries written under a 20-byte value's own bytes are not its entries.
  Put(KeyLevel2.IndexKey(T, "k", v20, 1), Num(1));
  Put(KeyLevel2.MaxSeqForIdx(T, "k", v20), Num(1));
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", v20)), (std::vector<int64_t>{2, 3}));
}

// A value of `prefix` + 8 bytes whose CRC-64 is `target`: the CRC of a message
// of fixed length is affine in its bits, so the 8 tail bytes are solved for
// over GF(2).
std::string CrcTwin(const std::string& prefix, uint64_t target) {
  std::string m = prefix + std::string(8, '\0');
  const uint64_t base = util::CRC64(m);
  uint64_t pivVec[64] = {};
  uint64_t pivMask[64] = {};
  bool has[64] = {};
  for (int i = 0; i < 64; ++i) {
    std::string t = m;
    t[prefix.size() + i / 8] = static_cast<char>(t[prefix.size() + i / 8] ^ (1 << (i % 8)));
    uint64_t v = util::CRC64(t) ^ base;
    uint64_t mask = uint64_t{1} << i;
    for (int b = 63; b >= 0 && v != 0; --b) {
      if (((v >> b) & 1) == 0) continue;
      if (!has[b]) {
        has[b] = true;
        pivVec[b] = v;
        pivMask[b] = mask;
        break;
      }
      v ^= pivVec[b];
      mask ^= pivMask[b];
    }
  }
  uint64_t want = target ^ base;
  uint64_t sel = 0;
  for (int b = 63; b >= 0; --b) {
    if (((want >> b) & 1) == 0) continue;
    if (!has[b]) throw std::runtime_error("no CRC twin");
    want ^= pivVec[b];
    sel ^= pivMask[b];
  }
  for (int i = 0; i < 64; ++i) {
    if ((sel >> i) & 1) {
      m[prefix.size() + i / 8] = static_cast<char>(m[prefix.size() + i / 8] ^ (1 << (i % 8)));
    }
  }
  return m;
}

// An entry leads to its row only while the row holds the value asked for:
// two values of 20 bytes or more with one CRC-64 share entries, and an entry
// left behind by two nodes updating one row at once points to a row that
// holds another value. Neither row is an answer for the other value.
TEST_F(QueryTest, EntriesOfARowThatHoldsAnotherValueAreSkipped) {
  const std::string a = "a value of well over twenty bytes";
  const std::string b = CrcTwin("another value, just as long ", util::CRC64(a));
  ASSERT_NE(a, b);
  ASSERT_EQ(VText(a), VText(b));
  Row(1, {{"k", a}});
  Row(2, {{"k", b}});
  Row(3, {{"k", a}});
  // Row 4 holds "y"; an entry of "x" still names it (a lost entry move).
  Row(4, {{"k", "y"}});
  Put(KeyLevel2.IndexKey(T, "k", "x", 1), Num(4));
  Put(KeyLevel2.MaxSeqForIdx(T, "k", "x"), Num(1));
  Row(5, {{"k", "x"}});

  struct Case {
    std::string value;
    std::vector<int64_t> all;   // SelectsByIdx
    std::vector<int64_t> desc;  // SelectByIdxDescLimit from row 4
  };
  // Descending from row 4: row 4 holds only "y", so "x" finds no start.
  const Case cases[] = {{a, {1, 3}, {3, 1}}, {b, {2}, {2}}, {"x", {5}, {}}, {"y", {4}, {4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", c.value)), c.all);
    EXPECT_EQ(l2.SelectByIdx(0, T, "k", c.value)->ID, c.all.front());
    EXPECT_EQ(Ids(l2.SelectsByIdxLimit(0, T, "k", {c.value}, 0, 10)), c.all);
    EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", c.value, 4, 10)), c.desc);
    EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", c.value, 0, 10)), c.all);
  }
}

// An entry is an answer only when its row's index stub names that very entry:
// a second entry of the same row and value (two writers of the row that each
// drew a number) and an entry of a row that has no stub are followed nowhere,
// so no row comes twice.
TEST_F(QueryTest, AnEntryCountsOnlyWhenTheRowsStubNamesIt) {
  Row(1, {{"k", "a"}});  // entry a 1, named by row 1's stub
  Row(2, {{"k", "a"}});  // entry a 2
  // Entry a 3 also points to row 1, entry a 4 to row 2 (their stubs name 1, 2).
  Put(KeyLevel2.IndexKey(T, "k", "a", 3), Num(1));
  Put(KeyLevel2.IndexKey(T, "k", "a", 4), Num(2));
  // Row 3 holds "a" and its stub names entry a 6; a 5 points to it as well.
  raw.Row(3, {{"k", "b"}});
  Put(KeyLevel2.IndexKey(T, "k", "a", 5), Num(3));
  Put(KeyLevel2.IndexKey(T, "k", "a", 6), Num(3));
  stub::IdxStub st;
  st.__set_IdxMap({{"k", KeyLevel2.IndexKey(T, "k", "a", 6)}});
  Put(KeyLevel2.PteToIdxStub(T, 3), util::TEncode(st).value());
  stub::TableStub r3;
  r3.Tablename = T;
  r3.ID = 3;
  r3.__set_Field({{"k", "a"}});
  r3.__set_Idx({{"k", 0}});
  Put(KeyLevel2.SeqKey(T, 3), stub::EncodeTableStub(r3).value());
  // Row 4 holds "a" and has no stub; entry a 7 points to it.
  Row(4);
  stub::TableStub r4 = r3;
  r4.ID = 4;
  Put(KeyLevel2.SeqKey(T, 4), stub::EncodeTableStub(r4).value());
  Put(KeyLevel2.IndexKey(T, "k", "a", 7), Num(4));
  Put(KeyLevel2.MaxSeqForIdx(T, "k", "a"), Num(7));

  const std::vector<int64_t> all{1, 2, 3};
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", "a")), all);
  EXPECT_EQ(l2.SelectByIdx(0, T, "k", "a")->ID, 1);
  EXPECT_EQ(Ids(l2.SelectsByIdxLimit(0, T, "k", {"a"}, 0, 10)), all);
  EXPECT_EQ(Ids(l2.SelectByIdxAscLimit(0, T, "k", "a", 0, 10)), all);
  EXPECT_EQ(Ids(l2.SelectByIdxDescLimit(0, T, "k", "a", 3, 10)), (std::vector<int64_t>{3, 2, 1}));
  // Past the first two entries, entries 3 to 5 are not their rows' own: rows
  // 1 and 2 do not come again.
  EXPECT_EQ(Ids(l2.SelectsByIdxLimit(0, T, "k", {"a"}, 2, 10)), (std::vector<int64_t>{3}));
}

// Queries while rows of the value come and go: every answer is a list of
// rows of that value in entry order, whatever mix of before and after it saw.
TEST_F(QueryTest, QueriesDuringWritesSeeOnlyRowsOfTheValueInOrder) {
  for (int64_t id = 1; id <= 20; ++id) Row(id, {{"k", "a"}});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t id = 21; id <= 220; ++id) {
      Row(id, {{"k", "a"}});
      Del(KeyLevel2.SeqKey(T, id - 20));
      Del(KeyLevel2.IndexKey(T, "k", "a", id - 20));
    }
    done.store(true);
  });
  auto check = [](const Result<Stubs>& r, bool ascending) {
    ASSERT_TRUE(r.ok()) << r.error().Describe();
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ(r.value()[i].Field.at("k"), "a");
      if (i > 0) {
        EXPECT_EQ(r.value()[i].ID > r.value()[i - 1].ID, ascending);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 200 && !done.load(); ++round) {
        switch ((round + t) % 4) {
          case 0:
            check(l2.SelectsByIdx(0, T, "k", "a"), true);
            break;
          case 1:
            check(l2.SelectByIdxDescLimit(0, T, "k", "a", 200, 10), false);
            break;
          case 2:
            check(l2.SelectByIdxAscLimit(0, T, "k", "a", 30, 10), true);
            break;
          default:
            check(l2.SelectsByIdxLimit(0, T, "k", {"a"}, 3, 10), true);
        }
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(Ids(l2.SelectsByIdx(0, T, "k", "a")).size(), 20u);
  EXPECT_EQ(l2.SelectIdByIdx(0, T, "k", "a").value(), 220);
}

// ---- failures of the store ----

// A store whose reads fail with its own text, and a row record that does not
// decode: the answer is "500", never the store's text and never an empty
// success.
TEST_F(QueryTest, StoreFailuresAnswer500) {
  Row(1, {{"k", "a"}});
  Row(2, {{"k", "a"}});
  ClusterApi broken = fc.api();
  std::string failKey;
  broken.GetLocal = [&failKey, inner = fc.api().GetLocal](const std::string& k) {
    if (k == failKey) return Result<std::string>(Error::Text("IO error: disk gone"));
    return inner(k);
  };
  Level2 b(fc.node, broken, nullptr);

  failKey = KeyLevel2.MaxSeqForId(T);
  EXPECT_EQ(b.SelectId(0, Named(T)).error().text(), "500");
  EXPECT_EQ(b.SelectsByIdLimit(0, Named(T), 1, 5).error().text(), "500");
  failKey = KeyLevel2.MaxSeqForIdx(T, "k", "a");
  EXPECT_EQ(b.SelectsByIdx(0, T, "k", "a").error().text(), "500");
  EXPECT_EQ(b.SelectIdByIdx(0, T, "k", "a").error().text(), "500");
  EXPECT_EQ(b.SelectByIdxAscLimit(0, T, "k", "a", 0, 5).error().text(), "500");
  failKey = KeyLevel2.IndexKey(T, "k", "a", 2);
  EXPECT_EQ(b.SelectsByIdx(0, T, "k", "a").error().text(), "500");
  EXPECT_EQ(b.SelectIdByIdxSeq(0, T, "k", "a", 2).error().text(), "500");
  failKey = KeyLevel2.PteToIdxStub(T, 2);
  EXPECT_EQ(b.SelectByIdxDescLimit(0, T, "k", "a", 2, 5).error().text(), "500");

  // A row that no node gives: "410" whatever the store said.
  ClusterApi noRow = fc.api();
  noRow.GetValue = [](const std::string&) {
    return Result<std::optional<std::string>>(Error::Text("leveldb: not found"));
  };
  Level2 n(fc.node, noRow, nullptr);
  EXPECT_EQ(n.SelectById(0, Named(T, 1)).error().text(), "410");
  EXPECT_TRUE(n.SelectsByIdx(0, T, "k", "a")->empty());

  // A stored row that does not decode.
  Put(KeyLevel2.SeqKey(T, 2), std::string("\x00\x05t", 3));
  EXPECT_EQ(l2.SelectById(0, Named(T, 2)).error().text(), "500");
  EXPECT_EQ(l2.SelectsByIdx(0, T, "k", "a").error().text(), "500");
  EXPECT_EQ(l2.SelectById(0, Named(T, 1))->ID, 1);
}

}  // namespace
}  // namespace vask::level2
