// Schema operations: table and topic-table definitions across the cluster.
#include "level2/level2.h"

namespace vask::level2 {

namespace {
Error notBuilt() { return util::Errors(sys::ERR_UNDEFINED); }
}  // namespace

Error Level2::createTableLocal(Stub) { return notBuilt(); }
Error Level2::alterTableLocal(Stub) { return notBuilt(); }
Error Level2::createTableMqLocal(Stub) { return notBuilt(); }
Error Level2::dropTableLocal(const Stub&) { return notBuilt(); }
Error Level2::_AlterTable(Stub&, int) { return notBuilt(); }
Result<Stubs> Level2::loadDefinitions(const std::string&) { return notBuilt(); }

}  // namespace vask::level2
