// Bounded big-endian reading and writing for the system's own binary layouts
// (row record, batch packet, transaction message, row envelope, binary-log
// record, packet frames).
//
// ByteReader never reads outside its input: every read first checks that the
// bytes are there and reports false otherwise, so a decoder of outside bytes
// can fail cleanly on short or inconsistent input. A reader is a small value
// owned by one decoding call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pimo/util/bytes.h"

namespace vask::stub {

inline void AppendBE16(std::string& out, uint16_t v) {
  out.append(pimo::Int16ToBytes(static_cast<int16_t>(v)));
}
inline void AppendBE32(std::string& out, uint32_t v) {
  out.append(pimo::Int32ToBytes(static_cast<int32_t>(v)));
}
inline void AppendBE64(std::string& out, uint64_t v) {
  out.append(pimo::Int64ToBytes(static_cast<int64_t>(v)));
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view in, size_t pos = 0) : in_(in), pos_(pos) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return pos_ <= in_.size() ? in_.size() - pos_ : 0; }
  bool empty() const { return remaining() == 0; }
  std::string_view input() const { return in_; }

  bool U8(uint8_t* v) {
    if (remaining() < 1) return false;
    *v = static_cast<uint8_t>(in_[pos_++]);
    return true;
  }
  bool I8(int8_t* v) {
    uint8_t u;
    if (!U8(&u)) return false;
    *v = static_cast<int8_t>(u);
    return true;
  }
  bool I16(int16_t* v) { return Fixed(v, 2, pimo::BytesToInt16); }
  bool I32(int32_t* v) { return Fixed(v, 4, pimo::BytesToInt32); }
  bool I64(int64_t* v) { return Fixed(v, 8, pimo::BytesToInt64); }

  // A view of the next n bytes; false when fewer are left.
  bool Bytes(size_t n, std::string_view* out) {
    if (remaining() < n) return false;
    *out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Everything left (possibly empty).
  std::string_view Rest() {
    std::string_view r = in_.substr(pos_ <= in_.size() ? pos_ : in_.size());
    pos_ = in_.size();
    return r;
  }

 private:
  template <class T, class F>
  bool Fixed(T* v, size_t n, F read) {
    if (remaining() < n) return false;  // checked here: the readers pad short input
    *v = read(in_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  std::string_view in_;
  size_t pos_;
};

}  // namespace vask::stub
