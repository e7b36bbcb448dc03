// The utility twins of pimo: checksums, big-endian integers, Snappy, secure
// random numbers, RandId, whole-file reading and JSON decoding.
#pragma once

#include "pimo/util/bytes.h"
#include "pimo/util/checksum.h"
#include "pimo/util/file.h"
#include "pimo/util/json.h"
#include "pimo/util/rand.h"
#include "pimo/util/snappy.h"
