// Exception: the outcome of one cluster broadcast, a code and the ids of the
// nodes that failed.
//
// Thread safety: the tasks of one broadcast may call Put and set Code at the same
// time (Code is atomic for that reason); the broadcaster reads both after it has
// waited for those tasks.
#pragma once

#include <atomic>
#include <cstdint>

#include "container/map.h"
#include "sys/errcode.h"
#include "sys/error.h"

namespace vask::sys {

class Exception {
 public:
  Exception() = default;

  // 0 means success, any value above 0 failure. Callers set it themselves.
  std::atomic<ErrCodeType> Code{0};

  // Adds a node that failed (the value stored is always 0).
  void Put(int64_t uuid) { m.Put(uuid, 0); }
  // The ids of the nodes that failed.
  container::Map<int64_t, int8_t>& Map() { return m; }
  const container::Map<int64_t, int8_t>& Map() const { return m; }
  // No error while Code is 0 or less, otherwise the error made from Code.
  vask::Error Error() const {
    ErrCodeType c = Code.load();
    return c <= 0 ? vask::Error() : util::Errors(c);
  }

  container::Map<int64_t, int8_t> m;
};

// A fresh exception: code 0 and no nodes.
inline Exception NewException() { return Exception(); }

}  // namespace vask::sys
