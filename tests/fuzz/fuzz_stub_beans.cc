// The shared table beans in the compact protocol on arbitrary bytes
// (TableParam arrives with ProxyCall; IdxStub, MqBean, MergeBean are stored or
// come from queue clients). The first byte chooses the structure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stub/bean.h"
#include "util/thrift_codec.h"

template <class T>
void One(const std::string& in) {
  T v;
  (void)vask::util::TDecode(in, v);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace vask::stub;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      One<TableParam>(in);
      break;
    case 1:
      One<TableStub>(in);
      break;
    case 2:
      One<IdxStub>(in);
      break;
    case 3:
      One<MqBean>(in);
      break;
    default:
      One<MergeBean>(in);
      break;
  }
  return 0;
}
