/*
 * Splits the integer with unsigned shifts and appends four bytes at once: 258 becomes 0, 0, 1, 2.
 */
#include "pimo/buffer/buffer.h"

namespace vask::pimo {

void Buffer::WriteInt32(int32_t n) {
  const auto u = static_cast<uint32_t>(n);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  b_.append(b, 4);
}

}  // namespace vask::pimo
