/*
 * Reads the structures of one Thrift service field by field from a TProtocol into the generated
 * idl types. ReadStruct drives the field loop and hands each field to a callback, which decodes it
 * by id and wire type; what the callback declines goes to SkipValue. The value helpers and Nested
 * put prefixes on failures, so an error text leads to the spot that failed. Containers count their
 * decoded size through ContainerCost, and CliProtocol bounds the texts and message names. Macros
 * produce most of the argument and result readers.
 */
#include "vkcli/codec.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <map>
#include <vector>

namespace vask::vkcli {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_BYTE;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_I16;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_SET;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

namespace {

// Rethrows the exception being handled with `prefix` before its text, keeping
// its kind and type. A bare runtime exception (the compact reader's "don't
// know what type") becomes a protocol error.
[[noreturn]] void Rethrow(const std::string& prefix) {
  // The bare throw raises the exception in flight again so that its type can be told apart, so
  // this may run only inside a catch block. The derived types must stay ahead of TException, which
  // would otherwise catch them and lose their kind. Prefixes stack with the outermost first: a bad
  // table name inside an argument reads "*vkcli.TableBean error reading struct: error reading
  // field 1: ...".
  try {
    throw;
  } catch (const TTransportException& e) {
    throw TTransportException(e.getType(), prefix + e.what());
  } catch (const TProtocolException& e) {
    throw TProtocolException(e.getType(), prefix + e.what());
  } catch (const TApplicationException& e) {
    throw TApplicationException(e.getType(), prefix + e.what());
  } catch (const TException& e) {
    throw TProtocolException(TProtocolException::UNKNOWN, prefix + e.what());
  }
}

// Elements of containers have no field id of their own; their readers pass 0, so they are reported
// as field 0.
std::string FieldPrefix(int16_t id) { return "error reading field " + std::to_string(id) + ": "; }

// Reads one structure: `field(id, type)` decodes a declared field and returns
// true, or returns false to have it skipped.
template <class FieldFn>
void ReadStruct(TProtocol& in, const char* tname, FieldFn&& field) {
  std::string fname;
  try {
    in.readStructBegin(fname);
  } catch (const TException&) {
    Rethrow(std::string(tname) + " read error: ");
  }
  for (;;) {
    TType ft = T_STOP;
    int16_t fid = 0;
    try {
      in.readFieldBegin(fname, ft, fid);
    } catch (const TException&) {
      // fid starts at 0 for every header, so a header that fails before its id is read is reported
      // as field 0.
      Rethrow(std::string(tname) + " field " + std::to_string(fid) + " read error: ");
    }
    if (ft == T_STOP) break;
    // A declared id with an unexpected wire type comes here too, since the callbacks return false
    // before they read anything. The value must still be consumed, or the next header would be
    // read from the middle of it. Failures inside the callback or the skip pass on without this
    // structure's name; Nested adds it for inner structures.
    if (!field(fid, ft)) SkipValue(in, ft);
    in.readFieldEnd();
  }
  try {
    in.readStructEnd();
  } catch (const TException&) {
    Rethrow(std::string(tname) + " read struct end error: ");
  }
}

// Called after ReadStruct has returned, when the whole structure has been consumed, so fields may
// arrive in any order. INVALID_DATA survives the prefixes that outer levels add, because Rethrow
// keeps the kind.
[[noreturn]] void RequiredMissing(const char* member) {
  throw TProtocolException(TProtocolException::INVALID_DATA,
                           std::string("Required field ") + member + " is not set");
}

// The pattern of the value helpers: the caller has already matched the wire type, and id serves
// only the error text. Rethrow does not return, so the value goes back only after a successful
// read.
int64_t I64Value(TProtocol& in, int16_t id) {
  int64_t v = 0;
  try {
    in.readI64(v);
  } catch (const TException&) {
    Rethrow(FieldPrefix(id));
  }
  return v;
}

bool BoolValue(TProtocol& in, int16_t id) {
  bool v = false;
  try {
    in.readBool(v);
  } catch (const TException&) {
    Rethrow(FieldPrefix(id));
  }
  return v;
}

int8_t ByteValue(TProtocol& in, int16_t id) {
  int8_t v = 0;
  try {
    in.readByte(v);
  } catch (const TException&) {
    Rethrow(FieldPrefix(id));
  }
  return v;
}

// string and binary have one wire form.
std::string StrValue(TProtocol& in, int16_t id) {
  std::string v;
  try {
    in.readBinary(v);
  } catch (const TException&) {
    Rethrow(FieldPrefix(id));
  }
  return v;
}

uint32_t MapBegin(TProtocol& in) {
  TType kt = T_STOP, vt = T_STOP;
  uint32_t n = 0;
  try {
    in.readMapBegin(kt, vt, n);
  } catch (const TException&) {
    Rethrow("error reading map begin: ");
  }
  return n;
}

void MapEnd(TProtocol& in) {
  try {
    in.readMapEnd();
  } catch (const TException&) {
    Rethrow("error reading map end: ");
  }
}

uint32_t ListBegin(TProtocol& in) {
  TType et = T_STOP;
  uint32_t n = 0;
  try {
    in.readListBegin(et, n);
  } catch (const TException&) {
    Rethrow("error reading list begin: ");
  }
  // The element type is dropped: the callers read each element as the declared type.
  return n;
}

void ListEnd(TProtocol& in) {
  try {
    in.readListEnd();
  } catch (const TException&) {
    Rethrow("error reading list end: ");
  }
}

// What one container decodes to in memory, counted as its elements arrive
// against what the message may still carry: a small element costs far more
// decoded than on the wire (an empty text is one byte there and a string
// object here, a map entry a tree node), so without this a message within
// its budget could take many times that budget in memory.
class ContainerCost {
 public:
  // Rough sizes of what an element adds besides its bytes.
  static constexpr size_t kString = sizeof(std::string);
  static constexpr size_t kMapNode = 4 * sizeof(void*);  // a tree node's links and colour

  // Keeps bare pointers, so the object must not outlive the protocol or its transport. With a
  // protocol other than CliProtocol cli_ is null, and only the transport's check applies.
  explicit ContainerCost(TProtocol& in)
      : trans_(in.getTransport().get()), cli_(dynamic_cast<CliProtocol*>(&in)) {}

  // Counts an element: `overhead` bytes besides its texts of `texts` bytes
  // (which their reads have counted already); fails as a text past the budget
  // would (a transport failure, "MaxMessageSize reached"), named as the
  // element's read.
  void Add(size_t overhead, size_t texts = 0) {
    // Each check asks for the container's running total, not for the one element: the third
    // integer of an I64List asks for 24 bytes. Charge gets the overhead alone, because charging
    // the texts again would count them twice.
    used_ += overhead + texts;
    try {
      trans_->checkReadBytesAvailable(static_cast<long>(used_));
      if (cli_ != nullptr) cli_->Charge(static_cast<int64_t>(overhead));
    } catch (const TException&) {
      Rethrow(FieldPrefix(0));
    }
  }

 private:
  apache::thrift::transport::TTransport* trans_;
  CliProtocol* cli_;
  size_t used_ = 0;
};

// The entries are read as the structure declares them, whatever types the map
// header names. Nothing is reserved from the announced count; a repeated key
// keeps the later value.
std::map<std::string, std::string> BytesMap(TProtocol& in) {
  std::map<std::string, std::string> m;
  ContainerCost cost(in);
  const uint32_t n = MapBegin(in);
  for (uint32_t i = 0; i < n; i++) {
    std::string k = StrValue(in, 0);
    std::string v = StrValue(in, 0);
    // Counted before the insert, since the moves may leave k and v empty. Where a pointer takes 8
    // bytes and a string object 32, a 3-byte key with a 5-byte value adds 32 + 64 + 8 = 104 bytes.
    // A repeated key is counted again although it takes no new node.
    cost.Add(ContainerCost::kMapNode + 2 * ContainerCost::kString, k.size() + v.size());
    m.insert_or_assign(std::move(k), std::move(v));
  }
  MapEnd(in);
  return m;
}

std::map<std::string, int8_t> ByteMap(TProtocol& in) {
  std::map<std::string, int8_t> m;
  ContainerCost cost(in);
  const uint32_t n = MapBegin(in);
  for (uint32_t i = 0; i < n; i++) {
    std::string k = StrValue(in, 0);
    const int8_t v = ByteValue(in, 0);
    // The size of the pair includes its padding: with a 32-byte string object aligned to 8 bytes,
    // the single value byte brings the pair to 40 bytes.
    cost.Add(ContainerCost::kMapNode + sizeof(std::pair<const std::string, int8_t>), k.size());
    m.insert_or_assign(std::move(k), v);
  }
  MapEnd(in);
  return m;
}

std::vector<std::string> BytesList(TProtocol& in) {
  std::vector<std::string> l;
  ContainerCost cost(in);
  const uint32_t n = ListBegin(in);
  for (uint32_t i = 0; i < n; i++) {
    std::string v = StrValue(in, 0);
    cost.Add(ContainerCost::kString, v.size());
    l.push_back(std::move(v));
  }
  ListEnd(in);
  return l;
}

std::vector<int64_t> I64List(TProtocol& in) {
  std::vector<int64_t> l;
  ContainerCost cost(in);
  const uint32_t n = ListBegin(in);
  for (uint32_t i = 0; i < n; i++) {
    const int64_t v = I64Value(in, 0);
    // In the compact protocol a small number takes one byte on the wire, yet it counts as eight
    // here, its size in the vector.
    cost.Add(sizeof(int64_t));
    l.push_back(v);
  }
  ListEnd(in);
  return l;
}

// A nested structure: its failure gets the nested type's name in front.
template <class T, class ReadFn>
T Nested(TProtocol& in, const char* tname, ReadFn read) {
  // The value is built apart and returned only when complete, so after a failure the member the
  // caller assigns to keeps what it had.
  T v;
  try {
    read(in, v);
  } catch (const TException&) {
    Rethrow(std::string(tname) + " error reading struct: ");
  }
  return v;
}

idl::TableBean NestedTableBean(TProtocol& in) {
  return Nested<idl::TableBean>(in, "*vkcli.TableBean", ReadTableBean);
}

template <class T, class ReadFn>
std::vector<T> StructList(TProtocol& in, const char* tname, ReadFn read) {
  std::vector<T> l;
  ContainerCost cost(in);
  const uint32_t n = ListBegin(in);
  for (uint32_t i = 0; i < n; i++) {
    l.push_back(Nested<T>(in, tname, read));
    // Only the object itself is added here. Its texts were counted as they were read, and its maps
    // by ContainerCost objects of their own, whose totals do not flow into this one.
    cost.Add(sizeof(T));
  }
  ListEnd(in);
  return l;
}

// Consumes one value of wire type t and drops it. Containers recurse with depth + 1, and the limit
// keeps deep nesting from using up the stack: a value at depth kMaxSkipDepth is still read, one
// level further fails. In a skipped list of integers the list is at depth 1 and the integers at
// depth 2.
void SkipDepth(TProtocol& in, TType t, int depth) {
  if (depth > kMaxSkipDepth) {
    throw TProtocolException(TProtocolException::DEPTH_LIMIT, "depth limit exceeded");
  }
  switch (t) {
    case T_BOOL: {
      bool v;
      in.readBool(v);
      return;
    }
    case T_BYTE: {
      int8_t v;
      in.readByte(v);
      return;
    }
    case T_I16: {
      int16_t v;
      in.readI16(v);
      return;
    }
    case T_I32: {
      int32_t v;
      in.readI32(v);
      return;
    }
    case T_I64: {
      int64_t v;
      in.readI64(v);
      return;
    }
    case T_DOUBLE: {
      double v;
      in.readDouble(v);
      return;
    }
    case T_STRING: {
      std::string v;
      in.readBinary(v);
      return;
    }
    case T_STRUCT: {
      std::string name;
      in.readStructBegin(name);
      // An unknown structure has no declaration to go by, so the types in its own field headers
      // steer the walk until the stop field.
      for (;;) {
        TType ft = T_STOP;
        int16_t fid = 0;
        in.readFieldBegin(name, ft, fid);
        if (ft == T_STOP) break;
        SkipDepth(in, ft, depth + 1);
        in.readFieldEnd();
      }
      in.readStructEnd();
      return;
    }
    case T_MAP: {
      TType kt = T_STOP, vt = T_STOP;
      uint32_t n = 0;
      // Unlike BytesMap, the skip has to follow the types in the header. In the compact protocol
      // an empty map names no types, which does no harm because the loop does not run.
      in.readMapBegin(kt, vt, n);
      for (uint32_t i = 0; i < n; i++) {
        SkipDepth(in, kt, depth + 1);
        SkipDepth(in, vt, depth + 1);
      }
      in.readMapEnd();
      return;
    }
    case T_SET: {
      TType et = T_STOP;
      uint32_t n = 0;
      in.readSetBegin(et, n);
      for (uint32_t i = 0; i < n; i++) SkipDepth(in, et, depth + 1);
      in.readSetEnd();
      return;
    }
    case T_LIST: {
      TType et = T_STOP;
      uint32_t n = 0;
      in.readListBegin(et, n);
      for (uint32_t i = 0; i < n; i++) SkipDepth(in, et, depth + 1);
      in.readListEnd();
      return;
    }
    // The length of a value of unknown type cannot be told, so there is no way to step over it and
    // reading has to fail.
    default:
      throw TProtocolException(TProtocolException::INVALID_DATA, "unknown type");
  }
}

}  // namespace

// Depth counts from the skipped value, not from the message: a field skipped inside a nested bean
// starts at 1 again.
void SkipValue(TProtocol& in, TType t) { SkipDepth(in, t, 1); }

// ---- beans -----------------------------------------------------------------

void ReadTableBean(TProtocol& in, idl::TableBean& v) {
  // The required field is tracked in a local flag, the others in __isset. Members whose fields do
  // not arrive keep what v held, so callers should pass a fresh structure. A field that arrives
  // twice is read twice and the later value stays.
  bool hasName = false;
  ReadStruct(in, "*vkcli.TableBean", [&](int16_t id, TType t) {
    switch (id) {
      case 1:
        // A name sent with another wire type is skipped like an unknown field, and the read then
        // fails with "Required field Name is not set".
        if (t != T_STRING) return false;
        v.name = StrValue(in, 1);
        hasName = true;
        return true;
      case 2:
        if (t != T_I64) return false;
        v.id = I64Value(in, 2);
        v.__isset.id = true;
        return true;
      case 3:
        if (t != T_MAP) return false;
        v.columns = BytesMap(in);
        v.__isset.columns = true;
        return true;
      case 4:
        if (t != T_MAP) return false;
        v.Idx = ByteMap(in);
        v.__isset.Idx = true;
        return true;
      default:
        return false;
    }
  });
  if (!hasName) RequiredMissing("Name");
}

void ReadDataBean(TProtocol& in, idl::DataBean& v) {
  bool hasId = false;
  ReadStruct(in, "*vkcli.DataBean", [&](int16_t id, TType t) {
    switch (id) {
      case 1:
        if (t != T_I64) return false;
        v.id = I64Value(in, 1);
        hasId = true;
        return true;
      case 2:
        if (t != T_MAP) return false;
        v.vBean = BytesMap(in);
        v.__isset.vBean = true;
        return true;
      default:
        return false;
    }
  });
  // The text spells the member ID, although the generated member is id.
  if (!hasId) RequiredMissing("ID");
}

void ReadAck(TProtocol& in, idl::Ack& v) {
  bool hasOk = false, hasCode = false, hasDesc = false;
  ReadStruct(in, "*vkcli.Ack", [&](int16_t id, TType t) {
    switch (id) {
      case 1:
        if (t != T_BOOL) return false;
        v.ok = BoolValue(in, 1);
        hasOk = true;
        return true;
      case 2:
        if (t != T_I64) return false;
        v.errCode = I64Value(in, 2);
        hasCode = true;
        return true;
      case 3:
        if (t != T_STRING) return false;
        v.errorDesc = StrValue(in, 3);
        hasDesc = true;
        return true;
      default:
        return false;
    }
  });
  // The order of these checks decides the text: an ack that lacks several fields is reported for
  // the first one here, in whatever order the others arrived.
  if (!hasOk) RequiredMissing("Ok");
  if (!hasCode) RequiredMissing("ErrCode");
  if (!hasDesc) RequiredMissing("ErrorDesc");
}

void ReadAckBean(TProtocol& in, idl::AckBean& v) {
  bool hasSeq = false;
  ReadStruct(in, "*vkcli.AckBean", [&](int16_t id, TType t) {
    switch (id) {
      case 1:
        if (t != T_I64) return false;
        v.seq = I64Value(in, 1);
        hasSeq = true;
        return true;
      case 2:
        if (t != T_STRUCT) return false;
        // The ack may be absent, but one that is present must be complete: without its first field
        // the error reads "*vkcli.Ack error reading struct: Required field Ok is not set". The
        // flag is set only after the whole ack has been read.
        v.ack = Nested<idl::Ack>(in, "*vkcli.Ack", ReadAck);
        v.__isset.ack = true;
        return true;
      default:
        return false;
    }
  });
  if (!hasSeq) RequiredMissing("Seq");
}

// ---- argument structures ---------------------------------------------------
// The fields of the argument structures, by kind. Each returns false for a
// wire type other than the declared one (the field is then skipped).

namespace {

// These macros work only inside the switch of VK_ARGS, whose names in, t and a they use. ID is
// both the case label and the number in the error text; M names the member and its __isset flag.
// Each case ends in a return, so none falls through to the next.
#define VK_I64(ID, M)             \
  case ID:                        \
    if (t != T_I64) return false; \
    a.M = I64Value(in, ID);       \
    a.__isset.M = true;           \
    return true;
#define VK_STR(ID, M)                \
  case ID:                           \
    if (t != T_STRING) return false; \
    a.M = StrValue(in, ID);          \
    a.__isset.M = true;              \
    return true;
// The error of a failed table names its type instead of the field's id, so ID serves only as the
// case label.
#define VK_TB(ID, M)                 \
  case ID:                           \
    if (t != T_STRUCT) return false; \
    a.M = NestedTableBean(in);       \
    a.__isset.M = true;              \
    return true;
// READ is a function that takes just the protocol, such as BytesList. A failing element is
// reported as field 0, not as field ID.
#define VK_LIST(ID, M, READ)       \
  case ID:                         \
    if (t != T_LIST) return false; \
    a.M = READ(in);                \
    a.__isset.M = true;            \
    return true;

}  // namespace

// OP selects the overload and the name in errors: Ping gives the reader of idl::Icli_Ping_args and
// the name "*vkcli.IcliPingArgs". CASES is a single macro argument, so several fields are written
// side by side without a comma between them. No argument is required here; one that does not
// arrive leaves its __isset flag as it was.
#define VK_ARGS(OP, CASES)                                                      \
  void ReadArgs(TProtocol& in, idl::Icli_##OP##_args& a) {                      \
    ReadStruct(in, "*vkcli.Icli" #OP "Args", [&](int16_t id, TType t) -> bool { \
      switch (id) {                                                             \
        CASES                                                                   \
        default:                                                                \
          return false;                                                         \
      }                                                                         \
    });                                                                         \
  }

// The numbers are the field ids on the wire. With a wrong number the sender's field would count as
// unknown and be skipped without an error.
VK_ARGS(Ping, VK_I64(1, i))
VK_ARGS(Auth, VK_STR(1, s))
VK_ARGS(Create, VK_TB(1, tb))
VK_ARGS(Alter, VK_TB(1, tb))
VK_ARGS(Drop, VK_STR(1, name))
VK_ARGS(SelectId, VK_STR(1, name))
VK_ARGS(SelectIdByIdx, VK_STR(1, name) VK_STR(2, column) VK_STR(3, value))
VK_ARGS(SelectById, VK_STR(1, name) VK_I64(2, id))
VK_ARGS(SelectByIdx, VK_STR(1, name) VK_STR(2, column) VK_STR(3, value))
VK_ARGS(SelectsByIdLimit, VK_STR(1, name) VK_I64(2, startId) VK_I64(3, limit))
VK_ARGS(SelectAllByIdx, VK_STR(1, name) VK_STR(2, column) VK_STR(3, value))
VK_ARGS(SelectByIdxLimit, VK_STR(1, name) VK_STR(2, column) VK_LIST(3, value, BytesList)
                              VK_I64(4, startId) VK_I64(5, limit))
VK_ARGS(Update, VK_TB(1, tb))
VK_ARGS(Delete, VK_TB(1, tb))
VK_ARGS(Insert, VK_TB(1, tb))
VK_ARGS(ShowTable, VK_STR(1, name))
VK_ARGS(DeleteBatch, VK_STR(1, name) VK_LIST(2, ids, I64List))
VK_ARGS(SelectByIdxDescLimit,
        VK_STR(1, name) VK_STR(2, column) VK_STR(3, value) VK_I64(4, startId) VK_I64(5, limit))
VK_ARGS(SelectByIdxAscLimit,
        VK_STR(1, name) VK_STR(2, column) VK_STR(3, value) VK_I64(4, startId) VK_I64(5, limit))
VK_ARGS(SelectIdByIdxSeq, VK_STR(1, name) VK_STR(2, column) VK_STR(3, value) VK_I64(4, seq))

void ReadArgs(TProtocol& in, idl::Icli_ShowAllTables_args&) {
  // The call takes no arguments, but its structure is still read to the end, and fields that do
  // arrive are skipped, so the stream stands behind it.
  ReadStruct(in, "*vkcli.IcliShowAllTablesArgs", [](int16_t, TType) { return false; });
}

#undef VK_ARGS
#undef VK_I64
#undef VK_STR
#undef VK_TB
#undef VK_LIST

// ---- result structures -----------------------------------------------------

namespace {

// Thrift carries a call's return value in field 0 of the result. fill must consume exactly that
// value and store it in r.success; the flag follows only when it succeeds. A result without field
// 0 is no error here, so the caller has to look at __isset.success.
template <class R, class Fill>
void ReadResultStruct(TProtocol& in, R& r, const char* tname, TType want, Fill fill) {
  ReadStruct(in, tname, [&](int16_t id, TType t) {
    if (id != 0 || t != want) return false;
    fill();
    r.__isset.success = true;
    return true;
  });
}

}  // namespace

// The VK_RESULT macros differ in the wire type they accept and in the reader that fills success. A
// return value of another wire type is skipped, which leaves the flag unset.
#define VK_RESULT_ACK(OP)                                                               \
  void ReadResult(TProtocol& in, idl::Icli_##OP##_result& r) {                          \
    ReadResultStruct(in, r, "*vkcli.Icli" #OP "Result", T_STRUCT,                       \
                     [&] { r.success = Nested<idl::Ack>(in, "*vkcli.Ack", ReadAck); }); \
  }
#define VK_RESULT_ACKBEAN(OP)                                              \
  void ReadResult(TProtocol& in, idl::Icli_##OP##_result& r) {             \
    ReadResultStruct(in, r, "*vkcli.Icli" #OP "Result", T_STRUCT, [&] {    \
      r.success = Nested<idl::AckBean>(in, "*vkcli.AckBean", ReadAckBean); \
    });                                                                    \
  }
// The value is read straight in field 0 with no nested type, so its failure reads "error reading
// field 0: ...".
#define VK_RESULT_I64(OP)                                      \
  void ReadResult(TProtocol& in, idl::Icli_##OP##_result& r) { \
    ReadResultStruct(in, r, "*vkcli.Icli" #OP "Result", T_I64, \
                     [&] { r.success = I64Value(in, 0); });    \
  }
#define VK_RESULT_DATA(OP)                                                    \
  void ReadResult(TProtocol& in, idl::Icli_##OP##_result& r) {                \
    ReadResultStruct(in, r, "*vkcli.Icli" #OP "Result", T_STRUCT, [&] {       \
      r.success = Nested<idl::DataBean>(in, "*vkcli.DataBean", ReadDataBean); \
    });                                                                       \
  }
// StructList puts the bean's name in front of an element's failure, but the text does not tell
// which element it was.
#define VK_RESULT_DATALIST(OP)                                                    \
  void ReadResult(TProtocol& in, idl::Icli_##OP##_result& r) {                    \
    ReadResultStruct(in, r, "*vkcli.Icli" #OP "Result", T_LIST, [&] {             \
      r.success = StructList<idl::DataBean>(in, "*vkcli.DataBean", ReadDataBean); \
    });                                                                           \
  }

// The macro chosen for an operation has to match the return type in its generated result
// structure, as it fixes both the wire type and the type assigned to success.
VK_RESULT_ACK(Ping)
VK_RESULT_ACK(Auth)
VK_RESULT_ACK(Create)
VK_RESULT_ACK(Alter)
VK_RESULT_ACK(Drop)
VK_RESULT_I64(SelectId)
VK_RESULT_I64(SelectIdByIdx)
VK_RESULT_DATA(SelectById)
VK_RESULT_DATA(SelectByIdx)
VK_RESULT_DATALIST(SelectsByIdLimit)
VK_RESULT_DATALIST(SelectAllByIdx)
VK_RESULT_DATALIST(SelectByIdxLimit)
VK_RESULT_ACKBEAN(Update)
VK_RESULT_ACKBEAN(Delete)
VK_RESULT_ACKBEAN(Insert)
VK_RESULT_ACKBEAN(DeleteBatch)
VK_RESULT_DATALIST(SelectByIdxDescLimit)
VK_RESULT_DATALIST(SelectByIdxAscLimit)
VK_RESULT_I64(SelectIdByIdxSeq)

void ReadResult(TProtocol& in, idl::Icli_ShowTable_result& r) {
  ReadResultStruct(in, r, "*vkcli.IcliShowTableResult", T_STRUCT,
                   [&] { r.success = NestedTableBean(in); });
}

void ReadResult(TProtocol& in, idl::Icli_ShowAllTables_result& r) {
  ReadResultStruct(in, r, "*vkcli.IcliShowAllTablesResult", T_LIST, [&] {
    r.success = StructList<idl::TableBean>(in, "*vkcli.TableBean", ReadTableBean);
  });
}

#undef VK_RESULT_ACK
#undef VK_RESULT_ACKBEAN
#undef VK_RESULT_I64
#undef VK_RESULT_DATA
#undef VK_RESULT_DATALIST

// ---- protocol and transport ------------------------------------------------

uint32_t CliProtocol::readBounded(std::string& str, int32_t nameLimit) {
  // Reads a length and then that many bytes, and returns the bytes consumed, the length's own
  // included. The checks come before str grows, so a refused length allocates nothing for the
  // text. A nameLimit or string_limit_ of 0 switches that check off.
  int32_t size = 0;
  const uint32_t rsize = readVarint32(size);
  str.clear();
  if (size == 0) return rsize;
  // The varint is read into a signed number, so a length of 2^31 or more shows up as negative. It
  // has to stop here, before the casts to unsigned types below.
  if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (nameLimit > 0 && size > nameLimit) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             "Message name longer than " + std::to_string(nameLimit) + " bytes");
  }
  if (string_limit_ > 0 && size > string_limit_) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             "text of " + std::to_string(size) + " bytes larger than the limit (" +
                                 std::to_string(string_limit_) + " bytes)");
  }
  // No text is longer than what the message may still carry.
  trans_->checkReadBytesAvailable(size);
  if (Charge(size)) {
    // Accounted for: one allocation of the whole text, read straight into it.
    str.resize(static_cast<size_t>(size));
    trans_->readAll(reinterpret_cast<uint8_t*>(str.data()), static_cast<uint32_t>(size));
    return rsize + static_cast<uint32_t>(size);
  }
  // Otherwise the text grows in slices as its bytes arrive, so a slow or
  // lying peer holds at most what it really sent.
  constexpr uint32_t kSlice = 64 * 1024;
  auto left = static_cast<uint32_t>(size);
  // A text of 150000 bytes arrives as slices of 65536, 65536 and 18928 bytes. If the peer stops
  // early, readAll fails and no further slice is allocated.
  while (left > 0) {
    const uint32_t n = std::min(left, kSlice);
    const size_t at = str.size();
    str.resize(at + n);
    // The address is taken after the resize, which may have moved the text to a new buffer.
    trans_->readAll(reinterpret_cast<uint8_t*>(str.data() + at), n);
    left -= n;
  }
  return rsize + static_cast<uint32_t>(size);
}

// Takes the compact header in its fixed order: protocol id, version and type in one byte, sequence
// number, name. The first two are checked at once, so bytes of another protocol fail before a
// length is taken from them.
uint32_t CliProtocol::readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid) {
  uint32_t rsize = 0;
  int8_t protocolId = 0;
  int8_t versionAndType = 0;
  rsize += readByte(protocolId);
  if (protocolId != PROTOCOL_ID) {
    throw TProtocolException(TProtocolException::BAD_VERSION, "Bad protocol identifier");
  }
  rsize += readByte(versionAndType);
  if (static_cast<int8_t>(versionAndType & VERSION_MASK) != VERSION_N) {
    throw TProtocolException(TProtocolException::BAD_VERSION, "Bad protocol version");
  }
  // The low five bits hold the version and the top three the type: 0x21 is version 1, type 1. The
  // byte is signed, so shifting 0x81 brings in sign bits; the mask removes them and leaves type 4.
  type = static_cast<TMessageType>((versionAndType >> TYPE_SHIFT_AMOUNT) & TYPE_BITS);
  rsize += readVarint32(seqid);
  rsize += readBounded(name, kMaxMessageNameLength);
  return rsize;
}

void CliBufferedTransport::ResetMessageBudget(long bytes) {
  // The full reset has to come first: it restores the configured maximum, and a size set
  // afterwards can only lower it. With a maximum of 100 and 10 left from the last message, a
  // budget of 50 would otherwise be measured against the old size. A negative budget, or one not
  // below the maximum, leaves the maximum in force.
  resetConsumedMessageSize(-1);
  if (bytes >= 0 && bytes < knownMessageSize_) resetConsumedMessageSize(bytes);
}

}  // namespace vask::vkcli
