// The start banner that Start() writes to the system log. A pure function, safe
// from any thread.
#pragma once

#include <string>

namespace vask::sys {

// A line feed, eleven framed lines of 14 blanks and 74 drawing characters each
// (the middle nine spell the system's name in "=" on blanks), then a tab:
// 981 characters, logged in one call.
const std::string& StartBanner();

}  // namespace vask::sys
