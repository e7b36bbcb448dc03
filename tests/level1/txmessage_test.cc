/*
 * Pins the byte layout of PonBean and of the BatchPacket inside it, checking the encoder against
 * literal bytes and the decoder against hand-built, cut and malformed input. A message is a
 * big-endian fixed part of 26 bytes, then ExecNode, ClusterNode and the batch, each after a 4-byte
 * length, an 8-byte SyncId, Key and Value with lengths of their own, and Pbtime as whatever
 * remains. A batch is two sections, puts and then deletions, each led by its total in bytes. Full
 * and Group supply the sample messages, so changing either changes the pinned bytes too.
 */
#include "level1/txmessage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "level1/hex.h"

namespace vask::level1 {
namespace {

PonBean Full() {
  PonBean pb;
  pb.Ptype = 2;
  pb.OpType = 3;
  // Eight different bytes, so a wrong byte order shows up in the encoding.
  pb.Txid = 0x0102030405060708;
  pb.Fromuuid = -9;
  pb.IsPass = true;
  pb.IsVerify = true;
  pb.DoCommit = true;
  pb.Mode = -1;
  pb.__set_ExecNode({1, 2});
  pb.__set_ClusterNode({3});
  BatchPacket b;
  b.__set_Kvmap({{"2_0_1_1", "row"}, {"k", ""}});
  b.__set_Dels({"gone"});
  pb.__set_Batch(b);
  pb.__set_SyncId(99);
  pb.__set_Key("key");
  // The explicit length keeps the zero byte in the middle; a plain literal would end at it.
  pb.__set_Value(std::string("v\0v", 3));
  pb.__set_Pbtime(std::string(8, '\x01'));
  return pb;
}

// The eight bytes are the two 4-byte section totals, both zero. Decoding marks both sections as
// set, although the packet encoded here set neither.
TEST(BatchPacketTest, EmptyIsEightZeroBytes) {
  auto e = EncodeBatchPacket(BatchPacket());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, std::string(8, '\0'));
  auto d = DecodeBatchPacket(*e);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->__isset.Kvmap && d->Kvmap.empty());
  EXPECT_TRUE(d->__isset.Dels && d->Dels.empty());
}

// A key's length takes one byte, and 127 is the longest accepted, for puts and deletions alike. A
// longer key fails the encoding instead of being cut.
TEST(BatchPacketTest, KeyLengthLimit) {
  BatchPacket ok;
  ok.__set_Kvmap({{std::string(127, 'k'), "v"}});
  auto e = EncodeBatchPacket(ok);
  ASSERT_TRUE(e.ok());
  auto d = DecodeBatchPacket(*e);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Kvmap, ok.Kvmap);

  BatchPacket longPut, longDel;
  longPut.__set_Kvmap({{std::string(128, 'k'), "v"}});
  longDel.__set_Dels({std::string(128, 'k')});
  EXPECT_FALSE(EncodeBatchPacket(longPut).ok());
  EXPECT_FALSE(EncodeBatchPacket(longDel).ok());
}

// 26 fixed bytes, three section lengths (12), SyncId (8) and the lengths of Key and Value (8) make
// 54.
TEST(PonBeanLayoutTest, AllAbsentIs54Bytes) {
  PonBean pb;
  auto e = EncodePonBean(pb);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, std::string(54, '\0'));
  auto d = DecodePonBean(*e);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->__isset.ExecNode || d->__isset.ClusterNode || d->__isset.Batch ||
               d->__isset.SyncId || d->__isset.Key || d->__isset.Value);
  EXPECT_TRUE(d->__isset.Pbtime);  // always present, here empty
  EXPECT_TRUE(d->Pbtime.empty());
}

// Ptype is at offset 0, OpType at 2, Txid at 4, Fromuuid at 12, the five flags at 20 to 24 and
// Mode at 25. Negative numbers are two's complement: -9 ends in f7 and Mode -1 is ff.
TEST(PonBeanLayoutTest, FixedPartOffsets) {
  auto e = EncodePonBean(Full());
  ASSERT_TRUE(e.ok());
  const std::string fixed(
      "\x00\x02\x00\x03\x01\x02\x03\x04\x05\x06\x07\x08"
      "\xff\xff\xff\xff\xff\xff\xff\xf7\x01\x00\x00\x01\x01\xff",
      26);
  EXPECT_EQ(e->substr(0, 26), fixed);
  // Section lengths count bytes, not ids: two ids of 8 bytes give 16, or 0x10.
  EXPECT_EQ(e->substr(26, 4), std::string("\x00\x00\x00\x10", 4));  // two ids
}

// The reader tells a batch's first message from the rest by the fixed part
// alone; a message too short for it is never peeked at.
TEST(PonBeanLayoutTest, PeekReadsKindFromTheFixedPart) {
  struct Case {
    int16_t ptype;
    bool first, verify;
  } cases[] = {
      {2, true, false}, {2, true, true}, {22, false, false}, {2, false, true}, {1, true, false}};
  for (const Case& c : cases) {
    PonBean pb = Full();
    pb.Ptype = c.ptype;
    pb.IsFirst = c.first;
    pb.IsVerify = c.verify;
    // IsFirst is at offset 21 and IsVerify at 23. With 22 set, a read one byte off gives true in
    // the case where both are false.
    pb.IsExcu = true;  // the byte between the two read
    const std::string e = EncodePonBean(pb).value();
    PonKind k;
    ASSERT_TRUE(PeekPonKind(e, &k));
    EXPECT_EQ(k.ptype, c.ptype);
    EXPECT_EQ(k.isFirst, c.first);
    EXPECT_EQ(k.isVerify, c.verify);
  }
  const std::string e = EncodePonBean(Full()).value();
  PonKind k;
  // 24 bytes reach just past IsVerify at offset 23, the last byte a peek needs.
  EXPECT_TRUE(PeekPonKind(e.substr(0, 24), &k));
  for (size_t n = 0; n < 24; n++) EXPECT_FALSE(PeekPonKind(e.substr(0, n), &k)) << n;
}

// Equality holds because Full sets only fields that the layout carries and leaves none of its
// sections empty; an empty section would come back as absent.
TEST(PonBeanLayoutTest, RoundTrip) {
  PonBean pb = Full();
  auto e = EncodePonBean(pb);
  ASSERT_TRUE(e.ok());
  auto d = DecodePonBean(*e);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(*d, pb);
}

TEST(PonBeanLayoutTest, PresentButEmptyAndNotCarriedFields) {
  PonBean pb;
  pb.__set_ExecNode({});
  pb.__set_Key("");
  // Zero is also what an absent SyncId is written as, so the decoder reports it as absent.
  pb.__set_SyncId(0);
  Stat st;
  st.stat = 2;
  // stat and RunUUID have no place in the layout: they add no bytes and are lost on decoding.
  pb.__set_stat(st);
  pb.__set_RunUUID({5});
  auto e = EncodePonBean(pb);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), kPonBeanMinLen);
  auto d = DecodePonBean(*e);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->__isset.ExecNode);
  EXPECT_FALSE(d->__isset.Key);
  EXPECT_FALSE(d->__isset.SyncId);
  EXPECT_FALSE(d->__isset.stat);
  EXPECT_FALSE(d->__isset.RunUUID);
}

TEST(PonBeanLayoutTest, TrailingBytesArePbtimeAndPartialIdIgnored) {
  std::string m(54, '\0');
  // Offset 29 is the low byte of the ExecNode length at 26 to 29, so the ids start at 30. Of the
  // 12 bytes, 8 make id 7 and the other 4 are dropped, while the sections after them are still
  // found.
  m[29] = 12;  // execNode: 12 bytes, one whole id and 4 bytes
  m.insert(30, std::string("\0\0\0\0\0\0\0\x07\x01\x02\x03\x04", 12));
  m += "tail";
  auto d = DecodePonBean(m);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->ExecNode, (std::vector<int64_t>{7}));
  EXPECT_EQ(d->Pbtime, "tail");
}

TEST(PonBeanLayoutTest, MalformedFails) {
  std::string negative(54, '\0');
  // Sets the top byte of a signed 32-bit length, giving -16777216.
  negative[26] = '\xff';  // execNode length negative
  EXPECT_FALSE(DecodePonBean(negative).ok());

  std::string badBatch(54, '\0');
  // Offset 37 is the low byte of the batch length at 34 to 37. The one byte inserted after it
  // satisfies that length, so it is the batch itself that fails, needing at least 8.
  badBatch[37] = 1;  // batch of 1 byte: shorter than its two section totals
  badBatch.insert(38, 1, '\0');
  EXPECT_FALSE(DecodePonBean(badBatch).ok());
}

TEST(PonBeanLayoutTest, EveryTruncationFails) {
  PonBean pb = Full();
  // Pbtime has no length of its own, so a message cut inside it would still decode, with a shorter
  // time.
  pb.__isset.Pbtime = false;  // nothing after the value section
  auto e = EncodePonBean(pb);
  ASSERT_TRUE(e.ok());
  for (size_t n = 0; n < e->size(); n++) {
    std::string prefix = e->substr(0, n);
    EXPECT_FALSE(DecodePonBean(prefix).ok()) << "prefix " << n;
  }
  auto b = EncodeBatchPacket(pb.Batch);
  ASSERT_TRUE(b.ok());
  for (size_t n = 0; n < b->size(); n++) {
    std::string prefix = b->substr(0, n);
    EXPECT_FALSE(DecodeBatchPacket(prefix).ok()) << "batch prefix " << n;
  }
}

// A group's first message: a row key with its value and an index key per
// batch, the storing and running nodes, no pbtime.
PonBean Group() {
  PonBean pb;
  pb.Ptype = 2;
  pb.OpType = 1;
  pb.Txid = 77;
  pb.Fromuuid = 5;
  pb.IsPass = true;
  pb.IsFirst = true;
  pb.IsExcu = true;
  pb.DoCommit = true;
  pb.__set_ExecNode({5, 6, 7});
  pb.__set_ClusterNode({5, 6, 7});
  BatchPacket b;
  // Given out of key order: the pinned bytes hold 2_0_t_1, 2_0_t_2, 2_1_t_n_1_, while the
  // deletions keep the order given here.
  b.__set_Kvmap({{"2_0_t_1", std::string(10, 'v')}, {"2_1_t_n_1_", "1"}, {"2_0_t_2", "w"}});
  b.__set_Dels({"2_1_t_n_0_", "a"});
  pb.__set_Batch(b);
  return pb;
}

// Pinned bytes: the layouts that peers and stored records hold, whatever the
// encoder's inner workings.
TEST(PonBeanLayoutTest, PinnedBytes) {
  PonBean noBatch = Group();
  // The batch's contents stay in place, so this also checks that the encoder goes by the flag. An
  // absent batch has length 0, an empty one length 8 for its two totals.
  noBatch.__isset.Batch = false;
  PonBean emptyBatch = Group();
  emptyBatch.Batch = BatchPacket();
  emptyBatch.__isset.Batch = true;
  const struct {
    const char* name;
    PonBean pb;
    std::string hex;
  } cases[] = {
      {"full", Full(),
       "000200030102030405060708fffffffffffffff70100000101ff000000100000000000000001000000000000"
       "0002000000080000000000000003000000220000001507325f305f315f3100000003726f77016b0000000000"
       "00000504676f6e650000000000000063000000036b6579000000037600760101010101010101"},
      {"group", Group(),
       "00020001000000000000004d0000000000000005010101000100000000180000000000000005000000000000"
       "0006000000000000000700000018000000000000000500000000000000060000000000000007000000480000"
       "003307325f305f745f310000000a7676767676767676767607325f305f745f3200000001770a325f315f745f"
       "6e5f315f00000001310000000d0a325f315f745f6e5f305f016100000000000000000000000000000000"},
      {"no batch", noBatch,
       "00020001000000000000004d0000000000000005010101000100000000180000000000000005000000000000"
       "0006000000000000000700000018000000000000000500000000000000060000000000000007000000000000"
       "0000000000000000000000000000"},
      {"empty batch", emptyBatch,
       "00020001000000000000004d0000000000000005010101000100000000180000000000000005000000000000"
       "0006000000000000000700000018000000000000000500000000000000060000000000000007000000080000"
       "00000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto e = EncodePonBean(c.pb);
    ASSERT_TRUE(e.ok()) << c.name;
    EXPECT_EQ(Hex(*e), c.hex) << c.name;
    auto b = EncodeBatchPacket(c.pb.Batch);
    ASSERT_TRUE(b.ok()) << c.name;
    // Appending must keep what the buffer already holds and put the section totals where the batch
    // starts, not at the start of the string.
    std::string appended = "pre";
    ASSERT_FALSE(AppendBatchPacket(c.pb.Batch, &appended)) << c.name;
    EXPECT_EQ(appended, "pre" + *b) << c.name;
  }
}

// A map section read as written: keys in any order, a repeated key's later
// value winning.
TEST(BatchPacketTest, DecodesKeysInAnyOrder) {
  // Builds one put: key length in one byte, key, value length in four, value. Key "a" with value
  // "1" takes 7 bytes.
  auto entry = [](std::string_view k, std::string_view v) {
    std::string s(1, static_cast<char>(k.size()));
    s.append(k);
    s.append({0, 0, 0, static_cast<char>(v.size())});
    s.append(v);
    return s;
  };
  // Puts the entries' total in front and an empty deletion section behind. The total is written in
  // its low byte alone, so the entries must stay below 256 bytes.
  auto packet = [](const std::string& entries) {
    std::string s{0, 0, 0, static_cast<char>(entries.size())};
    return s + entries + std::string(4, '\0');
  };
  // Covers ascending and descending keys, a repeat apart from and next to its first entry, and
  // keys that are prefixes of one another.
  const struct {
    std::string entries;
    std::map<std::string, std::string> want;
  } cases[] = {
      {entry("a", "1") + entry("b", "2") + entry("c", "3"), {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {entry("c", "3") + entry("b", "2") + entry("a", "1"), {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {entry("b", "x") + entry("a", "1") + entry("b", "y"), {{"a", "1"}, {"b", "y"}}},
      {entry("a", "x") + entry("a", "y"), {{"a", "y"}}},
      {entry("ab", "1") + entry("a", "2") + entry("abc", "3"),
       {{"a", "2"}, {"ab", "1"}, {"abc", "3"}}},
  };
  for (const auto& c : cases) {
    auto d = DecodeBatchPacket(packet(c.entries));
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->Kvmap, c.want) << Hex(c.entries);
  }
}

}  // namespace
}  // namespace vask::level1
