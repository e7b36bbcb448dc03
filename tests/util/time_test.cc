/*
 * Checks the conversions between time points and text, and the cluster clock built from a node's
 * local clock plus a deviation. Parsing is fixed to UTC+8 while formatting follows the process's
 * zone, so tests that depend on the zone set TZ through a guard whose destructor puts the old
 * value back.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vask::util {
namespace {

using std::chrono::seconds;

// Whole seconds since 1970; the cast drops any fraction, so 1709222399.999 gives 1709222399.
int64_t Unix(const TimePoint& t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// Sets TZ for one test and restores it.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable; the destructor does the same after
    // restoring it.
    tzset();
  }
  ~TzGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The expected values follow from the fixed offset: 1969-12-31 23:59:59 in UTC+8 is 15:59:59 UTC,
// which is 8 * 3600 + 1 = 28801 seconds before 1970.
TEST(TimeTest, TimeStrToTimeIsUtcPlus8WhateverTheLocalZone) {
  TzGuard tz("EST5EDT");  // the local zone must not matter
  struct Case {
    const char* text;
    int64_t secs;  // seconds; only checked when the text is valid
    bool ok;
  } cases[] = {
      {"1970-01-01 08:00:00", 0, true},
      {"2024-02-29 23:59:59", 1709222399, true},  // leap day
      {"2000-01-01 00:00:00", 946656000, true},
      {"1969-12-31 23:59:59", -28801, true},
      {"1678-01-01 08:00:00", -9214560000, true},
      {"2262-01-01 07:59:59", 9214646399, true},
      {"0000-01-01 00:00:00", 0, false},  // beyond the 64-bit nanosecond clock
      {"9999-12-31 23:59:59", 0, false},
      {"2023-02-29 12:00:00", 0, false},  // not a leap year
      {"2024-04-31 12:00:00", 0, false},
      {"2024-13-01 12:00:00", 0, false},
      {"2024-00-10 12:00:00", 0, false},
      {"2024-01-00 12:00:00", 0, false},
      {"2024-01-01 24:00:00", 0, false},
      {"2024-01-01 23:60:00", 0, false},
      {"2024-01-01 23:59:60", 0, false},
      {"2024-1-01 12:00:00", 0, false},
      {"2024-01-01T12:00:00", 0, false},
      {"2024/01/01 12:00:00", 0, false},
      {"2024-01-01 12:00:00Z", 0, false},
      {"2024-01-01 12:00", 0, false},
      {"2024-01-01 12:00:0a", 0, false},
      {"+024-01-01 12:00:00", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    auto r = TimeStrToTime(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(Unix(*r), c.secs) << c.text;
    } else {
      // The error must quote the rejected text. For the empty text this search succeeds at once,
      // so that case only proves the failure.
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
  }
}

TEST(TimeTest, TimeStrUsesTheLocalZoneAndRoundTripsInUtcPlus8) {
  TimePoint t = TimePoint(seconds(1709222399)) + std::chrono::milliseconds(999);
  {
    // Each guard sits in its own block, so the first zone is undone before the second is set.
    TzGuard tz("UTC0");
    EXPECT_EQ(TimeStr(t), "2024-02-29 15:59:59");
  }
  {
    TzGuard tz("CST-8");  // UTC+8 in POSIX form
    std::string s = TimeStr(t);
    EXPECT_EQ(s, "2024-02-29 23:59:59");
    auto back = TimeStrToTime(s);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Unix(*back), 1709222399);
  }
}

TEST(TimeTest, ClusterTimeAddsTheDeviation) {
  sys::Node node;
  node.localClock = [] { return int64_t{5'000'000'000}; };
  node.TIME_DEVIATION = -1'500'000'000;
  // 5 s on the local clock minus 1.5 s of deviation is 3.5 s; the text form below drops the half
  // second and shows 00:00:03.
  EXPECT_EQ(TimeNano(node), 3'500'000'000);
  EXPECT_EQ(Time(node).time_since_epoch(), std::chrono::milliseconds(3500));
  TzGuard tz("UTC0");
  EXPECT_EQ(TimeStr(node), "1970-01-01 00:00:03");
  // The real clock with a deviation of an hour is an hour ahead of the clock.
  const int64_t hour = int64_t{3600} * 1'000'000'000;
  // Read before the shifted clock, so time passing between the two calls can only widen the
  // difference, provided the clock is not set back.
  const int64_t before = TimeNano(int64_t{0});
  const int64_t ahead = TimeNano(hour);
  EXPECT_GE(ahead - before, hour);
}

}  // namespace
}  // namespace vask::util
