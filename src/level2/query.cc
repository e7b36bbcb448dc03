// The read side of rows: one row by id, a run of rows by id, the rows of an
// index value (oldest, all, several values with an offset, windows toward
// newer and older entries) and the three numbers (highest row id, highest
// existing entry number of a value, the row id of one entry).
//
// Everything is read from this node's store (counters, index entries, index
// stubs) except the row body, which GetValue takes from the row's storing
// nodes. Entries of one value are found by point reads of their numbers 1 up
// to the value's counter, never by a key scan, so a value "x_1" never mixes
// with a value "x". Every loop over ids or entry numbers stops at its bound
// before stepping, so no id arithmetic can overflow near the largest int64.
//
// What callers see of a miss: a missing row, counter or entry is "410"; a
// store failure other than not-found and a stored record that does not decode
// are "500" (with the store's text only as the cause, for the log). Store
// texts never become an answer.
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "key/key.h"
#include "level2/level2.h"
#include "pimo/util/bytes.h"
#include "stub/serialize.h"
#include "stub/stub_types.h"
#include "sys/errcode.h"
#include "util/thrift_codec.h"

namespace vask::level2 {

using key::KeyLevel2;
using sys::ERR_DATA_NOEXIST;
using sys::ERR_NO_MATCH_PARAM;
using sys::ERR_UNDEFINED;
using util::Errors;

namespace {

// A failure the caller cannot act on (a store failure other than not-found,
// a stored record that does not decode): logged with its cause and answered
// "500", so a store's text never becomes the answer.
Error fail(const Level2& l2, const std::string& what, const Error& cause) {
  Error e = Errors(ERR_UNDEFINED).WithCause(Error::Text(what).WithCause(cause));
  if (l2.errLog != nullptr) l2.errLog->Error("table query failed: ", e.Describe());
  return e;
}

// An 8-byte big-endian number stored under key (a counter or an index entry):
// nullopt when the key is absent; "500" for a failed read or a value that is
// not 8 bytes.
Result<std::optional<int64_t>> readNumber(const Level2& l2, const std::string& key) {
  Result<std::string> v = l2.api.GetLocal(key);
  if (!v.ok()) {
    if (db::IsNotFound(v.error())) return std::optional<int64_t>();
    return fail(l2, "store read failed: " + key, v.error());
  }
  if (v->size() != 8) return fail(l2, "stored number is not 8 bytes: " + key, Error());
  return std::optional<int64_t>(pimo::BytesToInt64(*v));
}

// The entry number in an index-entry key of the value whose entry-name prefix
// is p: the key must be p followed by decimal digits alone (so an entry
// "..._x_1_5" of value "x_1" never counts for value "x"); 0 otherwise.
int64_t entryNumber(std::string_view entryKey, std::string_view p) {
  if (entryKey.size() <= p.size() || entryKey.substr(0, p.size()) != p) return 0;
  std::string_view rest = entryKey.substr(p.size());
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return 0;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;  // beyond int64
  return n;
}

// Calls fn(n) for n = from, from + 1, ..., to (nothing when from > to) until
// fn returns false, without ever stepping past `to`.
template <class Fn>
Error walkUp(int64_t from, int64_t to, Fn fn) {
  if (from > to) return Error();
  for (int64_t n = from;; ++n) {
    Result<bool> more = fn(n);
    if (!more.ok()) return more.error();
    if (!more.value() || n == to) return Error();
  }
}

// Calls fn(n) for n = from, from - 1, ..., 1 until fn returns false.
template <class Fn>
Error walkDown(int64_t from, Fn fn) {
  for (int64_t n = from; n >= 1; --n) {
    Result<bool> more = fn(n);
    if (!more.ok()) return more.error();
    if (!more.value()) return Error();
  }
  return Error();
}

// The reads of one query over one Level2.
class Reader {
 public:
  explicit Reader(Level2& l2) : l2_(l2), api_(l2.api) {}

  // The row read: the row's stripe for reading while GetValue runs. A row
  // that is absent or that no storing node gives is "410"; a record that
  // does not decode is "500".
  Result<Stub> row(const std::string& table, int64_t id) {
    const std::string k = KeyLevel2.SeqKey(table, id);
    Result<std::optional<std::string>> v = std::optional<std::string>();
    {
      // One stripe: the plain guard (no want list to sort).
      lock::StrlockGuard g(l2_.strLock, k, lock::StrlockGuard::kRead);
      v = api_.GetValue(k);
    }
    if (!v.ok() || !v->has_value()) return Errors(ERR_DATA_NOEXIST);
    Result<Stub> s = stub::DecodeTableStub(**v);
    if (!s.ok()) return fail(l2_, "stored row does not decode: " + k, s.error());
    return s;
  }

  enum Got { kNoEntry, kNoRow, kAdded };
  // The row that the index entry entryKey of (idx, value) points to, appended
  // to out when the row's index stub names this very entry for idx and the
  // row can be read and holds value in column idx: kNoEntry when the entry is
  // absent, kNoRow when it is not the row's own entry (an orphan left by an
  // overlapping write, or an old one not yet removed: following it would
  // return the row twice or a row without the value), or the row is absent,
  // unreadable or holds another value (left out). Values of 20 bytes or more
  // with one CRC-64 share entries: the row's own value decides. An
  // undecodable row or a store failure ends the query.
  Result<Got> appendEntryRow(const std::string& table, const std::string& idx,
                             const std::string& value, const std::string& entryKey, Stubs& out) {
    Result<std::optional<int64_t>> id = readNumber(l2_, entryKey);
    if (!id.ok()) return id.error();
    if (!id->has_value()) return kNoEntry;
    Result<bool> own = namesEntry(table, **id, idx, entryKey);
    if (!own.ok()) return own.error();
    if (!own.value()) return kNoRow;
    Result<Stub> r = row(table, **id);
    if (!r.ok()) {
      if (r.error().code() == ERR_DATA_NOEXIST) return kNoRow;
      return r.error();
    }
    auto f = r->Field.find(idx);
    if (f == r->Field.end() || f->second != value) return kNoRow;
    out.push_back(std::move(r).value());
    return kAdded;
  }

  bool has(const std::string& key) { return api_.Has(key); }

  // Whether the index stub of row id names entryKey as its entry of idx. No
  // stub, or one that does not decode: false. A store failure ends the query.
  Result<bool> namesEntry(const std::string& table, int64_t id, const std::string& idx,
                          const std::string& entryKey) {
    const std::string sk = KeyLevel2.PteToIdxStub(table, id);
    Result<std::string> raw = api_.GetLocal(sk);
    if (!raw.ok()) {
      if (db::IsNotFound(raw.error())) return false;
      return fail(l2_, "store read failed: " + sk, raw.error());
    }
    stub::IdxStub st;
    if (!util::TDecode(*raw, st).ok() || !st.__isset.IdxMap) return false;
    auto it = st.IdxMap.find(idx);
    return it != st.IdxMap.end() && it->second == entryKey;
  }

  // The start of a window: the entry number of (table, idx, value text v)
  // that row s holds, or, walking one row id at a time (up toward the
  // highest issued row id when ascending, down toward 1 when descending),
  // that of the first row that holds one; 0 when none does. A loop, since
  // the walk can be as long as the table.
  Result<int64_t> findIdxById(const std::string& table, const std::string& idx,
                              const std::string& v, int64_t s, bool asc) {
    const std::string p = KeyLevel2.IndexName(table, idx, v);
    std::optional<int64_t> m;
    bool mRead = false;
    for (;;) {
      if (s < 1) return int64_t{0};
      Result<std::string> raw = api_.GetLocal(KeyLevel2.PteToIdxStub(table, s));
      if (raw.ok()) {
        stub::IdxStub st;
        // A stub that does not decode counts as no stub.
        if (util::TDecode(*raw, st).ok() && st.__isset.IdxMap) {
          auto it = st.IdxMap.find(idx);
          if (it != st.IdxMap.end()) {
            const int64_t n = entryNumber(it->second, p);
            if (n > 0) return n;
          }
        }
      } else if (!db::IsNotFound(raw.error())) {
        return fail(l2_, "store read failed: " + KeyLevel2.PteToIdxStub(table, s), raw.error());
      }
      if (!mRead) {
        Result<std::optional<int64_t>> c = readNumber(l2_, KeyLevel2.MaxSeqForId(table));
        if (!c.ok()) return c.error();
        m = *c;
        mRead = true;
      }
      if (!m.has_value() || s >= *m) return int64_t{0};
      s = asc ? s + 1 : s - 1;  // s < m on the way up, s >= 1 on the way down
    }
  }

 private:
  Level2& l2_;
  const ClusterApi& api_;
};

}  // namespace

// ---- the three numbers ----

Result<int64_t> Level2::selectIdLocal(const Stub& row) {
  Result<std::optional<int64_t>> m = readNumber(*this, KeyLevel2.MaxSeqForId(row.Tablename));
  if (!m.ok()) return m.error();
  if (!m->has_value()) return Errors(ERR_DATA_NOEXIST);
  return **m;
}

Result<int64_t> Level2::selectIdByIdxLocal(const std::string& table, const std::string& idx,
                                           const std::string& value) {
  if (Error e = indexFilling(table, idx)) return e;
  const std::string v = idxValue(value);
  Result<std::optional<int64_t>> c = readNumber(*this, KeyLevel2.MaxSeqForIdx(table, idx, v));
  if (!c.ok()) return c.error();
  if (!c->has_value()) return Errors(ERR_DATA_NOEXIST);
  Reader rd(*this);
  int64_t found = 0;
  Error e = walkDown(**c, [&](int64_t n) -> Result<bool> {
    if (!rd.has(KeyLevel2.IndexKey(table, idx, v, n))) return true;
    found = n;
    return false;
  });
  if (e) return e;
  return found;
}

Result<int64_t> Level2::selectIdByIdxSeqLocal(const std::string& table, const std::string& idx,
                                              const std::string& value, int64_t seq) {
  if (Error e = indexFilling(table, idx)) return e;
  if (seq < 1) return Errors(ERR_NO_MATCH_PARAM);
  Result<std::optional<int64_t>> id =
      readNumber(*this, KeyLevel2.IndexKey(table, idx, idxValue(value), seq));
  if (!id.ok()) return id.error();
  if (!id->has_value()) return Errors(ERR_DATA_NOEXIST);
  return **id;
}

// ---- rows by id ----

Result<Stub> Level2::selectByIdLocal(const Stub& row) {
  if (row.Tablename.empty() || row.ID < 1) return Errors(ERR_NO_MATCH_PARAM);
  return Reader(*this).row(row.Tablename, row.ID);
}

Result<Stubs> Level2::selectsByIdLimitLocal(const Stub& row, int64_t start, int64_t limit) {
  if (row.Tablename.empty() || limit == 0) return Errors(ERR_NO_MATCH_PARAM);
  Stubs out;
  if (limit < 0) return out;
  Result<std::optional<int64_t>> m = readNumber(*this, KeyLevel2.MaxSeqForId(row.Tablename));
  if (!m.ok()) return m.error();
  if (!m->has_value()) return out;
  // Ids below 1 never exist: a very negative start begins at 1 instead of
  // reading its way up from there.
  if (start < 1) start = 1;
  Reader rd(*this);
  Error e = walkUp(start, **m, [&](int64_t id) -> Result<bool> {
    Result<Stub> r = rd.row(row.Tablename, id);
    if (r.ok()) {
      out.push_back(std::move(r).value());
    } else if (r.error().code() != ERR_DATA_NOEXIST) {
      return r.error();
    }
    return static_cast<int64_t>(out.size()) < limit;
  });
  if (e) return e;
  return out;
}

// ---- rows of an index value ----

Result<Stub> Level2::selectByIdxLocal(const std::string& table, const std::string& idx,
                                      const std::string& value) {
  if (Error e = indexFilling(table, idx)) return e;
  const std::string v = idxValue(value);
  Result<std::optional<int64_t>> c = readNumber(*this, KeyLevel2.MaxSeqForIdx(table, idx, v));
  if (!c.ok()) return c.error();
  if (!c->has_value()) return Errors(ERR_DATA_NOEXIST);
  Reader rd(*this);
  Stubs one;
  Error e = walkUp(1, **c, [&](int64_t n) -> Result<bool> {
    Result<Reader::Got> got =
        rd.appendEntryRow(table, idx, value, KeyLevel2.IndexKey(table, idx, v, n), one);
    if (!got.ok()) return got.error();
    return *got != Reader::kAdded;
  });
  if (e) return e;
  if (one.empty()) return Errors(ERR_DATA_NOEXIST);
  return std::move(one.front());
}

Result<Stubs> Level2::selectsByIdxLocal(const std::string& table, const std::string& idx,
                                        const std::string& value) {
  if (Error e = indexFilling(table, idx)) return e;
  const std::string v = idxValue(value);
  Stubs out;
  Result<std::optional<int64_t>> c = readNumber(*this, KeyLevel2.MaxSeqForIdx(table, idx, v));
  if (!c.ok()) return c.error();
  if (!c->has_value()) return out;
  Reader rd(*this);
  Error e = walkUp(1, **c, [&](int64_t n) -> Result<bool> {
    Result<Reader::Got> got =
        rd.appendEntryRow(table, idx, value, KeyLevel2.IndexKey(table, idx, v, n), out);
    if (!got.ok()) return got.error();
    return true;
  });
  if (e) return e;
  return out;
}

Result<Stubs> Level2::selectsByIdxLimitLocal(const std::string& table, const std::string& idx,
                                             const std::vector<std::string>& values, int64_t start,
                                             int64_t limit) {
  if (Error e = indexFilling(table, idx)) return e;
  if (start < 0 || limit == 0) return Errors(ERR_NO_MATCH_PARAM);
  Reader rd(*this);
  Stubs out;
  int64_t skipped = 0;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    std::string v = idxValue(value);
    if (!seen.insert(v).second) continue;  // a value text given twice counts once
    if (limit < 1) break;
    Result<std::optional<int64_t>> c = readNumber(*this, KeyLevel2.MaxSeqForIdx(table, idx, v));
    if (!c.ok()) return c.error();
    if (!c->has_value()) continue;
    Error e = walkUp(1, **c, [&](int64_t n) -> Result<bool> {
      if (limit < 1) return false;
      const std::string k = KeyLevel2.IndexKey(table, idx, v, n);
      if (!rd.has(k)) return true;
      // An existing entry counts for the offset whether or not its row reads.
      if (skipped < start) {
        ++skipped;
        return true;
      }
      Result<Reader::Got> got = rd.appendEntryRow(table, idx, value, k, out);
      if (!got.ok()) return got.error();
      if (*got == Reader::kAdded) --limit;
      return true;
    });
    if (e) return e;
  }
  return out;
}

Result<Stubs> Level2::selectByIdxDescLimitLocal(const std::string& table, const std::string& idx,
                                                const std::string& value, int64_t start,
                                                int64_t limit) {
  if (Error e = indexFilling(table, idx)) return e;
  Stubs out;
  if (limit < 1) return out;
  const std::string v = idxValue(value);
  Reader rd(*this);
  Result<int64_t> k = rd.findIdxById(table, idx, v, start, false);
  if (!k.ok()) return k.error();
  Error e = walkDown(*k, [&](int64_t n) -> Result<bool> {
    Result<Reader::Got> got =
        rd.appendEntryRow(table, idx, value, KeyLevel2.IndexKey(table, idx, v, n), out);
    if (!got.ok()) return got.error();
    if (*got == Reader::kAdded) --limit;
    return limit >= 1;
  });
  if (e) return e;
  return out;
}

Result<Stubs> Level2::selectByIdxAscLimitLocal(const std::string& table, const std::string& idx,
                                               const std::string& value, int64_t start,
                                               int64_t limit) {
  if (Error e = indexFilling(table, idx)) return e;
  Stubs out;
  if (limit < 1) return out;
  const std::string v = idxValue(value);
  Result<std::optional<int64_t>> c = readNumber(*this, KeyLevel2.MaxSeqForIdx(table, idx, v));
  if (!c.ok()) return c.error();
  if (!c->has_value()) return out;
  Reader rd(*this);
  Result<int64_t> k = rd.findIdxById(table, idx, v, start, true);
  if (!k.ok()) return k.error();
  // A start row at or above which no row holds the value: nothing is newer
  // than it (a start below 1 runs from the oldest entry).
  if (*k == 0 && start >= 1) return out;
  Error e = walkUp(*k < 1 ? 1 : *k, **c, [&](int64_t n) -> Result<bool> {
    Result<Reader::Got> got =
        rd.appendEntryRow(table, idx, value, KeyLevel2.IndexKey(table, idx, v, n), out);
    if (!got.ok()) return got.error();
    if (*got == Reader::kAdded) --limit;
    return limit >= 1;
  });
  if (e) return e;
  return out;
}

}  // namespace vask::level2
