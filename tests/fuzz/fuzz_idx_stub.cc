// The checked reader of a row's index stub on arbitrary bytes: the first byte
// gives the length of the table name that follows, the rest is the stored stub.
// What it accepts names only entries of the table's own indexes and reads back
// the same after writing it again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "key/key.h"
#include "level2/rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] < size - 1 ? data[0] : size - 1;
  const std::string table(reinterpret_cast<const char*>(data) + 1, n);
  const std::string in(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  auto m = vask::level2::DecodeIdxStub(table, in);
  if (!m.ok()) return 0;
  const std::string c = "2_1_" + vask::key::tr(table) + "_";
  for (const auto& [index, entry] : m.value()) {
    if (entry.rfind(c + index + "_", 0) != 0) __builtin_trap();
  }
  auto again = vask::level2::EncodeIdxStub(m.value());
  if (!again.ok()) __builtin_trap();
  auto back = vask::level2::DecodeIdxStub(table, again.value());
  if (!back.ok() || back.value() != m.value()) __builtin_trap();
  return 0;
}
