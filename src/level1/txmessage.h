// The cluster core's own layouts of the transaction message (a PonBean as the
// link operations Pon and Pon3 carry it) and of the batch packet (a BatchPacket
// inside transaction messages and log records).
//
// Transaction message, big-endian, no padding:
//   i16 ptype, i16 opType, i64 txid, i64 fromuuid, u8 isPass, u8 isFirst,
//   u8 isExcu, u8 isVerify, u8 doCommit, i8 mode              (26 fixed bytes)
//   i32 N + N bytes of 8-byte ids: execNode, then clusterNode
//   i32 N + N bytes: the batch packet
//   i64 syncId (0 when absent)
//   i32 N + N bytes: key, then value
//   every remaining byte: pbtime
// Fields stat, loadBean, timeBean, seqBean and runUUID are not carried. The
// smallest message is 54 bytes. Booleans are written 0/1 and read true only for 1.
//
// Batch packet: the map section of the puts followed by the text-list section
// of the deletes (stub/serialize.h); 8 zero bytes when both are empty.
//
// Encoders refuse what the layout cannot carry (a key over 127 bytes, a section
// over 2^31-1 bytes). Decoders check every bound and fail on short or
// inconsistent input (a length that is negative or runs past the input, an
// entry that runs past its section); they copy what they return, so the input
// need not outlive the result. All functions are stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "level1/internode_types.h"
#include "sys/error.h"

namespace vask::level1 {

inline constexpr size_t kPonBeanFixedLen = 26;
inline constexpr size_t kPonBeanMinLen = 54;

// Appends the batch packet of b to out; nothing is appended on an error.
Error AppendBatchPacket(const BatchPacket& b, std::string* out);
Result<std::string> EncodeBatchPacket(const BatchPacket& b);
// The put map and the delete list are always present (empty when the sections are).
Result<BatchPacket> DecodeBatchPacket(std::string_view bytes);

Result<std::string> EncodePonBean(const PonBean& pb);
Result<PonBean> DecodePonBean(std::string_view bytes);
// Ptype, IsFirst and IsVerify of an encoded PonBean, read from its fixed part
// without decoding the rest; false when bytes are too short for it.
struct PonKind {
  int16_t ptype = 0;
  bool isFirst = false;
  bool isVerify = false;
};
bool PeekPonKind(std::string_view bytes, PonKind* out);

}  // namespace vask::level1
