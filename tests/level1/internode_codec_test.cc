/*
 * Exercises two encodings of the inter-node structures: the self-describing one, a map keyed by
 * member names (EncodeMessage, DecodeMessage), and the compact one, keyed by field ids
 * (EncodeCompact, DecodeCompact, util::TDecode). Round trips compare whole structures, presence
 * flags included. Bodies lacking a required field are made in two ways: PackWithout re-packs a
 * real self-describing body minus one member, and CompactWriter writes compact fields by hand. The
 * last tests feed cut-off bodies and oversized lengths, which must end in an error result.
 */
#include "level1/internode_codec.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "level1/ivnet_api.h"  // compiled here: the interface's header stands alone
#include "stub/compact_writer.h"
#include "util/bounded_alloc.h"

namespace vask::level1 {
namespace {

using vask::testing::CompactWriter;

// Nodekv goes through its setter so that it counts as present; the name list in
// RoundTripsAndMemberNames expects it among the eight encoded members.
Node FullNode() {
  Node n;
  n.Addr = ":4646";
  n.UUID = 1234567890123;
  n.Stat = 2;
  n.MqAddr = ":4003";
  n.CliAddr = ":4002";
  n.AdminAddr = ":4001";
  n.__set_Nodekv({{7, "h:1"}, {8, "h:2"}});
  n.Ns = "vask";
  return n;
}

// The member names at the top of a self-describing body.
std::vector<std::string> Keys(const std::string& body) {
  // The handle owns the unpacked tree, so names are copied out as strings before it goes. The body
  // must be a map, as the type is not checked here.
  msgpack::object_handle oh = msgpack::unpack(body.data(), body.size());
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < oh.get().via.map.size; i++) {
    keys.push_back(oh.get().via.map.ptr[i].key.as<std::string>());
  }
  // Sorting makes the comparison independent of the order in which members were written.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(SelfDescribingTest, RoundTripsAndMemberNames) {
  auto body = EncodeMessage(FullNode());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Keys(*body), (std::vector<std::string>{"Addr", "AdminAddr", "CliAddr", "MqAddr",
                                                   "Nodekv", "Ns", "Stat", "UUID"}));
  auto back = DecodeMessage<Node>(*body);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, FullNode());

  SysBean sb;
  sb.DBMode = 1;
  sb.STORENODENUM = 3;
  sb.REMOVEUUID = -4;
  auto sbb = DecodeMessage<SysBean>(EncodeMessage(sb).value());
  ASSERT_TRUE(sbb.ok());
  EXPECT_EQ(*sbb, sb);

  LogDataBean ld;
  ld.Type = 2;
  ld.LastTime = 5;
  ld.Txid = 6;
  FileBean fb;
  fb.Filename = "bin/binlog_1.vsk.gz";
  fb.Size = 3;
  // The explicit length keeps the trailing NUL; built from the literal alone, the string would end
  // after two bytes.
  fb.Body = std::string("\x1f\x8b\x00", 3);
  fb.StatKey = 99;
  ld.__set_FBean(fb);
  ld.HasNext = true;
  ld.NotNull = true;
  auto ldb = DecodeMessage<LogDataBean>(EncodeMessage(ld).value());
  ASSERT_TRUE(ldb.ok());
  EXPECT_EQ(*ldb, ld);
}

TEST(SelfDescribingTest, AbsentOptionalsLeftOutPresentEmptyKept) {
  PonBean pb;
  pb.Ptype = 7;
  auto keys = Keys(EncodeMessage(pb).value());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "SyncId"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ExecNode"), 0);

  // An empty list and a zero equal the defaults, so after decoding only the __isset flags can tell
  // them from absent members.
  pb.__set_ExecNode({});
  pb.__set_SyncId(0);
  Stat st;
  st.stat = 1;
  pb.__set_stat(st);
  auto back = DecodeMessage<PonBean>(EncodeMessage(pb).value());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->__isset.ExecNode);
  EXPECT_TRUE(back->ExecNode.empty());
  EXPECT_TRUE(back->__isset.SyncId);
  EXPECT_TRUE(back->__isset.stat);  // Pon2 carries the beans the own layout drops
  EXPECT_FALSE(back->__isset.ClusterNode);
  EXPECT_EQ(*back, pb);
}

// Re-packs a self-describing structure without the member at path (a member of
// a nested structure is named by the outer member first).
void PackWithout(msgpack::packer<msgpack::sbuffer>& pk, const msgpack::object& o,
                 const std::vector<std::string>& path, size_t depth = 0) {
  // With path {"FBean", "Body"}, depth 0 copies every member but descends into FBean, and depth 1
  // drops Body. The path needs at least one name.
  const auto& m = o.via.map;
  bool drop = depth + 1 == path.size();
  // The map header precedes its entries, so the count is lowered before the member is found. The
  // named member must therefore exist, or the header would announce one entry too many.
  pk.pack_map(drop ? m.size - 1 : m.size);
  for (uint32_t i = 0; i < m.size; i++) {
    const std::string key = m.ptr[i].key.as<std::string>();
    if (drop && key == path[depth]) continue;
    pk.pack(m.ptr[i].key);
    if (!drop && key == path[depth]) {
      // A nested structure is the array [field id, type, {members}].
      const auto& field = m.ptr[i].val.via.array;
      pk.pack_array(3);
      pk.pack(field.ptr[0]);
      pk.pack(field.ptr[1]);
      PackWithout(pk, field.ptr[2], path, depth + 1);
    } else {
      pk.pack(m.ptr[i].val);
    }
  }
}

// Success returns the word "decoded", so a body wrongly accepted shows up as a readable mismatch
// against the expected error text.
template <class T>
std::string DecodeWithout(const T& v, const std::vector<std::string>& path) {
  auto body = EncodeMessage(v);
  EXPECT_TRUE(body.ok());
  msgpack::object_handle oh = msgpack::unpack(body->data(), body->size());
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  PackWithout(pk, oh.get(), path);
  auto r = DecodeMessage<T>(std::string(buf.data(), buf.size()));
  return r.ok() ? "decoded" : r.error().text();
}

TEST(SelfDescribingTest, MissingRequiredField) {
  EXPECT_EQ(DecodeWithout(FullNode(), {"Ns"}), "Required field Ns is not set");

  // The same rule holds inside a nested structure (the FileBean of PullData).
  LogDataBean ld;
  // Filename and the numbers of ld stay at their defaults. Required members are written even then,
  // so each case lacks just the member it removes.
  FileBean fb;
  fb.Body = "gz";
  ld.__set_FBean(fb);
  EXPECT_EQ(DecodeWithout(ld, {"FBean", "Body"}), "Required field Body is not set");
  EXPECT_EQ(DecodeWithout(ld, {"FBean", "Filename"}), "Required field Filename is not set");
  EXPECT_EQ(DecodeWithout(ld, {"HasNext"}), "Required field HasNext is not set");

  // 0xc1 is the one lead byte that MessagePack leaves unassigned.
  EXPECT_FALSE(DecodeMessage<SysBean>("\xc1").ok());  // not a value at all
}

// Every required field of a PonBean, written by hand.
CompactWriter PonBeanRequired() {
  // Field 1 becomes Ptype 2 and field 4 Fromuuid 20, which the skipping test checks. The writer is
  // returned unfinished so that callers can append optional fields before calling Finish.
  CompactWriter w;
  w.I16(1, 2).I16(2, 1).I64(3, 10).I64(4, 20);
  for (int16_t id = 5; id <= 9; id++) w.Bool(id, false);
  w.Byte(10, 0);
  return w;
}

TEST(CompactTest, RequiredFieldTexts) {
  Node n = FullNode();
  struct Case {
    const char* name;
    std::string err;
    const char* want;
  };
  Node out;
  SysBean sb;
  Stat st;
  // Each decode runs while this array is built; the loop below only compares texts. The second
  // case leaves out fields 2, 4, 5 and 6, yet the error names just UUID, field 2.
  const Case cases[] = {
      {"Node without ns",
       util::TDecode(CompactWriter()
                         .Str(1, n.Addr)
                         .I64(2, n.UUID)
                         .Byte(3, n.Stat)
                         .Str(4, n.MqAddr)
                         .Str(5, n.CliAddr)
                         .Str(6, n.AdminAddr)
                         .Finish(),
                     out)
           .text(),
       "Required field Ns is not set"},
      {"Node without uuid",
       util::TDecode(CompactWriter().Str(1, n.Addr).Byte(3, 1).Str(8, "ns").Finish(), out).text(),
       "Required field UUID is not set"},
      {"PonBean empty", DecodeCompact<PonBean>(CompactWriter().Finish()).error().text(),
       "Required field Ptype is not set"},
      {"SysBean without STORENODENUM",
       util::TDecode(CompactWriter().Byte(1, 1).I64(3, 0).Finish(), sb).text(),
       "Required field STORENODENUM is not set"},
      // Field 1 of Stat keeps its declared name `stat` (a member may not be
      // named like its class), and the text names the field as declared.
      {"Stat without stat", util::TDecode(CompactWriter().I64(2, 0).Finish(), st).text(),
       "Required field stat is not set"},
      {"TokenTrans without Token",
       DecodeCompact<TokenTrans>(
           CompactWriter().Byte(1, 0).Str(2, "s").I64(3, 0).Byte(4, 1).Finish())
           .error()
           .text(),
       "Required field Token is not set"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;
}

TEST(CompactTest, FieldOfWrongTypeAndUnknownFieldsAreSkipped) {
  // Field 21 is SyncId, a 64-bit integer, so the text "x" must be stepped over and leave its flag
  // unset. Field 60 is unknown. The fields written before them must still arrive intact.
  auto pb = DecodeCompact<PonBean>(PonBeanRequired().Str(21, "x").I64(60, 1).Finish());
  ASSERT_TRUE(pb.ok()) << pb.error().text();
  EXPECT_FALSE(pb->__isset.SyncId);
  EXPECT_EQ(pb->Ptype, 2);
  EXPECT_EQ(pb->Fromuuid, 20);
  auto withId = DecodeCompact<PonBean>(PonBeanRequired().I64(21, 5).Finish());
  ASSERT_TRUE(withId.ok());
  EXPECT_EQ(withId->SyncId, 5);
}

TEST(CompactTest, PresenceAndEquality) {
  PonBean a, b;
  b.__set_SyncId(0);
  EXPECT_FALSE(a == b);  // absent differs from present with value 0

  // An empty ExecNode must survive as present, while a default PonBean must come back without it.
  PonBean e;
  e.__set_ExecNode({});
  auto back = DecodeCompact<PonBean>(EncodeCompact(e).value());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->__isset.ExecNode);
  auto none = DecodeCompact<PonBean>(EncodeCompact(PonBean()).value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->__isset.ExecNode);
}

TEST(CompactTest, TokenTransIsRecursive) {
  TokenTrans inner;
  inner.Str = "lock-a";
  inner.Token = "t1";
  // False is set explicitly so that BackOk travels as present; ForceBack is never set and must
  // stay absent in the nested copy.
  inner.__set_BackOk(false);
  TokenTrans outer;
  outer.ReqType = 3;
  outer.__set_SyncId(77);
  outer.__set_List({inner, inner});
  outer.__set_Extra({{"k", std::string("\0v", 2)}});
  auto back = DecodeCompact<TokenTrans>(EncodeCompact(outer).value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, outer);
  ASSERT_EQ(back->List.size(), 2u);
  EXPECT_TRUE(back->List[0].__isset.BackOk);
  EXPECT_FALSE(back->List[0].__isset.ForceBack);
}

TEST(CodecTruncationTest, EveryPrefixFails) {
  const std::string node = EncodeMessage(FullNode()).value();
  // The bound excludes the full length, because the complete body is valid. Prefix 0 is the empty
  // input.
  for (size_t n = 0; n < node.size(); n++) {
    EXPECT_FALSE(DecodeMessage<Node>(node.substr(0, n)).ok()) << "Node prefix " << n;
  }
  TokenTrans tt;
  tt.Str = "name";
  tt.Token = "tok";
  // The braced list copies tt before the setter changes it, so the nesting is one level deep: the
  // inner element has no List.
  tt.__set_List({tt});
  const std::string compact = EncodeCompact(tt).value();
  for (size_t n = 0; n < compact.size(); n++) {
    EXPECT_FALSE(DecodeCompact<TokenTrans>(compact.substr(0, n)).ok()) << "TokenTrans prefix " << n;
  }
}

// A BroadToken body of six bytes announcing a text of 2^31 - 1 bytes (also in
// a field the reader skips) fails without reserving the announced size.
TEST(CompactTest, HugeDeclaredLengthFailsWithoutAllocating) {
  // Lengths are varints with seven bits per byte: four 0xff bytes give 28 set bits and 0x07 three
  // more, hence 2^31 - 1. In the second body the id 0x28 is 40, which zigzag halves to 20.
  const std::string cases[] = {
      std::string("\x18\xff\xff\xff\xff\x07", 6),      // field 1 as text
      std::string("\x08\x28\xff\xff\xff\xff\x07", 7),  // unknown field 20, skipped
  };
  // The 64 MiB limit is about a thirty-second of the announced size, so reserving that size up
  // front would break it. Both structures read both bodies.
  for (const auto& bytes : cases) {
    for (bool pon : {false, true}) {
      std::string text;
      EXPECT_TRUE(vask::testing::RunsWithin(
          64 << 20,
          [&] {
            return pon ? DecodeCompact<PonBean>(bytes).error().text()
                       : DecodeCompact<TokenTrans>(bytes).error().text();
          },
          &text))
          << (pon ? "PonBean" : "TokenTrans");
      // A non-empty text shows that the decoder reported an error and did not merely stay within
      // the limit.
      EXPECT_FALSE(text.empty());
    }
  }
}

}  // namespace
}  // namespace vask::level1
