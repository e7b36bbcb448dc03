// Test helpers: write a Thrift structure field by field in the compact protocol
// (to make inputs the generated writers never produce), and list the field ids
// at the top level of an encoded structure.
#pragma once

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>
#include <vector>

namespace vask::testing {

class CompactWriter {
 public:
  using TType = apache::thrift::protocol::TType;

  CompactWriter() : buf_(std::make_shared<apache::thrift::transport::TMemoryBuffer>()), p_(buf_) {
    p_.writeStructBegin("s");
  }
  CompactWriter& I64(int16_t id, int64_t v) {
    p_.writeFieldBegin("f", apache::thrift::protocol::T_I64, id);
    p_.writeI64(v);
    p_.writeFieldEnd();
    return *this;
  }
  CompactWriter& I16(int16_t id, int16_t v) {
    p_.writeFieldBegin("f", apache::thrift::protocol::T_I16, id);
    p_.writeI16(v);
    p_.writeFieldEnd();
    return *this;
  }
  CompactWriter& Byte(int16_t id, int8_t v) {
    p_.writeFieldBegin("f", apache::thrift::protocol::T_BYTE, id);
    p_.writeByte(v);
    p_.writeFieldEnd();
    return *this;
  }
  CompactWriter& Str(int16_t id, const std::string& v) {
    p_.writeFieldBegin("f", apache::thrift::protocol::T_STRING, id);
    p_.writeString(v);
    p_.writeFieldEnd();
    return *this;
  }
  CompactWriter& Bool(int16_t id, bool v) {
    p_.writeFieldBegin("f", apache::thrift::protocol::T_BOOL, id);
    p_.writeBool(v);
    p_.writeFieldEnd();
    return *this;
  }
  CompactWriter& EmptyList(int16_t id, TType elem) {
    p_.writeFieldBegin("f", apache::thrift::protocol::T_LIST, id);
    p_.writeListBegin(elem, 0);
    p_.writeListEnd();
    p_.writeFieldEnd();
    return *this;
  }
  std::string Finish() {
    p_.writeFieldStop();
    p_.writeStructEnd();
    return buf_->getBufferAsString();
  }

 private:
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buf_;
  apache::thrift::protocol::TCompactProtocol p_;
};

// The ids of the fields at the top level of an encoded structure, in order.
inline std::vector<int16_t> TopFieldIds(const std::string& bytes) {
  using namespace apache::thrift::protocol;
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), bytes.size());
  TCompactProtocol p(buf);
  std::string name;
  TType type;
  int16_t id;
  std::vector<int16_t> ids;
  p.readStructBegin(name);
  for (;;) {
    p.readFieldBegin(name, type, id);
    if (type == T_STOP) break;
    ids.push_back(id);
    p.skip(type);
    p.readFieldEnd();
  }
  return ids;
}

}  // namespace vask::testing
