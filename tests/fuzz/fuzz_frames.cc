// The read loops of the packet framework on an arbitrary byte stream: merged
// frames (Snappy and plain bodies, 4- and 8-byte lengths) and plain frames. The
// first input byte chooses the configuration.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rell/process.h"

namespace {

using namespace vask::rell;

// A socket whose reads come from the fuzz input; it ends with EOF.
class MemSocket : public RellSocket {
 public:
  MemSocket(std::string in, TConfiguration c) : in_(std::move(in)), cfg_(c) {}
  const TConfiguration* Cfg() const override { return &cfg_; }
  TTransportException Close() override {
    open_ = false;
    return TTransportException();
  }
  TTransportException Interrupt() override { return Close(); }
  bool IsValid() const override { return open_; }
  IoResult Read(char* buf, size_t n) override {
    if (pos_ >= in_.size()) return IoResult{0, NewTTransportExceptionFromError(EofError())};
    // Short reads exercise the exact-read loop.
    size_t k = std::min({n, in_.size() - pos_, size_t{7}});
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return IoResult{static_cast<int64_t>(k), TTransportException()};
  }
  IoResult Write(std::string_view) override { return IoResult{}; }
  IoResult WriteWithMerge(std::string) override { return IoResult{}; }
  SendQueue& dataChan() override { return q_; }
  std::atomic<int64_t>& incount() override { return in_count_; }
  std::mutex& mux() override { return mu_; }
  int64_t subAndGet() override { return --in_count_; }
  IoResult writebytes(std::string_view) override { return IoResult{}; }

 private:
  std::string in_;
  size_t pos_ = 0;
  bool open_ = true;
  TConfiguration cfg_;
  SendQueue q_{1};
  std::atomic<int64_t> in_count_{0};
  std::mutex mu_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TConfiguration c;
  c.SnappyMergeData = data[0] & 1;
  c.Packet64Bits = data[0] & 2;
  c.SyncProcess = true;
  c.MaxMessageSize = 1 << 20;
  auto s = std::make_shared<MemSocket>(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1), c);
  size_t total = 0;
  Handler h = [&](const std::shared_ptr<RellSocket>&, Packet p) {
    auto b = p.ToBytes();
    for (char ch : b) total += static_cast<uint8_t>(ch);  // touch every byte handed on
    return vask::Error();
  };
  if (data[0] & 4) {
    (void)Process(s, h, nullptr);
  } else {
    (void)ProcessMerge(s, h, nullptr);
  }
  return total == SIZE_MAX ? 1 : 0;
}
