// Whole-file reading through a read-only memory mapping.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>

#include "sys/error.h"

namespace vask::pimo {

// The whole content of the file at path. The mapping and the descriptor are
// closed before returning. Fails with the system's text of the failing step
// ("open <path>: No such file or directory"); a directory is refused.
Result<std::string> ReadFile(const std::string& path);

}  // namespace vask::pimo
