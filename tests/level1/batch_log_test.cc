/*
 * Checks the binary-log record in both directions: toBuffer turns a batchLog into bytes, and
 * parseToBatchLog reads them back. A record is the marker "||||", a length, the commit time, the
 * transaction id and the Snappy-compressed batch packet. The parser is handed the record without
 * its marker, so the tests cut four bytes off before parsing. The cases cover the layout, damaged
 * input, the key limit and exact bytes.
 */
#include "level1/batch_log.h"

#include <gtest/gtest.h>

#include "level1/hex.h"
#include "level1/txmessage.h"
#include "pimo/util/snappy.h"

namespace vask::level1 {
namespace {

TEST(BatchLogTest, LayoutAndRoundTrip) {
  batchLog b;
  b.txid = 0x1122334455667788;
  b.timenano = 1700000000000000000;
  // The value holds the marker itself, so a reader that split records on "||||" instead of using
  // the length would fail here.
  b.batch.__set_Kvmap({{"2_0_1_1", "row|||| with the marker inside"}, {"k", ""}});
  b.batch.__set_Dels({"old"});
  auto rec = b.toBuffer();
  ASSERT_TRUE(rec.ok());
  auto packet = EncodeBatchPacket(b.batch);
  std::string payload = pimo::SnappyEncode(*packet);
  ASSERT_EQ(rec->size(), 24 + payload.size());
  EXPECT_EQ(rec->substr(0, 4), "||||");
  uint32_t L = static_cast<uint8_t>((*rec)[4]) << 24 | static_cast<uint8_t>((*rec)[5]) << 16 |
               static_cast<uint8_t>((*rec)[6]) << 8 | static_cast<uint8_t>((*rec)[7]);
  // L is big-endian and counts itself: 4 bytes of length, 8 of time and 8 of txid make the 20;
  // only the marker is left out.
  EXPECT_EQ(L, payload.size() + 20);
  EXPECT_EQ(rec->substr(24), payload);

  auto back = parseToBatchLog(std::string_view(*rec).substr(4));
  ASSERT_TRUE(back.ok()) << back.error().Describe();
  EXPECT_EQ(back->txid, b.txid);
  EXPECT_EQ(back->timenano, b.timenano);
  EXPECT_EQ(back->batch.Kvmap, b.batch.Kvmap);
  EXPECT_EQ(back->batch.Dels, b.batch.Dels);
}

// Bytes that Snappy cannot shorten (a simple linear congruential sequence).
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // which Snappy could shorten.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(BatchLogTest, Payload100GivesL120) {
  // Find the value size whose batch packet compresses to exactly 100 bytes.
  batchLog b;
  bool found = false;
  // Stops before the next value is set, so b.batch still holds the matching size for toBuffer
  // below.
  for (size_t n = 1; n < 200 && !found; n++) {
    b.batch.__set_Kvmap({{"k", Noise(n)}});
    found = pimo::SnappyEncode(EncodeBatchPacket(b.batch).value()).size() == 100;
  }
  ASSERT_TRUE(found);
  auto rec = b.toBuffer();
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->size(), 124u);
  // The explicit size 4 is needed because the literal starts with a NUL; 100 + 20 = 120 = 0x78.
  EXPECT_EQ(rec->substr(4, 4), std::string("\x00\x00\x00\x78", 4));  // L = 120
}

TEST(BatchLogTest, BadRecordsFail) {
  batchLog b;
  b.batch.__set_Dels({"a", "b"});
  auto rec = b.toBuffer();
  ASSERT_TRUE(rec.ok());
  std::string body = rec->substr(4);
  EXPECT_EQ(parseToBatchLog(body.substr(0, 19)).error().text(), "binary-log record: too short");
  // From 20 bytes on the fixed header is complete, so these cuts fall in the payload.
  for (size_t n = 20; n < body.size(); n++) {
    std::string prefix = body.substr(0, n);
    EXPECT_FALSE(parseToBatchLog(prefix).ok()) << n;
  }
  // Five continuation bytes overrun the 32-bit length that opens a Snappy block.
  auto garbage = parseToBatchLog(body.substr(0, 20) + "\xff\xff\xff\xff\xff\x0f");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().text(), "binary-log record: bad payload");
  EXPECT_NE(garbage.error().cause(), nullptr);
  // A valid Snappy block holding a malformed batch packet.
  auto packet = parseToBatchLog(body.substr(0, 20) + pimo::SnappyEncode("\x00\x00\x00\x05"));
  ASSERT_FALSE(packet.ok());
  EXPECT_EQ(packet.error().text(), "binary-log record: bad batch packet");
}

TEST(BatchLogTest, LongKeyRefused) {
  batchLog b;
  // One past the longest key a batch may carry, 127 bytes.
  b.batch.__set_Dels({std::string(128, 'd')});
  EXPECT_FALSE(b.toBuffer().ok());
}

// Pinned bytes of records: the binary-log layout peers pull and a restart
// reads, whatever the encoder's inner workings.
TEST(BatchLogTest, PinnedBytes) {
  batchLog empty;
  empty.txid = 1;
  empty.timenano = 2;
  batchLog group;
  // Eight different bytes, so a changed byte order shows in the pinned text.
  group.txid = 0x0102030405060708;
  group.timenano = 1700000000000000000;
  // The repeated values make Snappy emit back-references, so its matching choices are pinned too.
  group.batch.__set_Kvmap({{"2_0_t_1", std::string(100, 'v')},
                           {"2_1_t_n_1_", "1"},
                           {"2_0_t_2", std::string(100, 'v')},
                           {"2_1_t_n_2_", "2"}});
  group.batch.__set_Dels({"2_1_t_n_0_"});
  const struct {
    const char* name;
    const batchLog& b;
    std::string hex;
  } cases[] = {
      {"empty", empty, "7c7c7c7c0000001e00000000000000020000000000000001081c0000000000000000"},
      {"group", group,
       "7c7c7c7c0000005e17979cfe362a000001020304050607089302400000010007325f305f745f310000006476fe0"
       "1"
       "008a01000d700032fe70009e70003c0a325f315f745f6e5f315f000000013115100032051001882c0b0a325f"
       "315f745f6e5f305f"},
  };
  for (const auto& c : cases) {
    auto rec = c.b.toBuffer();
    ASSERT_TRUE(rec.ok()) << c.name;
    EXPECT_EQ(Hex(*rec), c.hex) << c.name;
  }
}

}  // namespace
}  // namespace vask::level1
