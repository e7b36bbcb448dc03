// TEncode/TDecode: Thrift structures in the compact protocol over an in-memory
// buffer with the runtime's default configuration (the form of stored beans and
// of the compact messages between nodes).
//
// A structure read without one of its required fields fails with "Required field
// X is not set", X the field's name in the IDL (the member name): the build
// patches every generated reader to throw that text itself, also for a
// structure nested in another, and TDecode returns the exception's text.
//
// Reading outside bytes is bounded: every length and element count is checked
// against the bytes really there before anything is allocated.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <thrift/TBase.h>

#include <string>
#include <string_view>

#include "sys/error.h"

namespace vask::util {

// The structure in the compact protocol. Never fails: a failing write gives
// what was written before it.
std::string TEncode(const apache::thrift::TBase& bean);

// Reads bean from bs. On failure the error is the protocol's text (or "Required
// field X is not set"), and what was read before it stays in bean.
Error TDecode(std::string_view bs, apache::thrift::TBase& bean);

}  // namespace vask::util
