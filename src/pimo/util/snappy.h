// Snappy raw blocks (no framing, no checksum) and a walker that finds where a
// block ends when it is followed by other bytes: the decoder refuses trailing
// bytes, and some records hold a block with no length field in front of it.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace vask::pimo {

// Largest decoded length accepted by default: a declared length above the cap
// is refused before anything is allocated.
inline constexpr size_t kMaxSnappyDecoded = size_t{256} << 20;

std::string SnappyEncode(std::string_view bs);

// Decodes one whole raw block. Fails on a corrupt block, trailing bytes, or a
// declared length above maxLen or above what the block's size can produce
// (refused before the output is allocated).
Result<std::string> SnappyDecode(std::string_view bs, size_t maxLen = kMaxSnappyDecoded);

// Given bytes that begin with a raw block, returns the block's encoded length
// (the varint preamble and every element), checking each element's bounds and
// copy offsets without decoding. Fails when the bytes end inside the block, an
// element is malformed, or the declared length is above maxLen.
Result<size_t> SnappyBlockLen(std::string_view bs, size_t maxLen = kMaxSnappyDecoded);

}  // namespace vask::pimo
