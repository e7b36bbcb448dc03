// Placeholder bodies of the row writes until they are built; every one answers
// "500". Replaced whole by the row-write change.
#include "level2/level2.h"

namespace vask::level2 {

namespace {
Error notBuilt() { return util::Errors(sys::ERR_UNDEFINED); }
}  // namespace

Result<int64_t> Level2::insertLocal(const Stub&) { return notBuilt(); }
Result<int64_t> Level2::insertMqLocal(const Stub&) { return notBuilt(); }
Error Level2::updateLocal(const Stub&) { return notBuilt(); }
Error Level2::deleteLocal(const Stub&) { return notBuilt(); }
Error Level2::deleteBatchesLocal(const std::string&, int64_t, int64_t) { return notBuilt(); }
Error Level2::deleteBatchLocal(const std::string&, const std::vector<int64_t>&) {
  return notBuilt();
}

}  // namespace vask::level2
