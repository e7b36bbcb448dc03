// The decompressors of outside bytes (zlib in the system's form, gzip, Snappy
// blocks and the Snappy block walker): none may crash or exceed its cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  constexpr size_t kCap = 1 << 20;
  auto z = vask::util::ZlibUnCz(in, kCap);
  if (z.ok() && z->size() > kCap) __builtin_trap();
  std::string out;
  vask::util::UnGzip(in, &out, kCap);
  if (out.size() > kCap) __builtin_trap();
  (void)vask::util::CheckGzip(in);
  auto s = vask::util::SnappyDecode(in, kCap);
  if (s.ok() && s->size() > kCap) __builtin_trap();
  auto n = vask::util::SnappyBlockLen(in, kCap);
  if (n.ok() && *n > in.size()) __builtin_trap();
  return 0;
}
