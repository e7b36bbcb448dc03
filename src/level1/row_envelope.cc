#include "level1/row_envelope.h"

#include "stub/byteio.h"
#include "util/bytes.h"
#include "util/compress.h"

namespace vask::level1 {

Result<std::string> EncodeDataBean(const stub::DataBeen& d) {
  size_t n = d.Uuids ? d.Uuids->size() : 0;
  if (n > static_cast<size_t>(INT32_MAX) / 8) {
    return Error::Text("row envelope: too many node ids");
  }
  std::string out;
  out.reserve(5 + n * 8 + d.Value.size());
  out.push_back(d.IsLocal ? 1 : 0);
  stub::AppendBE32(out, static_cast<uint32_t>(n * 8));
  if (d.Uuids) out.append(util::IntArrayToBytes(*d.Uuids));
  out.append(d.Value);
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

Result<std::map<std::string, std::string>> transfer(const std::map<std::string, std::string>& kvmap,
                                                    bool isLocal, const std::vector<int64_t>* uuids,
                                                    const sys::Node& node) {
  std::map<std::string, std::string> out = kvmap;
  const bool compress = !isLocal || node.opt.DATAZLIB;
  for (auto& [key, value] : out) {
    if (key.compare(0, kRowKeyPrefix.size(), kRowKeyPrefix) != 0) continue;
    stub::DataBeen d;
    d.IsLocal = isLocal;
    if (uuids != nullptr) d.Uuids = *uuids;
    d.Value = value;
    auto enc = EncodeDataBean(d);
    if (!enc.ok()) return enc.error();
    std::string stored;
    if (compress) {
      auto z = util::ZlibCz(*enc);
      if (z.ok()) {
        stored.reserve(1 + z->size());
        stored.push_back(static_cast<char>(DTYPE_Z));
        stored.append(*z);
      }
    }
    if (stored.empty()) {  // plain, or compression failed
      stored.reserve(1 + enc->size());
      stored.push_back(static_cast<char>(DTYPE_T));
      stored.append(*enc);
    }
    value = std::move(stored);
  }
  return out;
}

}  // namespace vask::level1
