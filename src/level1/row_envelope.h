// The row envelope: the form in which every node stores a row value (the value
// of a key beginning "2_0_"): one kind byte, then the envelope encoding of a
// DataBeen, plain (kind T = 0) or compressed with ZlibCz (kind Z = 1).
//
//   envelope encoding = u8 IsLocal (1 true; read true only for 1),
//                       i32 N, N bytes of 8-byte big-endian node ids,
//                       the row record (Value) to the end
//
// A node that stores the row keeps it plain unless option dz is on; a node that
// does not store it always compresses. Stateless functions, safe from any
// thread; decoders check every bound and copy what they return.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stub/bean.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level1 {

// Kinds of a stored row value (_DTYPE).
inline constexpr uint8_t DTYPE_T = 0;  // plain envelope encoding
inline constexpr uint8_t DTYPE_Z = 1;  // zlib-compressed envelope encoding

// The prefix of the row keys whose values are wrapped.
inline constexpr std::string_view kRowKeyPrefix = "2_0_";

// The envelope encoding (without the kind byte). Fails only for an id list that
// the 32-bit length cannot carry.
Result<std::string> EncodeDataBean(const stub::DataBeen& d);

// Reads an envelope encoding: fails on fewer than 5 bytes, on a negative id
// length or on fewer id bytes than announced. Uuids stays absent for a length of
// 0; a trailing partial id is ignored.
Result<stub::DataBeen> DecodeDataBeen(std::string_view bytes);

// Reads a stored row value. Every way it can fail is an error, and the row is
// then unreadable: an empty value ("row envelope: empty value"), an unknown kind
// byte ("row envelope: unknown kind N"), a compressed body that does not inflate
// ("row envelope: body does not inflate", with the inflater's error as cause) or
// a malformed envelope (DecodeDataBeen's error). Nothing is logged here.
Result<stub::DataBeen> decodeDataBeen(std::string_view stored);

// Where the row value of a stored row value begins when the row is kept here
// plain (kind T, IsLocal 1): the bounds decodeDataBeen checks, without copying
// the value out; the value is then exactly decodeDataBeen's Value. nullopt: any
// other form (compressed, not local, malformed), to be decoded in full.
std::optional<size_t> PlainLocalValueAt(std::string_view stored);

// The put map to write into the local store for one batch: a copy of kvmap in
// which every row value is replaced by its stored form (isLocal and uuids go
// into the envelope; uuids may be null when the batch names no storing nodes).
// The batch's own map is not changed. A compression failure stores the plain
// form.
Result<std::map<std::string, std::string>> transfer(const std::map<std::string, std::string>& kvmap,
                                                    bool isLocal, const std::vector<int64_t>* uuids,
                                                    const sys::Node& node);

}  // namespace vask::level1
