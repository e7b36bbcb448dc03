// The packet codec of the 16 inter-node kinds: exact bytes, round trips, and
// every bound of the decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "level1/internode_codec.h"
#include "level1/link/codec.h"

namespace vask::level1 {
namespace {

// Taking ints lets callers write values such as 0xc1 without a narrowing error where char is
// signed. Zeros are kept as bytes and do not end the string.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// One byte of name length, the one-character name '1', then the number as eight bytes, highest
// first: 1 + 1 + 8 = 10.
TEST(LinkCodec, PingIsTenBytes) { EXPECT_EQ(EncodePing(5), B({1, '1', 0, 0, 0, 0, 0, 0, 0, 5})); }

TEST(LinkCodec, FixedFieldsRoundTrip) {
  // The values probe the widths: a negative number, one beyond 32 bits, and 199, which does not
  // fit a signed byte.
  Decoded d = DecodePacket(EncodeTime(-7, 1LL << 40, 199, true));
  ASSERT_EQ(d.outcome, Decoded::kOk);
  auto t = std::get<msg::Time>(*d.msg);
  EXPECT_EQ(t.pretimenano, -7);
  EXPECT_EQ(t.timenano, 1LL << 40);
  EXPECT_EQ(t.num, 199);
  EXPECT_TRUE(t.ir);

  // Byte fields are views into the packet: keep each packet alive.
  const std::string p3pkt = EncodePon3(42, true, "bean");
  d = DecodePacket(p3pkt);
  // This copies the message out of d, which is reused below, but its byte view still points into
  // p3pkt.
  auto p3 = std::get<msg::Pon3>(*d.msg);
  EXPECT_EQ(p3.id, 42);
  EXPECT_TRUE(p3.ack);
  EXPECT_EQ(p3.ponBeanBytes, "bean");

  const std::string pcpkt = EncodeProxyCall(-1, "param", 22, 2);
  d = DecodePacket(pcpkt);
  auto pc = std::get<msg::ProxyCall>(*d.msg);
  EXPECT_EQ(pc.syncId, -1);
  EXPECT_EQ(pc.pType, 22);
  EXPECT_EQ(pc.ctype, 2);
  EXPECT_EQ(pc.paramData, "param");

  const std::string mqpkt = EncodePubMq(9, 3, "payload");
  d = DecodePacket(mqpkt);
  auto mq = std::get<msg::PubMq>(*d.msg);
  EXPECT_EQ(mq.syncId, 9);
  EXPECT_EQ(mq.mqType, 3);
  EXPECT_EQ(mq.bs, "payload");

  // A temporary packet will do here, since the message holds numbers and a map of its own rather
  // than views.
  d = DecodePacket(EncodeSyncTxMerge({{7, 0}, {8, 1}}));
  EXPECT_EQ(std::get<msg::SyncTxMerge>(*d.msg).syncList,
            (std::map<int64_t, int8_t>{{7, 0}, {8, 1}}));
  d = DecodePacket(EncodeSyncTx(-3, 1));
  EXPECT_EQ(std::get<msg::SyncTx>(*d.msg).syncId, -3);
  EXPECT_EQ(std::get<msg::SyncTx>(*d.msg).result, 1);
  const std::string ponpkt = EncodePon(11, "x");
  d = DecodePacket(ponpkt);
  EXPECT_EQ(std::get<msg::Pon>(*d.msg).id, 11);
  EXPECT_EQ(std::get<msg::Pon>(*d.msg).ponBeanBytes, "x");
  const std::string authpkt = EncodeBytes(_Auth2, "key");
  d = DecodePacket(authpkt);
  EXPECT_EQ(std::get<msg::Auth2>(*d.msg).authKey, "key");
}

TEST(LinkCodec, StructuresRoundTrip) {
  Node n;
  n.Addr = "127.0.0.1:7001";
  n.UUID = 77;
  n.Stat = 2;
  n.Ns = "ns1";
  n.__set_Nodekv({{5, "h:1"}});
  // Encoding a structure returns a result that has to be unwrapped, unlike the fixed-field
  // encoders above. The packet is a temporary that is gone before the comparison, so the decoded
  // node must own its strings.
  Decoded d = DecodePacket(EncodeSyncNode(n, true).value());
  ASSERT_EQ(d.outcome, Decoded::kOk);
  EXPECT_EQ(std::get<msg::SyncNode>(*d.msg).node, n);
  EXPECT_TRUE(std::get<msg::SyncNode>(*d.msg).ir);

  SysBean sb;
  sb.DBMode = 1;
  sb.STORENODENUM = 3;
  sb.REMOVEUUID = 9;
  d = DecodePacket(EncodeReInit(4, sb).value());
  EXPECT_EQ(std::get<msg::ReInit>(*d.msg).sbean, sb);

  LogDataBean ldb;
  ldb.Type = 2;
  ldb.LastTime = 10;
  d = DecodePacket(EncodePullData(6, ldb).value());
  EXPECT_EQ(std::get<msg::PullData>(*d.msg).ldb, ldb);

  PonBean pb;
  pb.Ptype = 5;
  pb.Txid = 123;
  d = DecodePacket(EncodePon2(8, pb).value());
  EXPECT_EQ(std::get<msg::Pon2>(*d.msg).pb, pb);
  EXPECT_EQ(std::get<msg::Pon2>(*d.msg).id, 8);

  TokenTrans tt;
  tt.Str = "lock";
  tt.Token = "t";
  d = DecodePacket(EncodeBroadToken(1, tt, false).value());
  EXPECT_EQ(std::get<msg::BroadToken>(*d.msg).tt, tt);
}

TEST(LinkCodec, DecoderBounds) {
  // The outcomes separate three failures: kMalformed for a packet whose lengths do not fit,
  // kUnknown for a name that is no known kind, and kBadBody for a fixed part that fits but is
  // followed by a structure that does not decode.
  struct Case {
    const char* name;
    std::string packet;
    Decoded::Outcome want;
  };
  const std::string pingHead = B({1, '1'});
  // Sizes in the names count the body after the two-byte head: a Time packet has 2 + 19 bytes, so
  // cutting it to 20 leaves 18. Merge entries take nine bytes each, so 0 fits and 10 does not.
  // Among the bad bodies, 0x80 is an empty map that lacks the required fields, and 0xde, 0, 9
  // announces nine entries with none following.
  std::vector<Case> cases = {
      {"empty packet", "", Decoded::kMalformed},
      {"name past the end", B({1}), Decoded::kMalformed},
      {"name length 5 past the end", B({5, '1'}), Decoded::kMalformed},
      {"empty name", B({0}), Decoded::kUnknown},
      {"unknown kind", B({1, 'z', 1, 2}), Decoded::kUnknown},
      {"no kind 5", B({1, '5'}), Decoded::kUnknown},
      {"time of 18 bytes", EncodeTime(1, 2, 3, true).substr(0, 20), Decoded::kMalformed},
      {"time of 19 bytes", EncodeTime(1, 2, 3, true), Decoded::kOk},
      {"merge of 10 bytes", B({1, 'c'}) + std::string(10, '\0'), Decoded::kMalformed},
      {"merge of 0 bytes", B({1, 'c'}), Decoded::kOk},
      {"pon of 7 bytes", B({1, '6'}) + std::string(7, '\0'), Decoded::kMalformed},
      {"pon3 of 8 bytes", B({1, '8'}) + std::string(8, '\0'), Decoded::kMalformed},
      {"proxy of 9 bytes", B({1, 'i'}) + std::string(9, '\0'), Decoded::kMalformed},
      {"synctx of 8 bytes", B({1, 'b'}) + std::string(8, '\0'), Decoded::kMalformed},
      {"syncnode without flag", B({1, 'a'}), Decoded::kMalformed},
      {"syncnode not a stream", B({1, 'a', 1, 0xc1, 0xff}), Decoded::kBadBody},
      {"pon2 not a stream", B({1, '7'}) + std::string(8, '\0') + B({0xc1}), Decoded::kBadBody},
      {"reinit without fields", B({1, 'h'}) + std::string(8, '\0') + B({0x80}), Decoded::kBadBody},
      {"pulldata truncated", B({1, 'g'}) + std::string(8, '\0') + B({0xde, 0, 9}),
       Decoded::kBadBody},
      {"token not compact", B({1, 'j'}) + std::string(9, '\0') + B({0xff, 0xff, 0xff}),
       Decoded::kBadBody},
      {"auth empty", B({1, '3'}), Decoded::kOk},
  };
  for (const Case& c : cases) {
    Decoded d = DecodePacket(c.packet);
    EXPECT_EQ(d.outcome, c.want) << c.name;
    // A body that fails to decode must also carry the decoder's error, not just the outcome.
    if (c.want == Decoded::kBadBody) {
      EXPECT_FALSE(d.err.ok()) << c.name;
    }
  }
}

TEST(LinkCodec, LenientFieldsReadAsSpecified) {
  // A short Ping body is the low bytes of the number; more is ignored.
  Decoded d = DecodePacket(B({1, '1', 1, 2, 3}));
  // Three bytes 1, 2, 3 read as 1 * 65536 + 2 * 256 + 3 = 66051.
  EXPECT_EQ(std::get<msg::Ping>(*d.msg).pingstr, 0x010203);
  d = DecodePacket(EncodePing(9) + "extra");
  EXPECT_EQ(std::get<msg::Ping>(*d.msg).pingstr, 9);
  // A flag byte of 2 is false.
  d = DecodePacket(B({1, '8'}) + std::string(8, '\0') + B({2}));
  EXPECT_FALSE(std::get<msg::Pon3>(*d.msg).ack);
  // A repeated id in a merged acknowledgement keeps its last result.
  std::string body = EncodeSyncTx(5, 0).substr(2) + EncodeSyncTx(5, 1).substr(2);
  // substr(2) strips the length and name from each packet, leaving two nine-byte entries for id 5.
  // The later result 1 replaces the 0, so the map has one entry.
  EXPECT_EQ(bytesToMap(body), (std::map<int64_t, int8_t>{{5, 1}}));
}

}  // namespace
}  // namespace vask::level1
