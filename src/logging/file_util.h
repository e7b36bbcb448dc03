// File helpers of the logger: writing whole buffers, creating directories,
// renaming without replacing, and compressing a rolled file into gzip.
//
// All are free functions without shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace vask::logging::internal {

// Writes all of `data` to fd (retrying short writes); `written` grows by every
// byte that reached the file, also when the call fails part way.
Error WriteAll(int fd, std::string_view data, int64_t* written);

// Creates `dir` and its missing parents (mode 0700).
Error MakeDirs(const std::string& dir);

// Renames `from` to `to`, failing (EEXIST) instead of replacing an existing `to`.
Error RenameNoReplace(const std::string& from, const std::string& to);

// True when something (file, directory, even a dangling link) has that path.
bool PathTaken(const std::string& path);

// Compresses the file `src` into `dst` as one gzip stream at the default level
// with the header's file-name field set to `nameField`. The stream goes to a
// temporary file (mode 0600) that is synced and renamed to `dst` only when
// complete, never replacing an existing `dst`. `src` is left in place.
Error GzipFile(const std::string& src, const std::string& dst, const std::string& nameField);

}  // namespace vask::logging::internal
