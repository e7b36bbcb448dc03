// The batch packet on arbitrary bytes; what decodes round-trips.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level1/txmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto b = vask::level1::DecodeBatchPacket(in);
  if (b.ok()) {
    auto enc = vask::level1::EncodeBatchPacket(*b);
    // The decoded values are compared below rather than the bytes, so input that encodes
    // differently but means the same passes; a decoded packet that cannot be encoded traps.
    if (!enc.ok()) __builtin_trap();
    auto back = vask::level1::DecodeBatchPacket(*enc);
    if (!back.ok() || !(*back == *b)) __builtin_trap();
  }
  return 0;
}
