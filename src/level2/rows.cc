// Row writes: insert (also of queue messages), update, delete of one row, of an
// id range and of a list of ids, with their index entries, index stubs and the
// stale-index log.
//
// Each operation is one batch of the cluster core; nothing is written before
// it, so a failure leaves only the counters it already advanced. Locks, always
// through one StripeGuard (ascending stripes): the table name's stripe for
// reading (a drop takes it for writing, so no row written during a drop
// survives it), and for update and the deletes the row keys' stripes for
// writing, held across the batch and the stale-index log write.
#include "level2/rows.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "db/db.h"
#include "key/key.h"
#include "level1/row_envelope.h"
#include "level2/level2.h"
#include "stub/bean.h"
#include "stub/serialize.h"
#include "util/bytes.h"
#include "util/thrift_codec.h"

namespace vask::level2 {

using sys::ERR_BATCHFAIL;
using sys::ERR_DATA_NOEXIST;
using sys::ERR_INCR_SEQ;
using sys::ERR_NO_MATCH_PARAM;
using sys::ERR_TABLE_NOEXIST;
using sys::ERR_UNDEFINED;
using util::Errors;

// ---- helpers (rows.h) ----

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool KeepsIndexEntry(std::string_view oldKey, std::string_view newPrefix) {
  return oldKey.size() > newPrefix.size() && oldKey.starts_with(newPrefix) &&
         AllDigits(oldKey.substr(newPrefix.size()));
}

namespace {

// Whether key is an entry of `index` of the table whose key text is c:
// "2_1_" c "_" index "_" v "_" n with n a positive int64 and v no longer than an
// index value text can be (fewer than 20 bytes, or a CRC-64 of up to 20 digits).
bool IsEntryOf(std::string_view key, std::string_view c, std::string_view index) {
  constexpr std::string_view pre = "2_1_";
  if (!key.starts_with(pre)) return false;
  key.remove_prefix(pre.size());
  if (!key.starts_with(c)) return false;
  key.remove_prefix(c.size());
  if (!key.starts_with('_')) return false;
  key.remove_prefix(1);
  if (!key.starts_with(index)) return false;
  key.remove_prefix(index.size());
  if (!key.starts_with('_')) return false;
  key.remove_prefix(1);
  const size_t last = key.rfind('_');
  if (last == std::string_view::npos) return false;
  const std::string_view v = key.substr(0, last);
  const std::string_view n = key.substr(last + 1);
  if (v.size() > 20 || !AllDigits(n)) return false;
  int64_t num = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), num);
  return ec == std::errc() && p == n.data() + n.size() && num > 0;
}

}  // namespace

Result<std::map<std::string, std::string>> DecodeIdxStub(std::string_view table,
                                                         std::string_view bytes) {
  stub::IdxStub st;
  if (Error e = util::TDecode(bytes, st)) return Error::Text("index stub: " + e.text());
  if (!st.__isset.IdxMap) return std::map<std::string, std::string>{};
  const std::string c = key::tr(table);
  for (const auto& [index, entry] : st.IdxMap) {
    if (!IsEntryOf(entry, c, index)) {
      return Error::Text("index stub: the entry of an index is not one of the table");
    }
  }
  return std::move(st.IdxMap);
}

Result<std::string> EncodeIdxStub(const std::map<std::string, std::string>& idxMap) {
  stub::IdxStub st;
  st.__set_IdxMap(idxMap);
  return util::TEncode(st);
}

// ---- row writes ----

namespace {

constexpr int16_t kBatchInsert = 1;
constexpr int16_t kBatchUpdate = 2;
constexpr int16_t kBatchDelete = 3;
// DeleteBatches tests every id of a range up to this width; a wider range
// lists the table's row keys instead.
constexpr int64_t kRangeWalkMax = 65536;
// Rows per batch of the deletes of several rows (DeleteBatches, DeleteBatch):
// few enough stripes held at once that a thread stays under the 64 locks the
// thread sanitizer can follow.
constexpr size_t kDeleteChunkRows = 32;

// One index entry to be made: its entry-name prefix and its value's counter.
struct EntryPlan {
  std::string index;
  std::string prefix;   // IndexName(table, index, v), ends with "_"
  std::string counter;  // MaxSeqForIdx(table, index, v)
};

// The entry of `index` for `value`, before any counter is drawn: "401" when even
// its shortest key (one digit of entry number) is longer than a batch can carry.
Result<EntryPlan> planEntry(const std::string& table, const std::string& index,
                            std::string_view value) {
  const std::string v = key::idxValue(value);
  EntryPlan p{index, key::KeyLevel2.IndexName(table, index, v),
              key::KeyLevel2.MaxSeqForIdx(table, index, v)};
  if (p.prefix.size() + 1 > stub::kMaxSectionKeyLen) return Errors(ERR_NO_MATCH_PARAM);
  return p;
}

// Draws the entry number of a planned entry and gives the entry key. A failed
// counter answers `failCode`, or the cluster core's own error when failCode is
// 0; a number below 1 answers "503"; a key that the number makes too long for
// a batch, "401".
Result<std::string> drawEntry(const ClusterApi& api, const EntryPlan& p, ErrCodeType failCode) {
  Result<int64_t> n = api.GetAndIncrKey(p.counter);
  if (!n.ok()) return failCode != 0 ? Errors(failCode) : n.error();
  if (n.value() < 1) return Errors(ERR_INCR_SEQ);
  std::string k = p.prefix + std::to_string(n.value());
  if (k.size() > stub::kMaxSectionKeyLen) return Errors(ERR_NO_MATCH_PARAM);
  return k;
}

// The next value of each counter (counters[0] the row id's, then entry
// numbers) in one step of the cluster core. A failure answers the core's error
// (one step: a failed entry number is not told apart from a failed row id);
// a value below 1, "503".
Result<std::vector<int64_t>> drawCounters(const ClusterApi& api,
                                          const std::vector<std::string>& counters) {
  Result<std::vector<int64_t>> r = api.GetAndIncrKeys(counters);
  if (!r.ok()) return r.error();
  std::vector<int64_t> ns = std::move(r).value();
  if (ns.size() != counters.size()) return Errors(ERR_INCR_SEQ);
  for (int64_t n : ns) {
    if (n < 1) return Errors(ERR_INCR_SEQ);
  }
  return ns;
}

// A failure of the store or of a stored record: the operation answers "500"
// and the cause goes to the error log.
Error undefined(const Error& cause) { return Errors(ERR_UNDEFINED).WithCause(cause); }

// How many times an update is made again when its row changed under it before
// it answers "512".
constexpr int kChangedAttempts = 3;

// The bytes stored under key in this node's store; nullopt when absent (or
// unreadable: the reads that follow report that).
std::optional<std::string> storedBytes(const ClusterApi& api, const std::string& key) {
  Result<std::string> r = api.GetLocal(key);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

Result<int64_t> Level2::insertLocal(const Stub& row) { return insertRow(row, false); }

Result<int64_t> Level2::insertMqLocal(const Stub& row) { return insertRow(row, true); }

Result<int64_t> Level2::insertRow(const Stub& row, bool mq) {
  if (Error e = checkOp(&row)) return e;
  if (Error e = checkNames(row)) return e;
  // The row's values are read where they are, never copied before the record:
  // ts holds the name, the column names (for the catalogue check) and the
  // index set the record is written with.
  Stub ts;
  ts.Tablename = row.Tablename;
  for (const auto& [name, v] : row.Field) {
    ts.Field.emplace_hint(ts.Field.end(), name, std::string());
  }
  ts.__isset.Field = row.__isset.Field;
  ts.Idx = row.Idx;
  ts.__isset.Idx = row.__isset.Idx;
  lock::StrlockGuard g(strLock, ts.Tablename, lock::StrlockGuard::kRead);  // one stripe
  if (!mq && node.DBMode.load() == 1) {
    if (Error e = Vask.check(ts)) return e;
  }
  // Every entry is planned (and a name too long for the keys refused) before
  // any counter moves.
  std::vector<EntryPlan> plans;
  if (ts.__isset.Idx) {
    for (const auto& [index, unused] : ts.Idx) {
      auto f = row.Field.find(index);
      if (f == row.Field.end()) continue;
      Result<EntryPlan> p = planEntry(ts.Tablename, index, f->second);
      if (!p.ok()) return p.error();
      plans.push_back(std::move(p).value());
    }
  }
  // The row id and every entry number, in one counter step.
  std::vector<std::string> counters;
  counters.reserve(plans.size() + 1);
  counters.push_back(key::KeyLevel2.MaxSeqForId(ts.Tablename));
  for (const EntryPlan& p : plans) counters.push_back(p.counter);
  Result<std::vector<int64_t>> ns = drawCounters(api, counters);
  if (!ns.ok()) return ns.error();
  ts.ID = ns.value().front();

  db::KV puts;
  std::map<std::string, std::string> idxMap;
  const std::string idBytes = util::Int64ToBytes(ts.ID);
  for (size_t i = 0; i < plans.size(); ++i) {
    std::string k = plans[i].prefix + std::to_string(ns.value()[i + 1]);
    if (k.size() > stub::kMaxSectionKeyLen) return Errors(ERR_NO_MATCH_PARAM);
    puts[k] = idBytes;
    idxMap[plans[i].index] = std::move(k);
  }
  if (!idxMap.empty()) {
    Result<std::string> st = EncodeIdxStub(idxMap);
    if (!st.ok()) return undefined(st.error());
    puts[key::KeyLevel2.PteToIdxStub(ts.Tablename, ts.ID)] = std::move(st).value();
  }
  Result<std::string> rec =
      stub::EncodeTableStub(ts.Tablename, ts.ID, row.__isset.Field ? &row.Field : nullptr,
                            ts.__isset.Idx ? &ts.Idx : nullptr);
  if (!rec.ok()) return Errors(ERR_NO_MATCH_PARAM);
  puts[key::KeyLevel2.SeqKey(ts.Tablename, ts.ID)] = std::move(rec).value();

  // Moved on: the record is not copied again on its way to the store.
  if (Error e = api.Batch(kBatchInsert, std::move(puts), {})) return e;
  return ts.ID;
}

Error Level2::updateLocal(const Stub& row) {
  if (Error e = checkOp(&row)) return e;
  if (Error e = checkNames(row)) return e;
  Stub req = row;
  const std::string& table = req.Tablename;
  const std::string k = key::KeyLevel2.SeqKey(table, req.ID);
  StripeGuard g(strLock, {{table, StripeGuard::kRead}, {k, StripeGuard::kWrite}});

  std::shared_ptr<const TableStruct> def = Vask.GetTable(table);
  if (!def) return Errors(ERR_TABLE_NOEXIST);
  if (node.DBMode.load() == 1) {
    if (Error e = Vask.check(req)) return e;
  }

  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    Error e = updateRow(req, *def, &changed);
    if (!changed || attempt == kChangedAttempts) return e;
  }
}

// One read-merge-write of the row, under its stripe (updateLocal). *changed
// is set (and nothing written) when the row or its stub changed here between
// the read and the batch: a commit of another node, which can only come while
// the running set changes (at other times every write of the row runs here,
// under its stripe). updateLocal then makes the update again from the new row.
Error Level2::updateRow(const Stub& req, const TableStruct& tdef, bool* changed) {
  const std::string& table = req.Tablename;
  const std::string k = key::KeyLevel2.SeqKey(table, req.ID);
  const std::string stubKey = key::KeyLevel2.PteToIdxStub(table, req.ID);
  const TableStruct* def = &tdef;
  // The row as this node holds it, whether or not it is one of the row's
  // storing nodes: every node keeps every batch of the row (the others in
  // compressed form), and the executing node, which makes each write of the
  // row in turn, holds the newest; a storing node may lag behind it or be out
  // of reach. A row whose envelope does not read does not exist, as for reads.
  Result<std::string> local = api.GetLocal(k);
  if (!local.ok()) {
    if (db::IsNotFound(local.error())) return Errors(ERR_DATA_NOEXIST);
    Error e = undefined(local.error());
    logFailure("Update", e);
    return e;
  }
  const std::optional<std::string> rowBefore = local.value();
  Result<stub::DataBeen> held = level1::decodeDataBeen(local.value());
  if (!held.ok()) return Errors(ERR_DATA_NOEXIST);
  Result<Stub> sr = stub::DecodeTableStub(held.value().Value);
  if (!sr.ok()) {
    Error e = undefined(Error::Text("row record does not decode").WithCause(sr.error()));
    logFailure("Update", e);
    return e;
  }
  Stub& S = sr.value();
  S.ID = req.ID;  // the record always names the id of its key

  // Merge the table's columns of the request; the others are ignored.
  std::vector<std::string> applied;
  for (const auto& [col, val] : req.Field) {
    if (def->Fields.count(col) == 0) continue;
    S.Field[col] = val;
    applied.push_back(col);
  }
  if (applied.empty()) return Error();
  S.__isset.Field = true;

  db::KV puts;
  std::vector<std::string> dels;
  std::vector<std::string> removed;  // entries replaced: the stale-index log
  const std::string idBytes = util::Int64ToBytes(req.ID);

  Result<std::string> rec = stub::EncodeTableStub(S);
  if (!rec.ok()) return Errors(ERR_NO_MATCH_PARAM);
  puts[k] = std::move(rec).value();

  Result<std::string> stubBytes = api.GetLocal(stubKey);
  if (!stubBytes.ok() && !db::IsNotFound(stubBytes.error())) {
    Error e = undefined(stubBytes.error());
    logFailure("Update", e);
    return e;
  }
  // The stub as read here is the one the check before the batch compares.
  const std::optional<std::string> stubBefore =
      stubBytes.ok() ? std::optional<std::string>(stubBytes.value()) : std::nullopt;
  std::map<std::string, std::string> idxMap;
  bool stubChanged = false;
  if (stubBytes.ok()) {
    Result<std::map<std::string, std::string>> m = DecodeIdxStub(table, stubBytes.value());
    if (!m.ok()) {
      Error e = undefined(m.error());
      logFailure("Update", e);
      return e;
    }
    idxMap = std::move(m).value();
  }
  {
    // Every index the row should have an entry of and has none yet gets one
    // from the row's value: the indexes stored with the row, the table's own
    // (also one added after the row was written) and the table's columns the
    // request names as indexes.
    std::set<std::string> wanted;
    for (const auto& [index, unused] : S.Idx) wanted.insert(index);
    for (const auto& [index, unused] : def->Idx) wanted.insert(index);
    if (req.__isset.Idx) {
      for (const auto& [index, unused] : req.Idx) {
        if (def->Fields.count(index) != 0) wanted.insert(index);
      }
    }
    for (const std::string& index : wanted) {
      if (idxMap.count(index) != 0) continue;
      auto f = S.Field.find(index);
      if (f == S.Field.end()) continue;
      Result<EntryPlan> p = planEntry(table, index, f->second);
      if (!p.ok()) return p.error();
      Result<std::string> ek = drawEntry(api, p.value(), ERR_INCR_SEQ);
      if (!ek.ok()) return ek.error();
      puts[ek.value()] = idBytes;
      idxMap[index] = std::move(ek).value();
      stubChanged = true;
    }
    // Entries of the columns the request names move when their value text
    // changed.
    const std::map<std::string, std::string> current = idxMap;
    for (const auto& [index, oldKey] : current) {
      if (req.Field.count(index) == 0) continue;
      auto f = S.Field.find(index);
      if (f == S.Field.end()) {
        idxMap.erase(index);
        dels.push_back(oldKey);
        stubChanged = true;
        continue;
      }
      Result<EntryPlan> p = planEntry(table, index, f->second);
      if (!p.ok()) return p.error();
      if (KeepsIndexEntry(oldKey, p.value().prefix)) continue;
      Result<std::string> ek = drawEntry(api, p.value(), 0);
      if (!ek.ok()) return ek.error();
      dels.push_back(oldKey);
      removed.push_back(oldKey);
      puts[ek.value()] = idBytes;
      idxMap[index] = std::move(ek).value();
      stubChanged = true;
    }
  }
  if (stubChanged) {
    if (idxMap.empty()) {
      // A row without entries has no stub.
      dels.push_back(stubKey);
    } else {
      Result<std::string> st = EncodeIdxStub(idxMap);
      if (!st.ok()) return undefined(st.error());
      puts[stubKey] = std::move(st).value();
    }
  }

  if (storedBytes(api, k) != rowBefore || storedBytes(api, stubKey) != stubBefore) {
    *changed = true;
    return Errors(ERR_BATCHFAIL);
  }
  if (Error e = api.Batch(kBatchUpdate, puts, dels)) return e;
  writeStaleLog(removed);
  return Error();
}

Error Level2::removeRow(const std::string& table, int64_t id, std::vector<std::string>& dels,
                        std::vector<std::string>& removed, const char* op) {
  const std::string k = key::KeyLevel2.SeqKey(table, id);
  Result<std::string> r = api.GetLocal(k);
  if (!r.ok()) {
    if (db::IsNotFound(r.error())) return Errors(ERR_DATA_NOEXIST);
    Error e = undefined(r.error());
    logFailure(op, e);
    return e;
  }
  dels.push_back(k);
  const std::string stubKey = key::KeyLevel2.PteToIdxStub(table, id);
  Result<std::string> s = api.GetLocal(stubKey);
  if (!s.ok()) {
    if (db::IsNotFound(s.error())) return Error();
    Error e = undefined(s.error());
    logFailure(op, e);
    return e;
  }
  Result<std::map<std::string, std::string>> m = DecodeIdxStub(table, s.value());
  if (!m.ok()) {
    // The row and its damaged stub go; the entries it named cannot be trusted
    // and stay (the queries skip entries whose row is gone).
    logFailure(op, Error::Text("row " + k).WithCause(m.error()));
    dels.push_back(stubKey);
    return Error();
  }
  for (const auto& [index, entry] : m.value()) {
    dels.push_back(entry);
    removed.push_back(entry);
  }
  dels.push_back(stubKey);
  return Error();
}

void Level2::writeStaleLog(const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  // One writer at a time, so the high mark "3_1_del" is written in the order
  // of its values and never moves down.
  std::lock_guard<std::mutex> g(delMarkMu_);
  db::KV puts;
  for (const std::string& entry : removed) {
    const int64_t n = node.MAXDELSEQ.fetch_add(1) + 1;
    puts[key::KeyLevel3.SeqForDel(std::to_string(n))] = entry;
  }
  const int64_t mark = std::max(delMark_, node.MAXDELSEQ.load());
  puts[key::KeyLevel3.KeyMaxDelSeq()] = util::Int64ToBytes(mark);
  // The operation stands whatever this write does; a lost log only keeps the
  // counters of the removed values until the value changes again.
  if (Error e = api.LocalBatch(puts, {})) {
    logFailure("stale-index log", e);
    return;
  }
  delMark_ = mark;
}

Error Level2::deleteLocal(const Stub& row) {
  if (row.ID < 1) return Errors(ERR_NO_MATCH_PARAM);
  const std::string& table = row.Tablename;
  const std::string k = key::KeyLevel2.SeqKey(table, row.ID);
  StripeGuard g(strLock, {{table, StripeGuard::kRead}, {k, StripeGuard::kWrite}});
  std::vector<std::string> dels;
  std::vector<std::string> removed;
  if (Error e = removeRow(table, row.ID, dels, removed, "Delete")) return e;
  if (Error e = api.Batch(kBatchDelete, {}, dels)) return e;
  writeStaleLog(removed);
  return Error();
}

Error Level2::deleteRows(const std::string& table, const std::vector<int64_t>& ids,
                         const char* op) {
  // Bounded chunks: each takes the stripes of its rows (and the table's for
  // reading) in one guard and holds them across its own batch, so no update
  // of a listed row slips between the collection of its keys and their
  // delete, and a long list never holds more than one chunk's stripes.
  const std::string seqName = key::KeyLevel2.SeqName(table);
  for (size_t from = 0; from < ids.size(); from += kDeleteChunkRows) {
    const size_t to = std::min(ids.size(), from + kDeleteChunkRows);
    std::vector<std::string> rowKeys;
    rowKeys.reserve(to - from);
    for (size_t i = from; i < to; ++i) rowKeys.push_back(seqName + std::to_string(ids[i]));
    std::vector<StripeGuard::Want> wants;
    wants.reserve(rowKeys.size() + 1);
    wants.push_back({table, StripeGuard::kRead});
    for (const std::string& k : rowKeys) wants.push_back({k, StripeGuard::kWrite});
    StripeGuard g(strLock, wants);

    std::vector<std::string> dels;
    std::vector<std::string> removed;
    for (size_t i = from; i < to; ++i) {
      Error e = removeRow(table, ids[i], dels, removed, op);
      if (e && e.code() != ERR_DATA_NOEXIST) return e;  // an absent row is skipped
    }
    if (dels.empty()) continue;
    if (Error e = api.Batch(kBatchDelete, {}, dels)) return e;
    writeStaleLog(removed);
  }
  return Error();
}

Result<int64_t> Level2::rowIdCounter(const std::string& table, const char* op) {
  Result<std::string> c = api.GetLocal(key::KeyLevel2.MaxSeqForId(table));
  if (!c.ok()) {
    if (db::IsNotFound(c.error())) return int64_t{0};  // no row was ever inserted
    Error e = undefined(c.error());
    logFailure(op, e);
    return e;
  }
  if (c.value().size() != 8) {
    Error e = undefined(Error::Text("row-id counter is not 8 bytes"));
    logFailure(op, e);
    return e;
  }
  return util::BytesToInt64(c.value());
}

Error Level2::deleteBatchesLocal(const std::string& table, int64_t fromId, int64_t toId,
                                 int call) {
  int64_t span = 0;
  if (__builtin_sub_overflow(toId, fromId, &span) || span < 1) {
    return Errors(ERR_NO_MATCH_PARAM);
  }
  // Row ids start at 1 and never pass the table's row-id counter: the walk
  // stays inside [1, counter] whatever range was asked for.
  Result<int64_t> counter = rowIdCounter(table, "DeleteBatches");
  if (!counter.ok()) return counter.error();
  const int64_t first = std::max<int64_t>(fromId, 1);
  const int64_t last = std::min<int64_t>(toId, counter.value());
  if (first > last) return Error();
  std::vector<int64_t> ids;
  if (last - first < kRangeWalkMax) {
    for (int64_t id = first;; ++id) {
      ids.push_back(id);
      if (id == last) break;  // never ++ past last (last may be the largest int64)
    }
  } else {
    // A long range (most of its ids long deleted, as a rule): the table's row
    // keys are listed instead of testing every id, so the work follows the
    // rows that exist, not the width of the range.
    const std::string seqName = key::KeyLevel2.SeqName(table);
    Result<std::vector<std::string>> keys = api.GetLocalKeysLike(seqName);
    if (!keys.ok()) {
      Error e = undefined(keys.error());
      logFailure("DeleteBatches", e);
      return e;
    }
    for (const std::string& k : keys.value()) {
      const std::string_view n = std::string_view(k).substr(seqName.size());
      int64_t id = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), id);
      if (!AllDigits(n) || ec != std::errc() || p != n.data() + n.size()) continue;
      if (id >= first && id <= last) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
  }
  return deleteRowsInKeyOrder(call, table, ids, "DeleteBatches");
}

Error Level2::deleteBatchLocal(const std::string& table, const std::vector<int64_t>& ids,
                               int call) {
  if (ids.empty()) return Errors(ERR_NO_MATCH_PARAM);
  // Before any lock: ids no row can have (below 1, above the row-id counter)
  // are dropped, and an id listed again is removed once.
  Result<int64_t> counter = rowIdCounter(table, "DeleteBatch");
  if (!counter.ok()) return counter.error();
  std::vector<int64_t> keep;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    if (id < 1 || id > counter.value() || !seen.insert(id).second) continue;
    keep.push_back(id);
  }
  return deleteRowsInKeyOrder(call, table, keep, "DeleteBatch");
}

Error Level2::deleteRowsInKeyOrder(int call, const std::string& table,
                                   const std::vector<int64_t>& ids, const char* op) {
  if (call != 0 || !api.ExcuNode || !isRun()) return deleteRows(table, ids, op);
  const int64_t own = node.UUID.load();
  std::vector<int64_t> here;
  std::map<int64_t, std::vector<int64_t>> elsewhere;  // executing node -> its rows
  const std::string seqName = key::KeyLevel2.SeqName(table);
  for (int64_t id : ids) {
    const std::string k = seqName + std::to_string(id);
    // A row this node does not hold is skipped, as deleteRows skips it.
    if (!api.Has(k)) continue;
    const int64_t e = api.ExcuNode(k);
    if (e <= 0 || e == own) {
      here.push_back(id);
    } else {
      elsewhere[e].push_back(id);
    }
  }
  Error first;
  if (!here.empty()) first = deleteRows(table, here, op);
  for (auto& [uuid, part] : elsewhere) {
    stub::TableParam tp;
    tp.TableName = table;
    tp.__set_Ids(part);
    bool unmatched = false;
    Result<stub::TableParam> a = forward(OP_DeleteBatch, tp, uuid, &unmatched);
    Error e;
    if (!a.ok()) {
      // The executing node left the running set before the part was sent:
      // the part is made here, its rows' executing node now or soon.
      e = unmatched ? deleteRows(table, part, op) : a.error();
    }
    if (e && !first) first = e;
  }
  return first;
}

}  // namespace vask::level2
