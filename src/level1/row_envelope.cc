/*
 * Wraps row values for storage and unwraps them again. On the way in, transfer walks a batch, and
 * AppendEnvelope lays out flag, id length, ids and value behind a kind byte, compressed or not. On
 * the way out, decodeDataBeen picks the path by that kind byte and leaves the layout to
 * DecodeDataBeen. PlainLocalValueAt reads the same header by hand, so a change to the layout must
 * be made there too.
 */
#include "level1/row_envelope.h"

#include "stub/byteio.h"
#include "util/bytes.h"
#include "util/compress.h"

namespace vask::level1 {

namespace {

// Appends the envelope encoding of (isLocal, ids, value) to out; ids fit the
// 32-bit length (checked by the callers).
void AppendEnvelope(bool isLocal, const std::vector<int64_t>* ids, std::string_view value,
                    std::string* out) {
  // A null list and an empty one both encode as length 0, so a reader cannot tell them apart.
  const size_t n = ids ? ids->size() : 0;
  out->push_back(isLocal ? 1 : 0);
  // The length counts bytes, not ids: two ids are written as 16.
  stub::AppendBE32(*out, static_cast<uint32_t>(n * 8));
  if (ids) {
    for (int64_t id : *ids) stub::AppendBE64(*out, static_cast<uint64_t>(id));
  }
  out->append(value);
}

// The decoder reads the length as a signed number, so the limit is INT32_MAX bytes, which is
// 268435455 ids.
bool IdsFit(size_t n) { return n <= static_cast<size_t>(INT32_MAX) / 8; }

}  // namespace

Result<std::string> EncodeDataBean(const stub::DataBeen& d) {
  const std::vector<int64_t>* ids = d.Uuids ? &*d.Uuids : nullptr;
  const size_t n = ids ? ids->size() : 0;
  if (!IdsFit(n)) return Error::Text("row envelope: too many node ids");
  std::string out;
  // The 5 is the flag byte plus the 4-byte length.
  out.reserve(5 + n * 8 + d.Value.size());
  AppendEnvelope(d.IsLocal, ids, d.Value, &out);
  return out;
}

Result<stub::DataBeen> DecodeDataBeen(std::string_view bytes) {
  stub::ByteReader r(bytes);
  uint8_t local;
  int32_t n;
  if (!r.U8(&local) || !r.I32(&n)) return Error::Text("row envelope: too short");
  if (n < 0) return Error::Text("row envelope: negative id length");
  std::string_view ids;
  if (!r.Bytes(static_cast<size_t>(n), &ids)) return Error::Text("row envelope: ids cut short");
  stub::DataBeen d;
  d.IsLocal = local == 1;
  if (n > 0) d.Uuids = util::BytesToIntArray(ids);  // a trailing partial id is ignored
  d.Value.assign(r.Rest());
  return d;
}

Result<stub::DataBeen> decodeDataBeen(std::string_view stored) {
  if (stored.empty()) return Error::Text("row envelope: empty value");
  const uint8_t kind = static_cast<uint8_t>(stored[0]);
  std::string_view body = stored.substr(1);
  if (kind == DTYPE_T) return DecodeDataBeen(body);
  if (kind == DTYPE_Z) {
    auto plain = util::ZlibUnCz(body);
    if (!plain.ok()) {
      return Error::Text("row envelope: body does not inflate").WithCause(plain.error());
    }
    return DecodeDataBeen(*plain);
  }
  return Error::Text("row envelope: unknown kind " + std::to_string(kind));
}

std::optional<size_t> PlainLocalValueAt(std::string_view stored) {
  constexpr size_t kHead = 6;  // kind, IsLocal, 4-byte id length
  if (stored.size() < kHead || static_cast<uint8_t>(stored[0]) != DTYPE_T ||
      static_cast<uint8_t>(stored[1]) != 1) {
    return std::nullopt;
  }
  uint32_t n = 0;
  // Big-endian, as AppendEnvelope writes it: length bytes 00 00 00 10 give n = 16, so the value
  // starts at 6 + 16 = 22.
  for (size_t i = 2; i < kHead; ++i) n = (n << 8) | static_cast<uint8_t>(stored[i]);
  // Comparing n with the bytes left cannot wrap, since the size is already known to be at least
  // kHead. An n equal to the rest is valid and means an empty value.
  if (n > static_cast<uint32_t>(INT32_MAX) || n > stored.size() - kHead) return std::nullopt;
  return kHead + n;
}

Result<std::map<std::string, std::string>> transfer(const std::map<std::string, std::string>& kvmap,
                                                    bool isLocal, const std::vector<int64_t>* uuids,
                                                    const sys::Node& node) {
  // Built in key order at the map's end (no search), each stored value
  // written once in place.
  std::map<std::string, std::string> out;
  const bool compress = !isLocal || node.opt.DATAZLIB;
  const size_t n = uuids ? uuids->size() : 0;
  for (const auto& [key, value] : kvmap) {
    // A key shorter than the prefix compares unequal and is copied through unchanged.
    if (key.compare(0, kRowKeyPrefix.size(), kRowKeyPrefix) != 0) {
      out.emplace_hint(out.end(), key, value);
      continue;
    }
    // Checked only once a row key turns up, so a batch without row keys succeeds whatever the
    // length of the id list.
    if (!IdsFit(n)) return Error::Text("row envelope: too many node ids");
    std::string stored;
    if (compress) {
      std::string enc;
      enc.reserve(5 + n * 8 + value.size());
      AppendEnvelope(isLocal, uuids, value, &enc);
      auto z = util::ZlibCz(enc);
      if (z.ok()) {
        stored.reserve(1 + z->size());
        stored.push_back(static_cast<char>(DTYPE_Z));
        stored.append(*z);
      }
    }
    // Emptiness serves as the marker here: a successful compression has stored at least the kind
    // byte.
    if (stored.empty()) {  // plain, or compression failed
      stored.reserve(6 + n * 8 + value.size());
      stored.push_back(static_cast<char>(DTYPE_T));
      AppendEnvelope(isLocal, uuids, value, &stored);
    }
    out.emplace_hint(out.end(), key, std::move(stored));
  }
  return out;
}

}  // namespace vask::level1
