// The operation frame of the table layer: slots, routing, forwarding in both
// directions, the shared checks and the catcher of unexpected failures.
#include "level2/level2.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "key/key.h"
#include "stub/serialize.h"
#include "sys/recover.h"
#include "util/id.h"

namespace vask::level2 {

using sys::ERR_NO_CLUSTER;
using sys::ERR_NO_MATCH_PARAM;
using sys::ERR_NO_RUNSTAT;
using sys::ERR_PROXY;
using sys::ERR_TABLE_FEILD_EXIST;
using sys::ERR_UNDEFINED;
using util::Errors;

namespace {

// The error standing for a peer's Err text: its code when the text is a code.
Error errFromText(const std::string& text) {
  int v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be a positive decimal that fits ErrCodeType, written the way to_string
  // writes it. "410" becomes code 410, while "0410" also parses to 410 but fails the comparison
  // with "410" and stays text, as do "410x", "-5" and "".
  if (ec == std::errc() && p == e && v > 0 && v <= std::numeric_limits<ErrCodeType>::max() &&
      std::to_string(v) == text) {
    return Error::Code(static_cast<ErrCodeType>(v));
  }
  return Error::Text(text);
}

// a + b, or nullopt when it does not fit int64.
std::optional<int64_t> addChecked(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a - b under the same rule. DeleteBatches uses it to send a range as start and distance, and
// ServeProxy turns the distance back into the last id with addChecked.
std::optional<int64_t> subChecked(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Leaves out untouched when e holds no error. A failure without text is written as ERR_UNDEFINED,
// because forward on the calling node takes an empty Err for success.
void setErr(stub::TableParam& out, const Error& e) {
  if (e) out.Err = e.text().empty() ? std::to_string(ERR_UNDEFINED) : e.text();
}

// The answer an operation gives for an error: its code. The store's not-found
// text is a missing row ("410"); any other text that is not a code (a store's
// or a library's own words) is an undefined failure ("500"): such texts never
// reach a caller.
Error answerError(const Error& e, bool* unforeseen) {
  // Success and errors that already carry a code pass unchanged. *unforeseen is only ever set to
  // true here, so the caller must start it at false.
  if (!e || e.code() > 0) return e;
  if (e.text() == db::kNotFound) return Errors(sys::ERR_DATA_NOEXIST);
  Error coded = errFromText(e.text());
  if (coded.code() > 0) return coded;
  *unforeseen = true;
  // The original error stays attached as the cause: the caller gets the plain code, and the log
  // line written by answer can still describe what happened.
  return Errors(ERR_UNDEFINED).WithCause(e);
}

}  // namespace

// ---- StripeGuard ----

StripeGuard::StripeGuard(lock::Strlock& l, std::initializer_list<Want> wants) : l_(l) {
  take(std::vector<Want>(wants));
}

StripeGuard::StripeGuard(lock::Strlock& l, const std::vector<Want>& wants) : l_(l) { take(wants); }

void StripeGuard::take(const std::vector<Want>& wants) {
  // One entry per stripe, ascending (a guard of many keys stays n log n).
  std::map<size_t, Held> byStripe;
  // Merges the wants by stripe. With A (read) on stripe 7, B (write) on 3 and C (write) on 7, the
  // map ends as 3 held for B in write mode and 7 held under key A, raised to write mode for C. A
  // later read want never lowers a write.
  for (const Want& w : wants) {
    const size_t s = l_.Stripe(w.key);
    auto [it, fresh] = byStripe.try_emplace(s, Held{s, std::string(), w.mode});
    if (fresh) {
      // Want holds only a view of the key. The destructor needs the key again to unlock, when the
      // caller's string may be gone, so the guard keeps its own copy.
      it->second.key = std::string(w.key);
    } else if (w.mode == kWrite) {
      it->second.mode = kWrite;
    }
  }
  // held_ is complete before the first lock is taken, so the allocations of this function happen
  // with no stripe held. The map's order carries over, which gives the ascending lock order.
  held_.reserve(byStripe.size());
  for (auto& [s, h] : byStripe) held_.push_back(std::move(h));
  for (const Held& h : held_) {
    if (h.mode == kWrite) {
      l_.Lock(h.key);
    } else {
      l_.RLock(h.key);
    }
  }
}

StripeGuard::~StripeGuard() {
  // Each stripe is released in its merged mode and by the same key that locked it; Held must
  // therefore not change between take and this point.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->mode == kWrite) {
      l_.Unlock(it->key);
    } else {
      l_.RUnlock(it->key);
    }
  }
}

std::vector<size_t> StripeGuard::Stripes() const {
  std::vector<size_t> out;
  for (const Held& h : held_) out.push_back(h.stripe);
  return out;
}

// ---- Level2 ----

Level2::Level2(sys::Node& n, ClusterApi a, logging::Logging* el)
    : node(n),
      api(std::move(a)),
      errLog(el),
      pLock(n.opt.COCURRENT_PUT, n.opt.ReadTimeout),
      pServedLock(n.opt.COCURRENT_PUT, n.opt.ReadTimeout),
      gLock(n.opt.COCURRENT_GET, n.opt.WaitTimeout),
      Vask(0, [this] { return LoadTableInfo(); }),
      VaskMq(1, [this] { return LoadMQTableInfo(); }) {}

Level2::~Level2() = default;

void Level2::Init() {
  // The callback keeps a bare this, so it must not run after the Level2 is gone. Without an
  // addInject slot nothing is registered, and the catalogues are not reloaded from here.
  if (api.addInject) api.addInject(util::NewTxId(node), [this] { loadtableInfo(); });
}

void Level2::BindHooks(sys::Hooks& hooks) {
  // These hooks also hold a bare this and must be unbound or guarded by whoever keeps them before
  // the Level2 is destroyed. The counts are read at call time, not copied now.
  hooks.CcPut = [this] { return ccPut(); };
  hooks.CcGet = [this] { return ccGet(); };
  hooks.CountPut = [this] { return putCount(); };
  hooks.CountGet = [this] { return getCount(); };
}

void Level2::loadtableInfo() {
  for (Catalog* c : {&Vask, &VaskMq}) {
    // Recover turns a thrown failure into an Error, so a failed reload of the data tables is
    // logged and the topic tables are still reloaded.
    Error e = Recover([c] { return c->LoadTableInfo(); });
    if (e) logFailure(c->kind() == 0 ? "LoadTableInfo" : "LoadMQTableInfo", e);
  }
}

bool Level2::isRun() const { return node.IsRUN(); }

void Level2::logFailure(const char* op, const Error& failure) {
  if (errLog == nullptr) return;
  // A log write that throws is swallowed. frame calls this after its own catch block, where a
  // second exception would escape to the caller in place of the operation's answer.
  try {
    errLog->Error("table operation ", op, " failed: ", failure.Describe());
  } catch (...) {
  }
}

std::string Level2::idxValue(std::string_view value) { return key::idxValue(value); }

// ---- routing ----

Level2::Route Level2::routeWrite() {
  const std::vector<int64_t> R = api.GetAllRunUUID ? api.GetAllRunUUID() : std::vector<int64_t>{};
  const int clus = node.live.CLUSTER_NUM.load();
  // Forwards only from a node that is not running, and only when the running set is large enough.
  // With CLUSTER_NUM 3, three running nodes give a forward to any of them (uuid 0), but two give a
  // local route. A missing GetAllRunUUID slot counts as an empty set. This route never carries an
  // error.
  if (!R.empty() && static_cast<int64_t>(R.size()) >= clus && !isRun()) {
    return Route{true, 0, Error()};
  }
  return Route{};
}

Level2::Route Level2::routeKeyed(int call, const std::string& key) {
  Route rt = routeWrite();
  if (!api.ExcuNode) return rt;
  const int64_t own = node.UUID.load();
  if (rt.forward) {
    // Not running: straight to the key's executing node among the running peers.
    const int64_t e = api.ExcuNode(key);
    // When the executing node is unknown or is this node itself, uuid stays 0 and any running peer
    // may take the write. The call origin plays no part in this branch.
    if (e > 0 && e != own) rt.uuid = e;
    return rt;
  }
  // From here the write was not forwarded by routeWrite. A node that is not running, or one
  // serving a peer's call, runs it locally. Only a running node's own call asks for the executing
  // node: with own 5 and executing node 9, call 0 goes to 9 and call 1 stays here.
  if (!isRun() || call != 0) return rt;
  const int64_t e = api.ExcuNode(key);
  if (e > 0 && e != own) return Route{true, e, Error()};
  return rt;
}

Level2::Route Level2::routeRead(int call) {
  const bool run = isRun();
  // A node that is not running prefers any running peer. This comes before balancing, so LB is not
  // asked when such a peer exists.
  if (!run && api.remoteRunUUID && !api.remoteRunUUID().empty()) return Route{true, 0, Error()};
  // Only reads of local origin are balanced, otherwise two busy nodes could hand one read back and
  // forth. An LB answer below 1 means no peer was picked and the decision falls through to this
  // node's own state.
  if (call == 0 && api.LB) {
    const int64_t lb = api.LB();
    if (lb >= 1) return Route{true, lb, Error()};
  }
  if (run) return Route{};
  // Reads are the one side refused during routing: not running, no running peer, and no node
  // picked by LB.
  return Route{false, 0, Errors(ERR_NO_RUNSTAT)};
}

Result<stub::TableParam> Level2::forward(int8_t op, const stub::TableParam& req, int64_t uuid,
                                         bool* unmatched) {
  if (!api.BroadcastProxy) return Errors(ERR_PROXY);
  auto [answer, code] = api.BroadcastProxy(req, uuid, op, 1);
  if (!answer) {
    // *unmatched is written only when no answer came: code 0 tells frame that nobody matched uuid,
    // so the write may be routed again. A positive code is kept as the cause of the ERR_PROXY
    // error. The caller must start the flag at false.
    if (unmatched != nullptr) *unmatched = code == 0;
    Error e = Errors(ERR_PROXY);
    if (code > 0) e = e.WithCause(Errors(code));
    return e;
  }
  // An answer with a non-empty Err becomes an error here, so the take functions only see answers
  // without one.
  if (!answer->Err.empty()) return errFromText(answer->Err);
  return std::move(*answer);
}

template <class R>
R Level2::answer(const char* name, R r) {
  bool unforeseen = false;
  // The two forms of R are read differently, so the branch is chosen at compile time. Both log
  // only the unforeseen errors; ordinary coded refusals such as "410" leave no trace in the error
  // log.
  if constexpr (std::is_same_v<R, Error>) {
    Error e = answerError(r, &unforeseen);
    if (unforeseen) logFailure(name, e);
    return e;
  } else {
    if (r.ok()) return r;
    Error e = answerError(r.error(), &unforeseen);
    if (unforeseen) logFailure(name, e);
    return R(e);
  }
}

namespace {
// How many times a keyed write is routed again when its executing node is no
// longer a running peer by the time it is sent (the running set changed).
constexpr int kKeyedReroutes = 3;
}  // namespace

template <class R, class Build, class Take, class Local>
R Level2::frame(const char* name, Side side, int call, int8_t op, Build build, Take take,
                Local local, const std::string* key) {
  Error failure;
  try {
    // The slot is held until the frame returns, also while a forwarded request waits for its peer.
    // Served writes therefore need their own lock, while local and served reads share gLock.
    lock::LimitLock& slots = side == Side::kRead ? gLock : call != 0 ? pServedLock : pLock;
    // This return comes before giveBack exists, so a slot that was not obtained is not given back.
    // Keep the guard directly after it: code that returns or throws in between would lose the
    // slot.
    if (Error e = slots.Lock()) return R(e);
    struct GiveBack {
      lock::LimitLock& l;
      ~GiveBack() { l.Unlock(); }
    } giveBack{slots};
    Route rt = side == Side::kRead ? routeRead(call)
               : key != nullptr    ? routeKeyed(call, *key)
                                   : routeWrite();
    if (rt.err) return R(rt.err);
    // One pass per send. build() runs anew on each pass and not at all for a local run, so it must
    // be repeatable. The loop also ends when a new route says to run here, and control then
    // reaches local().
    for (int attempt = 0; rt.forward; ++attempt) {
      bool unmatched = false;
      Result<stub::TableParam> a = forward(op, build(), rt.uuid, &unmatched);
      // Only a keyed write aimed at a named node is routed again, and only when nobody matched
      // that node, so a write that may have reached a peer is not sent twice. With kKeyedReroutes
      // at 3 there are at most four sends; the fourth miss is answered as ERR_PROXY.
      if (!a.ok() && unmatched && key != nullptr && rt.uuid > 0 && attempt < kKeyedReroutes) {
        rt = routeKeyed(call, *key);
        if (rt.err) return R(rt.err);
        continue;
      }
      if (!a.ok()) {
        if (op == OP_AlterTable || op == OP_CreateTableMq) {
          if (errLog != nullptr && a.error().code() == ERR_PROXY) {
            errLog->Error(op == OP_AlterTable ? "altertable error:" : "createtablemq error:",
                          a.error().Describe());
          }
        }
        return answer<R>(name, R(a.error()));
      }
      return answer<R>(name, take(a.value()));
    }
    return answer<R>(name, local());
  } catch (...) {
    // CaughtError needs the exception still in flight, so it is called inside the handler. By then
    // giveBack has been unwound, so the slot is free again while the failure is logged below.
    // Every path through the try block returns, so the lines below run only after a catch.
    failure = CaughtError();
  }
  logFailure(name, failure);
  return R(failure);
}

// ---- shared checks ----

Error Level2::checkStat(const Stub* row) {
  Error err;
  if (!isRun()) err = Errors(ERR_NO_RUNSTAT);
  const std::vector<int64_t> R = api.GetAllRunUUID ? api.GetAllRunUUID() : std::vector<int64_t>{};
  // A set smaller than CLUSTER_NUM overrides the not-running error: with CLUSTER_NUM 3 and two
  // running nodes the answer is "502" whether or not this node runs. An unset GetAllRunUUID slot
  // gives the same answer.
  if (R.empty() || static_cast<int64_t>(R.size()) < node.live.CLUSTER_NUM.load()) {
    err = Errors(ERR_NO_CLUSTER);
  }
  // A null row means the caller has no row to check and is accepted here, while checkOp refuses
  // it.
  if (row != nullptr && row->Tablename.empty()) err = Errors(ERR_NO_MATCH_PARAM);
  return err;
}

Error Level2::checkOp(const Stub* row) {
  Error err;
  if (!isRun()) err = Errors(ERR_NO_RUNSTAT);
  const std::vector<int64_t> R = api.GetAllRunUUID ? api.GetAllRunUUID() : std::vector<int64_t>{};
  if (R.empty() || static_cast<int64_t>(R.size()) < node.live.CLUSTER_NUM.load()) {
    err = Errors(ERR_NO_CLUSTER);
  }
  // A Field that was never set and one set to an empty map are refused alike.
  if (row == nullptr || row->Tablename.empty() || !row->__isset.Field || row->Field.empty()) {
    err = Errors(ERR_NO_MATCH_PARAM);
  }
  return err;
}

Error Level2::checkTableStruct(const Stub* def) {
  if (def == nullptr || def->Tablename.empty() || !def->__isset.Field || def->Field.empty()) {
    return Errors(ERR_NO_MATCH_PARAM);
  }
  for (const auto& [name, v] : def->Field) {
    // Lengths are counted in bytes, so 80 passes and 81 is refused, and a name with multi-byte
    // characters reaches the limit with fewer letters. Column values are not looked at.
    if (name.size() > kMaxColumnNameLen) return Errors(ERR_TABLE_FEILD_EXIST);
  }
  return Error();
}

Error Level2::checkNames(const Stub& row) {
  if (row.Tablename.size() > stub::kMaxTableNameLen) return Errors(ERR_NO_MATCH_PARAM);
  // An unset Field or Idx is skipped, not refused; whether a row must have columns is for checkOp
  // to decide.
  if (row.__isset.Field) {
    for (const auto& [name, v] : row.Field) {
      if (name.size() > stub::kMaxSectionKeyLen) return Errors(ERR_NO_MATCH_PARAM);
    }
  }
  if (row.__isset.Idx) {
    for (const auto& [name, v] : row.Idx) {
      if (name.size() > stub::kMaxSectionKeyLen) return Errors(ERR_NO_MATCH_PARAM);
    }
  }
  return Error();
}

// ---- the operations: frame and forwarded form ----

namespace {

stub::TableParam withStub(const Stub& row) {
  stub::TableParam tp;
  // The setter also marks Stub as present. A plain assignment would leave the mark off, and
  // ServeProxy on the peer would answer "401".
  tp.__set_Stub(row);
  return tp;
}

stub::TableParam withIdx(const std::string& table, const std::string& idx,
                         const std::string& value) {
  stub::TableParam tp;
  tp.TableName = table;
  tp.IdxName = idx;
  // IdxValue needs its presence mark as well, so that an empty value still counts as given on the
  // peer. TableName and IdxName are read there without such a test and can be assigned directly.
  tp.__set_IdxValue(value);
  return tp;
}

// A Seq of 0 is passed on as a valid answer; takeNewId is the stricter form for inserts.
Result<int64_t> takeSeq(const stub::TableParam& a) { return a.Seq; }
// Row ids start at 1: an insert answered with neither an id nor an error was
// not done (an answer of some other operation, or none at all).
Result<int64_t> takeNewId(const stub::TableParam& a) {
  if (a.Seq < 1) return Errors(ERR_PROXY);
  return a.Seq;
}
// The peer's Err has already been turned into an error by forward, so reaching this function means
// the write succeeded.
Error takeErr(const stub::TableParam&) { return Error(); }
Result<Stub> takeStub(const stub::TableParam& a) {
  // A peer that answered without a row and without an error: no row.
  if (!a.__isset.Stub) return Errors(sys::ERR_DATA_NOEXIST);
  return a.Stub;
}
Result<Stubs> takeStubs(const stub::TableParam& a) { return a.StubArray; }

// The index value is deliberately not part of the test: an empty value passes on to the query.
bool idxArgsOk(const std::string& table, const std::string& idx) {
  return !table.empty() && !idx.empty();
}

}  // namespace

// Without a key the write is routed by routeWrite, so a running node inserts locally. The lambdas
// capture the arguments by reference, which holds because frame runs them before it returns.
Result<int64_t> Level2::Insert(int call, const Stub& row) {
  return frame<Result<int64_t>>(
      "Insert", Side::kWrite, call, OP_Insert, [&] { return withStub(row); }, takeNewId,
      [&] { return insertLocal(row); });
}

Result<int64_t> Level2::InsertMq(int call, const Stub& row) {
  return frame<Result<int64_t>>(
      "InsertMq", Side::kWrite, call, OP_InsertMq, [&] { return withStub(row); }, takeNewId,
      [&] { return insertMqLocal(row); });
}

Result<int64_t> Level2::SelectId(int call, const Stub& row) {
  return frame<Result<int64_t>>(
      "SelectId", Side::kRead, call, OP_SelectId, [&] { return withStub(row); }, takeSeq,
      [&] { return selectIdLocal(row); });
}

Result<int64_t> Level2::SelectIdByIdx(int call, const std::string& table, const std::string& idx,
                                      const std::string& value) {
  if (!idxArgsOk(table, idx)) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<int64_t>>(
      "SelectIdByIdx", Side::kRead, call, OP_SelectIdByIdx,
      [&] { return withIdx(table, idx, value); }, takeSeq,
      [&] { return selectIdByIdxLocal(table, idx, value); });
}

Result<Stub> Level2::SelectById(int call, const Stub& row) {
  return frame<Result<Stub>>(
      "SelectById", Side::kRead, call, OP_SelectById, [&] { return withStub(row); }, takeStub,
      [&] { return selectByIdLocal(row); });
}

Result<Stubs> Level2::SelectsByIdLimit(int call, const Stub& row, int64_t start, int64_t limit) {
  return frame<Result<Stubs>>(
      "SelectsByIdLimit", Side::kRead, call, OP_SelectsByIdLimit,
      [&] {
        stub::TableParam tp = withStub(row);
        tp.Start = start;
        tp.Limit = limit;
        return tp;
      },
      takeStubs, [&] { return selectsByIdLimitLocal(row, start, limit); });
}

Result<Stub> Level2::SelectByIdx(int call, const std::string& table, const std::string& idx,
                                 const std::string& value) {
  if (!idxArgsOk(table, idx)) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<Stub>>(
      "SelectByIdx", Side::kRead, call, OP_SelectByIdx, [&] { return withIdx(table, idx, value); },
      takeStub, [&] { return selectByIdxLocal(table, idx, value); });
}

Result<Stubs> Level2::SelectsByIdx(int call, const std::string& table, const std::string& idx,
                                   const std::string& value) {
  if (!idxArgsOk(table, idx)) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<Stubs>>(
      "SelectsByIdx", Side::kRead, call, OP_SelectsByIdx,
      [&] { return withIdx(table, idx, value); }, takeStubs,
      [&] { return selectsByIdxLocal(table, idx, value); });
}

Result<Stubs> Level2::SelectsByIdxLimit(int call, const std::string& table, const std::string& idx,
                                        const std::vector<std::string>& values, int64_t start,
                                        int64_t limit) {
  // Only a limit of 0 is refused; a negative one goes on to the local body or the peer.
  if (!idxArgsOk(table, idx) || start < 0 || limit == 0) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<Stubs>>(
      "SelectsByIdxLimit", Side::kRead, call, OP_SelectsByIdxLimit,
      [&] {
        stub::TableParam tp;
        tp.TableName = table;
        tp.IdxName = idx;
        tp.__set_IdxValues(values);
        tp.Start = start;
        tp.Limit = limit;
        return tp;
      },
      takeStubs, [&] { return selectsByIdxLimitLocal(table, idx, values, start, limit); });
}

// Updates and deletes of one row run on the row key's executing node.
Error Level2::Update(int call, const Stub& row) {
  // Built from table and row id, so Update and Delete of one row get the same key and are routed
  // to the same executing node. frame keeps only a pointer to it, and k lives until frame has
  // returned.
  const std::string k = key::KeyLevel2.SeqKey(row.Tablename, row.ID);
  return frame<Error>(
      "Update", Side::kWrite, call, OP_Update, [&] { return withStub(row); }, takeErr,
      [&] { return updateLocal(row); }, &k);
}

Error Level2::Delete(int call, const Stub& row) {
  if (row.ID < 1) return Errors(ERR_NO_MATCH_PARAM);
  const std::string k = key::KeyLevel2.SeqKey(row.Tablename, row.ID);
  return frame<Error>(
      "Delete", Side::kWrite, call, OP_Delete, [&] { return withStub(row); }, takeErr,
      [&] { return deleteLocal(row); }, &k);
}

Error Level2::CreateTable(const Stub& def) {
  // The four public schema methods fix the origin at 0. ServeProxy calls schemaOp directly with 1
  // instead, since going through these would make a served call look local and route it again by
  // key.
  return schemaOp("CreateTable", 0, OP_CreateTable, def);
}

Error Level2::AlterTable(const Stub& def) { return schemaOp("AlterTable", 0, OP_AlterTable, def); }

Error Level2::CreateTableMq(const Stub& def) {
  return schemaOp("CreateTableMq", 0, OP_CreateTableMq, def);
}

Error Level2::DropTable(const Stub& def) { return schemaOp("DropTable", 0, OP_DropTable, def); }

// A table's (or topic table's) definition is read and written back by its
// schema operations: they run on the executing node of the definition's key.
Error Level2::schemaOp(const char* name, int call, int8_t op, const Stub& def) {
  const std::string k = op == OP_CreateTableMq ? key::KeyLevel2.TableMQ(key::Topic(def.Tablename))
                                               : key::KeyLevel2.Table(def.Tablename);
  return frame<Error>(
      name, Side::kWrite, call, op, [&] { return withStub(def); }, takeErr,
      [&]() -> Error {
        switch (op) {
          case OP_CreateTable:
            return createTableLocal(def);
          case OP_AlterTable:
            return alterTableLocal(def);
          case OP_CreateTableMq:
            return createTableMqLocal(def);
          // Stands for OP_DropTable. A new schema operation passed to schemaOp without its own
          // case would drop the table.
          default:
            return dropTableLocal(def);
        }
      },
      &k);
}

Result<Stubs> Level2::LoadTableInfo() {
  // Runs outside frame: no slot is taken and a throw passes to the caller, which for the reload is
  // Recover in loadtableInfo.
  if (routeWrite().forward) {
    Result<stub::TableParam> a = forward(OP_LoadTableInfo, stub::TableParam(), 0);
    if (!a.ok()) {
      // No answer: nothing is known. A peer that failed to read its own
      // definitions: its failure, so the catalogue keeps what it has.
      if (a.error().code() == ERR_PROXY) return Stubs{};
      return a.error();
    }
    return a.value().StubArray;
  }
  // With no running quorum to ask and this node not running, the answer is an empty list and not
  // an error.
  if (!isRun()) return Stubs{};
  return loadDefinitions("2_5_");
}

// Takes the same steps as LoadTableInfo, with its own operation number and key prefix; a change to
// one usually belongs in both.
Result<Stubs> Level2::LoadMQTableInfo() {
  if (routeWrite().forward) {
    Result<stub::TableParam> a = forward(OP_LoadMQTableInfo, stub::TableParam(), 0);
    if (!a.ok()) {
      if (a.error().code() == ERR_PROXY) return Stubs{};
      return a.error();
    }
    return a.value().StubArray;
  }
  if (!isRun()) return Stubs{};
  return loadDefinitions("2_6_");
}

Error Level2::DeleteBatches(int call, const std::string& table, int64_t fromId, int64_t toId) {
  // The request has no field for a last id, so Limit carries the distance: ids 5 to 12 travel as
  // Start 5, Limit 7. A pair whose distance does not fit int64 is refused even when it would run
  // locally, so both ways answer alike.
  const std::optional<int64_t> span = subChecked(toId, fromId);
  if (!span) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Error>(
      "DeleteBatches", Side::kWrite, call, OP_DeleteBatches,
      [&] {
        stub::TableParam tp;
        tp.TableName = table;
        tp.Start = fromId;
        tp.Limit = *span;
        // No key is given to frame, since a batch may cover rows of several executing nodes. The
        // local body receives call and does the splitting itself.
        return tp;
      },
      takeErr, [&] { return deleteBatchesLocal(table, fromId, toId, call); });
}

Error Level2::DeleteBatch(int call, const std::string& table, const std::vector<int64_t>& ids) {
  return frame<Error>(
      "DeleteBatch", Side::kWrite, call, OP_DeleteBatch,
      [&] {
        stub::TableParam tp;
        tp.TableName = table;
        tp.__set_Ids(ids);
        return tp;
      },
      takeErr, [&] { return deleteBatchLocal(table, ids, call); });
}

Result<Stubs> Level2::SelectByIdxDescLimit(int call, const std::string& table,
                                           const std::string& idx, const std::string& value,
                                           int64_t start, int64_t limit) {
  if (!idxArgsOk(table, idx)) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<Stubs>>(
      "SelectByIdxDescLimit", Side::kRead, call, OP_SelectByIdxDescLimit,
      [&] {
        stub::TableParam tp = withIdx(table, idx, value);
        tp.Start = start;
        tp.Limit = limit;
        return tp;
      },
      takeStubs, [&] { return selectByIdxDescLimitLocal(table, idx, value, start, limit); });
}

Result<Stubs> Level2::SelectByIdxAscLimit(int call, const std::string& table,
                                          const std::string& idx, const std::string& value,
                                          int64_t start, int64_t limit) {
  if (!idxArgsOk(table, idx)) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<Stubs>>(
      "SelectByIdxAscLimit", Side::kRead, call, OP_SelectByIdxAscLimit,
      [&] {
        stub::TableParam tp = withIdx(table, idx, value);
        tp.Start = start;
        tp.Limit = limit;
        return tp;
      },
      takeStubs, [&] { return selectByIdxAscLimitLocal(table, idx, value, start, limit); });
}

Result<int64_t> Level2::SelectIdByIdxSeq(int call, const std::string& table, const std::string& idx,
                                         const std::string& value, int64_t seq) {
  if (!idxArgsOk(table, idx) || seq <= 0) return Errors(ERR_NO_MATCH_PARAM);
  return frame<Result<int64_t>>(
      "SelectIdByIdxSeq", Side::kRead, call, OP_SelectIdByIdxSeq,
      [&] {
        stub::TableParam tp = withIdx(table, idx, value);
        // Seq carries the argument on the way out and the result on the way back, where takeSeq
        // reads it.
        tp.Seq = seq;
        return tp;
      },
      takeSeq, [&] { return selectIdByIdxSeqLocal(table, idx, value, seq); });
}

// ---- serving side ----

stub::TableParam Level2::ServeProxy(int8_t pType, const stub::TableParam& req) {
  stub::TableParam out;
  // Catches what the operations' own frames do not: failures while the answer is filled, and those
  // of LoadTableInfo and LoadMQTableInfo, which have no catcher.
  try {
    const std::string& t = req.TableName;
    const std::string& ix = req.IdxName;
    auto seq = [&out](const Result<int64_t>& r) {
      if (r.ok()) {
        out.Seq = r.value();
      } else {
        setErr(out, r.error());
      }
    };
    auto one = [&out](Result<Stub> r) {
      if (r.ok()) {
        out.__set_Stub(std::move(r).value());
      } else {
        setErr(out, r.error());
      }
    };
    auto many = [&out](Result<Stubs> r) {
      if (r.ok()) {
        out.__set_StubArray(std::move(r).value());
      } else {
        setErr(out, r.error());
      }
    };
    const Error bad = Errors(ERR_NO_MATCH_PARAM);
    // Operations that take a row: a request without one is unusable.
    switch (pType) {
      case OP_Insert:
      case OP_InsertMq:
      case OP_SelectId:
      case OP_SelectById:
      case OP_SelectsByIdLimit:
      case OP_Update:
      case OP_Delete:
      case OP_CreateTable:
      case OP_AlterTable:
      case OP_CreateTableMq:
      case OP_DropTable:
        if (!req.__isset.Stub) {
          setErr(out, bad);
          return out;
        }
        break;
      case OP_SelectIdByIdx:
      case OP_SelectByIdx:
      case OP_SelectsByIdx:
      case OP_SelectByIdxDescLimit:
      case OP_SelectByIdxAscLimit:
      case OP_SelectIdByIdxSeq:
        if (!req.__isset.IdxValue) {
          setErr(out, bad);
          return out;
        }
        break;
      case OP_SelectsByIdxLimit:
        if (!req.__isset.IdxValues) {
          setErr(out, bad);
          return out;
        }
        break;
      // Batch deletes and definition loads need no such part. Unknown numbers also pass, to be
      // handled by the default of the second switch.
      default:
        break;
    }
    const std::string& v = req.IdxValue;
    switch (pType) {
      case OP_Insert:
        seq(Insert(1, req.Stub));
        break;
      case OP_InsertMq:
        seq(InsertMq(1, req.Stub));
        break;
      case OP_SelectId:
        seq(SelectId(1, req.Stub));
        break;
      case OP_SelectIdByIdx:
        seq(SelectIdByIdx(1, t, ix, v));
        break;
      case OP_SelectById:
        one(SelectById(1, req.Stub));
        break;
      case OP_SelectsByIdLimit:
        many(SelectsByIdLimit(1, req.Stub, req.Start, req.Limit));
        break;
      case OP_SelectByIdx:
        one(SelectByIdx(1, t, ix, v));
        break;
      case OP_SelectsByIdx:
        many(SelectsByIdx(1, t, ix, v));
        break;
      case OP_SelectsByIdxLimit:
        many(SelectsByIdxLimit(1, t, ix, req.IdxValues, req.Start, req.Limit));
        break;
      case OP_Update:
        setErr(out, Update(1, req.Stub));
        break;
      case OP_Delete:
        setErr(out, Delete(1, req.Stub));
        break;
      case OP_CreateTable:
        setErr(out, schemaOp("CreateTable", 1, OP_CreateTable, req.Stub));
        break;
      case OP_AlterTable:
        setErr(out, schemaOp("AlterTable", 1, OP_AlterTable, req.Stub));
        break;
      case OP_CreateTableMq:
        setErr(out, schemaOp("CreateTableMq", 1, OP_CreateTableMq, req.Stub));
        break;
      case OP_DropTable:
        setErr(out, schemaOp("DropTable", 1, OP_DropTable, req.Stub));
        break;
      case OP_LoadTableInfo:
        many(LoadTableInfo());
        break;
      case OP_LoadMQTableInfo:
        many(LoadMQTableInfo());
        break;
      case OP_DeleteBatches: {
        // Undoes the sender's subtraction: Start 5 and Limit 7 give last id 12.
        const std::optional<int64_t> last = addChecked(req.Start, req.Limit);
        if (!last) {
          setErr(out, bad);
        } else {
          setErr(out, DeleteBatches(1, t, req.Start, *last));
        }
        break;
      }
      case OP_DeleteBatch:
        // Ids has no presence check, so a request without them runs as a delete of an empty list.
        setErr(out, DeleteBatch(1, t, req.Ids));
        break;
      case OP_SelectByIdxDescLimit:
        many(SelectByIdxDescLimit(1, t, ix, v, req.Start, req.Limit));
        break;
      case OP_SelectByIdxAscLimit:
        many(SelectByIdxAscLimit(1, t, ix, v, req.Start, req.Limit));
        break;
      case OP_SelectIdByIdxSeq:
        seq(SelectIdByIdxSeq(1, t, ix, v, req.Seq));
        break;
      default:
        return req;
    }
    return out;
  } catch (...) {
    const Error failure = CaughtError();
    logFailure("ServeProxy", failure);
    // A fresh answer is used because out may already be partly filled. Only the code is sent; the
    // failure's own text stays in this node's log.
    stub::TableParam failed;
    failed.Err = std::to_string(ERR_UNDEFINED);
    return failed;
  }
}

}  // namespace vask::level2
