// MemSocket: a RellSocket whose reads come from a byte string handed over at
// construction and then report the end of the stream; writes are dropped. Reads
// return at most `chunk` bytes at a time, so the exact-read loops of the packet
// framework see short reads. Shared by the read-loop tests and the frames fuzz
// target (no test framework inside). Not thread-safe: one reader at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rell/socket.h"
#include "rell/transport.h"
#include "sys/error.h"

namespace vask::rell::testing {

class MemSocket : public RellSocket {
 public:
  MemSocket(std::string in, TConfiguration c, size_t chunk = 3)
      : in_(std::move(in)), cfg_(c), chunk_(std::max<size_t>(chunk, 1)) {}
  const TConfiguration* Cfg() const override { return &cfg_; }
  Error Close() override {
    open_ = false;
    return Error();
  }
  Error Interrupt() override { return Close(); }
  bool IsValid() const override { return open_; }
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= in_.size()) return Error::Text("EOF");
    size_t k = std::min({n, in_.size() - pos_, chunk_});
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Error Write(std::string_view) override { return Error(); }
  Error WriteWithMerge(std::string) override { return Error(); }
  Error writebytes(std::string_view) override { return Error(); }

 private:
  std::string in_;
  size_t pos_ = 0;
  bool open_ = true;
  TConfiguration cfg_;
  size_t chunk_;
};

}  // namespace vask::rell::testing
