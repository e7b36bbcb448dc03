// One binary-log record (without its marker) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level1/batch_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // A small cap keeps the fuzzer from spending its memory on huge declared lengths.
  (void)vask::level1::parseToBatchLog(in, 1 << 20);
  return 0;
}
