// The one place where a caught failure (exception) becomes an Error.
//
// Exceptions stay inside a package: the entry points that recover run their body
// through Recover, or call CaughtError() inside their own catch handler. Either
// way the failure becomes the undefined-failure error "500" (ERR_UNDEFINED),
// never an empty success; the caught failure's own text rides along as its cause
// (Error::Describe() shows it in a log line, peers only ever see "500").
//
//   Error e = Recover([&] { return handle(req); });          // Error -> Error
//   Result<Row> r = Recover([&] { return load(key); });      // Result<T> -> Result<T>
//   Error e = Recover([&] { serveOne(req); });               // void -> Error
//   Result<int> n = Recover([&] { return count(); });        // other R -> Result<R>
//
//   try { ... } catch (...) { return CaughtError(); }
//
// Stateless; safe from any thread.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "sys/errcode.h"
#include "sys/error.h"

namespace vask {

// Inside a catch handler: "500" with the caught failure's text as its cause.
// Outside one: plain "500".
inline Error CaughtError() noexcept {
  try {
    const Error undefined = Error::Code(sys::ERR_UNDEFINED);
    std::exception_ptr p = std::current_exception();
    if (!p) return undefined;
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return undefined.WithCause(Error::Text(e.what()));
    } catch (...) {
      return undefined.WithCause(Error::Text("unknown failure"));
    }
  } catch (...) {
    // Building the error failed itself (out of memory): the bare code.
  }
  return Error::Code(sys::ERR_UNDEFINED);
}

namespace internal {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// What Recover gives for a body returning R.
template <class R>
using Recovered = std::conditional_t<
    std::is_void_v<R>, Error,
    std::conditional_t<std::is_same_v<R, Error> || IsResult<R>::value, R, Result<R>>>;
}  // namespace internal

// Runs f; a failure escaping it becomes CaughtError(). `onFailure(const Error&)`
// runs for a caught failure only (a log line); its own failures are dropped.
template <class F, class OnFailure>
auto Recover(F&& f, OnFailure&& onFailure) noexcept
    -> internal::Recovered<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Out = internal::Recovered<R>;
  Error failure;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return Out(Error());
    } else {
      return Out(std::forward<F>(f)());
    }
  } catch (...) {
    failure = CaughtError();
  }
  try {
    onFailure(static_cast<const Error&>(failure));
  } catch (...) {
  }
  return Out(std::move(failure));
}

template <class F>
auto Recover(F&& f) noexcept -> internal::Recovered<std::invoke_result_t<F>> {
  return Recover(std::forward<F>(f), [](const Error&) {});
}

}  // namespace vask
