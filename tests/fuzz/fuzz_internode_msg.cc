// The inter-node structures on arbitrary bytes: the four self-describing
// messages (Pon2, SyncNode, PullData, ReInit) and the compact TokenTrans and
// back-log PonBean. The first byte chooses the decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level1/internode_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace vask::level1;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)DecodeMessage<PonBean>(in);
      break;
    case 1:
      (void)DecodeMessage<Node>(in);
      break;
    case 2:
      (void)DecodeMessage<LogDataBean>(in);
      break;
    case 3:
      (void)DecodeMessage<SysBean>(in);
      break;
    case 4:
      (void)DecodeCompact<TokenTrans>(in);
      break;
    default:
      (void)DecodeCompact<PonBean>(in);
      break;
  }
  return 0;
}
