#include "key/key.h"

#include <gtest/gtest.h>

namespace vask::key {
namespace {

TEST(KeyTest, TrIsDecimalCrc32) {
  EXPECT_EQ(tr(""), "0");
  EXPECT_EQ(tr("123456789"), "3421780262");  // 0xcbf43926
  // A CRC below 10^9 is written without leading zeros.
  for (int i = 0; i < 2000; i++) {
    std::string t = tr("t" + std::to_string(i));
    ASSERT_FALSE(t.empty());
    ASSERT_TRUE(t == "0" || t[0] != '0') << t;
    ASSERT_LE(t.size(), 10u);
  }
}

TEST(KeyTest, IdxValueHashesTwentyBytesOrMore) {
  const std::string nineteen(19, 'x');
  EXPECT_EQ(idxValue(nineteen), nineteen);
  EXPECT_EQ(idxValue(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(idxValue("123456789"), "123456789");
  EXPECT_EQ(idxValue("12345678901234567890"), "982268705562450506");
  // A CRC-64 above 2^63 is printed unsigned.
  EXPECT_EQ(idxValue("value-00-abcdefghijk"), "11792368933451489889");
}

TEST(KeyTest, BuildersProduceTheFixedTexts) {
  const std::string c = tr("users");
  const std::pair<std::string, std::string> cases[] = {
      {KeyLevel0.UUID(), "0_0_UUID"},
      {KeyLevel0.NAMESPACE(), "0_0_NAMESPACE"},
      {KeyLevel1.StatSeq(), "1_4_seq_"},
      {KeyLevel1.StatKey(7), "1_4_id_7"},
      {KeyLevel1.BackKey("-42"), "1_2_-42"},
      {KeyLevel1.BackKey(std::to_string(INT64_MIN)), "1_2_-9223372036854775808"},
      {KeyLevel2.SeqName("users"), "2_0_" + c + "_id_"},
      {KeyLevel2.SeqKey("users", 12), "2_0_" + c + "_id_12"},
      {KeyLevel2.SeqKey("users", -3), "2_0_" + c + "_id_-3"},
      {KeyLevel2.IndexName("users", "age", "30"), "2_1_" + c + "_age_30_"},
      {KeyLevel2.IndexKey("users", "age", "30", 5), "2_1_" + c + "_age_30_5"},
      {KeyLevel2.MaxSeqForId("users"), "2_2_" + c + "_id"},
      {KeyLevel2.MaxSeqForIdx("users", "age", "30"), "2_2_" + c + "_age_30"},
      {KeyLevel2.PteToIdxStub("users", 9), "2_3_" + c + "_id_9"},
      {KeyLevel2.Table("users"), "2_5_" + c},
      {KeyLevel2.TableMQ(Topic("news")), "2_6_" + tr("news" + std::string(topicSuffix))},
      {KeyLevel3.SeqForDel("11"), "3_2_11"},
      {KeyLevel3.KeyMaxDelSeq(), "3_1_del"},
      {KeyLevel3.KeyMaxDelSeqCursor(), "3_1_del_cursor"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(KeyTest, TablesPrefixesDoNotReachOtherTables) {
  auto t = KeyLevel2.Tables("users");
  const std::string c = tr("users");
  ASSERT_EQ(t, (std::vector<std::string>{"2_0_" + c + "_", "2_1_" + c + "_", "2_2_" + c + "_",
                                         "2_3_" + c + "_", "2_5_" + c, "2_6_" + c}));
  // A table whose c extends this one's is never covered by the four prefixes.
  const std::string longer = "2_0_" + c + "4_id_1";
  for (int i = 0; i < 4; i++) EXPECT_NE(longer.rfind(t[i], 0), 0u);
  EXPECT_EQ(KeyLevel2.SeqKey("users", 1).rfind(t[0], 0), 0u);
  EXPECT_EQ(KeyLevel2.IndexKey("users", "a", "b", 1).rfind(t[1], 0), 0u);
  EXPECT_EQ(KeyLevel2.MaxSeqForId("users").rfind(t[2], 0), 0u);
  EXPECT_EQ(KeyLevel2.PteToIdxStub("users", 1).rfind(t[3], 0), 0u);
}

TEST(KeyTest, GetIdxSeqByKeySubName) {
  const std::string name = KeyLevel2.IndexName("users", "age", "30");
  struct Case {
    std::string key, prefix;
    int64_t want;
  };
  const Case cases[] = {
      {KeyLevel2.IndexKey("users", "age", "30", 17), name, 17},
      {KeyLevel2.IndexKey("users", "age", "30", -4), name, -4},
      {name + "9223372036854775807", name, INT64_MAX},
      {name + "99999999999999999999", name, 0},  // overflow: not a number
      {name + "12x", name, 0},
      {name, name, 0},                                         // nothing after
      {KeyLevel2.IndexKey("users", "age", "31", 3), name, 0},  // prefix absent
      {"short", name, 0},                                      // prefix longer than key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyLevel2.GetIdxSeqByKeySubName(c.key, c.prefix), c.want) << c.key;
  }
}

TEST(KeyTest, IndexCleanupDerivations) {
  const std::string k = KeyLevel2.IndexKey("users", "age", "30", 5);
  EXPECT_EQ(IndexCounterKey(k), KeyLevel2.MaxSeqForIdx("users", "age", "30"));
  EXPECT_EQ(IndexEntryPrefix(k), KeyLevel2.IndexName("users", "age", "30"));
  EXPECT_EQ(IndexCounterKey("2_0_1_id_1"), "");
  EXPECT_EQ(IndexEntryPrefix("2_1_"), "");
}

}  // namespace
}  // namespace vask::key
