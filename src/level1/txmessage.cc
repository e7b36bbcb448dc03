/*
 * Turns transaction messages and their batch packets into big-endian bytes and back. Encoding
 * appends to one growing string: the fixed part, then length-prefixed sections, with the batch
 * packet written straight into that string rather than built apart. Decoding walks the same order
 * with one reader and stops at the first piece that does not fit, so the two sides must change
 * together. Optional fields have no presence flag in the bytes; a zero length or a zero syncId
 * stands for an absent one.
 */
#include "level1/txmessage.h"

#include <cstdint>
#include <vector>

#include "stub/byteio.h"
#include "stub/serialize.h"
#include "util/bytes.h"

namespace vask::level1 {

namespace {

Error Bad(const char* what) { return Error::Text(std::string("transaction message: bad ") + what); }

// Appends i32 N and N bytes; N must fit the signed length.
Error AppendSection(std::string_view body, std::string* out) {
  // Checked before the cast below, since ReadSection takes the length as signed and a larger one
  // would come back negative.
  if (body.size() > stub::kMaxSectionLen) {
    return Error::Text("transaction message: section of " + std::to_string(body.size()) +
                       " bytes is longer than the layout carries");
  }
  stub::AppendBE32(*out, static_cast<uint32_t>(body.size()));
  out->append(body);
  return Error();
}

// A null list and an empty one both write length 0, so the reader cannot tell them apart; two ids
// write length 16.
Error AppendIds(const std::vector<int64_t>* ids, std::string* out) {
  return AppendSection(ids != nullptr ? util::IntArrayToBytes(*ids) : std::string(), out);
}

// Reads i32 N and the N bytes after it. A length of 0 gives present=false.
bool ReadSection(stub::ByteReader& r, std::string_view* body, bool* present) {
  int32_t n;
  if (!r.I32(&n) || n < 0) return false;
  *present = n > 0;
  return r.Bytes(static_cast<size_t>(n), body);
}

}  // namespace

Error AppendBatchPacket(const BatchPacket& b, std::string* out) {
  // Written in place after what out holds (no second buffer copied over); cut
  // back on an error.
  const size_t before = out->size();
  stub::EncodeStub enc;
  // The moved-from out holds nothing dependable until Buf is moved back, so no step in between may
  // return early.
  enc.Buf = std::move(*out);
  // Sized once, so that the values are copied once.
  enc.Reserve(stub::EncodeStub::MapFieldSize(b.__isset.Kvmap ? &b.Kvmap : nullptr) +
              stub::EncodeStub::StringArraySize(b.__isset.Dels ? &b.Dels : nullptr));
  Error e = enc.MapFieldToBytes(b.__isset.Kvmap ? &b.Kvmap : nullptr);
  if (!e) e = enc.StringArrayToBytes(b.__isset.Dels ? &b.Dels : nullptr);
  *out = std::move(enc.Buf);
  if (e) out->resize(before);
  return e;
}

Result<std::string> EncodeBatchPacket(const BatchPacket& b) {
  std::string out;
  if (Error e = AppendBatchPacket(b, &out)) return e;
  return out;
}

Result<BatchPacket> DecodeBatchPacket(std::string_view bytes) {
  stub::DecodeStub d(bytes);
  BatchPacket b;
  // Straight into the packet's own map: no map of views copied over.
  if (Error e = d.ToMapFieldInto(&b.Kvmap)) return e;
  auto dels = d.ToStrArray();
  if (!dels.ok()) return dels.error();
  b.__isset.Kvmap = true;
  b.Dels = std::move(*dels);
  b.__isset.Dels = true;
  return b;
}

Result<std::string> EncodePonBean(const PonBean& pb) {
  std::string out;
  // 54 bytes: 26 fixed, five section lengths of 4 and the 8 of syncId.
  out.reserve(kPonBeanMinLen);
  stub::AppendBE16(out, static_cast<uint16_t>(pb.Ptype));
  stub::AppendBE16(out, static_cast<uint16_t>(pb.OpType));
  stub::AppendBE64(out, static_cast<uint64_t>(pb.Txid));
  stub::AppendBE64(out, static_cast<uint64_t>(pb.Fromuuid));
  out.push_back(pb.IsPass ? 1 : 0);
  out.push_back(pb.IsFirst ? 1 : 0);
  out.push_back(pb.IsExcu ? 1 : 0);
  out.push_back(pb.IsVerify ? 1 : 0);
  out.push_back(pb.DoCommit ? 1 : 0);
  out.push_back(static_cast<char>(pb.Mode));
  if (Error e = AppendIds(pb.__isset.ExecNode ? &pb.ExecNode : nullptr, &out)) return e;
  if (Error e = AppendIds(pb.__isset.ClusterNode ? &pb.ClusterNode : nullptr, &out)) return e;
  // A batch that is set but empty still writes its 8 bytes, so it decodes as present; an unset one
  // writes length 0 and stays unset.
  if (pb.__isset.Batch) {
    // The section's length is written once the packet is in place after it.
    const size_t at = out.size();
    stub::AppendBE32(out, 0);
    if (Error e = AppendBatchPacket(pb.Batch, &out)) return e;
    const size_t n = out.size() - at - 4;
    if (n > stub::kMaxSectionLen) {
      return Error::Text("transaction message: section of " + std::to_string(n) +
                         " bytes is longer than the layout carries");
    }
    // High byte first: n = 300 gives 0, 0, 1, 44. The place is kept as an offset because out may
    // have reallocated while the packet was appended.
    for (int i = 0; i < 4; i++) out[at + i] = static_cast<char>(n >> (8 * (3 - i)));
  } else {
    stub::AppendBE32(out, 0);
  }
  stub::AppendBE64(out, pb.__isset.SyncId ? static_cast<uint64_t>(pb.SyncId) : 0);
  if (Error e = AppendSection(pb.__isset.Key ? pb.Key : std::string_view{}, &out)) return e;
  if (Error e = AppendSection(pb.__isset.Value ? pb.Value : std::string_view{}, &out)) return e;
  // Without a length of its own, Pbtime must stay last: the decoder takes whatever is left.
  if (pb.__isset.Pbtime) out.append(pb.Pbtime);
  return out;
}

bool PeekPonKind(std::string_view bytes, PonKind* out) {
  // i16 Ptype, i16 OpType, i64 Txid, i64 Fromuuid, u8 IsPass, u8 IsFirst,
  // u8 IsExcu, u8 IsVerify, ...
  stub::ByteReader r(bytes);
  int16_t optype;
  int64_t txid, from;
  uint8_t isPass, isFirst, isExcu, isVerify;
  // Needs 24 bytes, two fewer than the whole fixed part, as DoCommit and Mode are not read. Use
  // out only on true: ptype may already be overwritten when a later read fails.
  if (!r.I16(&out->ptype) || !r.I16(&optype) || !r.I64(&txid) || !r.I64(&from) || !r.U8(&isPass) ||
      !r.U8(&isFirst) || !r.U8(&isExcu) || !r.U8(&isVerify)) {
    return false;
  }
  out->isFirst = isFirst == 1;
  out->isVerify = isVerify == 1;
  return true;
}

Result<PonBean> DecodePonBean(std::string_view bytes) {
  stub::ByteReader r(bytes);
  PonBean pb;
  uint8_t isPass, isFirst, isExcu, isVerify, doCommit;
  if (!r.I16(&pb.Ptype) || !r.I16(&pb.OpType) || !r.I64(&pb.Txid) || !r.I64(&pb.Fromuuid) ||
      !r.U8(&isPass) || !r.U8(&isFirst) || !r.U8(&isExcu) || !r.U8(&isVerify) || !r.U8(&doCommit) ||
      !r.I8(&pb.Mode)) {
    return Bad("fixed part");
  }
  pb.IsPass = isPass == 1;
  pb.IsFirst = isFirst == 1;
  pb.IsExcu = isExcu == 1;
  pb.IsVerify = isVerify == 1;
  pb.DoCommit = doCommit == 1;

  std::string_view body;
  bool present;
  if (!ReadSection(r, &body, &present)) return Bad("execNode");
  if (present) pb.__set_ExecNode(util::BytesToIntArray(body));
  if (!ReadSection(r, &body, &present)) return Bad("clusterNode");
  if (present) pb.__set_ClusterNode(util::BytesToIntArray(body));
  if (!ReadSection(r, &body, &present)) return Bad("batch");
  if (present) {
    auto batch = DecodeBatchPacket(body);
    if (!batch.ok()) return batch.error();
    pb.Batch = std::move(*batch);
    pb.__isset.Batch = true;
  }
  int64_t syncId;
  if (!r.I64(&syncId)) return Bad("syncId");
  // Zero and negative values leave SyncId unset.
  if (syncId > 0) pb.__set_SyncId(syncId);
  if (!ReadSection(r, &body, &present)) return Bad("key");
  if (present) pb.__set_Key(std::string(body));
  if (!ReadSection(r, &body, &present)) return Bad("value");
  if (present) pb.__set_Value(std::string(body));
  // Set even when nothing remains, so a message encoded without Pbtime decodes with an empty one
  // marked as set.
  pb.__set_Pbtime(std::string(r.Rest()));
  return pb;
}

}  // namespace vask::level1
