// Buffer: a growable byte array used to build messages, log lines and binary
// layouts; BufPool: the free list that lets them be reused.
//
// A Buffer has no read position: its content is always the bytes from the start
// to Len(). Take one with BufPool::Get (always empty, capacity possibly kept from
// an earlier use) and give it back with BufPool::Put, which clears the caller's
// pointer; a buffer that is not given back is simply destroyed.
//
//   pimo::BufPool pool;
//   auto b = pool.Get();
//   b->WriteString("abc");
//   b->WriteInt32(7);
//   Send(b->Bytes());
//   pool.Put(b);  // b is null afterwards
//
// Thread safety: a Buffer is not safe for concurrent use; it belongs to one task
// between Get and Put. A BufPool may be shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pimo/pool/pool.h"

namespace vask::pimo {

class Buffer {
 public:
  Buffer() = default;

  // Appends the bytes; returns their count (appending cannot fail).
  size_t Write(std::string_view b) {
    b_.append(b);
    return b.size();
  }
  size_t WriteString(std::string_view s) { return Write(s); }
  void WriteByte(uint8_t c) { b_.push_back(static_cast<char>(c)); }
  // Appends n as 4 big-endian bytes.
  void WriteInt32(int32_t n);

  // The content, shared with the buffer: valid until the next change.
  std::string_view Bytes() const { return b_; }
  const std::string& Str() const { return b_; }
  // Moves the content out, leaving the buffer empty (its capacity goes with it).
  std::string Take() { return std::move(b_); }

  size_t Len() const { return b_.size(); }
  size_t Cap() const { return b_.capacity(); }
  // Length 0; the capacity is kept.
  void Reset() { b_.clear(); }
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n) { b_.reserve(b_.size() + n); }

 private:
  std::string b_;
};

// The pool of Buffers. Get returns an empty buffer; Put keeps at most `maxIdle`
// buffers and drops those whose capacity is above `maxKeepCap`, so one huge
// message does not stay pinned in memory.
class BufPool : public Pool<Buffer> {
 public:
  static constexpr size_t kDefaultMaxIdle = 64;
  static constexpr size_t kDefaultMaxKeepCap = 1 << 20;

  explicit BufPool(size_t maxIdle = kDefaultMaxIdle, size_t maxKeepCap = kDefaultMaxKeepCap)
      : Pool<Buffer>([] { return std::make_unique<Buffer>(); }, [](Buffer& b) { b.Reset(); },
                     maxIdle, [maxKeepCap](const Buffer& b) { return b.Cap() <= maxKeepCap; }) {}
};

}  // namespace vask::pimo
