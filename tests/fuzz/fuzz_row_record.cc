// The row record and its three section readers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stub/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so any read past it is caught.
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto ts = vask::stub::DecodeTableStub(in);
  if (ts.ok()) {
    auto again = vask::stub::EncodeTableStub(*ts);
    if (!again.ok()) __builtin_trap();  // what decodes must encode again
  }
  vask::stub::DecodeStub d(in);
  (void)d.ToMapField();
  (void)d.ToIdx();
  (void)d.ToStrArray();
  return 0;
}
