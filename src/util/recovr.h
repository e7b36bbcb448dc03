// Recovr: the failure guard of the entry points of the web administration, the
// message queue and the client service. It runs a callable and stops any
// exception raised inside it, silently (no log line), so one bad request never
// ends the process. The failure becomes the "500" error (see sys/recover.h):
//
//   Error e = util::Recovr([&] { serveOne(req); });          // void -> Error
//   Error e = util::Recovr([&] { return handle(req); });     // Error -> Error
//   Result<T> r = util::Recovr([&] { return load(); });      // Result<T> -> Result<T>
//   Result<int> n = util::Recovr([&] { return count(); });   // other R -> Result<R>
//
// Stateless; safe to use from any thread.
#pragma once

#include <utility>

#include "sys/recover.h"

namespace vask::util {

template <class F>
auto Recovr(F&& f) noexcept {
  return Recover(std::forward<F>(f));
}

}  // namespace vask::util
