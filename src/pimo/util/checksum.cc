#include "pimo/util/checksum.h"

#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <climits>

namespace vask::pimo {

uint32_t CRC32(std::string_view bs) {
  // zlib's crc32 takes a uInt length: feed large inputs in slices.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bs.data());
  size_t n = bs.size();
  while (n > 0) {
    uInt take = n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
    crc = crc32(crc, p, take);
    p += take;
    n -= take;
  }
  return static_cast<uint32_t>(crc);
}

uint64_t CRC64(std::string_view bs) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bs.data()), bs.size(), 0);
}

std::string MD5(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest with MD5 does not fail for in-memory input on a working OpenSSL;
  // should it, the empty digest text makes every comparison fail (never a match).
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace vask::pimo
