// ByteBuffer: a growable byte buffer with a read position; BufferPool: free lists
// of them sorted into size classes.
//
// BufferPool keeps one free list per class; each class has an upper size bound
// (the default bounds are 8, 16, 32, 64, 128, 256, 512 and 1024 bytes). Get(size)
// takes from the smallest class whose bound holds `size` (the largest class for
// anything bigger) and returns an empty buffer with room for at least `size`
// bytes; it still grows as needed. Put files a buffer under the largest class
// whose bound its capacity reaches, so every buffer of a class can hold the
// class's bound without growing. Buffers whose capacity exceeds `maxKeepCap` are
// dropped at Put instead of kept.
//
// Thread safety: a BufferPool may be shared by any number of threads. A
// ByteBuffer is not safe for concurrent use; it belongs to one task between Get
// and Put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pimo/pool/pool.h"

namespace vask::pimo {

class ByteBuffer {
 public:
  ByteBuffer() = default;

  // Appending never fails; the Write calls return the count of bytes appended.
  size_t Write(std::string_view b) {
    b_.append(b);
    return b.size();
  }
  size_t WriteString(std::string_view s) { return Write(s); }
  void WriteByte(uint8_t c) { b_.push_back(static_cast<char>(c)); }
  void WriteInt32(int32_t n);  // 4 bytes, big-endian
  void WriteInt64(int64_t n);  // 8 bytes, big-endian

  // The unread part, shared with the buffer: valid until the next change.
  std::string_view Bytes() const { return std::string_view(b_).substr(off_); }
  // The length of the unread part.
  size_t Len() const { return b_.size() - off_; }
  size_t Cap() const { return b_.capacity(); }

  // Copies up to n unread bytes into p and consumes them; returns the count.
  size_t Read(char* p, size_t n);
  // Consumes up to n unread bytes and returns them (valid until the next change).
  std::string_view Next(size_t n);
  // Consumes one byte; false when nothing is left.
  bool ReadByte(uint8_t* c);

  // Clears the content and the read position; the capacity is kept.
  void Reset() {
    b_.clear();
    off_ = 0;
  }
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n) { b_.reserve(b_.size() + n); }

 private:
  std::string b_;
  size_t off_ = 0;
};

class BufferPool {
 public:
  static std::vector<size_t> DefaultBounds() { return {8, 16, 32, 64, 128, 256, 512, 1024}; }
  static constexpr size_t kDefaultMaxIdlePerClass = 256;
  static constexpr size_t kDefaultMaxKeepCap = 1 << 20;

  // bounds: ascending class bounds, at least one (an empty list gets the defaults).
  explicit BufferPool(std::vector<size_t> bounds = DefaultBounds(),
                      size_t maxIdlePerClass = kDefaultMaxIdlePerClass,
                      size_t maxKeepCap = kDefaultMaxKeepCap);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer with capacity of at least `size`.
  std::unique_ptr<ByteBuffer> Get(size_t size);
  // Gives a buffer back; always true (an absent buffer is ignored).
  bool Put(std::unique_ptr<ByteBuffer> b);

  size_t Classes() const { return bounds_.size(); }
  size_t Bound(size_t cls) const { return bounds_[cls]; }
  // The class that Get uses for `size`, and the class that Put uses for `cap`.
  size_t ClassForSize(size_t size) const;
  size_t ClassForCap(size_t cap) const;
  // Idle buffers kept in a class now.
  size_t Idle(size_t cls) const { return classes_[cls]->Idle(); }

 private:
  std::vector<size_t> bounds_;
  size_t maxKeepCap_;
  std::vector<std::unique_ptr<Pool<ByteBuffer>>> classes_;
};

}  // namespace vask::pimo
