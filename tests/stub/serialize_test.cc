#include "stub/serialize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

// The bytes this thread allocates while tAllocating is set.
namespace {
thread_local bool tAllocating = false;
thread_local size_t tAllocated = 0;
}  // namespace

void* operator new(size_t n) {
  if (tAllocating) tAllocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (tAllocating) tAllocated += n;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vask::stub {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TableStub Row(std::string name, int64_t id) {
  TableStub ts;
  ts.Tablename = std::move(name);
  ts.ID = id;
  return ts;
}

// The 29-byte record of the documented example: table "t", id 1, column "a" = 01 02,
// index name "a".
const std::string kRecord29 = Bytes({0x00, 0x01, 0x74,                                //
                                     0,    0,    0,    0, 0, 0,    0, 1,              //
                                     0,    0,    0,    8, 1, 0x61, 0, 0, 0, 2, 1, 2,  //
                                     0,    0,    0,    2, 1, 0x61});

TEST(RowRecordTest, GoldenVectors) {
  TableStub empty = Row("", 0);
  auto e = EncodeTableStub(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, std::string(18, '\0'));

  TableStub ts = Row("t", 1);
  ts.__set_Field({{"a", Bytes({1, 2})}});
  ts.__set_Idx({{"a", 5}});  // the value is not stored
  auto r = EncodeTableStub(ts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kRecord29);

  auto d = DecodeTableStub(kRecord29);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->Tablename, "t");
  EXPECT_EQ(d->ID, 1);
  EXPECT_EQ(d->Field, (std::map<std::string, std::string>{{"a", Bytes({1, 2})}}));
  EXPECT_EQ(d->Idx, (std::map<std::string, int8_t>{{"a", 0}}));
}

TEST(RowRecordTest, RoundTripKeepsEveryField) {
  TableStub ts = Row("users", -1);
  ts.__set_Field({{"name", "bob"}, {"empty", ""}, {std::string(127, 'k'), std::string(1000, 'v')}});
  ts.__set_Idx({{"a", 0}, {"b", 0}, {"c", 0}});
  auto r = EncodeTableStub(ts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substr(7, 8), std::string(8, '\xff'));  // id -1 after "users"

  auto d = DecodeTableStub(*r);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->ID, -1);
  EXPECT_EQ(d->Field, ts.Field);
  EXPECT_EQ(d->Idx, ts.Idx);
  EXPECT_TRUE(d->__isset.Field && d->__isset.Idx);
  EXPECT_EQ(d->Field.at("empty"), "");
}

// A column named twice in one record: the later value is the row's, both in
// the row and in the field section read on its own.
TEST(RowRecordTest, LaterValueOfARepeatedColumnWins) {
  const std::string rec = Bytes({0x00, 0x01, 0x74, 0,  0, 0, 0,    0, 0, 0, 7,  //
                                 0,    0,    0,    14,                          //
                                 1,    0x61, 0,    0,  0, 1, 0x78,              //
                                 1,    0x61, 0,    0,  0, 1, 0x79,              //
                                 0,    0,    0,    0});
  auto d = DecodeTableStub(rec);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->ID, 7);
  EXPECT_EQ(d->Field, (std::map<std::string, std::string>{{"a", "y"}}));
  EXPECT_TRUE(d->Idx.empty());

  DecodeStub ds(rec);
  ds.custor = 11;
  auto f = ds.ToMapField();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 1u);
  EXPECT_EQ(f->at("a"), "y");
  EXPECT_EQ(ds.custor, 11 + 4 + 14);
}

TEST(RowRecordTest, EmptySectionsDecodePresentAndEmpty) {
  auto d = DecodeTableStub(std::string(18, '\0'));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->__isset.Field);
  EXPECT_TRUE(d->Field.empty());
  EXPECT_TRUE(d->__isset.Idx);
  EXPECT_TRUE(d->Idx.empty());
}

TEST(RowRecordTest, NameSetTotal) {
  EncodeStub enc;
  ASSERT_TRUE(enc.MapIdxToBytes(std::map<std::string, int8_t>{{"a", 1}, {"b", 2}, {"c", 3}}).ok());
  EXPECT_EQ(enc.Buf.substr(0, 4), Bytes({0, 0, 0, 6}));
  DecodeStub dec(enc.Buf);
  auto idx = dec.ToIdx();
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, (std::map<std::string, int8_t>{{"a", 0}, {"b", 0}, {"c", 0}}));
  EXPECT_EQ(dec.custor, 10);
}

TEST(RowRecordTest, TextList) {
  EncodeStub enc;
  ASSERT_TRUE(enc.StringArrayToBytes(std::vector<std::string>{"abc", "de"}).ok());
  EXPECT_EQ(enc.Buf, Bytes({0, 0, 0, 7, 3, 0x61, 0x62, 0x63, 2, 0x64, 0x65}));
  DecodeStub dec(enc.Buf);
  auto l = dec.ToStrArray();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(dec.custor, 11);

  EncodeStub none, empty;
  ASSERT_TRUE(none.StringArrayToBytes(nullptr).ok());
  ASSERT_TRUE(empty.StringArrayToBytes(std::vector<std::string>{}).ok());
  EXPECT_EQ(none.Buf, std::string(4, '\0'));
  EXPECT_EQ(empty.Buf, std::string(4, '\0'));
  DecodeStub d0(none.Buf);
  auto l0 = d0.ToStrArray();
  ASSERT_TRUE(l0.ok());
  EXPECT_TRUE(l0->empty());
}

TEST(RowRecordTest, MapSectionValuesAreViewsAndLaterKeyWins) {
  // Two entries with key "k": the second replaces the first.
  std::string sec = Bytes({0, 0, 0, 14, 1, 'k', 0, 0, 0, 1, 'x', 1, 'k', 0, 0, 0, 1, 'y'});
  sec.resize(4 + 14);
  DecodeStub dec(sec);
  auto m = dec.ToMapField();
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("k"), "y");
  EXPECT_EQ(m->at("k").data(), sec.data() + 17);  // shares the input
}

TEST(RowRecordTest, EncodeRefusesWhatTheLayoutCannotCarry) {
  EXPECT_FALSE(EncodeTableStub(Row(std::string(32768, 'n'), 1)).ok());
  EXPECT_TRUE(EncodeTableStub(Row(std::string(32767, 'n'), 1)).ok());

  TableStub longCol = Row("t", 1);
  longCol.__set_Field({{std::string(128, 'k'), "v"}});
  EXPECT_FALSE(EncodeTableStub(longCol).ok());
  TableStub longIdx = Row("t", 1);
  longIdx.__set_Idx({{std::string(128, 'i'), 0}});
  EXPECT_FALSE(EncodeTableStub(longIdx).ok());

  EncodeStub enc;
  EXPECT_FALSE(enc.StringArrayToBytes(std::vector<std::string>{"ok", std::string(200, 'x')}).ok());
  EXPECT_TRUE(enc.Buf.empty());  // nothing appended on an error
}

// A row of a large value is written into one buffer sized once: the value is
// copied once, never again by a buffer that grows (which would hold it twice
// and more for a moment), with or without an index set after it.
TEST(RowRecordTest, LargeValueIsCopiedOnce) {
  constexpr size_t kValue = 8 << 20;
  struct Case {
    const char* name;
    bool idx;
    bool parts;  // the encoder from parts (another id than the bean's)
  } cases[] = {{"no index", false, false}, {"with index", true, false}, {"parts", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableStub ts = Row("t", 7);
    ts.__set_Field({{"a", std::string(kValue, 'v')}, {"b", "x"}});
    if (c.idx) ts.__set_Idx({{"a", 0}, {"b", 0}});
    tAllocated = 0;
    tAllocating = true;
    Result<std::string> rec =
        c.parts ? EncodeTableStub(ts.Tablename, 9, &ts.Field, c.idx ? &ts.Idx : nullptr)
                : EncodeTableStub(ts);
    tAllocating = false;
    ASSERT_TRUE(rec.ok());
    EXPECT_LT(tAllocated, kValue + 4096) << "bytes allocated";
    Result<TableStub> back = DecodeTableStub(*rec);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->ID, c.parts ? 9 : 7);
    EXPECT_EQ(back->Field, ts.Field);
    EXPECT_EQ(back->Idx.size(), c.idx ? 2u : 0u);
  }
}

TEST(RowRecordTest, MalformedInputFails) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"negative name length", Bytes({0x80, 0})},
      {"key length byte 0x80",
       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"negative section total", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
      {"negative value length", Bytes({0, 0, 0, 0,   0,    0,    0,    0,    0, 0, 0, 0,
                                       0, 6, 1, 'a', 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
      // The entry claims 5 value bytes: inside the input but past its section (T = 7).
      {"entry past its section",
       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 'a', 0, 0, 0, 5, 'x', 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeTableStub(c.bytes).ok()) << c.name;
  }
}

TEST(RowRecordTest, EveryTruncationFails) {
  TableStub ts = Row("table", 42);
  ts.__set_Field({{"a", "xyz"}, {"b", ""}});
  ts.__set_Idx({{"a", 0}});
  auto r = EncodeTableStub(ts);
  ASSERT_TRUE(r.ok());
  for (size_t n = 0; n < r->size(); n++) {
    std::string prefix = r->substr(0, n);  // a copy of exactly n bytes: ASan sees any overread
    EXPECT_FALSE(DecodeTableStub(prefix).ok()) << "prefix " << n;
  }
  EXPECT_TRUE(DecodeTableStub(*r + "trailing").ok());  // bytes after the record are ignored
}

}  // namespace
}  // namespace vask::stub
