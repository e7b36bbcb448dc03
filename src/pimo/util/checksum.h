// Checksums and digests shared by every layer: CRC-32 (IEEE, as in zip and
// gzip), CRC-64/XZ and MD5 as upper-case hex. Their outputs reach stored files
// and peers, so they must never change.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vask::pimo {

// CRC-32 with the IEEE polynomial (check value of "123456789": cbf43926).
uint32_t CRC32(std::string_view bs);

// CRC-64/XZ: ECMA-182 polynomial reflected, initial value and final xor all ones
// (check value of "123456789": 995dc9bbdf1939fa).
uint64_t CRC64(std::string_view bs);

// The MD5 digest of the bytes as 32 upper-case hexadecimal digits.
std::string MD5(std::string_view text);

}  // namespace vask::pimo
