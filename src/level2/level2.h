// Level2: the table data model's one operations object. Every table operation
// of the node runs through it: tables and topic tables (create, alter, drop,
// the stored definitions), rows (insert, update, delete) and their indexes,
// and the queries. Its 22 operations are numbered 1 to 22 for forwarding.
//
// Each operation runs inside one frame (level2.cc):
//   1. a few operations check their arguments first and answer "401" without
//      taking anything;
//   2. a put slot (writes) or a get slot (reads) is taken, waiting at most
//      option `read` / `wait`: "506" when none comes (a write forwarded here
//      by a peer takes a put slot of its own kind, pServedLock);
//   3. the operation is forwarded to a running peer as a numbered TableParam
//      when this node should not serve it (a node that is not running, or a
//      busy node for a read of call origin 0), and the peer's answer is the
//      answer ("520" when none came). Writes that read a key and write it
//      back (update and delete of a row, the schema operations of a table)
//      run on the key's executing node among the running nodes, so that one
//      node orders every write of the key (docs/ARCHITECTURE.md, "How one
//      key's writes are ordered");
//   4. otherwise the local body runs (schema.cc, rows.cc, query.cc);
//   5. a failure thrown inside is caught, logged to the error log and answered
//      "500" (ERR_UNDEFINED), never success; the slot is given back on every
//      way out;
//   6. an error is always answered as a code: the store's not-found text
//      becomes "410", any other text that is not a code "500" (logged).
// The call origin `call` is 0 when a local service called, 1 when a peer
// forwarded the operation (a forwarded read is never forwarded on by
// balancing).
//
//   Level2 l2(node, api, errLog);
//   l2.Init();                                    // catalogue reload registration
//   Result<int64_t> id = l2.Insert(0, row);
//   stub::TableParam reply = l2.ServeProxy(pType, request);   // forwarded side
//
// One per node, made after the options are final and living as long as the
// node. Thread safety: every method may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "level2/catalog.h"
#include "level2/cluster_api.h"
#include "lock/limitlock.h"
#include "lock/numlock.h"
#include "logging/logging.h"
#include "stub/bean.h"
#include "sys/errcode.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level2 {

using Stub = stub::TableStub;
using Stubs = std::vector<stub::TableStub>;

// Operation numbers of the forwarded form.
enum OpNo : int8_t {
  OP_Insert = 1,
  OP_InsertMq = 2,
  OP_SelectId = 3,
  OP_SelectIdByIdx = 4,
  OP_SelectById = 5,
  OP_SelectsByIdLimit = 6,
  OP_SelectByIdx = 7,
  OP_SelectsByIdx = 8,
  OP_SelectsByIdxLimit = 9,
  OP_Update = 10,
  OP_Delete = 11,
  OP_CreateTable = 12,
  OP_AlterTable = 13,
  OP_CreateTableMq = 14,
  OP_DropTable = 15,
  OP_LoadTableInfo = 16,
  OP_LoadMQTableInfo = 17,
  OP_DeleteBatches = 18,
  OP_DeleteBatch = 19,
  OP_SelectByIdxDescLimit = 20,
  OP_SelectByIdxAscLimit = 21,
  OP_SelectIdByIdxSeq = 22,
};

// The number of stripes of strLock.
inline constexpr int kStrLockStripes = 16384;
// The longest column name a definition may have ("408" beyond).
inline constexpr size_t kMaxColumnNameLen = 80;

// Holds several stripes of one Strlock for its scope, taken in ascending
// stripe order (and given back in the reverse order), so that two callers
// holding several stripes never wait for each other in a circle. Keys that
// fall on one stripe take it once: for writing when any of them asks to write.
//
//   StripeGuard g(l2.strLock, {{table, StripeGuard::kRead}, {rowKey, StripeGuard::kWrite}});
//
// A caller holds at most one StripeGuard at a time and takes no other stripe
// of the same Strlock while it holds one.
class StripeGuard {
 public:
  enum Mode { kRead, kWrite };
  struct Want {
    std::string_view key;
    Mode mode;
  };
  StripeGuard(lock::Strlock& l, std::initializer_list<Want> wants);
  StripeGuard(lock::Strlock& l, const std::vector<Want>& wants);
  ~StripeGuard();
  StripeGuard(const StripeGuard&) = delete;
  StripeGuard& operator=(const StripeGuard&) = delete;

  // The stripes held, ascending (tests).
  std::vector<size_t> Stripes() const;

 private:
  struct Held {
    size_t stripe;
    std::string key;  // one key of the stripe (the lock is addressed by key)
    Mode mode;
  };
  void take(const std::vector<Want>& wants);
  lock::Strlock& l_;
  std::vector<Held> held_;
};

class Level2 {
 public:
  Level2(sys::Node& node, ClusterApi api, logging::Logging* errLog);
  Level2(const Level2&) = delete;
  Level2& operator=(const Level2&) = delete;
  ~Level2();

  // Registers the catalogue reload (loadtableInfo) with the cluster core's
  // state administrator under a fresh id. Call once after construction.
  void Init();
  // Binds the sys counter hooks CcPut, CcGet, CountPut and CountGet.
  void BindHooks(sys::Hooks& hooks);

  // ---- the 22 operations (numbers as in OpNo) ----
  Result<int64_t> Insert(int call, const Stub& row);                 // 1  put
  Result<int64_t> InsertMq(int call, const Stub& row);               // 2  put
  Result<int64_t> SelectId(int call, const Stub& row);               // 3  get
  Result<int64_t> SelectIdByIdx(int call, const std::string& table,  // 4  get
                                const std::string& idx, const std::string& value);
  Result<Stub> SelectById(int call, const Stub& row);                       // 5  get
  Result<Stubs> SelectsByIdLimit(int call, const Stub& row, int64_t start,  // 6  get
                                 int64_t limit);
  Result<Stub> SelectByIdx(int call, const std::string& table, const std::string& idx,  // 7 get
                           const std::string& value);
  Result<Stubs> SelectsByIdx(int call, const std::string& table, const std::string& idx,  // 8
                             const std::string& value);
  Result<Stubs> SelectsByIdxLimit(int call, const std::string& table,  // 9  get
                                  const std::string& idx, const std::vector<std::string>& values,
                                  int64_t start, int64_t limit);
  Error Update(int call, const Stub& row);  // 10 put
  Error Delete(int call, const Stub& row);  // 11 put
  Error CreateTable(const Stub& def);       // 12 put
  Error AlterTable(const Stub& def);        // 13 put
  Error CreateTableMq(const Stub& def);     // 14 put
  Error DropTable(const Stub& def);         // 15 put (only Tablename is used)
  // 16, 17: no slot and no catcher: a stored definition that does not decode
  // fails the call (the catalogue then keeps its map).
  Result<Stubs> LoadTableInfo();
  Result<Stubs> LoadMQTableInfo();
  Error DeleteBatches(int call, const std::string& table, int64_t fromId, int64_t toId);   // 18
  Error DeleteBatch(int call, const std::string& table, const std::vector<int64_t>& ids);  // 19
  Result<Stubs> SelectByIdxDescLimit(int call, const std::string& table,                   // 20 get
                                     const std::string& idx, const std::string& value,
                                     int64_t start, int64_t limit);
  Result<Stubs> SelectByIdxAscLimit(int call, const std::string& table,  // 21 get
                                    const std::string& idx, const std::string& value, int64_t start,
                                    int64_t limit);
  Result<int64_t> SelectIdByIdxSeq(int call, const std::string& table,  // 22 get
                                   const std::string& idx, const std::string& value, int64_t seq);

  // ---- the serving side of a forwarded operation ----
  // Runs operation pType of req with call origin 1 and builds the answer: the
  // result in Seq, Stub or StubArray, an error's text in Err (never "" for a
  // failure). An unknown number answers the request unchanged. Operation 18
  // runs with last id = Start + Limit ("401" when that overflows).
  stub::TableParam ServeProxy(int8_t pType, const stub::TableParam& req);

  // ---- the fill of indexes added to tables that have rows (index_fill.cc) ----
  // An alter that adds an index to a table with rows stores, in the batch of
  // the definition, a fill marker (IndexFillKey) per added index. The node
  // that is the marker's executing node among the running nodes gives the
  // existing rows their entries, a bounded batch of rows at a time, each batch
  // also moving the marker on (deleting it with the last one), so a restart
  // resumes where the fill stood. While a marker is there, the queries by
  // that index answer "413" rather than a partial answer.
  //
  // One step: true when it wrote something (more may be due), false when no
  // fill is due on this node; a failure leaves the marker where it was.
  Result<bool> IndexFillStep();
  // Steps while some are due (at most a bounded number); failures are logged.
  // The cluster core's cleanup job calls it.
  void RunIndexFill();
  // Rows per fill batch (16 unless set; at least 1). Its row stripes and the
  // counter stripes of its entry numbers are held at once.
  void SetIndexFillBatch(int64_t rows) { fillBatchRows_.store(rows < 1 ? 1 : rows); }

  // ---- shared checks ----
  // "501" not running, "502" no or too few running nodes, "401" a row given
  // with an empty table name; the condition tested last wins (401 > 502 > 501).
  Error checkStat(const Stub* row);
  // As checkStat, and "401" also for a missing row or one without columns.
  Error checkOp(const Stub* row);
  // "401" missing definition, empty name or no columns; "408" a column name
  // longer than 80 bytes.
  static Error checkTableStruct(const Stub* def);
  // "401" for names the stored record layouts cannot carry: a table name over
  // 32767 bytes, a column or index name over 127 bytes. Called before any
  // counter is taken or batch sent.
  static Error checkNames(const Stub& row);

  // The text standing for an index value in storage keys: the bytes when
  // shorter than 20, otherwise the decimal CRC-64 of the bytes.
  static std::string idxValue(std::string_view value);

  // ---- counters for sys ----
  int64_t ccPut() const { return pLock.Cc() + pServedLock.Cc(); }
  int64_t ccGet() const { return gLock.Cc(); }
  int64_t putCount() const { return pLock.LockCount() + pServedLock.LockCount(); }
  int64_t getCount() const { return gLock.LockCount(); }

  // The catalogue reload of both catalogues (Vask, then VaskMq); failures are
  // caught and logged. Registered by Init.
  void loadtableInfo();

  sys::Node& node;
  const ClusterApi api;
  logging::Logging* const errLog;  // may be null

  lock::LimitLock pLock;  // put slots: option put, wait option read
  // Put slots of the writes that peers forwarded here (call 1), as many again.
  // A caller holds its slot of pLock while its forwarded write runs on the
  // key's executing node; were the forwarded writes to take pLock too, two
  // nodes whose slots are all held by callers forwarding to each other would
  // wait for each other until the time-out. A served write never waits for a
  // slot held by a caller.
  lock::LimitLock pServedLock;
  lock::LimitLock gLock;  // get slots: option get, wait option wait
  // Schema operations take a table name's stripe for writing, row writes for
  // reading (so rows written during a drop do not survive it); updates and
  // deletes take the row key's stripe for writing, row reads for reading.
  // Several stripes are taken only through StripeGuard.
  lock::Strlock strLock{kStrLockStripes};

  Catalog Vask;    // data tables
  Catalog VaskMq;  // topic tables, keyed by the bare topic name

 private:
  // ---- frame (level2.cc) ----
  enum class Side { kWrite, kRead };
  // Where an operation runs: here, forwarded to uuid (0 any running peer), or
  // refused with err.
  struct Route {
    bool forward = false;
    int64_t uuid = 0;
    Error err;
  };
  Route routeWrite();
  Route routeRead(int call);
  // A write of one key read and written back: to the key's executing node
  // when that is a running peer and the call is this node's own (call 0); a
  // forwarded call (1) is served here, so two nodes whose running sets differ
  // for a moment never pass a call back and forth.
  Route routeKeyed(int call, const std::string& key);
  bool isRun() const;
  // Sends the request and turns the answer into the operation's: "520" for no
  // answer, the peer's Err as an error, else the answer.
  // *unmatched (when given) is set when no running peer matched uuid.
  Result<stub::TableParam> forward(int8_t op, const stub::TableParam& req, int64_t uuid,
                                   bool* unmatched = nullptr);
  // Logs a caught failure of operation `op` to the error log.
  void logFailure(const char* op, const Error& failure);
  // The frame around one operation (R is Error or Result<T>): slot of `side`,
  // route, forward as op (build() the request, take() the answer) or run
  // local(); a thrown failure is logged and answered "500". A write given
  // `key` is routed by routeKeyed.
  // The operation's answer for r: error texts that are not codes never reach
  // a caller (the store's not-found text becomes "410", others "500", logged).
  template <class R>
  R answer(const char* name, R r);
  template <class R, class Build, class Take, class Local>
  R frame(const char* name, Side side, int call, int8_t op, Build build, Take take, Local local,
          const std::string* key = nullptr);
  // CreateTable, AlterTable, CreateTableMq, DropTable with their call origin
  // (1 when ServeProxy runs them).
  Error schemaOp(const char* name, int call, int8_t op, const Stub& def);

  // ---- schema bodies (schema.cc) ----
  Error createTableLocal(Stub def);
  Error alterTableLocal(Stub def);
  Error createTableMqLocal(Stub def);
  Error dropTableLocal(const Stub& def);
  Error _AlterTable(Stub& def, int kind);
  Result<Stubs> loadDefinitions(const std::string& prefix);

  // ---- row write bodies (rows.cc, helper Y) ----
  // Each runs after the frame decided to serve locally, holding the put slot.
  Result<int64_t> insertLocal(const Stub& row);
  Result<int64_t> insertMqLocal(const Stub& row);
  Error updateLocal(const Stub& row);
  Error updateRow(const Stub& req, const TableStruct& def, bool* changed);
  Error deleteLocal(const Stub& row);
  // call as the frame's: a forwarded call (1) deletes every row here.
  Error deleteBatchesLocal(const std::string& table, int64_t fromId, int64_t toId, int call);
  Error deleteBatchLocal(const std::string& table, const std::vector<int64_t>& ids, int call);
  // The rows of ids, each deleted on its row key's executing node, in that
  // node's order of the key's writes: the rows executed here by deleteRows,
  // the others forwarded to their executing node as one DeleteBatch per node
  // (served where it lands). A call of origin 1 deletes every row here. The
  // first failure is the answer; the other parts are still made.
  Error deleteRowsInKeyOrder(int call, const std::string& table, const std::vector<int64_t>& ids,
                             const char* op);
  // Insert and InsertMq (mq: no catalogue check in any mode).
  Result<int64_t> insertRow(const Stub& row, bool mq);
  // Appends the keys of row `id` to dels (row, its entries, its stub) and the
  // removed entries to removed: "410" when this node has no such row, "500"
  // for a failure of the store. The caller holds the row's stripe.
  Error removeRow(const std::string& table, int64_t id, std::vector<std::string>& dels,
                  std::vector<std::string>& removed, const char* op);
  // Removes the rows of ids (absent ones skipped) in batches of at most 32
  // rows, each holding the stripes of its rows across it. A failed batch ends
  // the call with its error; the rows of earlier batches stay deleted.
  Error deleteRows(const std::string& table, const std::vector<int64_t>& ids, const char* op);
  // The table's row-id counter, 0 when none was drawn; "500" (logged as op)
  // for a failed read or a value that is not 8 bytes.
  Result<int64_t> rowIdCounter(const std::string& table, const char* op);
  // Writes the stale-index log of committed removed entries into this node's
  // store: "3_2_" n per entry and the high mark "3_1_del".
  void writeStaleLog(const std::vector<std::string>& removed);
  std::mutex delMarkMu_;  // one stale-index log write at a time
  int64_t delMark_ = 0;   // the highest "3_1_del" written (guarded by delMarkMu_)
  // ---- end of helper Y's block ----
  // ---- index fill (index_fill.cc) ----
  // "413" while the fill of index idx of the table runs.
  Error indexFilling(const std::string& table, const std::string& idx);
  // The fill markers that storing def (under key defKey) adds to puts (an
  // added index of a table with rows) and dels (a removed index).
  Error fillMarkers(const Stub& def, const std::string& defKey, db::KV& puts,
                    std::vector<std::string>& dels);
  // One batch of the fill of marker mk (table, index) from row id `from`.
  Result<bool> fillBatch(const std::string& mk, const std::string& table, const std::string& index,
                         int64_t from);
  std::atomic<int64_t> fillBatchRows_{16};

  // ---- query bodies (query.cc, helper Z) ----
  // Each runs after the frame decided to serve locally, holding the get slot.
  Result<int64_t> selectIdLocal(const Stub& row);
  Result<int64_t> selectIdByIdxLocal(const std::string& table, const std::string& idx,
                                     const std::string& value);
  Result<Stub> selectByIdLocal(const Stub& row);
  Result<Stubs> selectsByIdLimitLocal(const Stub& row, int64_t start, int64_t limit);
  Result<Stub> selectByIdxLocal(const std::string& table, const std::string& idx,
                                const std::string& value);
  Result<Stubs> selectsByIdxLocal(const std::string& table, const std::string& idx,
                                  const std::string& value);
  Result<Stubs> selectsByIdxLimitLocal(const std::string& table, const std::string& idx,
                                       const std::vector<std::string>& values, int64_t start,
                                       int64_t limit);
  Result<Stubs> selectByIdxDescLimitLocal(const std::string& table, const std::string& idx,
                                          const std::string& value, int64_t start, int64_t limit);
  Result<Stubs> selectByIdxAscLimitLocal(const std::string& table, const std::string& idx,
                                         const std::string& value, int64_t start, int64_t limit);
  Result<int64_t> selectIdByIdxSeqLocal(const std::string& table, const std::string& idx,
                                        const std::string& value, int64_t seq);
  // ---- end of helper Z's block ----
};

// Fills the cluster core's 22 forwarded-operation slots (a struct with members
// named after the operations, e.g. level1::ProxyOps) with l2's operations.
// Operations 16 and 17 answer an empty list when the stored definitions do not
// decode (their slot has no error); ServeProxy answers "500" instead.
template <class Ops>
void BindProxyOps(Level2& l2, Ops& ops) {
  using S = const std::string&;
  ops.Insert = [&l2](int call, const Stub& r) { return l2.Insert(call, r); };
  ops.InsertMq = [&l2](int call, const Stub& r) { return l2.InsertMq(call, r); };
  ops.SelectId = [&l2](int call, const Stub& r) { return l2.SelectId(call, r); };
  ops.SelectIdByIdx = [&l2](int call, S t, S i, S v) { return l2.SelectIdByIdx(call, t, i, v); };
  ops.SelectById = [&l2](int call, const Stub& r) { return l2.SelectById(call, r); };
  ops.SelectsByIdLimit = [&l2](int call, const Stub& r, int64_t s, int64_t l) {
    return l2.SelectsByIdLimit(call, r, s, l);
  };
  ops.SelectByIdx = [&l2](int call, S t, S i, S v) { return l2.SelectByIdx(call, t, i, v); };
  ops.SelectsByIdx = [&l2](int call, S t, S i, S v) { return l2.SelectsByIdx(call, t, i, v); };
  ops.SelectsByIdxLimit = [&l2](int call, S t, S i, const std::vector<std::string>& vs, int64_t s,
                                int64_t l) { return l2.SelectsByIdxLimit(call, t, i, vs, s, l); };
  ops.Update = [&l2](int call, const Stub& r) { return l2.Update(call, r); };
  ops.Delete = [&l2](int call, const Stub& r) { return l2.Delete(call, r); };
  ops.CreateTable = [&l2](const Stub& d) { return l2.CreateTable(d); };
  ops.AlterTable = [&l2](const Stub& d) { return l2.AlterTable(d); };
  ops.CreateTableMq = [&l2](const Stub& d) { return l2.CreateTableMq(d); };
  ops.DropTable = [&l2](const Stub& d) { return l2.DropTable(d); };
  ops.LoadTableInfo = [&l2]() {
    Result<Stubs> r = l2.LoadTableInfo();
    return r.ok() ? std::move(r).value() : Stubs{};
  };
  ops.LoadMQTableInfo = [&l2]() {
    Result<Stubs> r = l2.LoadMQTableInfo();
    return r.ok() ? std::move(r).value() : Stubs{};
  };
  ops.DeleteBatches = [&l2](int call, S t, int64_t f, int64_t l) {
    return l2.DeleteBatches(call, t, f, l);
  };
  ops.DeleteBatch = [&l2](int call, S t, const std::vector<int64_t>& ids) {
    return l2.DeleteBatch(call, t, ids);
  };
  ops.SelectByIdxDescLimit = [&l2](int call, S t, S i, S v, int64_t s, int64_t l) {
    return l2.SelectByIdxDescLimit(call, t, i, v, s, l);
  };
  ops.SelectByIdxAscLimit = [&l2](int call, S t, S i, S v, int64_t s, int64_t l) {
    return l2.SelectByIdxAscLimit(call, t, i, v, s, l);
  };
  ops.SelectIdByIdxSeq = [&l2](int call, S t, S i, S v, int64_t seq) {
    return l2.SelectIdByIdxSeq(call, t, i, v, seq);
  };
}

}  // namespace vask::level2
