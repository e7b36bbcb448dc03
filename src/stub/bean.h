// The shared beans of the table layer. The five Thrift structures (TableStub,
// TableParam, IdxStub, MqBean, MergeBean) are generated from stub.thrift and
// travel in the compact protocol (util TEncode/TDecode); DataBeen and RemoteNode
// are plain records.
//
// All of them are plain values: a bean belongs to the task that made or decoded
// it and may be copied or moved to another thread, but is not locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stub/remote_node.h"
#include "stub/stub_types.h"

namespace vask::stub {

// The envelope of a stored row value: who stores the row and the row record
// itself. Its byte forms (the envelope encoding and the stored form with its
// kind byte) are written and read by the cluster core (level1/row_envelope.h).
struct DataBeen {
  bool IsLocal = false;  // this node is one of the storing nodes of the batch
  // The storing nodes' ids; absent when the batch named none. An empty list is
  // written like an absent one and reads back absent.
  std::optional<std::vector<int64_t>> Uuids;
  std::string Value;  // the row record (stub/serialize.h)

  bool operator==(const DataBeen&) const = default;
};

}  // namespace vask::stub
