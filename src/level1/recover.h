// errRecover: the failure catcher of the entry points of the cluster core and
// of the link. It runs the entry point's body; a failure (exception) raised
// inside is caught, logged at error level on the given logger (the general log)
// with its description and the entry point's name, and turned into the "500"
// error, never into an empty success:
//
//   Error e = errRecover(logger, "Batch", [&] { return batch(...); });
//   Result<PonBean> r = errRecover(logger, "GetValue", [&] { return get(...); });
//   Error e = errRecover(logger, "reader", [&] { handle(pkt); });  // void body
//
// A body returning Error or Result<T> gives the same type; a void body gives
// Error; any other type R gives Result<R>. C++ keeps no stack of the throw
// site, so the log line names the entry point and the failure's text.
// Stateless; safe from any thread. The logger may be null (nothing logged).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/logging.h"
#include "sys/errcode.h"
#include "sys/error.h"

namespace vask::level1 {

namespace internal {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

inline void LogRecovered(logging::Logging* logger, std::string_view where, std::string_view what) {
  if (logger != nullptr) logger->Error("recovered failure in ", where, ": ", what);
}
}  // namespace internal

template <class F>
auto errRecover(logging::Logging* logger, std::string_view where, F&& f) noexcept {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<
      std::is_void_v<R>, Error,
      std::conditional_t<std::is_same_v<R, Error> || internal::IsResult<R>::value, R, Result<R>>>;
  try {
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return Out(Error());
      } else {
        return Out(std::forward<F>(f)());
      }
    } catch (const std::exception& e) {
      internal::LogRecovered(logger, where, e.what());
    } catch (...) {
      internal::LogRecovered(logger, where, "unknown failure");
    }
  } catch (...) {
    // Logging itself failed: still recover.
  }
  return Out(Error::Code(sys::ERR_UNDEFINED));
}

}  // namespace vask::level1
