// Helpers of the row writes (rows.cc): the index stub of a row read back and
// checked, and the rule that decides whether an update keeps an index entry.
//
// The index stub of a row ("2_3_" key) names the key of the row's entry in each
// index. Its bytes are replicated data that a delete turns into key deletions,
// so a stub is only used after every key it names was checked to be an entry of
// the named index of the same table: a damaged stub can never make a delete
// remove a key of another table, a definition or a counter.
//
// Stateless free functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace vask::level2 {

// The index map of a stub (index name to entry key) read from its stored bytes.
// Fails when the bytes are not an IdxStub, or when an entry key is not
// IndexName(table, index, v) followed by a positive decimal entry number, with
// an index value text v of at most 20 bytes. A stub without the map reads as an
// empty map.
Result<std::map<std::string, std::string>> DecodeIdxStub(std::string_view table,
                                                         std::string_view bytes);

// The stored bytes of a stub with this index map.
Result<std::string> EncodeIdxStub(const std::map<std::string, std::string>& idxMap);

// Whether an update that gives an index the value whose entry prefix is
// newPrefix (IndexName(table, index, v), ending with "_") keeps the row's old
// entry oldKey: only when oldKey is newPrefix followed by digits alone. (A
// plain prefix test would keep the entry of "ab_x" for the new value "ab".)
bool KeepsIndexEntry(std::string_view oldKey, std::string_view newPrefix);

// The key that marks the fill of an index added to a table that has rows:
// "2_7_" c "_" index, replicated with the definition that added the index.
// Its value is a row record naming the table, the index (its one index name)
// and, in ID, the next row id the fill looks at. Present while the fill runs.
std::string IndexFillKey(std::string_view table, std::string_view index);
inline constexpr std::string_view kIndexFillPrefix = "2_7_";

// Whether text is one or more ASCII digits.
bool AllDigits(std::string_view text);

}  // namespace vask::level2
