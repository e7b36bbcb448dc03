// Stored row values (kind byte + envelope, plain or zlib) on arbitrary bytes,
// and the counter code's shortcut for a row kept here plain: where it finds
// the value, the full decoder must find the same value in a local row.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level1/row_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto full = vask::level1::decodeDataBeen(in);
  (void)vask::level1::DecodeDataBeen(in);
  if (auto at = vask::level1::PlainLocalValueAt(in)) {
    if (*at > in.size()) __builtin_trap();
    if (!full.ok() || !full->IsLocal || full->Value != in.substr(*at)) __builtin_trap();
  }
  return 0;
}
