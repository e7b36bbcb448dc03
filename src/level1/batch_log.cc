#include "level1/batch_log.h"

#include "level1/txmessage.h"
#include "log/log.h"
#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "stub/byteio.h"

namespace vask::level1 {

Result<std::string> batchLog::toBuffer() const {
  auto packet = EncodeBatchPacket(batch);
  if (!packet.ok()) return packet.error();
  std::string payload = pimo::SnappyEncode(*packet);
  if (payload.size() > static_cast<size_t>(INT32_MAX) - kBatchLogHead) {
    return Error::Text("binary-log record: payload too long");
  }
  std::string out;
  out.reserve(log::STEP.size() + kBatchLogHead + payload.size());
  out.append(log::STEP);
  stub::AppendBE32(out, static_cast<uint32_t>(payload.size() + kBatchLogHead));
  stub::AppendBE64(out, static_cast<uint64_t>(timenano));
  stub::AppendBE64(out, static_cast<uint64_t>(txid));
  out.append(payload);
  return out;
}

Result<batchLog> parseToBatchLog(std::string_view record, size_t maxDecoded) {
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
