/*
 * Checks a map that keeps its entries in key order, where the back is the smallest key and the
 * front the largest. Two helpers turn a full walk from either end into a vector, so that order,
 * content and absence of duplicates are compared at once. The tests then cover removal at the
 * back, the empty map, early stop, replacement and reads from inside a callback.
 */
#include "container/sortmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::container {
namespace {

// Collects the keys in ascending order; the callback returns true throughout so that the walk
// reaches the front.
std::vector<int> Back(const SortMap<int, std::string>& m) {
  std::vector<int> out;
  m.BackForEach([&](const int& k, const std::string&) {
    out.push_back(k);
    return true;
  });
  return out;
}

std::vector<int> Front(const SortMap<int, std::string>& m) {
  std::vector<int> out;
  m.FrontForEach([&](const int& k, const std::string&) {
    out.push_back(k);
    return true;
  });
  return out;
}

TEST(SortMapTest, WalksInKeyOrderFromEitherEnd) {
  SortMap<int, std::string> m;
  for (int k : {3, 1, 5, 2, 4}) m.Put(k, "v" + std::to_string(k));
  EXPECT_EQ(m.Len(), 5);
  EXPECT_EQ(Back(m), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Front(m), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(m.GetFrontKey(), std::make_pair(5, true));
  EXPECT_EQ(m.Get(3), std::make_pair(std::string("v3"), true));

  // Takes the smallest key out together with its value; the checks below confirm it has left both
  // the order and the lookup.
  EXPECT_EQ(m.DelAndLoadBack(), std::make_pair(1, std::string("v1")));
  EXPECT_EQ(m.Len(), 4);
  EXPECT_EQ(Back(m), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_FALSE(m.Get(1).second);
}

TEST(SortMapTest, NegativeKeysSortBehindZero) {
  SortMap<int, std::string> m;
  for (int k : {0, -7, 3, -1}) m.Put(k, "");
  EXPECT_EQ(Back(m), (std::vector<int>{-7, -1, 0, 3}));
  EXPECT_EQ(m.DelAndLoadBack().first, -7);
}

TEST(SortMapTest, EmptyMap) {
  SortMap<int, std::string> m;
  EXPECT_EQ(m.GetFrontKey(), std::make_pair(0, false));
  // There is no presence flag here, so an empty map gives the same result as a removed key 0 with
  // an empty value.
  EXPECT_EQ(m.DelAndLoadBack(), std::make_pair(0, std::string()));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_TRUE(Back(m).empty());
  EXPECT_TRUE(Front(m).empty());
  EXPECT_EQ(m.Get(0), std::make_pair(std::string(), false));
}

TEST(SortMapTest, WalkStopsWhenCallbackReturnsFalse) {
  SortMap<int, std::string> m;
  for (int k : {1, 2, 3}) m.Put(k, "");
  std::vector<int> seen;
  m.FrontForEach([&](const int& k, const std::string&) {
    seen.push_back(k);
    // The key is recorded before the decision to stop, so 2 is in the result and 1 is never
    // reached.
    return k != 2;
  });
  EXPECT_EQ(seen, (std::vector<int>{3, 2}));
}

TEST(SortMapTest, PutOfPresentKeyReplacesValueAndKeepsOnePlace) {
  SortMap<int, std::string> m;
  m.Put(2, "a");
  m.Put(1, "b");
  // Key 2 is already present, so only its value changes: the length stays 2 and the walk does not
  // list it twice.
  m.Put(2, "c");
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(Back(m), (std::vector<int>{1, 2}));
  EXPECT_EQ(m.Get(2).first, "c");
}

TEST(SortMapTest, CallbackMayReadTheMap) {
  SortMap<int, std::string> m;
  for (int k : {1, 2}) m.Put(k, "v");
  int calls = 0;
  m.BackForEach([&](const int& k, const std::string& v) {
    // Get and Len run while the walk is in progress, so a walk holding a non-recursive exclusive
    // lock around the callback would hang here.
    EXPECT_EQ(m.Get(k).first, v);
    EXPECT_EQ(m.Len(), 2);
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vask::container
