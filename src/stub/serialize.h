// The row record codec: the system's own binary form of a TableStub (one row or
// one table definition), and the three section formats it is built from, which
// the cluster core's batch packet uses as well.
//
//   row record   = i16 name length N, N name bytes, i64 ID,
//                  map section of Field, name-set section of Idx
//   map section  = i32 T, then per entry: u8 key length, key, i32 value length, value
//   name-set     = i32 T, then per name: u8 length, name      (Idx values not stored)
//   text list    = i32 T, then per text: u8 length, text      (order kept)
// All integers big-endian; T is the byte length of the entries that follow.
//
// Limits of the layout: a key, index name or text is at most 127 bytes (its
// length byte is read back signed), a table name at most 32767 bytes, a value
// and a section total at most 2^31-1 bytes. The writers refuse anything longer
// with an error instead of writing a record that cannot be read back.
//
// Every reader checks every bound: a length that is negative, runs past the
// input or past its own section fails the whole read with an error; nothing is
// read outside the input.
//
// EncodeStub and DecodeStub belong to the one call that made them; the free
// functions are stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stub/bean.h"
#include "sys/error.h"

namespace vask::stub {

inline constexpr size_t kMaxSectionKeyLen = 127;      // signed length byte
inline constexpr size_t kMaxTableNameLen = 32767;     // signed 16-bit length
inline constexpr size_t kMaxSectionLen = 2147483647;  // signed 32-bit totals

// The section writer: each operation appends one section to Buf. On an error
// nothing is appended.
class EncodeStub {
 public:
  std::string Buf;

  // Map section of text keys to byte values, in the map's order.
  Error MapFieldToBytes(const std::map<std::string, std::string>* m);
  // Name-set section: only the keys are written.
  Error MapIdxToBytes(const std::map<std::string, int8_t>* m);
  // Text-list section, in list order.
  Error StringArrayToBytes(const std::vector<std::string>* list);

  // The bytes each writer appends for a container (null: absent), so that a
  // caller writing several sections sizes Buf once (a value of many MiB is
  // then copied once, not again by a growing buffer). Lengths the layout
  // cannot carry are counted as they are; the writers refuse them.
  static uint64_t MapFieldSize(const std::map<std::string, std::string>* m);
  static uint64_t MapIdxSize(const std::map<std::string, int8_t>* m);
  static uint64_t StringArraySize(const std::vector<std::string>* list);
  // Makes room for `more` bytes after what Buf holds, unless more is beyond
  // what a record can be (the writers then fail first).
  void Reserve(uint64_t more);

  // Overloads for present containers.
  Error MapFieldToBytes(const std::map<std::string, std::string>& m) { return MapFieldToBytes(&m); }
  Error MapIdxToBytes(const std::map<std::string, int8_t>& m) { return MapIdxToBytes(&m); }
  Error StringArrayToBytes(const std::vector<std::string>& l) { return StringArrayToBytes(&l); }
};

// The section reader over Bytes, starting at custor. Each read advances custor
// past its section; a failed read leaves custor unchanged. Values returned by
// ToMapField are views into Bytes: the input must outlive them and stay
// unchanged while they are used. Keys, names and texts are copies.
class DecodeStub {
 public:
  explicit DecodeStub(std::string_view bytes) : Bytes(bytes) {}

  std::string_view Bytes;
  int64_t custor = 0;

  // A later entry with a key already read replaces the earlier one.
  Result<std::map<std::string, std::string_view>> ToMapField();
  // The same section into a map of owned values (entries added to *out).
  Error ToMapFieldInto(std::map<std::string, std::string>* out);
  // Every value is 0.
  Result<std::map<std::string, int8_t>> ToIdx();
  Result<std::vector<std::string>> ToStrArray();
};

// The row record of ts (the table name, ID, Field and Idx). Fails only when a
// name, key or value is longer than the layout can carry.
Result<std::string> EncodeTableStub(const TableStub& ts);
// The same record from its parts (field, idx null: absent sections), for a
// caller whose row has another id or index set than the bean it holds.
Result<std::string> EncodeTableStub(std::string_view table, int64_t id,
                                    const std::map<std::string, std::string>* field,
                                    const std::map<std::string, int8_t>* idx);

// A TableStub read from a row record; Field and Idx are always present (empty
// when their sections are). Bytes after the name-set section are ignored.
Result<TableStub> DecodeTableStub(std::string_view bytes);

}  // namespace vask::stub
