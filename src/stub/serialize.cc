#include "stub/serialize.h"

#include <iterator>
#include <utility>

#include "stub/byteio.h"

namespace vask::stub {

namespace {

Error TooLong(const char* what, size_t len, size_t max) {
  return Error::Text(std::string("row record: ") + what + " of " + std::to_string(len) +
                     " bytes is longer than the layout carries (" + std::to_string(max) + ")");
}

Error Short(const char* what) { return Error::Text(std::string("row record: bad ") + what); }

// Checks one key or text and adds its entry size to *total.
Error AddName(const std::string& name, uint64_t extra, uint64_t* total) {
  if (name.size() > kMaxSectionKeyLen) return TooLong("name", name.size(), kMaxSectionKeyLen);
  *total += 1 + name.size() + extra;
  if (*total > kMaxSectionLen) return TooLong("section", *total, kMaxSectionLen);
  return Error();
}

// Reads a section header at custor: the total T and a reader over exactly the
// T bytes of entries. A negative T or one past the input fails.
Error SectionAt(std::string_view in, int64_t custor, ByteReader* entries) {
  if (custor < 0 || static_cast<uint64_t>(custor) > in.size()) return Short("section position");
  ByteReader r(in, static_cast<size_t>(custor));
  int32_t total;
  if (!r.I32(&total)) return Short("section total");
  if (total < 0) return Short("section total");
  std::string_view body;
  if (!r.Bytes(static_cast<size_t>(total), &body)) return Short("section length");
  *entries = ByteReader(body);
  return Error();
}

// Reads one name (signed length byte, bytes) from a section's entries.
bool ReadName(ByteReader& r, std::string_view* name) {
  int8_t len;
  if (!r.I8(&len) || len < 0) return false;
  return r.Bytes(static_cast<size_t>(len), name);
}

}  // namespace

uint64_t EncodeStub::MapFieldSize(const std::map<std::string, std::string>* m) {
  uint64_t n = 4;
  if (m != nullptr) {
    for (const auto& [k, v] : *m) n += 1 + k.size() + 4 + v.size();
  }
  return n;
}

uint64_t EncodeStub::MapIdxSize(const std::map<std::string, int8_t>* m) {
  uint64_t n = 4;
  if (m != nullptr) {
    for (const auto& kv : *m) n += 1 + kv.first.size();
  }
  return n;
}

uint64_t EncodeStub::StringArraySize(const std::vector<std::string>* list) {
  uint64_t n = 4;
  if (list != nullptr) {
    for (const auto& t : *list) n += 1 + t.size();
  }
  return n;
}

void EncodeStub::Reserve(uint64_t more) {
  // A record holds at most a table name and a few sections of the longest
  // length; anything beyond fails in the writers before it is written.
  constexpr uint64_t kMaxRecord = 4 * (uint64_t{kMaxSectionLen} + 4);
  if (more > kMaxRecord) return;
  Buf.reserve(Buf.size() + static_cast<size_t>(more));
}

Error EncodeStub::MapFieldToBytes(const std::map<std::string, std::string>* m) {
  uint64_t total = 0;
  if (m != nullptr) {
    for (const auto& [k, v] : *m) {
      if (v.size() > kMaxSectionLen) return TooLong("value", v.size(), kMaxSectionLen);
      if (Error e = AddName(k, 4 + v.size(), &total)) return e;
    }
  }
  Buf.reserve(Buf.size() + 4 + total);
  AppendBE32(Buf, static_cast<uint32_t>(total));
  if (m == nullptr) return Error();
  for (const auto& [k, v] : *m) {
    Buf.push_back(static_cast<char>(k.size()));
    Buf.append(k);
    AppendBE32(Buf, static_cast<uint32_t>(v.size()));
    Buf.append(v);
  }
  return Error();
}

Error EncodeStub::MapIdxToBytes(const std::map<std::string, int8_t>* m) {
  uint64_t total = 0;
  if (m != nullptr) {
    for (const auto& kv : *m) {
      if (Error e = AddName(kv.first, 0, &total)) return e;
    }
  }
  AppendBE32(Buf, static_cast<uint32_t>(total));
  if (m == nullptr) return Error();
  for (const auto& kv : *m) {
    Buf.push_back(static_cast<char>(kv.first.size()));
    Buf.append(kv.first);
  }
  return Error();
}

Error EncodeStub::StringArrayToBytes(const std::vector<std::string>* list) {
  uint64_t total = 0;
  if (list != nullptr) {
    for (const auto& s : *list) {
      if (Error e = AddName(s, 0, &total)) return e;
    }
  }
  Buf.reserve(Buf.size() + 4 + total);
  AppendBE32(Buf, static_cast<uint32_t>(total));
  if (list == nullptr) return Error();
  for (const auto& s : *list) {
    Buf.push_back(static_cast<char>(s.size()));
    Buf.append(s);
  }
  return Error();
}

namespace {

// The field section at *custor into out (a map of text or of views into
// bytes); a later entry with a key already read replaces the earlier one.
template <class Map>
Error ReadFieldSection(std::string_view bytes, int64_t* custor, Map* out) {
  ByteReader r(std::string_view{});
  if (Error e = SectionAt(bytes, *custor, &r)) return e;
  while (!r.empty()) {
    std::string_view key, value;
    int32_t vlen;
    if (!ReadName(r, &key)) return Short("map key");
    if (!r.I32(&vlen) || vlen < 0) return Short("map value length");
    if (!r.Bytes(static_cast<size_t>(vlen), &value)) return Short("map value");
    // Sections are written in key order: a key after the last one goes at
    // the end without a search.
    if (out->empty() || std::prev(out->end())->first.compare(key) < 0) {
      out->emplace_hint(out->end(), std::string(key), typename Map::mapped_type(value));
    } else {
      out->insert_or_assign(std::string(key), typename Map::mapped_type(value));
    }
  }
  *custor += 4 + static_cast<int64_t>(r.input().size());
  return Error();
}

}  // namespace

Result<std::map<std::string, std::string_view>> DecodeStub::ToMapField() {
  std::map<std::string, std::string_view> out;
  if (Error e = ReadFieldSection(Bytes, &custor, &out)) return e;
  return out;
}

Error DecodeStub::ToMapFieldInto(std::map<std::string, std::string>* out) {
  return ReadFieldSection(Bytes, &custor, out);
}

Result<std::map<std::string, int8_t>> DecodeStub::ToIdx() {
  ByteReader r(std::string_view{});
  if (Error e = SectionAt(Bytes, custor, &r)) return e;
  std::map<std::string, int8_t> out;
  while (!r.empty()) {
    std::string_view name;
    if (!ReadName(r, &name)) return Short("index name");
    out.insert_or_assign(std::string(name), int8_t{0});
  }
  custor += 4 + static_cast<int64_t>(r.input().size());
  return out;
}

Result<std::vector<std::string>> DecodeStub::ToStrArray() {
  ByteReader r(std::string_view{});
  if (Error e = SectionAt(Bytes, custor, &r)) return e;
  std::vector<std::string> out;
  while (!r.empty()) {
    std::string_view text;
    if (!ReadName(r, &text)) return Short("text");
    out.emplace_back(text);
  }
  custor += 4 + static_cast<int64_t>(r.input().size());
  return out;
}

Result<std::string> EncodeTableStub(const TableStub& ts) {
  return EncodeTableStub(ts.Tablename, ts.ID, ts.__isset.Field ? &ts.Field : nullptr,
                         ts.__isset.Idx ? &ts.Idx : nullptr);
}

Result<std::string> EncodeTableStub(std::string_view table, int64_t id,
                                    const std::map<std::string, std::string>* field,
                                    const std::map<std::string, int8_t>* idx) {
  if (table.size() > kMaxTableNameLen) return TooLong("table name", table.size(), kMaxTableNameLen);
  EncodeStub enc;
  // Sized once: the values are copied into the record and never again.
  enc.Reserve(2 + table.size() + 8 + EncodeStub::MapFieldSize(field) + EncodeStub::MapIdxSize(idx));
  AppendBE16(enc.Buf, static_cast<uint16_t>(table.size()));
  enc.Buf.append(table);
  AppendBE64(enc.Buf, static_cast<uint64_t>(id));
  if (Error e = enc.MapFieldToBytes(field)) return e;
  if (Error e = enc.MapIdxToBytes(idx)) return e;
  return std::move(enc.Buf);
}

Result<TableStub> DecodeTableStub(std::string_view bytes) {
  ByteReader r(bytes);
  int16_t nlen;
  std::string_view name;
  int64_t id;
  if (!r.I16(&nlen) || nlen < 0) return Short("table name length");
  if (!r.Bytes(static_cast<size_t>(nlen), &name)) return Short("table name");
  if (!r.I64(&id)) return Short("row id");
  DecodeStub d(bytes);
  d.custor = static_cast<int64_t>(r.pos());
  TableStub ts;
  // Straight into the row's own map: no map of views copied over.
  if (Error e = ReadFieldSection(bytes, &d.custor, &ts.Field)) return e;
  auto idx = d.ToIdx();
  if (!idx.ok()) return idx.error();
  ts.Tablename.assign(name);
  ts.ID = id;
  ts.__isset.Field = true;
  ts.Idx = std::move(*idx);
  ts.__isset.Idx = true;
  return ts;
}

}  // namespace vask::stub
