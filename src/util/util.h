// Package util: the small codecs every layer shares (big-endian integers, Thrift
// compact and MessagePack encodings, zlib/gzip/Snappy, CRC-32, CRC-64, MD5), node
// and transaction ids, cluster time, random numbers, files, list and map helpers
// and the Recovr guard. Include the one header you need, or this one for all.
#pragma once

#include "util/array.h"
#include "util/bytes.h"
#include "util/checksum.h"
#include "util/compress.h"
#include "util/file.h"
#include "util/id.h"
#include "util/msgpack_codec.h"
#include "util/rand.h"
#include "util/recovr.h"
#include "util/thrift_codec.h"
#include "util/time.h"
