// Packet: one packet received by the packet framework.
//
// A received packet is a view into the memory of the frame it came in, never a
// copy: the frame's memory is shared by all of its packets and stays valid as
// long as any Packet referring to it is alive (it is never reused). A Packet is a
// small value; copies share the frame. It may be handed to another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vask::rell {

class Packet {
 public:
  Packet() = default;
  // The len bytes at off of frame (the caller checked the bounds).
  Packet(std::shared_ptr<const std::string> frame, size_t off, size_t len)
      : Len(static_cast<int64_t>(len)), buf_(std::move(frame)), off_(off) {}

  int64_t Len = 0;  // the packet's length in bytes

  // The packet's bytes; valid while this Packet (or a copy) holds the frame.
  std::string_view ToBytes() const {
    if (!buf_) return {};
    return std::string_view(*buf_).substr(off_, static_cast<size_t>(Len));
  }
  // Lets go of the frame's memory; ToBytes() is empty afterwards.
  void Free() {
    buf_.reset();
    Len = 0;
  }

 private:
  std::shared_ptr<const std::string> buf_;
  size_t off_ = 0;
};

}  // namespace vask::rell
