#include "util/file.h"

#include <re2/re2.h>
#include <sys/stat.h>

namespace vask::util {

bool IsFileExist(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool MatchString(std::string_view pattern, std::string_view text) {
  RE2::Options opt;
  opt.set_log_errors(false);  // an invalid pattern is an answer, not a log line
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opt);
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace vask::util
