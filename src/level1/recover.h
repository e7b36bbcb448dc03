// errRecover: the failure catcher of the entry points of the cluster core and
// of the link. It runs the entry point's body; a failure (exception) raised
// inside is caught, logged at error level on the given logger (the general log)
// with the entry point's name and the failure's description, and turned into
// the "500" error, never into an empty success (see sys/recover.h):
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

#include <string_view>
#include <utility>

#include "logging/logging.h"
#include "sys/recover.h"

namespace vask::level1 {

template <class F>
auto errRecover(logging::Logging* logger, std::string_view where, F&& f) noexcept {
  return Recover(std::forward<F>(f), [&](const Error& e) {
    if (logger != nullptr) logger->Error("recovered failure in ", where, ": ", e.Describe());
  });
}

}  // namespace vask::level1
