// Def: a table definition as the schema operations and the catalogue take it,
// shared by the table layer's tests.
//
//   Def("t", {{"a", ""}, {"b", ""}}, {{"a", 0}})   // columns a and b, index on a
//
// The column map is always set (an empty map is set and empty); the index map
// only when it has entries, so a definition without indexes leaves it unset.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "stub/bean.h"

namespace vask::level2::testing {

inline stub::TableStub Def(const std::string& name, std::map<std::string, std::string> fields,
                           std::map<std::string, int8_t> idx = {}) {
  stub::TableStub d;
  d.Tablename = name;
  d.__set_Field(std::move(fields));
  if (!idx.empty()) d.__set_Idx(std::move(idx));
  return d;
}

}  // namespace vask::level2::testing
