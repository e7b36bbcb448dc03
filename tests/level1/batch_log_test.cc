#include "level1/batch_log.h"

#include <gtest/gtest.h>

#include "level1/txmessage.h"
#include "pimo/util/snappy.h"

namespace vask::level1 {
namespace {

TEST(BatchLogTest, LayoutAndRoundTrip) {
  batchLog b;
  b.txid = 0x1122334455667788;
  b.timenano = 1700000000000000000;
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
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(BatchLogTest, Payload100GivesL120) {
  // Find the value size whose batch packet compresses to exactly 100 bytes.
  batchLog b;
  bool found = false;
  for (size_t n = 1; n < 200 && !found; n++) {
    b.batch.__set_Kvmap({{"k", Noise(n)}});
    found = pimo::SnappyEncode(EncodeBatchPacket(b.batch).value()).size() == 100;
  }
  ASSERT_TRUE(found);
  auto rec = b.toBuffer();
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->size(), 124u);
  EXPECT_EQ(rec->substr(4, 4), std::string("\x00\x00\x00\x78", 4));  // L = 120
}

TEST(BatchLogTest, BadRecordsFail) {
  batchLog b;
  b.batch.__set_Dels({"a", "b"});
  auto rec = b.toBuffer();
  ASSERT_TRUE(rec.ok());
  std::string body = rec->substr(4);
  EXPECT_EQ(parseToBatchLog(body.substr(0, 19)).error().text(), "binary-log record: too short");
  for (size_t n = 20; n < body.size(); n++) {
    std::string prefix = body.substr(0, n);
    EXPECT_FALSE(parseToBatchLog(prefix).ok()) << n;
  }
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
  b.batch.__set_Dels({std::string(128, 'd')});
  EXPECT_FALSE(b.toBuffer().ok());
}

}  // namespace
}  // namespace vask::level1
