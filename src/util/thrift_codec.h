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

// The structure in the compact protocol. A write the protocol refuses (a
// structure nested past its depth limit, a text longer than 2^31 - 1 bytes)
// fails with the protocol's text and gives no bytes at all, never the part
// written before the failure.
Result<std::string> TEncode(const apache::thrift::TBase& bean);

// Reads bean from bs. On failure the error says what is wrong with the input
// ("Required field X is not set", a length running past the end of the input,
// the input ending inside the structure, ...), and what was read before it
// stays in bean.
Error TDecode(std::string_view bs, apache::thrift::TBase& bean);

}  // namespace vask::util
