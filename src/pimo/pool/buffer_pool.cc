/*
 * Appends integers to a byte string, consumes bytes from its front through an offset, and recycles
 * such buffers by capacity. The pool's constructor sorts the bounds and builds one free list per
 * bound in that order, so an index found by binary search in bounds_ also selects the list in
 * classes_. Get rounds a size up to a class while Put rounds a capacity down, so a buffer that
 * grew may return to a different list.
 */
#include "pimo/pool/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace vask::pimo {

void ByteBuffer::WriteInt32(int32_t n) {
  const auto u = static_cast<uint32_t>(n);
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(u >> s));
}

void ByteBuffer::WriteInt64(int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<char>(u >> s));
}

size_t ByteBuffer::Read(char* p, size_t n) {
  const size_t k = std::min(n, Len());
  if (k > 0) std::memcpy(p, b_.data() + off_, k);
  off_ += k;
  if (off_ == b_.size()) Reset();  // fully read: start again at the front
  return k;
}

std::string_view ByteBuffer::Next(size_t n) {
  const size_t k = std::min(n, Len());
  std::string_view v(b_.data() + off_, k);
  off_ += k;  // no Reset here: the returned view must stay valid
  return v;
}

bool ByteBuffer::ReadByte(uint8_t* c) {
  if (Len() == 0) return false;
  *c = static_cast<uint8_t>(b_[off_++]);
  return true;
}

BufferPool::BufferPool(std::vector<size_t> bounds, size_t maxIdlePerClass, size_t maxKeepCap)
    : bounds_(std::move(bounds)), maxKeepCap_(maxKeepCap) {
  // With no bounds, the size() - 1 in ClassForSize would wrap around.
  if (bounds_.empty()) bounds_ = DefaultBounds();
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i < bounds_.size(); i++) {
    const size_t bound = bounds_[i];
    classes_.push_back(std::make_unique<Pool<ByteBuffer>>(
        [bound] {
          auto b = std::make_unique<ByteBuffer>();
          b->Grow(bound);
          return b;
        },
        [](ByteBuffer& b) { b.Reset(); }, maxIdlePerClass));
  }
}

size_t BufferPool::ClassForSize(size_t size) const {
  // Finds the first bound not below size: with the defaults, 16 selects bound 16 and 17 selects
  // 32.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), size);
  if (it == bounds_.end()) return bounds_.size() - 1;
  return static_cast<size_t>(it - bounds_.begin());
}

size_t BufferPool::ClassForCap(size_t cap) const {
  // The largest class whose bound the capacity reaches; class 0 for smaller ones
  // (Get grows them to the requested size anyway).
  auto it = std::upper_bound(bounds_.begin(), bounds_.end(), cap);
  if (it == bounds_.begin()) return 0;
  // With the defaults, capacity 100 finds 128 and steps back to 64.
  return static_cast<size_t>(it - bounds_.begin()) - 1;
}

std::unique_ptr<ByteBuffer> BufferPool::Get(size_t size) {
  auto b = classes_[ClassForSize(size)]->Get();
  // Covers sizes above the last bound and class 0 buffers whose capacity is below their bound.
  if (b->Cap() < size) b->Grow(size);
  return b;
}

bool BufferPool::Put(std::unique_ptr<ByteBuffer> b) {
  if (!b) return true;
  if (b->Cap() > maxKeepCap_) return true;  // dropped: too large to pin while idle
  classes_[ClassForCap(b->Cap())]->Put(b);
  return true;
}

}  // namespace vask::pimo
