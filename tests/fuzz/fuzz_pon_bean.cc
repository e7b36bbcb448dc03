// The transaction message (Pon, Pon3) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level1/txmessage.h"

// Whatever DecodePonBean accepts must encode, and that encoding must decode again; refused input
// just ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto pb = vask::level1::DecodePonBean(in);
  if (pb.ok()) {
    auto enc = vask::level1::EncodePonBean(*pb);
    if (!enc.ok()) __builtin_trap();
    auto back = vask::level1::DecodePonBean(*enc);
    // Checks only that decoding succeeds; back is not compared with pb.
    if (!back.ok()) __builtin_trap();
  }
  return 0;
}
