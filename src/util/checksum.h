// CRC-32 (IEEE), CRC-64/XZ and upper-case hexadecimal MD5 (see
// pimo/util/checksum.h). Stateless; safe to call from any thread.
#pragma once

#include "pimo/util/checksum.h"

namespace vask::util {
using pimo::CRC32;
using pimo::CRC64;
using pimo::MD5;
}  // namespace vask::util
