/*
 * Turns clock readings into time points and text, and text back into time points. The functions
 * that take a node read that node's clock, those that take a deviation read the system clock, and
 * Time passes either reading through FromNano. Printing follows the process's time zone while
 * parsing assumes UTC+8, so a printed text parses back to the same second only where the process's
 * zone has that offset. Parsing checks the shape first, then each field, then the clock's range.
 */
#include "util/time.h"

#include <ctime>
#include <limits>

namespace vask::util {

namespace {
constexpr auto kUtc8 = std::chrono::hours(8);

int64_t RealNowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cast adapts to the clock's own tick, which differs between standard libraries; a coarser
// tick drops the remainder toward zero.
TimePoint FromNano(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

Error ParseError(std::string_view text, const char* why) {
  return Error::Text("parsing time \"" + std::string(text) + "\": " + why);
}

// Reads n decimal digits at text[pos]; -1 when one is not a digit.
int Digits(std::string_view text, size_t pos, size_t n) {
  // Nothing here checks the length, so the caller must know that pos + n lies within the text.
  // With at most 4 digits the int cannot overflow.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}
}  // namespace

int64_t TimeNano(int64_t deviationNano) { return RealNowNano() + deviationNano; }
int64_t TimeNano(const sys::Node& node) { return node.TimeNano(); }
TimePoint Time(const sys::Node& node) { return FromNano(node.TimeNano()); }
TimePoint Time(int64_t deviationNano) { return FromNano(TimeNano(deviationNano)); }

std::string TimeStr(TimePoint t) {
  // floor rounds down before 1970 too: half a second before the epoch prints as second 59, not as
  // 00.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string TimeStr(const sys::Node& node) { return TimeStr(Time(node)); }

Result<TimePoint> TimeStrToTime(std::string_view text) {
  // Layout: YYYY-MM-DD hh:mm:ss
  if (text.size() != 19) return ParseError(text, "not of the form YYYY-MM-DD hh:mm:ss");
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return ParseError(text, "not of the form YYYY-MM-DD hh:mm:ss");
  }
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), sec = Digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || sec < 0) {
    return ParseError(text, "not of the form YYYY-MM-DD hh:mm:ss");
  }
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (day < 1 || !ymd.ok()) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (sec > 59) return ParseError(text, "second out of range");
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(sec);
  // The text 2024-01-01 00:00:00 becomes 2023-12-31 16:00:00 UTC.
  const std::chrono::seconds utc = (local - kUtc8).time_since_epoch();
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262): refuse what it
  // cannot hold instead of wrapping around.
  using Limit = std::numeric_limits<TimePoint::rep>;
  const auto lo =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration(Limit::min()));
  const auto hi =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration(Limit::max()));
  if (utc <= lo || utc >= hi) return ParseError(text, "year out of range");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(utc));
}

}  // namespace vask::util
