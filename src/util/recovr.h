// Recovr: the failure guard of the entry points of the web administration, the
// message queue and the client service. It runs a callable and stops any
// exception raised inside it, silently (no log line), so one bad request never
// ends the process.
//
//   util::Recovr([&] { serveOne(req); });                 // -> bool (false: failed)
//   Error e = util::Recovr([&] { return handle(req); });  // failure -> "500"
//   Result<T> r = util::Recovr([&] { return load(); });   // failure -> "500"
//
// For a callable returning any other type R the result is std::optional<R>,
// empty after a failure. Stateless; safe to use from any thread.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "sys/errcode.h"
#include "sys/error.h"

namespace vask::util {

namespace internal {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace internal

template <class F>
auto Recovr(F&& f) noexcept {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(f)();
      return true;
    } catch (...) {
      return false;
    }
  } else if constexpr (std::is_same_v<R, Error> || internal::IsResult<R>::value) {
    // A recovered failure is the "500" error, never an empty success.
    try {
      return R(std::forward<F>(f)());
    } catch (...) {
      return R(Error::Code(sys::ERR_UNDEFINED));
    }
  } else {
    try {
      return std::optional<R>(std::forward<F>(f)());
    } catch (...) {
      return std::optional<R>();
    }
  }
}

}  // namespace vask::util
