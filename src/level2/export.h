// The table export: everything this node stores about one table, as a file
// that the cluster core's import loads back (a valid import file).
//
//   file   = one gzip stream (default level) of up to six binary-log records,
//            one per key family that has keys here, in this order:
//            rows "2_0_c_", index entries "2_1_c_", counters "2_2_c_",
//            index stubs "2_3_c_", the definition "2_5_c", the topic
//            definition "2_6_c" (c = tr(table name))
//   record = "||||", i32 20 + P, i64 time (cluster ns), i64 fresh txid,
//            P bytes: the batch packet (every key of the family with its
//            value as puts, no deletes) as one Snappy block
// Row values are the plain row records (out of the row envelope, read from
// the storing nodes when this node does not store the body); all other values
// are exported as stored. A key whose value cannot be read is left out.
//
//   Result<std::string> gz = level2::Export(l2.api, "orders");
//   hooks.Export = [&l2](const std::string& t) { return level2::Export(l2.api, t); };
//
// Memory is bounded: the export refuses ("export: table too large", below) a
// table whose batch packets would together exceed ExportLimits::maxBytes
// (default 256 MiB, the largest record the import reads), and stops reading as
// soon as it knows: a family's key listing is cut at the number of keys that
// could fit at their smallest, and values are counted as they are read. One
// family is held in memory at a time; each record is compressed into the
// output as soon as it is made and then dropped.
//
// Takes no slot and no lock and copies nothing of the store: writes may go on,
// and a record shows each key as it was when that key was read. Stateless; safe
// to call from any thread at once.
#pragma once

#include <cstddef>
#include <string>

#include "level2/cluster_api.h"
#include "sys/error.h"

namespace vask::level2 {

// The largest total of the export's batch packets (keys, values and their
// length fields). The import reads a record of up to 256 MiB.
inline constexpr size_t kMaxExportBytes = size_t{256} << 20;

struct ExportLimits {
  size_t maxBytes = kMaxExportBytes;
};

// The text of the refusal of a table over the limit.
inline constexpr const char* kExportTooLarge = "export: table too large";

// The export file of table. "411" when no family of the table has a readable
// key on this node; kExportTooLarge (the limit as the cause) beyond
// limits.maxBytes; the errors of the record writer and of the compressor
// unchanged.
Result<std::string> Export(const ClusterApi& api, const std::string& table,
                           const ExportLimits& limits = {});

}  // namespace vask::level2
