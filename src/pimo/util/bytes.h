// Fixed-width big-endian (two's complement) integers, the form every stored
// file and every packet of the system uses.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vask::pimo {

namespace internal {
template <class U>
std::string ToBE(U v) {
  std::string out(sizeof(U), '\0');
  for (size_t i = sizeof(U); i-- > 0;) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Reads the first sizeof(U) bytes; a shorter input counts as left-padded with
// zero bytes, a longer one is read from its start.
template <class U>
U FromBE(std::string_view bs) {
  size_t n = bs.size() < sizeof(U) ? bs.size() : sizeof(U);
  U v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = static_cast<U>((v << 8) | static_cast<uint8_t>(bs[i]));
  }
  return v;
}
}  // namespace internal

inline std::string Int64ToBytes(int64_t n) { return internal::ToBE(static_cast<uint64_t>(n)); }
inline std::string Int32ToBytes(int32_t n) { return internal::ToBE(static_cast<uint32_t>(n)); }
inline std::string Int16ToBytes(int16_t n) { return internal::ToBE(static_cast<uint16_t>(n)); }

inline int64_t BytesToInt64(std::string_view bs) {
  return static_cast<int64_t>(internal::FromBE<uint64_t>(bs));
}
inline int32_t BytesToInt32(std::string_view bs) {
  return static_cast<int32_t>(internal::FromBE<uint32_t>(bs));
}
inline int16_t BytesToInt16(std::string_view bs) {
  return static_cast<int16_t>(internal::FromBE<uint16_t>(bs));
}

}  // namespace vask::pimo
