/*
 * Pins the byte format of stored row values, from the inner envelope out to the batch step that
 * writes it. An envelope is a local flag, a four-byte length, the node ids and then the row; a
 * stored value puts a kind byte in front, 0 for plain and 1 for a zlib-compressed envelope. The
 * tests check the envelope codec first, then the decoder that reads the kind byte, then transfer,
 * which wraps the rows of a batch, and PlainLocalValueAt, which finds a row without decoding.
 * Expected bytes are mostly spelled out by hand, so an encoder and decoder that changed together
 * would still fail.
 */
#include "level1/row_envelope.h"

#include <gtest/gtest.h>

#include <optional>

#include "util/compress.h"

namespace vask::level1 {
namespace {

// Writes each id as eight big-endian bytes, in two's complement: -2 becomes seven ff bytes and fe.
// Built apart from the encoder so that it can check it.
std::string Ids(std::initializer_list<int64_t> ids) {
  std::string s;
  for (int64_t id : ids) {
    for (int i = 7; i >= 0; i--)
      s.push_back(static_cast<char>(static_cast<uint64_t>(id) >> (8 * i)));
  }
  return s;
}

TEST(RowEnvelopeTest, EncodingLayoutAndRoundTrip) {
  stub::DataBeen d;
  d.IsLocal = true;
  d.Uuids = std::vector<int64_t>{1, -2};
  d.Value = "record";
  auto e = EncodeDataBean(d);
  ASSERT_TRUE(e.ok());
  // The length counts bytes, not ids: two ids of eight bytes give 16, or 0x10. The explicit size 5
  // is needed because the literal holds zero bytes, which would otherwise end the string early.
  EXPECT_EQ(*e, std::string("\x01\x00\x00\x00\x10", 5) + Ids({1, -2}) + "record");
  auto back = DecodeDataBeen(*e);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);

  stub::DataBeen none;
  none.Uuids = std::vector<int64_t>{};  // empty is written like absent
  auto en = EncodeDataBean(none);
  ASSERT_TRUE(en.ok());
  // False flag, zero length, no ids and no value leave just the five head bytes. An empty list
  // therefore comes back as an absent one.
  EXPECT_EQ(*en, std::string(5, '\0'));
  auto nb = DecodeDataBeen(*en);
  ASSERT_TRUE(nb.ok());
  EXPECT_FALSE(nb->Uuids.has_value());
  EXPECT_TRUE(nb->Value.empty());
}

TEST(RowEnvelopeTest, DecodeEdgeCases) {
  auto two = DecodeDataBeen(std::string("\x02\x00\x00\x00\x00v", 6));
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->IsLocal);  // only 1 counts as true
  EXPECT_EQ(two->Value, "v");

  // Length 12 covers one whole id and four spare bytes. The decoder skips all 12, so the spare
  // bytes do not turn up in the value either.
  auto partial =
      DecodeDataBeen(std::string("\x01\x00\x00\x00\x0c", 5) + Ids({9}) + "\x01\x02\x03\x04");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->Uuids, (std::vector<int64_t>{9}));  // trailing partial id ignored
  EXPECT_TRUE(partial->Value.empty());

  // The second announces 16 bytes of ids but carries 8; in the third, fffffff8 read as a signed
  // 32-bit number is -8.
  const std::string bad[] = {
      std::string("\x01\x00\x00\x00", 4),                 // fewer than 5 bytes
      std::string("\x01\x00\x00\x00\x10", 5) + Ids({1}),  // fewer ids than announced
      std::string("\x01\xff\xff\xff\xf8", 5) + Ids({1}),  // negative length
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeDataBeen(b).ok());
}

TEST(RowEnvelopeTest, StoredKinds) {
  stub::DataBeen d;
  d.IsLocal = false;
  d.Uuids = std::vector<int64_t>{5};
  d.Value = std::string(300, 'r');
  auto enc = EncodeDataBean(d);
  ASSERT_TRUE(enc.ok());
  // Only the envelope is compressed. The kind byte stays outside, since the reader needs it to
  // know whether to inflate.
  auto z = util::ZlibCz(*enc);
  ASSERT_TRUE(z.ok());

  struct Case {
    const char* name;
    std::string stored;
    std::string error;  // "" for the row
  };
  // Unknown kinds are reported as unsigned numbers, so 0xff reads 255 and not -1. The short plain
  // value has two bytes left after its kind, fewer than the five-byte head.
  const Case cases[] = {
      {"plain", std::string(1, '\0') + *enc, ""},
      {"zlib", std::string(1, '\x01') + *z, ""},
      {"kind 2", std::string(1, '\x02') + *enc, "row envelope: unknown kind 2"},
      {"kind 0xff", std::string(1, '\xff') + *enc, "row envelope: unknown kind 255"},
      {"zlib that does not inflate", std::string("\x01garbage"),
       "row envelope: body does not inflate"},
      {"empty", std::string(), "row envelope: empty value"},
      {"plain but short", std::string("\x00\x01\x00", 3), "row envelope: too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeDataBeen(c.stored);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, d);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The inflater's own failure rides along for a log line.
  auto bad = decodeDataBeen(std::string("\x01garbage"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().cause(), nullptr);
}

TEST(RowEnvelopeTest, TransferWrapsOnlyRowValues) {
  sys::Node node;
  const std::map<std::string, std::string> puts = {
      {"2_0_123_1", "row"}, {"2_1_x", "idx"}, {"2_2_c", "counter"}};
  const std::vector<int64_t> storing = {7, 8};

  // With the option off, a local row keeps the plain kind, so its bytes can be compared directly.
  node.EditOptions([&](sys::Options& o) { o.DATAZLIB = false; });
  auto local = transfer(puts, true, &storing, node);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->at("2_0_123_1"),
            std::string("\x00\x01\x00\x00\x00\x10", 6) + Ids({7, 8}) + "row");
  EXPECT_EQ(local->at("2_1_x"), "idx");
  EXPECT_EQ(local->at("2_2_c"), "counter");
  EXPECT_EQ(puts.at("2_0_123_1"), "row");  // the batch keeps its plain values

  auto remote = transfer(puts, false, &storing, node);
  ASSERT_TRUE(remote.ok());
  const std::string& v = remote->at("2_0_123_1");
  // Compressed although DATAZLIB is off: a row marked as not local always takes this kind.
  ASSERT_EQ(v[0], '\x01');
  auto inflated = util::ZlibUnCz(v.substr(1));
  ASSERT_TRUE(inflated.ok());
  // The first inflated byte is the local flag, not a second kind byte.
  EXPECT_EQ((*inflated)[0], '\x00');
  auto row = decodeDataBeen(v);
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->IsLocal);
  EXPECT_EQ(row->Uuids, storing);
  // transfer only marks the envelope as not local; it does not strip the row from it.
  EXPECT_EQ(row->Value, "row");

  node.EditOptions([&](sys::Options& o) { o.DATAZLIB = true; });
  auto dz = transfer(puts, true, nullptr, node);
  ASSERT_TRUE(dz.ok());
  auto dzRow = decodeDataBeen(dz->at("2_0_123_1"));
  EXPECT_EQ(dz->at("2_0_123_1")[0], '\x01');
  ASSERT_TRUE(dzRow.ok());
  EXPECT_TRUE(dzRow->IsLocal);
  EXPECT_FALSE(dzRow->Uuids.has_value());
}

TEST(RowEnvelopeTest, EveryTruncationOfAnEncodingFails) {
  stub::DataBeen d;
  // The value stays empty on purpose. The encoding is 21 bytes, so every shorter prefix cuts the
  // head or the ids; a cut inside a value would still decode, as a shorter row.
  d.Uuids = std::vector<int64_t>{1, 2};
  auto e = EncodeDataBean(d);
  ASSERT_TRUE(e.ok());
  for (size_t n = 0; n < e->size(); n++) {
    std::string prefix = e->substr(0, n);
    EXPECT_FALSE(DecodeDataBeen(prefix).ok()) << n;
  }
}

// The shortcut that finds a plain local row's value in place agrees with the
// full decoder wherever it answers, and leaves every other form to it.
TEST(RowEnvelopeTest, PlainLocalValueAtAgreesWithDecoder) {
  const std::string T(1, '\0'), Z(1, '\x01');
  // The offset is one kind byte, five head bytes and the announced length: 1 + 5 + 16 = 22. With
  // length 3 it is 9, which skips "abc" and leaves "d" as the value.
  const struct {
    std::string stored;
    std::optional<size_t> at;
  } cases[] = {
      {T + std::string("\x01\x00\x00\x00\x10", 5) + Ids({1, 2}) + "row", 22},
      {T + std::string("\x01\x00\x00\x00\x00", 5) + "row", 6},
      {T + std::string("\x01\x00\x00\x00\x00", 5), 6},               // empty value
      {T + std::string("\x01\x00\x00\x00\x03", 5) + "abcd", 9},      // partial id
      {T + std::string("\x01\x00\x00\x00\x10", 5) + Ids({1}), {}},   // ids cut short
      {T + std::string("\x01\x80\x00\x00\x00", 5) + "x", {}},        // negative length
      {T + std::string("\x01\xff\xff\xff\xff", 5), {}},              // ditto, no bytes
      {T + std::string("\x00\x00\x00\x00\x00", 5) + "row", {}},      // not local
      {T + std::string("\x02\x00\x00\x00\x00", 5) + "row", {}},      // not 1: not local
      {T + std::string("\x01\x00\x00\x00", 4), {}},                   // head cut short
      {Z + std::string("\x01\x00\x00\x00\x00", 5), {}},              // compressed kind
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    const std::optional<size_t> at = PlainLocalValueAt(c.stored);
    EXPECT_EQ(at, c.at);
    // No answer does not mean a bad value: the row marked not local is still valid for the full
    // decoder.
    if (!at) continue;
    auto full = decodeDataBeen(c.stored);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full->IsLocal);
    // For an empty value the offset equals the string's size, where substr returns an empty string
    // instead of throwing.
    EXPECT_EQ(full->Value, c.stored.substr(*at));
  }
}

// transfer against the envelope written value by value with EncodeDataBean
// (kind byte, then the envelope; zlib of it when compressed): every storing
// set, both kinds, keys that are and are not rows.
TEST(RowEnvelopeTest, TransferMatchesEnvelopePerValue) {
  // The bare prefix "2_0_" counts as a row, even with an empty value, while "2_0" and "3_0_t_1"
  // are near misses that must pass through unchanged.
  const std::map<std::string, std::string> puts = {{"1_x", "a"},
                                                   {"2_0_", ""},
                                                   {"2_0_t_1", std::string(100, 'v')},
                                                   {"2_0_t_2", std::string(3000, 'w')},
                                                   {"2_1_t_n_1_", "1"},
                                                   {"2_0", "short prefix"},
                                                   {"3_0_t_1", "r"}};
  // The last id has eight different bytes, so any slip in byte order shows.
  const std::vector<int64_t> none, one = {-1}, three = {5, 6, 0x0102030405060708};
  const struct {
    bool isLocal;
    const std::vector<int64_t>* ids;
    bool datazlib;
  } cases[] = {
      {true, nullptr, false}, {true, &none, false}, {true, &three, false}, {false, &one, false},
      {false, &three, false}, {true, &three, true}, {true, nullptr, true},
  };
  for (const auto& c : cases) {
    // 99 marks a null id list in the trace, to tell it from an empty one.
    SCOPED_TRACE(std::to_string(c.isLocal) + "/" + std::to_string(c.ids ? c.ids->size() : 99) +
                 "/" + std::to_string(c.datazlib));
    sys::Node node;
    node.EditOptions([&](sys::Options& o) { o.DATAZLIB = c.datazlib; });
    auto got = transfer(puts, c.isLocal, c.ids, node);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), puts.size());
    for (const auto& [k, v] : puts) {
      ASSERT_EQ(got->count(k), 1u) << k;
      if (k.rfind("2_0_", 0) != 0) {
        EXPECT_EQ(got->at(k), v) << k;
        continue;
      }
      stub::DataBeen d;
      d.IsLocal = c.isLocal;
      if (c.ids != nullptr) d.Uuids = *c.ids;
      d.Value = v;
      auto enc = EncodeDataBean(d);
      ASSERT_TRUE(enc.ok());
      std::string want = std::string(1, '\0') + *enc;
      if (!c.isLocal || c.datazlib) {
        auto z = util::ZlibCz(*enc);
        ASSERT_TRUE(z.ok());
        want = std::string(1, '\x01') + *z;
      }
      // Compares the compressed bytes themselves, so transfer must produce exactly what ZlibCz
      // gives for the same envelope, not merely something that inflates to it.
      EXPECT_EQ(got->at(k), want) << k;
    }
  }
}

}  // namespace
}  // namespace vask::level1
