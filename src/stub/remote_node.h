// A linked peer as shown to operators.
#pragma once

#include <cstdint>
#include <string>

namespace vask::stub {

struct RemoteNode {
  std::string Addr;       // the peer's cluster-service address
  int64_t UUID = 0;       // the peer's node id
  std::string Host;       // host part of the link's remote address
  std::string AdminAddr;  // addresses the peer announced
  std::string MQAddr;
  std::string CliAddr;
  int8_t Stat = 0;       // STATTYPE
  std::string StatDesc;  // filled by the page that shows it
};

}  // namespace vask::stub
