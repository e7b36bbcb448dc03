// Stored row values (kind byte + envelope, plain or zlib) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level1/row_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  (void)vask::level1::decodeDataBeen(in);
  (void)vask::level1::DecodeDataBeen(in);
  return 0;
}
