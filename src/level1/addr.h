// Address texts given by operators and peers ("host:port"), as the cluster
// service and the core validate them.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vask::level1 {

// The text without leading and trailing blanks (an address of blanks only is
// refused as "addr is bad").
inline std::string TrimSpaces(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace vask::level1
