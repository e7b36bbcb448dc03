// JSON decoding into a record type (the configuration file).
//
// Stateless; safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace vask::pimo {

// Decodes JSON into a new T through T's nlohmann from_json. Fails with the
// parser's or the converter's text.
template <class T>
Result<T> JsonDecode(std::string_view bs) {
  try {
    return nlohmann::json::parse(bs.begin(), bs.end()).get<T>();
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
}

}  // namespace vask::pimo
