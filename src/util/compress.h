// zlib, gzip and Snappy compression in the forms the system stores and sends.
//
// Every decompressor takes a cap on its output (maxOut) and fails once the
// output would pass it, so outside bytes cannot make it allocate without bound.
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pimo/util/snappy.h"
#include "sys/error.h"

namespace vask::util {

inline constexpr size_t kMaxDecompressed = size_t{256} << 20;  // 256 MiB

// zlib at level 9 ended by a sync flush: the zlib header, deflate blocks, the
// empty stored block 00 00 ff ff; no final block and no Adler-32 trailer. Fails
// only when the compressor cannot be created (the caller keeps its input).
Result<std::string> ZlibCz(std::string_view bs);

// Inflates a zlib stream: a complete one (its Adler-32 is checked; bytes after
// its end are ignored) or one that ends at a block boundary without a final
// block, like ZlibCz's output. Fails on a bad header (the caller may then use
// its input as it is), corrupt data, a stream cut inside a block, or output
// beyond maxOut.
Result<std::string> ZlibUnCz(std::string_view bs, size_t maxOut = kMaxDecompressed);

// One complete gzip stream of the bytes (header without a name, deflate data at
// the default level, CRC-32 and length trailer).
Result<std::string> GzipWrite(std::string_view bs);

// Decompresses a gzip file into *out (replacing its content), 1024 bytes at a
// time. Concatenated members are read one after another, as gzip tools do; each
// member's CRC-32 and length are checked; the input must end exactly after the
// last member. An invalid first header gives the header error and an empty
// *out; a later failure (corrupt data, a bad check value, a cut stream, a bad
// later header, output beyond maxOut) is returned with the bytes decompressed
// before it in *out.
Error UnGzip(std::string_view bs, std::string* out, size_t maxOut = kMaxDecompressed);

// No error when the bytes begin with a valid gzip member header (magic, method
// deflate, no reserved flag, and the optional extra, name, comment and header
// CRC fields complete and correct); else the header's failure.
Error CheckGzip(std::string_view bs);

using pimo::kMaxSnappyDecoded;
using pimo::SnappyBlockLen;
using pimo::SnappyDecode;
using pimo::SnappyEncode;

}  // namespace vask::util
