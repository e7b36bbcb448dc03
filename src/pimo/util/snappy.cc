#include "pimo/util/snappy.h"

#include <snappy.h>

#include <cstdint>

namespace vask::pimo {

namespace {
// Bytes of output per byte of a block, above any block's (64 per 3-byte copy).
constexpr size_t kMaxRatio = 22;
}  // namespace

std::string SnappyEncode(std::string_view bs) {
  std::string out;
  snappy::Compress(bs.data(), bs.size(), &out);
  return out;
}

Result<std::string> SnappyDecode(std::string_view bs, size_t maxLen) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(bs.data(), bs.size(), &n)) {
    return Error::Text("snappy: corrupt input");
  }
  if (n > maxLen) {
    return Error::Text("snappy: decoded length " + std::to_string(n) + " exceeds limit " +
                       std::to_string(maxLen));
  }
  // The output is allocated whole before the first element is read: refuse a
  // length that the block's bytes cannot produce (an element of 3 bytes
  // produces at most 64; nothing reaches 22 bytes per byte).
  if (n / kMaxRatio > bs.size()) {
    return Error::Text("snappy: decoded length " + std::to_string(n) + " exceeds what " +
                       std::to_string(bs.size()) + " bytes can hold");
  }
  std::string out;
  if (!snappy::Uncompress(bs.data(), bs.size(), &out)) return Error::Text("snappy: corrupt input");
  return out;
}

Result<size_t> SnappyBlockLen(std::string_view bs, size_t maxLen) {
  const auto* p = reinterpret_cast<const uint8_t*>(bs.data());
  const size_t size = bs.size();
  size_t pos = 0;

  // Preamble: the decoded length as a little-endian base-128 varint of at most
  // 5 bytes holding a 32-bit value.
  uint64_t want = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= size) return Error::Text("snappy: block ends inside its length");
    if (shift > 28) return Error::Text("snappy: corrupt length");
    uint8_t b = p[pos++];
    want |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  if (want > UINT32_MAX) return Error::Text("snappy: corrupt length");
  if (want > maxLen) {
    return Error::Text("snappy: decoded length " + std::to_string(want) + " exceeds limit " +
                       std::to_string(maxLen));
  }

  uint64_t produced = 0;
  while (produced < want) {
    if (pos >= size) return Error::Text("snappy: block ends inside an element");
    const uint8_t tag = p[pos++];
    uint64_t len = 0;
    uint64_t offset = 0;
    size_t extra = 0;
    switch (tag & 3) {
      case 0: {  // literal
        uint32_t l = tag >> 2;
        if (l < 60) {
          len = l + 1;
        } else {
          extra = l - 59;  // 1 to 4 length bytes, little-endian
          if (size - pos < extra) return Error::Text("snappy: block ends inside an element");
          uint64_t v = 0;
          for (size_t i = 0; i < extra; ++i) v |= static_cast<uint64_t>(p[pos + i]) << (8 * i);
          pos += extra;
          len = v + 1;
        }
        if (size - pos < len) return Error::Text("snappy: block ends inside a literal");
        pos += len;
        produced += len;
        if (produced > want) return Error::Text("snappy: corrupt block");
        continue;
      }
      case 1:  // copy with a 1-byte offset
        len = 4 + ((tag >> 2) & 7);
        extra = 1;
        if (size - pos < extra) return Error::Text("snappy: block ends inside an element");
        offset = (static_cast<uint64_t>(tag >> 5) << 8) | p[pos];
        break;
      case 2:  // copy with a 2-byte offset
        len = (tag >> 2) + 1;
        extra = 2;
        if (size - pos < extra) return Error::Text("snappy: block ends inside an element");
        offset = p[pos] | (static_cast<uint64_t>(p[pos + 1]) << 8);
        break;
      default:  // copy with a 4-byte offset
        len = (tag >> 2) + 1;
        extra = 4;
        if (size - pos < extra) return Error::Text("snappy: block ends inside an element");
        offset = p[pos] | (static_cast<uint64_t>(p[pos + 1]) << 8) |
                 (static_cast<uint64_t>(p[pos + 2]) << 16) |
                 (static_cast<uint64_t>(p[pos + 3]) << 24);
        break;
    }
    pos += extra;
    if (offset == 0 || offset > produced) return Error::Text("snappy: corrupt block");
    produced += len;
    if (produced > want) return Error::Text("snappy: corrupt block");
  }
  return pos;
}

}  // namespace vask::pimo
