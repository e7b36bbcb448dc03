#include "container/bloomfilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vask::container {
namespace {

std::string Key(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::unique_ptr<Bloomfilter> MakeFilter(int64_t limit) {
  auto r = Bloomfilter::New(limit);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(Bloomfilter, BadLimitsAreRefused) {
  EXPECT_FALSE(Bloomfilter::New(0).ok());
  EXPECT_FALSE(Bloomfilter::New(-3).ok());
  EXPECT_FALSE(Bloomfilter::New(int64_t{1} << 40).ok());
  EXPECT_TRUE(Bloomfilter::New(1).ok());
}

TEST(Bloomfilter, SizesOfTheArrays) {
  struct Case {
    int64_t limit;
    uint32_t n_bits;
  };
  for (Case c : {Case{131072, 20 * 131072}, Case{4, 80}, Case{1, 64}, Case{3, 64}}) {
    auto f = MakeFilter(c.limit);
    EXPECT_EQ(f->NBits(), c.n_bits) << c.limit;
    for (int which : {0, 1}) {
      auto arr = f->Array(which);
      EXPECT_EQ(arr.size(), (c.n_bits + 7) / 8 + 1) << c.limit;
      EXPECT_EQ(arr.back(), 6) << c.limit;
    }
  }
}

TEST(Bloomfilter, FreshFilterHoldsNothingAndEmptyKeyIsIgnored) {
  auto f = MakeFilter(16);
  for (uint64_t v = 0; v < 1000; ++v) EXPECT_FALSE(f->Contains(Key(v)));
  f->Add("");
  EXPECT_EQ(f->Count(), 0);
  EXPECT_FALSE(f->Contains(""));
  for (int which : {0, 1}) {
    auto arr = f->Array(which);
    for (size_t i = 0; i + 1 < arr.size(); ++i) ASSERT_EQ(arr[i], 0) << i;
  }
}

TEST(Bloomfilter, AddSetsSixBitsInBothArrays) {
  auto f = MakeFilter(1000);
  f->Add(Key(77));
  EXPECT_TRUE(f->Contains(Key(77)));
  for (int which : {0, 1}) {
    auto arr = f->Array(which);
    int bits = 0;
    for (size_t i = 0; i + 1 < arr.size(); ++i) bits += __builtin_popcount(arr[i]);
    EXPECT_GE(bits, 1);
    EXPECT_LE(bits, 6);
  }
  EXPECT_EQ(f->Array(0), f->Array(1));
}

// With limit L the tested array always holds the last L - 1 keys (no false
// negatives) and never a key older than the last 2L - 1, which then answers only
// by false positive. Walked over several rotation periods for small limits.
TEST(Bloomfilter, RotationWindow) {
  for (int64_t limit : {4, 5, 16}) {
    auto f = MakeFilter(limit);
    int64_t old_checks = 0, old_positives = 0;
    for (int64_t c = 1; c <= 8 * limit; ++c) {
      f->Add(Key(c));
      ASSERT_EQ(f->Count(), c);
      for (int64_t j = std::max<int64_t>(1, c - limit + 2); j <= c; ++j) {
        EXPECT_TRUE(f->Contains(Key(j))) << "limit " << limit << " count " << c << " key " << j;
      }
      for (int64_t j = 1; j <= c - (2 * limit - 1); ++j) {
        ++old_checks;
        old_positives += f->Contains(Key(j));
      }
    }
    // Forgotten keys answer true only by false positive (about 1% at 10 bits per
    // key); a filter that kept them would answer true nearly always.
    ASSERT_GT(old_checks, 100);
    EXPECT_LT(old_positives * 5, old_checks) << "limit " << limit;
  }
}

// Limit 4 (period 8): after key 7 the tested array was emptied after key 4.
TEST(Bloomfilter, FirstArrayEmptiedAtLimit) {
  auto f = MakeFilter(4);
  for (uint64_t k = 1; k <= 4; ++k) f->Add(Key(k));
  // Count 4: the first array has just been emptied; the second still holds 1..4.
  auto first = f->Array(0);
  for (size_t i = 0; i + 1 < first.size(); ++i) EXPECT_EQ(first[i], 0) << i;
  for (uint64_t k = 1; k <= 4; ++k) EXPECT_TRUE(f->Contains(Key(k))) << k;
  for (uint64_t k = 5; k <= 7; ++k) f->Add(Key(k));
  // Count 7: the second array has just been emptied; the first holds 5, 6, 7 only.
  auto second = f->Array(1);
  for (size_t i = 0; i + 1 < second.size(); ++i) EXPECT_EQ(second[i], 0) << i;
  auto only_recent = MakeFilter(4);
  for (uint64_t k = 5; k <= 7; ++k) only_recent->Add(Key(k));
  // Same seed in one process: the first array holds exactly the bits of 5, 6, 7.
  EXPECT_EQ(f->Array(0), only_recent->Array(0));
}

TEST(Bloomfilter, ConcurrentAddsLoseNoBit) {
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 5000;
  auto f = MakeFilter(1 << 20);  // no rotation during the test
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        f->Add(Key(t * kPerThread + i));
        (void)f->Contains(Key(i));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(f->Count(), static_cast<int64_t>(kThreads * kPerThread));
  for (uint64_t k = 0; k < kThreads * kPerThread; ++k) ASSERT_TRUE(f->Contains(Key(k))) << k;
}

// AddIfAbsent is Contains then Add as one step: the same arrays and count as
// the two calls, across rotations, and one winner among concurrent callers.
TEST(Bloomfilter, AddIfAbsentMatchesContainsThenAdd) {
  auto one = MakeFilter(4), two = MakeFilter(4);
  for (uint64_t k : {1, 2, 1, 3, 4, 5, 2, 6, 7, 1, 8, 9, 9}) {
    const bool absent = !two->Contains(Key(k));
    if (absent) two->Add(Key(k));
    EXPECT_EQ(one->AddIfAbsent(Key(k)), absent) << k;
    EXPECT_EQ(one->Count(), two->Count()) << k;
    EXPECT_EQ(one->Array(0), two->Array(0)) << k;
    EXPECT_EQ(one->Array(1), two->Array(1)) << k;
  }
  EXPECT_FALSE(one->AddIfAbsent(""));
}

TEST(Bloomfilter, ConcurrentAddIfAbsentHasOneWinnerPerKey) {
  constexpr int kThreads = 4;
  constexpr uint64_t kKeys = 5000;
  auto f = MakeFilter(1 << 20);
  std::vector<int> wins(kThreads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t k = 0; k < kKeys; ++k) wins[t] += f->AddIfAbsent(Key(k));
    });
  }
  for (auto& t : ts) t.join();
  int total = 0;
  for (int w : wins) total += w;
  // False positives can only lower the count: never two winners for one key.
  EXPECT_LE(total, static_cast<int>(kKeys));
  EXPECT_EQ(f->Count(), total);
  EXPECT_GT(total, static_cast<int>(kKeys) * 9 / 10);
}

}  // namespace
}  // namespace vask::container
