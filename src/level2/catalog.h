// The node's catalogues of table definitions: a cache of the definitions
// stored in the cluster, rebuilt as a whole from them, that tells the row
// operations, the client service, the queue and the administration whether a
// table exists and what its columns and indexes are. Level2 owns two of them:
// `Vask` (data tables, kind 0) and `VaskMq` (topic tables, kind 1, keyed by the
// bare topic name). A catalogue is never written to the store.
//
//   std::shared_ptr<const TableStruct> t = l2.Vask.GetTable("orders");
//   if (!t) return Errors(ERR_TABLE_NOEXIST);
//   if (node.DBMode == 1) if (Error e = l2.Vask.check(row)) return e;   // strict mode
//
// Thread safety: every method may be called from any thread. A reload puts a
// new map in place instead of changing the old one, and a TableStruct never
// changes once built, so what GetTable and GetTableList hand out stays a
// complete, unchanging view without any lock. The reload holds the write lock
// for its whole run, including the fetch (which may wait for a peer), so
// readers wait meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pimo/sync/rwmutex.h"
#include "stub/bean.h"
#include "sys/error.h"

namespace vask::level2 {

// One cached definition; built once by NewTableStruct and shared read-only.
struct TableStruct {
  std::string Tablename;
  std::map<std::string, std::string> Fields;  // column name -> the bytes the definition gave
  std::map<std::string, int8_t> Idx;          // indexed column names, value 0
};

TableStruct NewTableStruct(const stub::TableStub& ts);

using TableMap = std::map<std::string, std::shared_ptr<const TableStruct>>;

class Catalog {
 public:
  // Fetches every stored definition of this catalogue's kind (Level2's
  // LoadTableInfo or LoadMQTableInfo). An error keeps the previous map.
  using Fetch = std::function<Result<std::vector<stub::TableStub>>()>;

  // kind: 0 data tables, 1 topic tables.
  Catalog(int8_t kind, Fetch fetch);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The cached definition, or null when the table is not known.
  std::shared_ptr<const TableStruct> GetTable(const std::string& name) const;
  // The current map itself; never null (empty before the first reload).
  std::shared_ptr<const TableMap> GetTableList() const;

  // Rebuilds the catalogue from the fetched definitions (of two with the same
  // name the later one stays). An empty fetch empties it; a failed fetch
  // keeps the previous map and is returned for the caller to log.
  Error LoadTableInfo();

  // The strict-schema check of a row (data tables): "411" unknown table, "401"
  // no column map, "412" a column the table lacks, "413" an index the table
  // lacks ("413" wins over "412"). Whatever it finds, when the table is known
  // and the row has a column map, the row's index map becomes a copy of the
  // table's index set, so a stored row always carries the full set.
  Error check(stub::TableStub& ts) const;

  int8_t kind() const { return _t; }

 private:
  const int8_t _t;
  const Fetch fetch_;
  mutable pimo::RwMutex mux;
  std::shared_ptr<const TableMap> tables;  // guarded by mux (the pointer; the map is immutable)
};

}  // namespace vask::level2
