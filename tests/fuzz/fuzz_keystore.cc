// The account and key store file: a zlib-wrapped or plain compact KeyBean.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keystore/keystore_types.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto inflated = vask::util::ZlibUnCz(in, 1 << 20);
  vask::keystore::KeyBean kb;
  (void)vask::util::TDecode(inflated.ok() ? std::string_view(*inflated) : std::string_view(in), kb);
  return 0;
}
