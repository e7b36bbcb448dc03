// Lower-case hex of bytes, for tests that pin encoded bytes.
#pragma once

#include <string>
#include <string_view>

namespace vask::level1 {

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace vask::level1
