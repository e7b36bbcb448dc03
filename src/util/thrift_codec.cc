#include "util/thrift_codec.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

namespace vask::util {

using apache::thrift::TException;
using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolDecorator;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::TVirtualProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::string MemberName(std::string_view field) {
  std::string lower(field);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "id") return "ID";
  if (lower == "uuid") return "UUID";
  std::string out(field);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

namespace internal {

namespace {

// A bare INVALID_DATA is what generated readers throw for a missing required
// field; the protocols themselves always add a message.
bool IsBareInvalidData(const TProtocolException& e) {
  return e.getType() == TProtocolException::INVALID_DATA &&
         std::string_view(e.what()) == "TProtocolException: Invalid data";
}

// Write-only protocol that records the fields written at the top level.
class FieldRecorder : public TVirtualProtocol<FieldRecorder> {
 public:
  FieldRecorder() : TVirtualProtocol<FieldRecorder>(std::make_shared<TMemoryBuffer>()) {}
  ThriftFields fields;

  uint32_t writeMessageBegin(const std::string&, const apache::thrift::protocol::TMessageType,
                             const int32_t) {
    return 0;
  }
  uint32_t writeMessageEnd() { return 0; }
  uint32_t writeStructBegin(const char*) {
    ++depth_;
    return 0;
  }
  uint32_t writeStructEnd() {
    --depth_;
    return 0;
  }
  uint32_t writeFieldBegin(const char* name, const TType type, const int16_t id) {
    if (depth_ == 1) fields.push_back({id, static_cast<int>(type), name, false});
    return 0;
  }
  uint32_t writeFieldEnd() { return 0; }
  uint32_t writeFieldStop() { return 0; }
  uint32_t writeMapBegin(const TType, const TType, const uint32_t) { return 0; }
  uint32_t writeMapEnd() { return 0; }
  uint32_t writeListBegin(const TType, const uint32_t) { return 0; }
  uint32_t writeListEnd() { return 0; }
  uint32_t writeSetBegin(const TType, const uint32_t) { return 0; }
  uint32_t writeSetEnd() { return 0; }
  uint32_t writeBool(const bool) { return 0; }
  uint32_t writeByte(const int8_t) { return 0; }
  uint32_t writeI16(const int16_t) { return 0; }
  uint32_t writeI32(const int32_t) { return 0; }
  uint32_t writeI64(const int64_t) { return 0; }
  uint32_t writeDouble(const double) { return 0; }
  uint32_t writeString(const std::string&) { return 0; }
  uint32_t writeBinary(const std::string&) { return 0; }

 private:
  int depth_ = 0;
};

// Reading decorator: hides one top-level field id (to find out whether the
// reader insists on it) and records the (id, type) pairs of the top level and
// the level of the last structure that ended.
class FieldTracker : public TProtocolDecorator {
 public:
  FieldTracker(const std::shared_ptr<TProtocol>& inner, int hideId)
      : TProtocolDecorator(inner), hide_(hideId) {}
  std::vector<std::pair<int16_t, int>> seen;
  int lastEndDepth = 0;

  uint32_t readStructBegin_virt(std::string& name) override {
    ++depth_;
    return TProtocolDecorator::readStructBegin_virt(name);
  }
  uint32_t readStructEnd_virt() override {
    lastEndDepth = depth_--;
    return TProtocolDecorator::readStructEnd_virt();
  }
  uint32_t readFieldBegin_virt(std::string& name, TType& type, int16_t& id) override {
    uint32_t n = 0;
    for (;;) {
      n += TProtocolDecorator::readFieldBegin_virt(name, type, id);
      if (depth_ != 1 || type == apache::thrift::protocol::T_STOP) return n;
      if (id != hide_) break;
      n += skip(type);
      n += readFieldEnd();
    }
    seen.emplace_back(id, static_cast<int>(type));
    return n;
  }

 private:
  int hide_;  // -1 when nothing is hidden (field ids are >= -32768; -1 is never generated)
  int depth_ = 0;
};

std::shared_ptr<TMemoryBuffer> ReadBuffer(std::string_view bs) {
  if (bs.size() > UINT32_MAX) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "input too large");
  }
  auto buf =
      std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bs.data())),
                                      static_cast<uint32_t>(bs.size()), TMemoryBuffer::OBSERVE);
  // Bound every length the reader meets by the bytes really there.
  buf->updateKnownMessageSize(static_cast<long>(bs.size()));
  return buf;
}

// Every element of a container takes at least one byte on the wire, so no
// honest list or map has more elements than the input has bytes. The runtime
// counts an empty structure as zero bytes and would otherwise size a vector of
// up to 2^31 structures from one header before reading any of them.
std::shared_ptr<TCompactProtocolT<TMemoryBuffer>> CompactReader(
    const std::shared_ptr<TMemoryBuffer>& buf, size_t inputSize) {
  const auto limit = static_cast<int32_t>(std::min<size_t>(inputSize, INT32_MAX));
  return std::make_shared<TCompactProtocolT<TMemoryBuffer>>(buf, 0, limit == 0 ? 1 : limit);
}

// Reads bs through a FieldTracker; returns the tracker's view when the read fails
// with a bare INVALID_DATA, else nullptr.
std::unique_ptr<FieldTracker> TrackFailure(std::string_view bs, const ProtoFn& readFresh,
                                           int hideId) {
  try {
    auto buf = ReadBuffer(bs);
    auto tracker = std::make_unique<FieldTracker>(CompactReader(buf, bs.size()), hideId);
    try {
      readFresh(tracker.get());
    } catch (const TProtocolException& e) {
      if (IsBareInvalidData(e)) return tracker;
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

ThriftFields LearnFields(const ProtoFn& writeDefault, const ProtoFn& readFresh) {
  FieldRecorder rec;
  try {
    writeDefault(&rec);
  } catch (const std::exception&) {
  }
  ThriftFields fields = std::move(rec.fields);
  const std::string full = EncodeCompact(writeDefault);
  for (ThriftField& f : fields) {
    // The reader insists on the field when leaving it out makes it fail at the
    // end of the top-level structure.
    auto t = TrackFailure(full, readFresh, f.id);
    f.required = t != nullptr && t->lastEndDepth == 1;
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const ThriftField& a, const ThriftField& b) { return a.id < b.id; });
  return fields;
}

std::string MissingRequiredText(const ThriftFields& fields,
                                const std::vector<std::pair<int16_t, int>>& seen) {
  for (const ThriftField& f : fields) {
    if (!f.required) continue;
    // A field counts only when it came with its declared type; the reader skips
    // it otherwise.
    bool there = std::find(seen.begin(), seen.end(), std::make_pair(f.id, f.type)) != seen.end();
    if (!there) return "Required field " + MemberName(f.name) + " is not set";
  }
  return "";
}

std::string EncodeCompact(const ProtoFn& write) {
  auto buf = std::make_shared<TMemoryBuffer>();
  try {
    TCompactProtocolT<TMemoryBuffer> proto(buf);
    write(&proto);
  } catch (const std::exception&) {
    // What was written before the failure is the result.
  }
  return buf->getBufferAsString();
}

Error DecodeCompact(std::string_view bs, const ProtoFn& read, const ProtoFn& readFresh,
                    const ThriftFields& (*fields)()) {
  try {
    auto proto = CompactReader(ReadBuffer(bs), bs.size());
    read(proto.get());
    return Error();
  } catch (const TProtocolException& e) {
    if (IsBareInvalidData(e)) {
      // Replay the read on a scratch instance to see which fields came.
      auto t = TrackFailure(bs, readFresh, -1);
      if (t != nullptr && t->lastEndDepth == 1) {
        std::string text = MissingRequiredText(fields(), t->seen);
        if (!text.empty()) return Error::Text(text);
      }
    }
    return Error::Text(e.what());
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
}

}  // namespace internal
}  // namespace vask::util
