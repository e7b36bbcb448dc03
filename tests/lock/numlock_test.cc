#include "lock/numlock.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vask::lock {
namespace {

// Runs f on another thread (a mutex's try_lock on its owner thread is undefined).
template <class F>
auto OnOtherThread(F f) {
  return std::async(std::launch::async, f).get();
}

TEST(Numlock, KeysOnOneStripeExcludeEachOther) {
  Numlock l(64);
  l.Lock(3);
  EXPECT_FALSE(OnOtherThread([&] { return l.TryLock(67); }));  // 67 mod 64 = 3
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = l.TryLock(4);
    if (got) l.Unlock(4);
    return got;
  }));
  l.Unlock(3);
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = l.TryLock(67);
    if (got) l.Unlock(67);
    return got;
  }));
}

// The trying guard holds the stripe only when it got it, and releases only
// what it holds: a stripe held elsewhere stays held after a failed try.
TEST(Numlock, TryingGuardReleasesOnlyWhatItGot) {
  Numlock l(64);
  OnOtherThread([&] {
    NumlockGuard g(l, 3, std::try_to_lock);
    EXPECT_TRUE(g.owns());
    EXPECT_FALSE(OnOtherThread([&] { return l.TryLock(67); }));
    return 0;
  });
  l.Lock(3);
  EXPECT_FALSE(OnOtherThread([&] { return NumlockGuard(l, 67, std::try_to_lock).owns(); }));
  EXPECT_FALSE(OnOtherThread([&] { return l.TryLock(3); })) << "a failed try released the stripe";
  l.Unlock(3);
}

TEST(Numlock, StripeIsTheKeyAsUnsignedModuloStripes) {
  Numlock l(64);
  EXPECT_EQ(l.Stripe(3), 3u);
  EXPECT_EQ(l.Stripe(67), 3u);
  EXPECT_EQ(l.Stripe(-1), static_cast<uint64_t>(-1) % 64);  // negative keys have stripes
  Numlock odd(10);
  EXPECT_EQ(odd.Stripe(-1), 18446744073709551615ull % 10);
  Numlock none(0);  // no stripes asked for: one stripe serves every key
  EXPECT_EQ(none.MuxNum(), 1u);
  EXPECT_EQ(none.Stripe(12345), 0u);
}

TEST(Numlock, GuardSerialisesACounter) {
  Numlock l(8);
  int64_t counter = 0;  // guarded by stripe of key 5 (and of 13)
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        NumlockGuard g(l, t % 2 == 0 ? 5 : 13);
        ++counter;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 20000);
}

// Two distinct texts that fall on one stripe, found in this process.
std::pair<std::string, std::string> SameStripe(const Strlock& l) {
  std::vector<std::string> by_stripe(l.MuxNum());
  for (int i = 0;; ++i) {
    std::string k = "name" + std::to_string(i);
    std::string& other = by_stripe[l.Stripe(k)];
    if (!other.empty()) return {other, k};
    other = k;
  }
}

TEST(Strlock, StripesAreStableAndSpread) {
  Strlock l(8);
  std::vector<int> hits(8, 0);
  for (int i = 0; i < 800; ++i) {
    std::string k = "row" + std::to_string(i);
    EXPECT_EQ(l.Stripe(k), l.Stripe(k));
    ++hits[l.Stripe(k)];
  }
  for (int h : hits) EXPECT_GT(h, 0);
  // Another lock of the same process maps texts the same way.
  Strlock l2(8);
  EXPECT_EQ(l.Stripe("abc"), l2.Stripe("abc"));
}

TEST(Strlock, ExclusiveAndSharedOnAStripe) {
  Strlock l(8);
  auto [a, b] = SameStripe(l);
  l.Lock(a);
  EXPECT_FALSE(OnOtherThread([&] { return l.TryLock(b); }));
  EXPECT_FALSE(OnOtherThread([&] { return l.TryRLock(a); }));
  l.Unlock(a);

  l.RLock(a);
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = l.TryRLock(b);  // readers share the stripe
    if (got) l.RUnlock(b);
    return got;
  }));
  EXPECT_FALSE(OnOtherThread([&] { return l.TryLock(a); }));
  l.RUnlock(a);

  {
    StrlockGuard g(l, a, StrlockGuard::kRead);
    EXPECT_FALSE(OnOtherThread([&] { return l.TryLock(b); }));
  }
  {
    StrlockGuard g(l, std::string(a));  // the guard keeps no reference to the text
    EXPECT_FALSE(OnOtherThread([&] { return l.TryRLock(b); }));
  }
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = l.TryLock(b);
    if (got) l.Unlock(b);
    return got;
  }));
}

}  // namespace
}  // namespace vask::lock
