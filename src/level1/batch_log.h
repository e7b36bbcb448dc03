// The binary-log record: one committed batch as the binary-log files, the
// catch-up transfer and export files hold it.
//
//   "||||" (log::STEP), i32 L = payload length + 20, i64 time (cluster ns),
//   i64 transaction id, payload = the batch packet as one Snappy raw block
//
// Readers walk records by the length field, never by searching for the marker
// (which may occur inside a payload). Stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "level1/internode_types.h"
#include "sys/error.h"

namespace vask::level1 {

// Record bytes from the length field to the payload.
inline constexpr size_t kBatchLogHead = 20;

struct batchLog {
  BatchPacket batch;
  int64_t txid = 0;
  int64_t timenano = 0;

  // The whole record, marker included. Fails when the batch cannot be encoded
  // (a key over 127 bytes) or the record is longer than its length field carries.
  Result<std::string> toBuffer() const;
};

// toBuffer of a batch that stays where it is (no batchLog holding a copy).
Result<std::string> EncodeBatchLog(const BatchPacket& batch, int64_t txid, int64_t timenano);

// One record without its marker: the L bytes from the length field on (the
// length field itself is not read). Fails for fewer than 20 bytes ("binary-log
// record: too short"), a payload that is not one valid Snappy block (its decoded
// length capped at maxDecoded) or a batch packet that does not decode ("binary-log
// record: bad payload" / "bad batch packet", with the decoder's error as cause).
// The caller reports a failed record (code 522 for an import).
Result<batchLog> parseToBatchLog(std::string_view record, size_t maxDecoded = size_t{256} << 20);

}  // namespace vask::level1
