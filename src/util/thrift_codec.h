// TEncode/TDecode: Thrift structures in the compact protocol over an in-memory
// buffer with the runtime's default configuration (the form of stored beans and
// of the compact messages between nodes).
//
// Generated readers report a missing required field as a bare INVALID_DATA;
// TDecode turns that into the system's text "Required field X is not set", X the
// member name (MemberName of the field). This is the one place that mapping is
// made. It learns, once per type, the fields of the structure from its own
// generated code (names from write(), required fields by replaying reads), so
// no per-type table is needed. The mapping covers the structure passed to
// TDecode; a required field missing in a nested structure keeps the protocol's
// text "TProtocolException: Invalid data".
//
// Reading outside bytes is bounded: every length and element count is checked
// against the bytes really there before anything is allocated.
//
// T is a generated structure (or any class with the same read/write members and
// a default constructor). Stateless apart from the per-type cache, which is
// built once under the C++ static-initialisation lock: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace apache::thrift::protocol {
class TProtocol;
}

namespace vask::util {

// The system's member name of a Thrift field: the field name with its first
// letter in capitals; the whole names "id" and "uuid" (any case) become "ID" and
// "UUID".
std::string MemberName(std::string_view field);

namespace internal {

using TProto = apache::thrift::protocol::TProtocol;
using ProtoFn = std::function<void(TProto*)>;

// One field of a structure, as its generated code shows it.
struct ThriftField {
  int16_t id = 0;
  int type = 0;      // TType
  std::string name;  // the field name in the generated code
  bool required = false;
};
using ThriftFields = std::vector<ThriftField>;  // sorted by id

// Learns the fields: writeDefault writes a default-constructed structure,
// readFresh reads one into a fresh instance.
ThriftFields LearnFields(const ProtoFn& writeDefault, const ProtoFn& readFresh);

template <class T>
const ThriftFields& FieldsOf() {
  static const ThriftFields fields = LearnFields([](TProto* p) { T().write(p); },
                                                 [](TProto* p) {
                                                   T t;
                                                   t.read(p);
                                                 });
  return fields;
}

// The text for a read that failed with a bare INVALID_DATA right after the end of
// the top-level structure, given the (id, type) pairs read at its level; empty
// when every required field was there.
std::string MissingRequiredText(const ThriftFields& fields,
                                const std::vector<std::pair<int16_t, int>>& seen);

std::string EncodeCompact(const ProtoFn& write);
Error DecodeCompact(std::string_view bs, const ProtoFn& read, const ProtoFn& readFresh,
                    const ThriftFields& (*fields)());

}  // namespace internal

// The structure in the compact protocol. Never fails: a failing write gives
// what was written before it.
template <class T>
std::string TEncode(const T& bean) {
  return internal::EncodeCompact([&](internal::TProto* p) { bean.write(p); });
}

// Reads bean from bs. On failure the error is the protocol's (or "Required field
// X is not set"), and what was read before it stays in bean.
template <class T>
Error TDecode(std::string_view bs, T& bean) {
  return internal::DecodeCompact(
      bs, [&](internal::TProto* p) { bean.read(p); },
      [](internal::TProto* p) {
        T t;
        t.read(p);
      },
      &internal::FieldsOf<T>);
}

}  // namespace vask::util
