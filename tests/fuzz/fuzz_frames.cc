// The read loops of the packet framework on an arbitrary byte stream: merged
// frames (Snappy and plain bodies, 4- and 8-byte lengths) and plain frames. The
// first input byte chooses the configuration.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rell/mem_socket.h"
#include "rell/process.h"

using namespace vask::rell;
using vask::rell::testing::MemSocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TConfiguration c;
  c.SnappyMergeData = data[0] & 1;
  c.Packet64Bits = data[0] & 2;
  c.SyncProcess = true;
  c.MaxMessageSize = 1 << 20;
  auto s = std::make_shared<MemSocket>(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1), c, 7);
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
