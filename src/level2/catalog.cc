/*
 * Keeps table definitions in memory and checks requests against them. Loading builds a new map and
 * swaps it in under the exclusive lock. Published maps and entries are const, so callers may keep
 * using what they got after a reload.
 */
#include "level2/catalog.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sys/errcode.h"

namespace vask::level2 {

TableStruct NewTableStruct(const stub::TableStub& ts) {
  TableStruct t;
  t.Tablename = ts.Tablename;
  if (ts.__isset.Field) t.Fields = ts.Field;
  if (ts.__isset.Idx) {
    for (const auto& [name, v] : ts.Idx) t.Idx.emplace(name, 0);
  }
  return t;
}

Catalog::Catalog(int8_t kind, Fetch fetch)
    : _t(kind), fetch_(std::move(fetch)), tables(std::make_shared<const TableMap>()) {}

std::shared_ptr<const TableStruct> Catalog::GetTable(const std::string& name) const {
  std::shared_lock<pimo::RwMutex> g(mux);
  auto it = tables->find(name);
  if (it == tables->end()) return nullptr;
  return it->second;
}

std::shared_ptr<const TableMap> Catalog::GetTableList() const {
  std::shared_lock<pimo::RwMutex> g(mux);
  return tables;
}

Error Catalog::LoadTableInfo() {
  std::unique_lock<pimo::RwMutex> g(mux);
  // Lookups wait while this runs. Without fetch_ the list is empty and the load clears the
  // catalog; a failed fetch keeps the previous map.
  Result<std::vector<stub::TableStub>> defs = fetch_ ? fetch_() : std::vector<stub::TableStub>{};
  if (!defs.ok()) return defs.error();
  auto fresh = std::make_shared<TableMap>();
  for (const stub::TableStub& d : defs.value()) {
    (*fresh)[d.Tablename] = std::make_shared<const TableStruct>(NewTableStruct(d));
  }
  tables = std::move(fresh);
  return Error();
}

Error Catalog::check(stub::TableStub& ts) const {
  std::shared_ptr<const TableStruct> t;
  {
    std::shared_lock<pimo::RwMutex> g(mux);
    auto it = tables->find(ts.Tablename);
    if (it == tables->end()) return util::Errors(sys::ERR_TABLE_NOEXIST);
    t = it->second;
  }
  if (!ts.__isset.Field) return util::Errors(sys::ERR_NO_MATCH_PARAM);
  Error err;
  for (const auto& [name, v] : ts.Field) {
    if (t->Fields.find(name) == t->Fields.end()) {
      err = util::Errors(sys::ERR_COLUMN_NOEXIST);
      break;
    }
  }
  if (ts.__isset.Idx) {
    // Overrides a column error: with both an unknown column and an unknown index the caller gets
    // ERR_IDX_NOEXIST.
    for (const auto& [name, v] : ts.Idx) {
      if (t->Idx.find(name) == t->Idx.end()) {
        err = util::Errors(sys::ERR_IDX_NOEXIST);
        break;
      }
    }
  }
  // Replaces the caller's indexes with the table's full set, even when a name was unknown; the
  // earlier returns leave ts untouched.
  ts.__set_Idx(t->Idx);
  return err;
}

}  // namespace vask::level2
