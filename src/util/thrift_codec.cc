#include "util/thrift_codec.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vask::util {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;

std::string TEncode(const apache::thrift::TBase& bean) {
  auto buf = std::make_shared<TMemoryBuffer>();
  try {
    TCompactProtocolT<TMemoryBuffer> proto(buf);
    bean.write(&proto);
  } catch (const std::exception&) {
    // What was written before the failure is the result.
  }
  return buf->getBufferAsString();
}

Error TDecode(std::string_view bs, apache::thrift::TBase& bean) {
  try {
    if (bs.size() > UINT32_MAX) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT, "input too large");
    }
    auto buf =
        std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bs.data())),
                                        static_cast<uint32_t>(bs.size()), TMemoryBuffer::OBSERVE);
    // The byte budget is the input: no length the reader meets can ask for more
    // bytes than are really there.
    buf->updateKnownMessageSize(static_cast<long>(bs.size()));
    // Every element of a container takes at least one byte on the wire, so no
    // honest list or map has more elements than the input has bytes. The runtime
    // counts an empty structure as zero bytes and would otherwise size a vector of
    // up to 2^31 structures from one header before reading any of them.
    const auto containerLimit = static_cast<int32_t>(std::clamp<size_t>(bs.size(), 1, INT32_MAX));
    TCompactProtocolT<TMemoryBuffer> proto(buf, 0, containerLimit);
    bean.read(&proto);
    return Error();
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
}

}  // namespace vask::util
