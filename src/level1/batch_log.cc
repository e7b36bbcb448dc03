/*
 * Turns a batch packet with its transaction id and time into one binary-log record, and back. A
 * record is log::STEP, a 32-bit length, the 64-bit time, the 64-bit id, all big-endian, then the
 * Snappy-compressed packet. The parser expects the record without log::STEP, so its offsets count
 * from the length field.
 */
#include "level1/batch_log.h"

#include <snappy.h>

#include "level1/txmessage.h"
#include "log/log.h"
#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "stub/byteio.h"

namespace vask::level1 {

Result<std::string> batchLog::toBuffer() const { return EncodeBatchLog(batch, txid, timenano); }

Result<std::string> EncodeBatchLog(const BatchPacket& batch, int64_t txid, int64_t timenano) {
  auto packet = EncodeBatchPacket(batch);
  if (!packet.ok()) return packet.error();
  // The Snappy block is written in place after the head (the same bytes as
  // pimo::SnappyEncode, without a second buffer).
  const size_t head = log::STEP.size() + kBatchLogHead;
  std::string out;
  out.resize(head + snappy::MaxCompressedLength(packet->size()));
  size_t n = 0;
  snappy::RawCompress(packet->data(), packet->size(), out.data() + head, &n);
  // The stored length covers head and payload but not log::STEP, and must fit a signed 32-bit
  // integer: with a 20-byte head, 100 payload bytes give 120.
  if (n > static_cast<size_t>(INT32_MAX) - kBatchLogHead) {
    return Error::Text("binary-log record: payload too long");
  }
  out.resize(head + n);
  std::string h;
  h.reserve(head);
  h.append(log::STEP);
  stub::AppendBE32(h, static_cast<uint32_t>(n + kBatchLogHead));
  stub::AppendBE64(h, static_cast<uint64_t>(timenano));
  stub::AppendBE64(h, static_cast<uint64_t>(txid));
  // h must be exactly head bytes long, or the payload would shift.
  out.replace(0, head, h);
  return out;
}

Result<batchLog> parseToBatchLog(std::string_view record, size_t maxDecoded) {
  // This keeps the substr offsets below within the record.
  if (record.size() < kBatchLogHead) return Error::Text("binary-log record: too short");
  batchLog b;
  b.timenano = pimo::BytesToInt64(record.substr(4, 8));
  b.txid = pimo::BytesToInt64(record.substr(12, 8));
  auto packet = pimo::SnappyDecode(record.substr(kBatchLogHead), maxDecoded);
  if (!packet.ok()) return Error::Text("binary-log record: bad payload").WithCause(packet.error());
  auto batch = DecodeBatchPacket(*packet);
  if (!batch.ok()) {
    return Error::Text("binary-log record: bad batch packet").WithCause(batch.error());
  }
  b.batch = std::move(*batch);
  return b;
}

}  // namespace vask::level1
