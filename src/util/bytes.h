// Fixed-width big-endian integers and arrays of them.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pimo/util/bytes.h"

namespace vask::util {

using pimo::BytesToInt16;
using pimo::BytesToInt32;
using pimo::BytesToInt64;
using pimo::Int16ToBytes;
using pimo::Int32ToBytes;
using pimo::Int64ToBytes;

// The numbers as consecutive 8-byte big-endian fields.
inline std::string IntArrayToBytes(const std::vector<int64_t>& ns) {
  std::string out;
  out.reserve(ns.size() * 8);
  for (int64_t n : ns) out += Int64ToBytes(n);
  return out;
}

// floor(size / 8) numbers; trailing bytes are ignored.
inline std::vector<int64_t> BytesToIntArray(std::string_view bs) {
  std::vector<int64_t> out;
  out.reserve(bs.size() / 8);
  for (size_t i = 0; i + 8 <= bs.size(); i += 8) out.push_back(BytesToInt64(bs.substr(i, 8)));
  return out;
}

}  // namespace vask::util
