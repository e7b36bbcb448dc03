// Test structures written exactly in the form the Thrift compiler generates for
//
//   struct Inner { 1: required i64 a; 2: optional string b }
//   struct Probe {
//     1: required string name   2: required i64 id        3: optional binary note
//     4: i32 plain              5: optional list<Inner> items
//     6: optional map<string, i64> counts                 7: required bool flag
//     8: optional Inner inner   9: optional set<i16> tags  10: optional double ratio
//     11: i8 small              12: required Inner must
//   }
//
// (read: a field of another wire type is skipped; a missing required field throws
// INVALID_DATA "Required field <IDL name> is not set" after the struct end, as the
// build patches every generated reader to; write: required and default fields
// always, optional ones when set), so the codecs are tested against the real
// shape without a build step for test IDL.
#pragma once

#include <thrift/TBase.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/protocol/TProtocolException.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vask::util::testing {

namespace tp = ::apache::thrift::protocol;

// Serves Probe in three places: as list element, as optional member and as required member. Its
// reader and writer run inside Probe's on the same protocol object, so each must consume or
// produce exactly one whole struct, stop marker included, or the outer struct loses its place.
class Inner : public virtual ::apache::thrift::TBase {
 public:
  int64_t a = 0;
  std::string b;
  // Presence of the optional text, kept apart from its content. Assigning the text does not raise
  // the flag; whoever fills the struct by hand must set both. The required integer has no flag
  // here, since the reader tracks it in a local.
  struct {
    bool b = false;
  } __isset;

  // When both sides lack the optional text, whatever its member holds is ignored: "x" with the
  // flag off equals "" with the flag off. With the flag on, the texts must match too.
  bool operator==(const Inner& o) const {
    return a == o.a && __isset.b == o.__isset.b && (!__isset.b || b == o.b);
  }

  // Loops over field headers until the stop marker and picks the member by field id; the name is
  // not used. Nothing is reset first, so a field absent from the input keeps its earlier value and
  // presence flag. Decode into a fresh object to see just what the input holds.
  uint32_t read(tp::TProtocol* iprot) override {
    // Counts one nesting level for as long as this call lasts and throws when the protocol's depth
    // limit is passed.
    tp::TInputRecursionTracker tracker(*iprot);
    uint32_t xfer = 0;
    std::string fname;
    tp::TType ftype;
    int16_t fid;
    xfer += iprot->readStructBegin(fname);
    // Local to the call, so a value left from an earlier read cannot satisfy the required check
    // below.
    bool isset_a = false;
    while (true) {
      xfer += iprot->readFieldBegin(fname, ftype, fid);
      if (ftype == tp::T_STOP) break;
      switch (fid) {
        case 1:
          // The wire type is checked before the value is read, because reading it as another type
          // would consume the wrong bytes. Skipping takes exactly the value, so the next header is
          // found. If field 1 arrives as a string, it is skipped, the local stays false and the
          // read throws at the end.
          if (ftype == tp::T_I64) {
            xfer += iprot->readI64(this->a);
            isset_a = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 2:
          if (ftype == tp::T_STRING) {
            xfer += iprot->readString(this->b);
            this->__isset.b = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        // An id not known here is passed over by its wire type, so input from a struct with more
        // fields still reads.
        default:
          xfer += iprot->skip(ftype);
          break;
      }
      xfer += iprot->readFieldEnd();
    }
    xfer += iprot->readStructEnd();
    // Checked only after the struct end, so members already read stay filled when this throws.
    // Inside a Probe the exception leaves Probe::read as well, before that method's own required
    // checks.
    if (!isset_a) {
      throw tp::TProtocolException(tp::TProtocolException::INVALID_DATA,
                                   "Required field a is not set");
    }
    return xfer;
  }

  // Returns the sum of the byte counts reported by the protocol calls. Fields go out in ascending
  // id order, which lets the compact protocol store each id as a small step from the one before.
  uint32_t write(tp::TProtocol* oprot) const override {
    uint32_t xfer = 0;
    tp::TOutputRecursionTracker tracker(*oprot);
    xfer += oprot->writeStructBegin("Inner");
    xfer += oprot->writeFieldBegin("a", tp::T_I64, 1);
    xfer += oprot->writeI64(this->a);
    xfer += oprot->writeFieldEnd();
    // The flag decides, not the content: an empty text with the flag set is written, and a filled
    // one without it is dropped.
    if (this->__isset.b) {
      xfer += oprot->writeFieldBegin("b", tp::T_STRING, 2);
      xfer += oprot->writeString(this->b);
      xfer += oprot->writeFieldEnd();
    }
    // The stop marker is what ends the loop in read.
    xfer += oprot->writeFieldStop();
    xfer += oprot->writeStructEnd();
    return xfer;
  }
};

class Probe : public virtual ::apache::thrift::TBase {
 public:
  std::string name;
  int64_t id = 0;
  std::string note;
  int32_t plain = 0;
  std::vector<Inner> items;
  std::map<std::string, int64_t> counts;
  bool flag = false;
  Inner inner;
  std::set<int16_t> tags;
  double ratio = 0;
  int8_t small = 0;
  Inner must;
  // Flags for the optional and default fields only; the four required ones are tracked by locals
  // in read. The reader sets the flags for plain and small, but write does not consult them.
  struct {
    bool note = false, plain = false, items = false, counts = false, inner = false, tags = false,
         ratio = false, small = false;
  } __isset;

  // Optional fields count only when present on both sides. The default fields plain and small are
  // compared by value alone: write sends them regardless, so a fresh Probe comes back with their
  // flags raised, and comparing flags would make that round trip unequal.
  bool operator==(const Probe& o) const {
    return name == o.name && id == o.id && __isset.note == o.__isset.note &&
           (!__isset.note || note == o.note) && plain == o.plain &&
           __isset.items == o.__isset.items && (!__isset.items || items == o.items) &&
           __isset.counts == o.__isset.counts && (!__isset.counts || counts == o.counts) &&
           flag == o.flag && __isset.inner == o.__isset.inner &&
           (!__isset.inner || inner == o.inner) && __isset.tags == o.__isset.tags &&
           (!__isset.tags || tags == o.tags) && __isset.ratio == o.__isset.ratio &&
           (!__isset.ratio || ratio == o.ratio) && small == o.small && must == o.must;
  }

  // Works like Inner::read and calls it for each struct value. If any call throws, the members
  // read up to that point keep their values.
  uint32_t read(tp::TProtocol* iprot) override {
    tp::TInputRecursionTracker tracker(*iprot);
    uint32_t xfer = 0;
    std::string fname;
    tp::TType ftype;
    int16_t fid;
    xfer += iprot->readStructBegin(fname);
    bool isset_name = false, isset_id = false, isset_flag = false, isset_must = false;
    while (true) {
      xfer += iprot->readFieldBegin(fname, ftype, fid);
      if (ftype == tp::T_STOP) break;
      switch (fid) {
        case 1:
          if (ftype == tp::T_STRING) {
            xfer += iprot->readString(this->name);
            isset_name = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 2:
          if (ftype == tp::T_I64) {
            xfer += iprot->readI64(this->id);
            isset_id = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 3:
          if (ftype == tp::T_STRING) {
            // Text and binary share one wire type, so the check is the same as for name; only the
            // read call differs.
            xfer += iprot->readBinary(this->note);
            this->__isset.note = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 4:
          if (ftype == tp::T_I32) {
            xfer += iprot->readI32(this->plain);
            this->__isset.plain = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 5:
          if (ftype == tp::T_LIST) {
            // Without the clear, resize would keep old elements, and a presence flag set in one of
            // them would survive into a new element that lacks the text.
            this->items.clear();
            uint32_t size;
            tp::TType etype;
            xfer += iprot->readListBegin(etype, size);
            this->items.resize(size);
            for (uint32_t i = 0; i < size; ++i) xfer += this->items[i].read(iprot);
            xfer += iprot->readListEnd();
            // Raised only once the whole list is read. If the second of two elements throws, items
            // already has size 2 but this flag is left as it was.
            this->__isset.items = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 6:
          if (ftype == tp::T_MAP) {
            this->counts.clear();
            uint32_t size;
            tp::TType ktype, vtype;
            xfer += iprot->readMapBegin(ktype, vtype, size);
            for (uint32_t i = 0; i < size; ++i) {
              std::string key;
              xfer += iprot->readString(key);
              // Creates the entry with 0 and then reads into it through the reference. A key sent
              // twice keeps the later value, so the map can end up smaller than the announced
              // size.
              int64_t& val = this->counts[key];
              xfer += iprot->readI64(val);
            }
            xfer += iprot->readMapEnd();
            this->__isset.counts = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 7:
          if (ftype == tp::T_BOOL) {
            // In the compact protocol the value of a bool field travels in its field header, so
            // this call relies on the readFieldBegin just before it.
            xfer += iprot->readBool(this->flag);
            isset_flag = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 8:
          if (ftype == tp::T_STRUCT) {
            xfer += this->inner.read(iprot);
            this->__isset.inner = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 9:
          if (ftype == tp::T_SET) {
            this->tags.clear();
            uint32_t size;
            tp::TType etype;
            xfer += iprot->readSetBegin(etype, size);
            for (uint32_t i = 0; i < size; ++i) {
              int16_t elem;
              xfer += iprot->readI16(elem);
              // Repeated elements collapse: 5, 5, -3 on the wire gives a set of two.
              this->tags.insert(elem);
            }
            xfer += iprot->readSetEnd();
            this->__isset.tags = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 10:
          if (ftype == tp::T_DOUBLE) {
            xfer += iprot->readDouble(this->ratio);
            this->__isset.ratio = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 11:
          if (ftype == tp::T_BYTE) {
            xfer += iprot->readByte(this->small);
            this->__isset.small = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        case 12:
          if (ftype == tp::T_STRUCT) {
            xfer += this->must.read(iprot);
            isset_must = true;
          } else {
            xfer += iprot->skip(ftype);
          }
          break;
        default:
          xfer += iprot->skip(ftype);
          break;
      }
      xfer += iprot->readFieldEnd();
    }
    xfer += iprot->readStructEnd();
    using tp::TProtocolException;
    // The checks run in id order and the first miss throws, so input lacking both name and id
    // reports name.
    if (!isset_name) {
      throw TProtocolException(TProtocolException::INVALID_DATA, "Required field name is not set");
    }
    if (!isset_id) {
      throw TProtocolException(TProtocolException::INVALID_DATA, "Required field id is not set");
    }
    if (!isset_flag) {
      throw TProtocolException(TProtocolException::INVALID_DATA, "Required field flag is not set");
    }
    if (!isset_must) {
      throw TProtocolException(TProtocolException::INVALID_DATA, "Required field must is not set");
    }
    return xfer;
  }

  // Mirrors read: same ids and wire types, in ascending id order. A change to a field here needs
  // the matching case there.
  uint32_t write(tp::TProtocol* oprot) const override {
    uint32_t xfer = 0;
    tp::TOutputRecursionTracker tracker(*oprot);
    xfer += oprot->writeStructBegin("Probe");
    xfer += oprot->writeFieldBegin("name", tp::T_STRING, 1);
    xfer += oprot->writeString(this->name);
    xfer += oprot->writeFieldEnd();
    xfer += oprot->writeFieldBegin("id", tp::T_I64, 2);
    xfer += oprot->writeI64(this->id);
    xfer += oprot->writeFieldEnd();
    if (this->__isset.note) {
      xfer += oprot->writeFieldBegin("note", tp::T_STRING, 3);
      xfer += oprot->writeBinary(this->note);
      xfer += oprot->writeFieldEnd();
    }
    // Written without looking at the flag, so an untouched 0 reaches the reader as a present
    // field.
    xfer += oprot->writeFieldBegin("plain", tp::T_I32, 4);
    xfer += oprot->writeI32(this->plain);
    xfer += oprot->writeFieldEnd();
    if (this->__isset.items) {
      xfer += oprot->writeFieldBegin("items", tp::T_LIST, 5);
      // The count goes out before the elements and must equal the number written, as the reader
      // loops by it.
      xfer += oprot->writeListBegin(tp::T_STRUCT, static_cast<uint32_t>(this->items.size()));
      for (const Inner& e : this->items) xfer += e.write(oprot);
      xfer += oprot->writeListEnd();
      xfer += oprot->writeFieldEnd();
    }
    if (this->__isset.counts) {
      xfer += oprot->writeFieldBegin("counts", tp::T_MAP, 6);
      xfer +=
          oprot->writeMapBegin(tp::T_STRING, tp::T_I64, static_cast<uint32_t>(this->counts.size()));
      // The map iterates in key order, so equal maps give the same sequence of pairs whatever the
      // order of insertion.
      for (const auto& [k, v] : this->counts) {
        xfer += oprot->writeString(k);
        xfer += oprot->writeI64(v);
      }
      xfer += oprot->writeMapEnd();
      xfer += oprot->writeFieldEnd();
    }
    // The compact protocol holds back a bool's field header until writeBool supplies the value, so
    // these two calls must stay together.
    xfer += oprot->writeFieldBegin("flag", tp::T_BOOL, 7);
    xfer += oprot->writeBool(this->flag);
    xfer += oprot->writeFieldEnd();
    if (this->__isset.inner) {
      xfer += oprot->writeFieldBegin("inner", tp::T_STRUCT, 8);
      xfer += this->inner.write(oprot);
      xfer += oprot->writeFieldEnd();
    }
    if (this->__isset.tags) {
      xfer += oprot->writeFieldBegin("tags", tp::T_SET, 9);
      xfer += oprot->writeSetBegin(tp::T_I16, static_cast<uint32_t>(this->tags.size()));
      for (int16_t t : this->tags) xfer += oprot->writeI16(t);
      xfer += oprot->writeSetEnd();
      xfer += oprot->writeFieldEnd();
    }
    if (this->__isset.ratio) {
      xfer += oprot->writeFieldBegin("ratio", tp::T_DOUBLE, 10);
      xfer += oprot->writeDouble(this->ratio);
      xfer += oprot->writeFieldEnd();
    }
    xfer += oprot->writeFieldBegin("small", tp::T_BYTE, 11);
    xfer += oprot->writeByte(this->small);
    xfer += oprot->writeFieldEnd();
    // Sent even when untouched; Inner::write then still sends its required integer as 0, which
    // satisfies both required checks on reading.
    xfer += oprot->writeFieldBegin("must", tp::T_STRUCT, 12);
    xfer += this->must.write(oprot);
    xfer += oprot->writeFieldEnd();
    xfer += oprot->writeFieldStop();
    xfer += oprot->writeStructEnd();
    return xfer;
  }
};

}  // namespace vask::util::testing
