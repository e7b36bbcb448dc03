/*
 * Turns Thrift structures into MessagePack object trees and back, and unpacks MessagePack bytes.
 * The structure's generated code drives both directions: write() calls into TreeWriter, which
 * collects values on a stack of open containers until the root is finished, and read() pulls
 * values from TreeReader, which walks a tree with its own stack. Unpack runs CheckShape over the
 * raw bytes before the parser sees them. Mismatched trees raise TProtocolException, while bytes
 * that fail the walk raise ShapeError.
 */
#include "util/msgpack_codec.h"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vask::util::mp {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::TVirtualProtocol;
using apache::thrift::transport::TMemoryBuffer;
namespace tp = apache::thrift::protocol;

namespace {

// Limits open containers in CheckShape, the parser and TreeReader. In the bytes, a structure held
// in a field costs two levels, its map and the field's array around it; TreeReader spends one
// frame.
constexpr size_t kMaxDepth = 64;

[[noreturn]] void Bad(const char* what) {
  throw TProtocolException(TProtocolException::INVALID_DATA, std::string("msgpack: ") + what);
}

// Leaves out T_STOP and T_VOID. A stored T_STOP passed on by readFieldBegin would make generated
// read() code end the structure early.
bool ValidType(int64_t t) {
  switch (t) {
    case tp::T_BOOL:
    case tp::T_BYTE:
    case tp::T_I16:
    case tp::T_I32:
    case tp::T_I64:
    case tp::T_DOUBLE:
    case tp::T_STRING:
    case tp::T_STRUCT:
    case tp::T_MAP:
    case tp::T_SET:
    case tp::T_LIST:
      return true;
    default:
      return false;
  }
}

int64_t AsInt(const msgpack::object& o, int64_t lo, int64_t hi) {
  int64_t v;
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    // The tree keeps non-negative integers unsigned, so a value above 2^63 - 1 has to be refused
    // before the cast, which could turn it negative.
    if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Bad("integer out of range");
    }
    v = static_cast<int64_t>(o.via.u64);
  } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    v = o.via.i64;
  } else {
    Bad("integer expected");
  }
  // Callers narrow the result afterwards. For a byte, 300 fails here instead of becoming 44.
  if (v < lo || v > hi) Bad("integer out of range");
  return v;
}

TType AsType(const msgpack::object& o) {
  int64_t t = AsInt(o, 0, 255);
  if (!ValidType(t)) Bad("unknown type");
  return static_cast<TType>(t);
}

msgpack::object Bytes(const std::string& s, msgpack::zone& z, bool binary) {
  msgpack::object o;
  // Copied into the zone because callers pass short-lived strings, such as MemberName's result. An
  // empty text still gets one byte, so ptr comes from an allocation.
  char* p = static_cast<char*>(z.allocate_align(s.size() == 0 ? 1 : s.size()));
  std::memcpy(p, s.data(), s.size());
  if (binary) {
    o.type = msgpack::type::BIN;
    o.via.bin.ptr = p;
    o.via.bin.size = static_cast<uint32_t>(s.size());
  } else {
    o.type = msgpack::type::STR;
    o.via.str.ptr = p;
    o.via.str.size = static_cast<uint32_t>(s.size());
  }
  return o;
}

// The copy is shallow: nested arrays, maps and texts are shared, so their memory must last as long
// as the result.
msgpack::object Array(const std::vector<msgpack::object>& items, msgpack::zone& z) {
  msgpack::object o;
  o.type = msgpack::type::ARRAY;
  o.via.array.size = static_cast<uint32_t>(items.size());
  o.via.array.ptr = static_cast<msgpack::object*>(
      z.allocate_align(sizeof(msgpack::object) * (items.empty() ? 1 : items.size()),
                       MSGPACK_ZONE_ALIGNOF(msgpack::object)));
  for (size_t i = 0; i < items.size(); ++i) o.via.array.ptr[i] = items[i];
  return o;
}

// items alternate key, value.
msgpack::object Map(const std::vector<msgpack::object>& items, msgpack::zone& z) {
  msgpack::object o;
  const size_t n = items.size() / 2;
  o.type = msgpack::type::MAP;
  o.via.map.size = static_cast<uint32_t>(n);
  o.via.map.ptr = static_cast<msgpack::object_kv*>(z.allocate_align(
      sizeof(msgpack::object_kv) * (n == 0 ? 1 : n), MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
  for (size_t i = 0; i < n; ++i) {
    o.via.map.ptr[i].key = items[2 * i];
    o.via.map.ptr[i].val = items[2 * i + 1];
  }
  return o;
}

// A Thrift protocol that builds a MessagePack object tree from a structure's
// generated write().
class TreeWriter : public TVirtualProtocol<TreeWriter> {
 public:
  // The base class takes a transport, but these methods build everything in z_ and leave the
  // buffer unused. The zone must outlive the writer and its result.
  explicit TreeWriter(msgpack::zone& z)
      : TVirtualProtocol<TreeWriter>(std::make_shared<TMemoryBuffer>()), z_(z) {}

  msgpack::object result() const {
    if (!done_) Bad("no structure written");
    return result_;
  }

  uint32_t writeMessageBegin(const std::string&, const TMessageType, const int32_t) {
    Bad("messages are not supported");
  }
  uint32_t writeMessageEnd() { Bad("messages are not supported"); }
  uint32_t writeStructBegin(const char*) {
    frames_.push_back(Frame{Frame::kStruct});
    return 0;
  }
  uint32_t writeStructEnd() {
    // The frame comes off the stack before Emit runs, because Emit adds to whatever is on top, and
    // that must now be the parent. Map and list ends follow the same order.
    Frame f = Pop(Frame::kStruct);
    Emit(Map(f.items, z_));
    return 0;
  }
  // Only remembers the field's name, number and type; Emit joins them with the value. An i32 field
  // named id with number 1 and value 7 becomes the entry ID: [1, 8, 7], 8 being Thrift's code for
  // i32.
  uint32_t writeFieldBegin(const char* name, const TType type, const int16_t id) {
    Frame& f = Top(Frame::kStruct);
    f.key = Bytes(MemberName(name), z_, false);
    f.fid = id;
    f.ftype = type;
    f.inField = true;
    return 0;
  }
  uint32_t writeFieldEnd() {
    Top(Frame::kStruct).inField = false;
    return 0;
  }
  // Nothing is stored for the end of a structure: the map's size marks it, and readFieldBegin
  // produces the stop from that.
  uint32_t writeFieldStop() { return 0; }
  // The two types wait in header while Emit collects alternating keys and values in items;
  // writeMapEnd joins them into a three-element array.
  uint32_t writeMapBegin(const TType k, const TType v, const uint32_t size) {
    Frame f{Frame::kMap};
    f.header = {msgpack::object(static_cast<int>(k)), msgpack::object(static_cast<int>(v))};
    f.items.reserve(2 * static_cast<size_t>(size));
    frames_.push_back(std::move(f));
    return 0;
  }
  uint32_t writeMapEnd() {
    Frame f = Pop(Frame::kMap);
    f.header.push_back(Map(f.items, z_));
    Emit(Array(f.header, z_));
    return 0;
  }
  // The element type goes in as item 0, ahead of the elements. A list of the i32 values 5 and 6 is
  // stored as [8, 5, 6], hence the extra slot reserved.
  uint32_t writeListBegin(const TType e, const uint32_t size) {
    Frame f{Frame::kList};
    f.items.reserve(static_cast<size_t>(size) + 1);
    f.items.push_back(msgpack::object(static_cast<int>(e)));
    frames_.push_back(std::move(f));
    return 0;
  }
  uint32_t writeListEnd() {
    Frame f = Pop(Frame::kList);
    Emit(Array(f.items, z_));
    return 0;
  }
  // Sets have the same layout as lists; only the type code stored by the enclosing field or
  // container tells them apart.
  uint32_t writeSetBegin(const TType e, const uint32_t size) { return writeListBegin(e, size); }
  uint32_t writeSetEnd() { return writeListEnd(); }
  uint32_t writeBool(const bool v) { return Emit(msgpack::object(v)); }
  uint32_t writeByte(const int8_t v) { return Emit(msgpack::object(static_cast<int64_t>(v))); }
  uint32_t writeI16(const int16_t v) { return Emit(msgpack::object(static_cast<int64_t>(v))); }
  uint32_t writeI32(const int32_t v) { return Emit(msgpack::object(static_cast<int64_t>(v))); }
  uint32_t writeI64(const int64_t v) { return Emit(msgpack::object(v)); }
  uint32_t writeDouble(const double v) { return Emit(msgpack::object(v)); }
  uint32_t writeString(const std::string& s) { return Emit(Bytes(s, z_, false)); }
  uint32_t writeBinary(const std::string& s) { return Emit(Bytes(s, z_, true)); }

 private:
  struct Frame {
    enum Kind { kStruct, kList, kMap } kind;
    std::vector<msgpack::object> items{};   // struct: key, [id, type, value], ...
    std::vector<msgpack::object> header{};  // map: key type, value type
    msgpack::object key{};
    int16_t fid = 0;
    TType ftype = tp::T_STOP;
    bool inField = false;
  };

  Frame& Top(Frame::Kind k) {
    if (frames_.empty() || frames_.back().kind != k) Bad("unbalanced write");
    return frames_.back();
  }
  Frame Pop(Frame::Kind k) {
    Frame f = std::move(Top(k));
    frames_.pop_back();
    return f;
  }
  uint32_t Emit(const msgpack::object& v) {
    // With no container open, the value is the root. Only one is accepted, so a writer serves a
    // single structure.
    if (frames_.empty()) {
      if (done_) Bad("more than one value written");
      result_ = v;
      done_ = true;
      return 0;
    }
    Frame& f = frames_.back();
    if (f.kind == Frame::kStruct) {
      if (!f.inField) Bad("value outside a field");
      f.items.push_back(f.key);
      f.items.push_back(Array({msgpack::object(static_cast<int64_t>(f.fid)),
                               msgpack::object(static_cast<int>(f.ftype)), v},
                              z_));
    } else {
      f.items.push_back(v);
    }
    return 0;
  }

  msgpack::zone& z_;
  std::vector<Frame> frames_;
  msgpack::object result_;
  bool done_ = false;
};

// A Thrift protocol that feeds a structure's generated read() from a
// MessagePack object tree written by TreeWriter. Every shape and range is
// checked; a mismatch fails with INVALID_DATA.
class TreeReader : public TVirtualProtocol<TreeReader> {
 public:
  // Keeps a pointer to the root and reads in place, so the tree must stay alive and unchanged
  // while the reader is used.
  explicit TreeReader(const msgpack::object& root)
      : TVirtualProtocol<TreeReader>(std::make_shared<TMemoryBuffer>()), root_(&root) {}

  uint32_t readMessageBegin(std::string&, TMessageType&, int32_t&) {
    Bad("messages are not supported");
  }
  uint32_t readMessageEnd() { Bad("messages are not supported"); }

  uint32_t readStructBegin(std::string&) {
    // Next returns a reference into the tree, not into the frame stack, so o stays valid when Push
    // makes the stack grow.
    const msgpack::object& o = Next();
    if (o.type != msgpack::type::MAP) Bad("structure expected");
    Push(Frame{Frame::kStruct, &o, o.via.map.size});
    return 0;
  }
  uint32_t readStructEnd() {
    Pop(Frame::kStruct);
    return 0;
  }
  uint32_t readFieldBegin(std::string& name, TType& type, int16_t& id) {
    Frame& f = Top(Frame::kStruct);
    if (f.i >= f.n) {
      type = tp::T_STOP;
      id = 0;
      return 0;
    }
    const msgpack::object_kv& kv = f.obj->via.map.ptr[f.i++];
    const msgpack::object& v = kv.val;
    if (v.type != msgpack::type::ARRAY || v.via.array.size != 3) Bad("field expected");
    // The generated code picks the member by this number and the type. The key only fills name,
    // and one that is not text is ignored.
    id = static_cast<int16_t>(AsInt(v.via.array.ptr[0], INT16_MIN, INT16_MAX));
    type = AsType(v.via.array.ptr[1]);
    if (kv.key.type == msgpack::type::STR) name.assign(kv.key.via.str.ptr, kv.key.via.str.size);
    // Parked for Next, which hands it out once. A value that is not read is replaced by the next
    // field's.
    f.pending = &v.via.array.ptr[2];
    return 0;
  }
  uint32_t readFieldEnd() { return 0; }

  uint32_t readListBegin(TType& etype, uint32_t& size) {
    const msgpack::object& o = Next();
    if (o.type != msgpack::type::ARRAY || o.via.array.size < 1) Bad("list expected");
    etype = AsType(o.via.array.ptr[0]);
    // Item 0 is the element type and does not count. For [8, 5, 6] the caller is told size 2,
    // while the frame runs from i = 1 up to n = 3.
    size = o.via.array.size - 1;
    Frame f{Frame::kList, &o, size};
    f.i = 1;
    f.n = o.via.array.size;
    Push(f);
    return 0;
  }
  uint32_t readListEnd() {
    Pop(Frame::kList);
    return 0;
  }
  uint32_t readSetBegin(TType& etype, uint32_t& size) { return readListBegin(etype, size); }
  uint32_t readSetEnd() { return readListEnd(); }
  uint32_t readMapBegin(TType& k, TType& v, uint32_t& size) {
    const msgpack::object& o = Next();
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 3 ||
        o.via.array.ptr[2].type != msgpack::type::MAP) {
      Bad("map expected");
    }
    k = AsType(o.via.array.ptr[0]);
    v = AsType(o.via.array.ptr[1]);
    const msgpack::object& m = o.via.array.ptr[2];
    size = m.via.map.size;
    Push(Frame{Frame::kMap, &m, 2 * size});
    return 0;
  }
  uint32_t readMapEnd() {
    Pop(Frame::kMap);
    return 0;
  }

  uint32_t readBool(bool& v) {
    const msgpack::object& o = Next();
    if (o.type != msgpack::type::BOOLEAN) Bad("bool expected");
    v = o.via.boolean;
    return 0;
  }
  // Elements of a bool vector are proxy objects that cannot bind to a bool reference, so the value
  // passes through a local.
  uint32_t readBool(std::vector<bool>::reference v) {
    bool b = false;
    readBool(b);
    v = b;
    return 0;
  }
  uint32_t readByte(int8_t& v) {
    v = static_cast<int8_t>(AsInt(Next(), INT8_MIN, INT8_MAX));
    return 0;
  }
  uint32_t readI16(int16_t& v) {
    v = static_cast<int16_t>(AsInt(Next(), INT16_MIN, INT16_MAX));
    return 0;
  }
  uint32_t readI32(int32_t& v) {
    v = static_cast<int32_t>(AsInt(Next(), INT32_MIN, INT32_MAX));
    return 0;
  }
  uint32_t readI64(int64_t& v) {
    v = AsInt(Next(), INT64_MIN, INT64_MAX);
    return 0;
  }
  uint32_t readDouble(double& v) {
    const msgpack::object& o = Next();
    if (o.type == msgpack::type::FLOAT64 || o.type == msgpack::type::FLOAT32) {
      // msgpack-c keeps 32-bit floats widened in f64 as well, so one read serves both. Integers
      // are not converted and fail.
      v = o.via.f64;
    } else {
      Bad("double expected");
    }
    return 0;
  }
  uint32_t readString(std::string& s) {
    const msgpack::object& o = Next();
    if (o.type == msgpack::type::STR) {
      s.assign(o.via.str.ptr, o.via.str.size);
    } else if (o.type == msgpack::type::BIN) {
      s.assign(o.via.bin.ptr, o.via.bin.size);
    } else {
      Bad("text expected");
    }
    return 0;
  }
  uint32_t readBinary(std::string& s) { return readString(s); }

 private:
  struct Frame {
    enum Kind { kStruct, kList, kMap } kind;
    const msgpack::object* obj;
    uint32_t n;  // struct: entries; list: array size; map: 2 * entries
    uint32_t i = 0;
    const msgpack::object* pending = nullptr;  // struct: the current field's value
  };

  void Push(const Frame& f) {
    // Generated read() code recurses into nested structures, so this limit also bounds the call
    // depth, including for trees that did not come from Unpack.
    if (frames_.size() >= kMaxDepth) Bad("nested too deeply");
    frames_.push_back(f);
  }
  Frame& Top(Frame::Kind k) {
    if (frames_.empty() || frames_.back().kind != k) Bad("unbalanced read");
    return frames_.back();
  }
  void Pop(Frame::Kind k) {
    Top(k);
    frames_.pop_back();
  }
  const msgpack::object& Next() {
    if (frames_.empty()) {
      if (root_ == nullptr) Bad("no more values");
      const msgpack::object* o = root_;
      root_ = nullptr;
      return *o;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kStruct: {
        if (f.pending == nullptr) Bad("value outside a field");
        const msgpack::object* o = f.pending;
        f.pending = nullptr;
        return *o;
      }
      case Frame::kList:
        if (f.i >= f.n) Bad("list shorter than announced");
        return f.obj->via.array.ptr[f.i++];
      default: {
        if (f.i >= f.n) Bad("map shorter than announced");
        // Even positions are keys and odd ones values: i = 3 selects the value of entry 1.
        const msgpack::object_kv& kv = f.obj->via.map.ptr[f.i / 2];
        return (f.i++ % 2 == 0) ? kv.key : kv.val;
      }
    }
  }

  const msgpack::object* root_;
  std::vector<Frame> frames_;
};

// A value of the stream that is not sound, found before anything is allocated.
class ShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads n big-endian bytes at p.
uint64_t BigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended. The bytes 01 02 give 258.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Walks the one value at the front of bs without allocating anything and
// throws ShapeError unless it is whole: every text, binary and extension fits
// in the bytes left, no more than kMaxDepth containers are open at once, and
// the elements that all open containers still owe (each takes at least one
// byte) never outnumber the bytes left. The parser behind it reserves room for
// a container's announced elements before it reads one; after this walk the
// announced elements are there, so what it reserves is bounded by the input.
void CheckShape(std::string_view bs) {
  const char* p = bs.data();
  const size_t n = bs.size();
  size_t pos = 0;
  // Level 0 is not a container but holds the one expected value. Containers use levels 1 to
  // kMaxDepth, so the array needs one extra slot.
  uint64_t left[kMaxDepth + 1];  // elements still to read, per open level
  size_t depth = 0;
  left[0] = 1;        // the one value
  uint64_t owed = 1;  // sum of left[]
  auto need = [&](size_t k) {
    // Compares with the bytes left rather than adding to pos, so a huge length cannot wrap around;
    // pos never passes n.
    if (k > n - pos) throw ShapeError("insufficient bytes");
  };
  for (;;) {
    // Closes every container whose elements are all read. Running out at level 0 means the value
    // is complete, and bytes after it are not looked at.
    while (left[depth] == 0) {
      if (depth == 0) return;
      --depth;
    }
    --left[depth];
    --owed;
    need(1);
    const uint8_t tag = static_cast<uint8_t>(p[pos++]);
    uint64_t skip = 0;   // payload bytes after the header
    uint64_t elems = 0;  // elements of a container
    bool container = false;
    auto len = [&](size_t k) {
      need(k);
      uint64_t v = BigEndian(p + pos, k);
      pos += k;
      return v;
    };
    if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
      // fixint, nil, bool
    } else if ((tag & 0xe0) == 0xa0) {
      skip = tag & 0x1f;  // fixstr
    } else if ((tag & 0xf0) == 0x90) {
      container = true;  // fixarray
      elems = tag & 0x0f;
    } else if ((tag & 0xf0) == 0x80) {
      container = true;  // fixmap
      elems = 2 * static_cast<uint64_t>(tag & 0x0f);
    } else {
      switch (tag) {
        case 0xc4:
        case 0xd9:
          skip = len(1);
          break;  // bin8, str8
        case 0xc5:
        case 0xda:
          skip = len(2);
          break;  // bin16, str16
        case 0xc6:
        case 0xdb:
          skip = len(4);
          break;  // bin32, str32
        case 0xc7:
          // The length covers the data alone; the extra byte is the extension's type. The fixext
          // cases below include it too, so fixext4 skips 5.
          skip = len(1) + 1;
          break;  // ext8
        case 0xc8:
          skip = len(2) + 1;
          break;  // ext16
        case 0xc9:
          skip = len(4) + 1;
          break;  // ext32
        case 0xca:
          skip = 4;
          break;  // float32
        case 0xcb:
          skip = 8;
          break;  // float64
        case 0xcc:
        case 0xd0:
          skip = 1;
          break;  // (u)int8
        case 0xcd:
        case 0xd1:
          skip = 2;
          break;  // (u)int16
        case 0xce:
        case 0xd2:
          skip = 4;
          break;  // (u)int32
        case 0xcf:
        case 0xd3:
          skip = 8;
          break;  // (u)int64
        case 0xd4:
          skip = 2;
          break;  // fixext1
        case 0xd5:
          skip = 3;
          break;  // fixext2
        case 0xd6:
          skip = 5;
          break;  // fixext4
        case 0xd7:
          skip = 9;
          break;  // fixext8
        case 0xd8:
          skip = 17;
          break;  // fixext16
        case 0xdc:
          container = true;
          elems = len(2);
          break;  // array16
        case 0xdd:
          container = true;
          elems = len(4);
          break;  // array32
        case 0xde:
          container = true;
          elems = 2 * len(2);
          break;  // map16
        case 0xdf:
          container = true;
          elems = 2 * len(4);
          break;  // map32
        default:
          throw ShapeError("parse error");  // 0xc1
      }
    }
    if (!container) {
      need(skip);
      pos += skip;
      continue;
    }
    // An empty container owes nothing and opens no level, so it does not count toward the depth.
    if (elems == 0) continue;
    // The sum over all open containers matters, not just this one. In 93 92 01 02 the outer array
    // owes 3 with 3 bytes left; the inner one adds 2 to the 2 still owed, and 4 exceeds the 2
    // bytes left.
    if (elems > n - pos || owed + elems > n - pos) {
      throw ShapeError("more elements announced than bytes left");
    }
    if (depth + 1 > kMaxDepth) throw ShapeError("depth size overflow");
    owed += elems;
    left[++depth] = elems;
  }
}

}  // namespace

// The returned object points into z and is valid only as long as that zone. Throws
// TProtocolException when the write() calls are unbalanced or produce no value.
msgpack::object ThriftToObject(const apache::thrift::TBase& v, msgpack::zone& z) {
  TreeWriter w(z);
  v.write(&w);
  return w.result();
}

// A mismatch found midway throws after earlier fields were already assigned, so v can be left
// partly filled.
void ObjectToThrift(const msgpack::object& o, apache::thrift::TBase& v) {
  TreeReader r(o);
  v.read(&r);
}

std::vector<std::string_view> SplitNames(std::string_view names) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The <= lets the end of the text start one last name: "a," gives a and an empty name, and empty
  // input gives one empty name. The views point into names.
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view n = names.substr(start, end - start);
    while (!n.empty() && (n.front() == ' ' || n.front() == '\t' || n.front() == '\n')) {
      n.remove_prefix(1);
    }
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t' || n.back() == '\n')) {
      n.remove_suffix(1);
    }
    out.push_back(n);
    start = end + 1;
  }
  return out;
}

// The caller must pass an object of type MAP, as this is not checked. Keys that are not text are
// skipped, and the first of several equal keys wins.
const msgpack::object* FindKey(const msgpack::object& map, std::string_view key) {
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object& k = map.via.map.ptr[i].key;
    if (k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == key) {
      return &map.via.map.ptr[i].val;
    }
  }
  return nullptr;
}

msgpack::object_handle Unpack(std::string_view bs) {
  // The parser reserves what every header announces before it reads an
  // element, and its limits bound each count, not their sum: headers nested
  // in one another each announcing the input's size made it reserve the size
  // times the depth times an element's size. The walk first proves that the
  // announced elements are there.
  CheckShape(bs);
  const size_t n = bs.size();
  msgpack::unpack_limit limit(n, n, n, n, n, kMaxDepth);
  size_t off = 0;
  // Without a reference function the parser copies texts into the handle's zone, so the result
  // does not depend on bs staying alive.
  return msgpack::unpack(bs.data(), bs.size(), off, nullptr, nullptr, limit);
}

}  // namespace vask::util::mp

namespace vask::util {

// Only a whole name is special: Id gives ID, while userId becomes UserId. An empty name stays
// empty.
std::string MemberName(std::string_view field) {
  std::string lower(field);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "id") return "ID";
  if (lower == "uuid") return "UUID";
  std::string out(field);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace vask::util
