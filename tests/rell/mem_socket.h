// MemSocket: a RellSocket whose reads come from a byte string handed over at
// construction and then report the end of the stream; writes are dropped. Reads
// return at most `chunk` bytes at a time, so the exact-read loops of the packet
// framework see short reads. Shared by the read-loop tests and the frames fuzz
// target (no test framework inside). Not thread-safe: one reader at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "rell/socket.h"
#include "rell/transport.h"

namespace vask::rell::testing {

class MemSocket : public RellSocket {
 public:
  MemSocket(std::string in, TConfiguration c, size_t chunk = 3)
      : in_(std::move(in)), cfg_(c), chunk_(std::max<size_t>(chunk, 1)) {}
  const TConfiguration* Cfg() const override { return &cfg_; }
  TTransportException Close() override {
    open_ = false;
    return TTransportException();
  }
  TTransportException Interrupt() override { return Close(); }
  bool IsValid() const override { return open_; }
  IoResult Read(char* buf, size_t n) override {
    if (pos_ >= in_.size()) return IoResult{0, NewTTransportExceptionFromError(EofError())};
    size_t k = std::min({n, in_.size() - pos_, chunk_});
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return IoResult{static_cast<int64_t>(k), TTransportException()};
  }
  IoResult Write(std::string_view) override { return IoResult{}; }
  IoResult WriteWithMerge(std::string) override { return IoResult{}; }
  SendQueue& dataChan() override { return q_; }
  std::atomic<int64_t>& incount() override { return n_; }
  std::mutex& mux() override { return mu_; }
  int64_t subAndGet() override { return --n_; }
  IoResult writebytes(std::string_view) override { return IoResult{}; }

 private:
  std::string in_;
  size_t pos_ = 0;
  bool open_ = true;
  TConfiguration cfg_;
  size_t chunk_;
  SendQueue q_{1};
  std::atomic<int64_t> n_{0};
  std::mutex mu_;
};

}  // namespace vask::rell::testing
