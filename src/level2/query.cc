// Placeholder bodies of the queries until they are built; every one answers
// "500". Replaced whole by the query change.
#include "level2/level2.h"

namespace vask::level2 {

namespace {
Error notBuilt() { return util::Errors(sys::ERR_UNDEFINED); }
using S = const std::string&;
}  // namespace

Result<int64_t> Level2::selectIdLocal(const Stub&) { return notBuilt(); }
Result<int64_t> Level2::selectIdByIdxLocal(S, S, S) { return notBuilt(); }
Result<Stub> Level2::selectByIdLocal(const Stub&) { return notBuilt(); }
Result<Stubs> Level2::selectsByIdLimitLocal(const Stub&, int64_t, int64_t) { return notBuilt(); }
Result<Stub> Level2::selectByIdxLocal(S, S, S) { return notBuilt(); }
Result<Stubs> Level2::selectsByIdxLocal(S, S, S) { return notBuilt(); }
Result<Stubs> Level2::selectsByIdxLimitLocal(S, S, const std::vector<std::string>&, int64_t,
                                             int64_t) {
  return notBuilt();
}
Result<Stubs> Level2::selectByIdxDescLimitLocal(S, S, S, int64_t, int64_t) { return notBuilt(); }
Result<Stubs> Level2::selectByIdxAscLimitLocal(S, S, S, int64_t, int64_t) { return notBuilt(); }
Result<int64_t> Level2::selectIdByIdxSeqLocal(S, S, S, int64_t) { return notBuilt(); }

}  // namespace vask::level2
