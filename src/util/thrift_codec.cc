#include "util/thrift_codec.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vask::util {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

Result<std::string> TEncode(const apache::thrift::TBase& bean) {
  try {
    auto buf = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> proto(buf);
    bean.write(&proto);
    return buf->getBufferAsString();
  } catch (const std::exception& e) {
    return Error::Text(std::string("compact encode: ") + e.what());
  }
}

namespace {

// The decoding failure in words about the input. The runtime's own texts speak
// of its transport ("MaxMessageSize reached", "No more data to read") or only
// name an exception kind.
std::string decodeFailure(const std::exception& e) {
  if (dynamic_cast<const TTransportException*>(&e) != nullptr) {
    return "compact decode: the input ends inside the structure";
  }
  if (const auto* p = dynamic_cast<const TProtocolException*>(&e)) {
    switch (p->getType()) {
      case TProtocolException::SIZE_LIMIT:
        return "compact decode: a length runs past the end of the input";
      case TProtocolException::NEGATIVE_SIZE:
        return "compact decode: a negative length";
      case TProtocolException::DEPTH_LIMIT:
        return "compact decode: structures nested too deeply";
      default:
        return p->what();  // e.g. "Required field X is not set"
    }
  }
  return std::string("compact decode: ") + e.what();
}

}  // namespace

Error TDecode(std::string_view bs, apache::thrift::TBase& bean) {
  try {
    if (bs.size() > INT32_MAX) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT, "input too large");
    }
    auto buf =
        std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bs.data())),
                                        static_cast<uint32_t>(bs.size()), TMemoryBuffer::OBSERVE);
    // The byte budget is the input: no length the reader meets can ask for more
    // bytes than are really there.
    buf->updateKnownMessageSize(static_cast<long>(bs.size()));
    // The reader sizes its text buffer from a text's declared length before it
    // reads the text (also for a field it skips), and sizes a list from its
    // declared count before reading any element. No honest text is longer than
    // the input, and every element takes at least one byte on the wire, so both
    // are limited to the input's size. (A limit of 0 would mean none.)
    const auto limit = static_cast<int32_t>(std::max<size_t>(bs.size(), 1));
    TCompactProtocolT<TMemoryBuffer> proto(buf, limit, limit);
    bean.read(&proto);
    return Error();
  } catch (const std::exception& e) {
    return Error::Text(decodeFailure(e));
  }
}

}  // namespace vask::util
