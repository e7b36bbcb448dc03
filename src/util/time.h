// Cluster time and its text forms.
//
// Cluster time is the local clock plus the node's TIME_DEVIATION; it is node
// state, so the functions take the node (or the deviation). Text forms are
// "YYYY-MM-DD hh:mm:ss" (19 characters). Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/node.h"

namespace vask::util {

using TimePoint = std::chrono::system_clock::time_point;

// The real local clock plus deviationNano.
int64_t TimeNano(int64_t deviationNano);
// The node's clock (its localClock) plus its TIME_DEVIATION.
int64_t TimeNano(const sys::Node& node);
TimePoint Time(const sys::Node& node);
TimePoint Time(int64_t deviationNano);

// The time in the process's local time zone (the TZ setting).
std::string TimeStr(TimePoint t);
std::string TimeStr(const sys::Node& node);

// Parses "YYYY-MM-DD hh:mm:ss" as a wall-clock time of UTC+8 ("Asia/Shanghai",
// which has had no daylight saving since 1991). Any other form, or a field out
// of range (month 13, 31 April, 29 February of a common year, hour 24, minute
// or second 60), gives an error naming the text; so does a time the clock's
// 64-bit nanosecond count cannot hold (before 1677-09-22 or after 2262-04-11).
Result<TimePoint> TimeStrToTime(std::string_view text);

}  // namespace vask::util
