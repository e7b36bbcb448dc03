// The fill of an index added to a table that already has rows.
//
// The alter that adds the index writes, in the one batch of the definition, a
// marker per added index ("2_7_" c "_" index) whose record names the table,
// the index and the next row id to look at. Of the running nodes, the marker
// key's executing node (the rendezvous choice the counters use) fills: a
// batch of up to fillBatchRows_ row ids at a time, under the table's stripe
// for reading and the rows' stripes for writing, it gives each row that holds
// a value of the index and has no entry of it an entry (numbered by the
// value's counter, as an insert does) and names it in the row's stub. The same
// batch moves the marker on, or deletes it with the last rows, so the fill
// resumes after a restart or on another node exactly where it stood. A row
// that already has its entry (an insert or an update after the alter gave it
// one) is left as it is. While the marker exists the queries by the index
// answer "413": they never give a partial answer.
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "key/key.h"
#include "level1/node_choice.h"
#include "level2/level2.h"
#include "level2/rows.h"
#include "stub/serialize.h"
#include "util/bytes.h"

namespace vask::level2 {

using sys::ERR_IDX_NOEXIST;
using sys::ERR_INCR_SEQ;
using sys::ERR_UNDEFINED;
using util::Errors;

namespace {

constexpr int16_t kBatchUpdate = 2;
// Fill batches one run of the cleanup job makes at most.
constexpr int kFillStepsPerRun = 1024;

Error undefined(const Error& cause) { return Errors(ERR_UNDEFINED).WithCause(cause); }

Result<std::string> markerRecord(const std::string& table, const std::string& index, int64_t next) {
  Stub m;
  m.Tablename = table;
  m.ID = next;
  m.__set_Field({});
  m.__set_Idx({{index, 0}});
  return stub::EncodeTableStub(m);
}

}  // namespace

std::string IndexFillKey(std::string_view table, std::string_view index) {
  std::string k(kIndexFillPrefix);
  k += key::tr(table);
  k += '_';
  k += index;
  return k;
}

Error Level2::indexFilling(const std::string& table, const std::string& idx) {
  if (api.Has(IndexFillKey(table, idx))) return Errors(ERR_IDX_NOEXIST);
  return Error();
}

Error Level2::fillMarkers(const Stub& def, const std::string& defKey, db::KV& puts,
                          std::vector<std::string>& dels) {
  std::map<std::string, int8_t> oldIdx;
  Result<std::string> old = api.GetLocal(defKey);
  if (old.ok()) {
    Result<Stub> d = stub::DecodeTableStub(old.value());
    if (d.ok()) oldIdx = d.value().Idx;
  } else if (!db::IsNotFound(old.error())) {
    return undefined(old.error());
  }
  const std::map<std::string, int8_t> none;
  const std::map<std::string, int8_t>& newIdx = def.__isset.Idx ? def.Idx : none;
  Result<int64_t> rows = rowIdCounter(def.Tablename, "AlterTable");
  if (!rows.ok()) return rows.error();
  for (const auto& [index, unused] : newIdx) {
    // An index the table had keeps its entries (and a fill it may have).
    if (oldIdx.count(index) != 0 || rows.value() < 1) continue;
    Result<std::string> rec = markerRecord(def.Tablename, index, 1);
    if (!rec.ok()) return undefined(rec.error());
    puts[IndexFillKey(def.Tablename, index)] = std::move(rec).value();
  }
  for (const auto& [index, unused] : oldIdx) {
    if (newIdx.count(index) != 0) continue;
    const std::string mk = IndexFillKey(def.Tablename, index);
    if (api.Has(mk)) dels.push_back(mk);  // a removed index needs no fill
  }
  return Error();
}

Result<bool> Level2::IndexFillStep() {
  if (!isRun()) return false;
  Result<db::KV> markers = api.GetLocalLike(std::string(kIndexFillPrefix));
  if (!markers.ok()) return undefined(markers.error());
  if (markers.value().empty()) return false;
  const level1::pon choice(node, api.GetAllRunUUID());
  const int64_t self = node.UUID.load();
  for (const auto& [mk, rec] : markers.value()) {
    if (choice.ExcuNode(mk) != self) continue;
    Result<Stub> m = stub::DecodeTableStub(rec);
    if (!m.ok() || m.value().Idx.size() != 1 ||
        IndexFillKey(m.value().Tablename, m.value().Idx.begin()->first) != mk) {
      // A marker that does not name its own index cannot be followed; it goes,
      // so the index answers again (rows it missed get entries when updated).
      logFailure("IndexFill", Error::Text("damaged fill marker " + mk));
      if (Error e = api.Batch(kBatchUpdate, {}, {mk})) return e;
      return true;
    }
    return fillBatch(mk, m.value().Tablename, m.value().Idx.begin()->first,
                     std::max<int64_t>(m.value().ID, 1));
  }
  return false;
}

Result<bool> Level2::fillBatch(const std::string& mk, const std::string& table,
                               const std::string& index, int64_t from) {
  Result<int64_t> counter = rowIdCounter(table, "IndexFill");
  if (!counter.ok()) return counter.error();
  const int64_t last = counter.value();
  const int64_t batch = fillBatchRows_.load();
  const int64_t to = from > last ? from : (last - from < batch ? last : from + batch - 1);

  const std::string seqName = key::KeyLevel2.SeqName(table);
  std::vector<std::string> rowKeys;
  for (int64_t id = from; id <= to && id <= last; ++id) {
    rowKeys.push_back(seqName + std::to_string(id));
    if (id == to) break;  // never ++ past to (to may be the largest int64)
  }
  std::vector<StripeGuard::Want> wants;
  wants.reserve(rowKeys.size() + 1);
  wants.push_back({table, StripeGuard::kRead});
  for (const std::string& k : rowKeys) wants.push_back({k, StripeGuard::kWrite});
  StripeGuard g(strLock, wants);

  // Under the table's stripe no alter of this node moves the marker: it must
  // still be the one this batch continues.
  Result<std::string> now = api.GetLocal(mk);
  if (!now.ok()) {
    if (db::IsNotFound(now.error())) return true;  // finished meanwhile
    return undefined(now.error());
  }
  Result<Stub> nm = stub::DecodeTableStub(now.value());
  if (!nm.ok() || std::max<int64_t>(nm.value().ID, 1) != from) return true;

  // The stored bytes of a key (nullopt: absent or unreadable), to see whether
  // another node's commit changed a row or its stub during this batch.
  auto stored = [this](const std::string& k) -> std::optional<std::string> {
    Result<std::string> r = api.GetLocal(k);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  };
  struct Pending {
    int64_t id;
    std::string prefix;
    std::map<std::string, std::string> idxMap;
    std::optional<std::string> rowBefore, stubBefore;
  };
  std::vector<Pending> rows;
  std::vector<std::string> counters;
  for (size_t i = 0; i < rowKeys.size(); ++i) {
    const int64_t id = from + static_cast<int64_t>(i);
    const std::string stubKey = key::KeyLevel2.PteToIdxStub(table, id);
    std::optional<std::string> rowBefore = stored(rowKeys[i]);
    std::optional<std::string> stubBefore = stored(stubKey);
    Result<std::optional<std::string>> v = api.GetValue(rowKeys[i]);
    if (!v.ok()) {
      if (db::IsNotFound(v.error())) continue;  // no such row
      return undefined(v.error());
    }
    // No storing node gave the row: try again later rather than miss it.
    if (!v.value().has_value()) return undefined(Error::Text("row " + rowKeys[i] + " unreadable"));
    Result<Stub> row = stub::DecodeTableStub(*v.value());
    if (!row.ok()) {
      logFailure("IndexFill", Error::Text("row " + rowKeys[i]).WithCause(row.error()));
      continue;
    }
    auto f = row.value().Field.find(index);
    if (f == row.value().Field.end()) continue;
    std::map<std::string, std::string> idxMap;
    Result<std::string> st = api.GetLocal(stubKey);
    if (st.ok()) {
      Result<std::map<std::string, std::string>> dm = DecodeIdxStub(table, st.value());
      if (!dm.ok()) {
        logFailure("IndexFill", Error::Text("row " + rowKeys[i]).WithCause(dm.error()));
        continue;
      }
      idxMap = std::move(dm).value();
    } else if (!db::IsNotFound(st.error())) {
      return undefined(st.error());
    }
    if (idxMap.count(index) != 0) continue;  // the row has its entry
    const std::string v2 = idxValue(f->second);
    std::string prefix = key::KeyLevel2.IndexName(table, index, v2);
    // An entry key a batch cannot carry: the row stays without (as an insert
    // of it would have been refused).
    if (prefix.size() + 1 > stub::kMaxSectionKeyLen) continue;
    counters.push_back(key::KeyLevel2.MaxSeqForIdx(table, index, v2));
    rows.push_back({id, std::move(prefix), std::move(idxMap), std::move(rowBefore),
                    std::move(stubBefore)});
  }

  db::KV puts;
  std::vector<std::string> dels;
  if (!counters.empty()) {
    Result<std::vector<int64_t>> ns = api.GetAndIncrKeys(counters);
    if (!ns.ok()) return ns.error();
    if (ns.value().size() != counters.size()) return Errors(ERR_INCR_SEQ);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t n = ns.value()[i];
      if (n < 1) return Errors(ERR_INCR_SEQ);
      std::string ek = rows[i].prefix + std::to_string(n);
      if (ek.size() > stub::kMaxSectionKeyLen) continue;
      puts[ek] = util::Int64ToBytes(rows[i].id);
      rows[i].idxMap[index] = std::move(ek);
      Result<std::string> st = EncodeIdxStub(rows[i].idxMap);
      if (!st.ok()) return undefined(st.error());
      puts[key::KeyLevel2.PteToIdxStub(table, rows[i].id)] = std::move(st).value();
    }
  }
  if (to >= last) {
    dels.push_back(mk);
  } else {
    Result<std::string> rec = markerRecord(table, index, to + 1);
    if (!rec.ok()) return undefined(rec.error());
    puts[mk] = std::move(rec).value();
  }
  // Updates and deletes of a row run on the row key's node, which may be
  // another one: when one of them committed since the row was read here, this
  // batch would write an old stub over its. Nothing is written then; the next
  // step reads the rows again (the numbers drawn stay unused).
  for (const Pending& p : rows) {
    if (stored(key::KeyLevel2.SeqKey(table, p.id)) != p.rowBefore ||
        stored(key::KeyLevel2.PteToIdxStub(table, p.id)) != p.stubBefore) {
      return true;
    }
  }
  if (Error e = api.Batch(kBatchUpdate, puts, dels)) return e;
  return true;
}

void Level2::RunIndexFill() {
  for (int i = 0; i < kFillStepsPerRun; ++i) {
    Result<bool> r = Result<bool>(false);
    try {
      r = IndexFillStep();
    } catch (const std::exception& ex) {
      r = undefined(Error::Text(std::string("index fill: ") + ex.what()));
    } catch (...) {
      r = undefined(Error::Text("index fill: unknown failure"));
    }
    if (!r.ok()) {
      logFailure("IndexFill", r.error());
      return;
    }
    if (!r.value()) return;
  }
}

}  // namespace vask::level2
