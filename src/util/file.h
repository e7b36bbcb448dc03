// Files and texts: whole-file reading, existence checks and regular-expression
// matching (RE2: linear time, no recursion, safe on outside input).
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pimo/util/file.h"

namespace vask::util {

using pimo::ReadFile;

// False for an empty path; true when the file system reports the path (file or
// directory) as present.
bool IsFileExist(const std::string& path);

// True when the pattern (RE2 syntax) matches anywhere in the text; an invalid
// pattern counts as no match.
bool MatchString(std::string_view pattern, std::string_view text);

}  // namespace vask::util
