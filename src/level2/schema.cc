// Schema operations: store, replace and remove table and topic-table
// definitions across the cluster, tell the peers to reload, and hand the
// stored definitions to the catalogues.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "key/key.h"
#include "level2/level2.h"
#include "level2/rows.h"
#include "stub/serialize.h"

namespace vask::level2 {

using sys::ERR_NO_MATCH_PARAM;
using sys::ERR_TABLE_EXIST;
using sys::ERR_UNDEFINED;
using util::Errors;

namespace {

// Largest number of keys one drop pass collects (a pass may exceed it by the
// keys of the family that crossed it).
constexpr int64_t kDropPassKeys = 32768;

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Whether two index names of idx make entry keys that cannot be told apart:
// the entry name is index "_" value "_", so index "a" of value "b_x" and index
// "a_b" of value "x" would share entries and counters. That happens exactly
// when one name begins with another followed by "_".
bool ambiguousIndexNames(const std::map<std::string, int8_t>& idx) {
  for (const auto& [name, unused] : idx) {
    const std::string stem = name + "_";
    auto it = idx.lower_bound(stem);
    if (it != idx.end() && std::string_view(it->first).starts_with(stem)) return true;
  }
  return false;
}

// "401" when the definition stored under defKey belongs to a table other
// than the one named: keys are addressed by the CRC-32 of the name, so two
// names can share them, and the second name must not alter or drop the
// first table. owns(stored name) says whether the stored definition is the
// named table's. An absent or undecodable definition claims nothing.
template <class Owns>
Error keysOwnedByAnother(const ClusterApi& api, const std::string& defKey, Owns owns) {
  Result<std::string> v = api.GetLocal(defKey);
  if (!v.ok()) {
    if (db::IsNotFound(v.error())) return Error();
    return Errors(ERR_UNDEFINED).WithCause(v.error());
  }
  Result<Stub> d = stub::DecodeTableStub(v.value());
  if (!d.ok() || owns(d.value().Tablename)) return Error();
  return Errors(ERR_NO_MATCH_PARAM);
}

}  // namespace

Error Level2::createTableLocal(Stub def) {
  if (Error e = checkOp(&def)) return e;
  StripeGuard g(strLock, {{def.Tablename, StripeGuard::kWrite}});
  if (api.Has(key::KeyLevel2.Table(def.Tablename))) return Errors(ERR_TABLE_EXIST);
  return _AlterTable(def, 0);
}

Error Level2::alterTableLocal(Stub def) {
  StripeGuard g(strLock, {{def.Tablename, StripeGuard::kWrite}});
  const std::string& name = def.Tablename;
  if (Error e = keysOwnedByAnother(api, key::KeyLevel2.Table(name),
                                   [&](const std::string& owner) { return owner == name; })) {
    return e;
  }
  return _AlterTable(def, 0);
}

Error Level2::createTableMqLocal(Stub def) {
  // The stripe of the topic's table name (topic + suffix): the one that the
  // queue's inserts and the drop of the topic's table take.
  const std::string table = key::Topic(def.Tablename);
  StripeGuard g(strLock, {{table, StripeGuard::kWrite}});
  if (api.Has(key::KeyLevel2.TableMQ(table))) return Errors(ERR_TABLE_EXIST);
  return _AlterTable(def, 1);
}

Error Level2::_AlterTable(Stub& def, int kind) {
  if (Error e = checkTableStruct(&def)) return e;
  for (auto it = def.Field.begin(); it != def.Field.end();) {
    it = isBlank(it->first) ? def.Field.erase(it) : std::next(it);
  }
  if (def.__isset.Idx) {
    std::map<std::string, int8_t> idx;
    for (const auto& [name, v] : def.Idx) {
      if (def.Field.count(name) != 0) idx.emplace(name, 0);
    }
    def.__set_Idx(std::move(idx));
  }
  // Names the stored record cannot carry, and index names whose entry keys
  // would mix, are refused before anything is sent.
  if (Error e = checkNames(def)) return e;
  if (def.__isset.Idx && ambiguousIndexNames(def.Idx)) return Errors(ERR_NO_MATCH_PARAM);
  const std::string k = kind == 1 ? key::KeyLevel2.TableMQ(key::Topic(def.Tablename))
                                  : key::KeyLevel2.Table(def.Tablename);
  Result<std::string> rec = stub::EncodeTableStub(def);
  if (!rec.ok()) return Errors(ERR_NO_MATCH_PARAM).WithCause(rec.error());
  db::KV puts{{k, std::move(rec).value()}};
  std::vector<std::string> dels;
  // An index added to a table with rows is filled for them in the background.
  if (kind == 0) {
    if (Error e = fillMarkers(def, k, puts, dels)) return e;
  }
  if (Error e = api.Batch(1, puts, dels)) return e;
  const ErrCodeType code = api.BroadcastReinit ? api.BroadcastReinit() : 0;
  if (code <= 0) {
    Catalog& c = kind == 1 ? VaskMq : Vask;
    if (Error e = c.LoadTableInfo()) logFailure(kind == 1 ? "LoadMQTableInfo" : "LoadTableInfo", e);
  }
  return Error();
}

Error Level2::dropTableLocal(const Stub& def) {
  // With the row, so an empty name is refused rather than dropping table "".
  if (Error e = checkStat(&def)) return e;
  const std::string& name = def.Tablename;
  StripeGuard g(strLock, {{name, StripeGuard::kWrite}});
  // A data table's definition names the table; a topic table's names the
  // bare topic, the table being the topic followed by its suffix.
  if (Error e = keysOwnedByAnother(api, key::KeyLevel2.Table(name),
                                   [&](const std::string& owner) { return owner == name; })) {
    return e;
  }
  if (Error e =
          keysOwnedByAnother(api, key::KeyLevel2.TableMQ(name),
                             [&](const std::string& owner) { return key::Topic(owner) == name; })) {
    return e;
  }
  const std::vector<std::string> families = key::KeyLevel2.Tables(name);
  std::vector<std::string> previous;
  for (;;) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < families.size() && static_cast<int64_t>(keys.size()) < kDropPassKeys;
         ++i) {
      if (i < 4) {
        Result<std::vector<std::string>> r = api.GetLocalKeysLikeLimit(families[i], kDropPassKeys);
        if (!r.ok()) return Errors(ERR_UNDEFINED).WithCause(r.error());
        for (std::string& k : r.value()) keys.push_back(std::move(k));
      } else if (api.Has(families[i])) {
        keys.push_back(families[i]);
      }
    }
    // The fill markers of the table's indexes, if any fill is still running.
    if (static_cast<int64_t>(keys.size()) < kDropPassKeys) {
      Result<std::vector<std::string>> r = api.GetLocalKeysLikeLimit(
          std::string(kIndexFillPrefix) + key::tr(name) + "_", kDropPassKeys);
      if (!r.ok()) return Errors(ERR_UNDEFINED).WithCause(r.error());
      for (std::string& k : r.value()) keys.push_back(std::move(k));
    }
    if (keys.empty()) return Error();
    // A pass that finds exactly what the last one deleted would loop for ever.
    if (keys == previous) {
      return Errors(ERR_UNDEFINED).WithCause(Error::Text("drop: deleted keys are still there"));
    }
    if (Error e = api.Batch(1, {}, keys)) return e;
    previous = std::move(keys);
    loadtableInfo();
    if (api.BroadcastReinit) (void)api.BroadcastReinit();
  }
}

Result<Stubs> Level2::loadDefinitions(const std::string& prefix) {
  Result<db::KV> kv = api.GetLocalLike(prefix);
  if (!kv.ok()) return Errors(ERR_UNDEFINED).WithCause(kv.error());
  Stubs out;
  out.reserve(kv.value().size());
  for (const auto& [k, v] : kv.value()) {
    Result<Stub> ts = stub::DecodeTableStub(v);
    if (!ts.ok()) {
      return Errors(ERR_UNDEFINED)
          .WithCause(Error::Text("definition " + k + ": " + ts.error().text()));
    }
    out.push_back(std::move(ts).value());
  }
  return out;
}

}  // namespace vask::level2
