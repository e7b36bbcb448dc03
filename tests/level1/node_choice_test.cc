/*
 * Checks which node ids are chosen to run a key or store a batch, by comparing the results with a
 * separately computed CRC-32 score. The fixture gives each test a clustered node with id 777,
 * which the tests then adjust through its live settings before building a pon from it and a
 * candidate list. The last test calls sortArr directly with fixed scores.
 */
#include "level1/node_choice.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace vask::level1 {
namespace {

// The score computed independently of the code under test.
uint32_t Score(const std::string& k, int64_t id) {
  std::string b = k;
  // Appends the id as eight bytes, highest first, so id 11 adds seven zero bytes and then 0x0b.
  // The unsigned cast makes a negative id such as -5 add its two's complement bytes.
  for (int i = 7; i >= 0; i--) b.push_back(static_cast<char>(static_cast<uint64_t>(id) >> (8 * i)));
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

class NodeChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.UUID = 777;
    node.live.CLUSTER_NUM = 3;
  }
  sys::Node node;
};

TEST_F(NodeChoiceTest, StandAloneExecutesEverything) {
  node.live.CLUSTER_NUM = 0;
  EXPECT_EQ(pon(node, {}).ExcuNode("k"), 777);
  EXPECT_EQ(pon(node, {1, 2, 3}).ExcuNode("k"), 777);
}

TEST_F(NodeChoiceTest, NoCandidateInClusterGivesZero) { EXPECT_EQ(pon(node, {}).ExcuNode("k"), 0); }

TEST_F(NodeChoiceTest, ExcuNodePicksHighestScore) {
  const std::vector<int64_t> ids = {11, -5, 1LL << 40, 9};
  for (const std::string key : {"time", "2_2_123_id", ""}) {
    int64_t want = *std::max_element(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
      return Score(key, a) < Score(key, b);
    });
    // The same ids backwards must give the same winner, so the choice cannot depend on list order.
    std::vector<int64_t> rev(ids.rbegin(), ids.rend());
    EXPECT_EQ(pon(node, ids).ExcuNode(key), want) << key;
    EXPECT_EQ(pon(node, rev).ExcuNode(key), want) << key;
  }
}

TEST_F(NodeChoiceTest, EveryCandidateStoresWhenStoreCoversThem) {
  const std::vector<int64_t> ids = {30, 10, 20};
  // With three candidates, 0 sets no limit, 3 fits exactly and 4 exceeds them; each returns the
  // list in its given, unsorted order.
  for (int store : {0, 3, 4}) {
    node.live.STORENODENUM = store;
    EXPECT_EQ(pon(node, ids).ExcuBatchNodes({{"a", "1"}}, {}), ids) << store;
  }
}

TEST_F(NodeChoiceTest, TwoOfThreeSameInAnyOrder) {
  node.live.STORENODENUM = 2;
  // Puts "b" and "a", delete "c": scored on "abc".
  const std::map<std::string, std::string> puts = {{"b", "x"}, {"a", "y"}};
  const std::vector<std::string> dels = {"c"};
  std::vector<int64_t> ids = {101, 202, 303};
  std::vector<int64_t> byScore = ids;
  std::sort(byScore.begin(), byScore.end(),
            [](int64_t a, int64_t b) { return Score("abc", a) > Score("abc", b); });
  // Highest score first; the comparison below checks this order as well as membership.
  std::vector<int64_t> want(byScore.begin(), byScore.begin() + 2);

  // next_permutation stops after the last ordering, so only a sorted start visits all six.
  std::sort(ids.begin(), ids.end());
  do {
    EXPECT_EQ(pon(node, ids).ExcuBatchNodes(puts, dels), want);
  } while (std::next_permutation(ids.begin(), ids.end()));
  // The same keys given the other way round.
  EXPECT_EQ(pon(node, ids).ExcuBatchNodes({{"c", ""}, {"a", ""}}, {"b"}), want);
}

TEST(SortArrTest, UnsignedOrderAndShortLists) {
  // Compared as signed values, 0x7fffffff would come first and id 2 would wrongly lead.
  std::map<uint32_t, int64_t> scores = {{0xffffffffu, 1}, {0x7fffffffu, 2}, {0x80000000u, 3}};
  EXPECT_EQ(sortArr(scores, 2), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(sortArr(scores, 5), (std::vector<int64_t>{1, 3, 2}));
  EXPECT_TRUE(sortArr({}, 2).empty());
}

}  // namespace
}  // namespace vask::level1
