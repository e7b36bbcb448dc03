// The configuration file "vask.json".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/flag.h"

// Hands the raw input to ParseConf and drops its result, so a refused text passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vask::sys::ParseConf(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
