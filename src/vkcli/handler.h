// The client request handler: the 21 operations of the client service on the
// table layer. For each call it finds the connection's state in the call
// context, holds the connection's `mux` for the whole call, applies the login
// rule (only `Ping` and `Auth` before a passed `Auth`; any other call closes
// the connection), checks the arguments ("401"), calls the table layer with
// call origin 0 and turns the outcome into the client's answer: an `Ack` or
// `AckBean` carrying the error code, an empty answer, or a failed call whose
// error text the dispatcher sends as an application exception.
//
//   std::shared_ptr<Icli> h = NewHandler(l2, keystore, logs);   // one per node
//   CallCtx ctx(cli);                                            // per call
//   Result<idl::AckBean> a = h->Insert(ctx, &tb);
//
// A failure thrown inside an operation is caught, logged at ERROR on the
// general logger (which writes only with option `log`), and answered as the
// undefined failure 500 (an error Ack, an AckBean with an error Ack, or a call
// failing with "500"), never as an empty success. Auth's argument (it holds a
// password) is never logged.
//
// A refused Auth is logged on the auth log with the account name and the
// connection's address; after the connection's kMaxFailedLogins-th refusal
// the connection ends once the answer is out (CliContext::endAfterAnswer). An
// Auth that the connection's stack marked refuseNextAuth is refused without a
// check.
//
// Thread safety: the handler has no state of its own; every method may be
// called from any thread at once. Calls of one connection are ordered by the
// connection's `mux`, which the caller must not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keystore/keystore.h"
#include "level2/catalog.h"
#include "level2/level2.h"
#include "log/log.h"
#include "logging/logging.h"
#include "stub/bean.h"
#include "sys/error.h"
#include "vkcli/icli.h"

namespace vask::vkcli {

// What the handler uses of the table layer: the operations it calls (the
// handler passes call origin 0) and the catalogue of data tables. TablesOf
// adapts a node's Level2; tests may put a fake in its place.
class TableLayer {
 public:
  using Stub = stub::TableStub;
  using Stubs = std::vector<stub::TableStub>;
  virtual ~TableLayer() = default;

  virtual Error CreateTable(const Stub& def) = 0;
  virtual Error AlterTable(const Stub& def) = 0;
  virtual Error DropTable(const Stub& def) = 0;
  virtual Result<int64_t> SelectId(int call, const Stub& row) = 0;
  virtual Result<int64_t> SelectIdByIdx(int call, const std::string& table, const std::string& idx,
                                        const std::string& value) = 0;
  virtual Result<Stub> SelectById(int call, const Stub& row) = 0;
  virtual Result<Stub> SelectByIdx(int call, const std::string& table, const std::string& idx,
                                   const std::string& value) = 0;
  virtual Result<Stubs> SelectsByIdLimit(int call, const Stub& row, int64_t start,
                                         int64_t limit) = 0;
  virtual Result<Stubs> SelectsByIdx(int call, const std::string& table, const std::string& idx,
                                     const std::string& value) = 0;
  virtual Result<Stubs> SelectsByIdxLimit(int call, const std::string& table,
                                          const std::string& idx,
                                          const std::vector<std::string>& values, int64_t start,
                                          int64_t limit) = 0;
  virtual Error Update(int call, const Stub& row) = 0;
  virtual Error Delete(int call, const Stub& row) = 0;
  virtual Result<int64_t> Insert(int call, const Stub& row) = 0;
  virtual Error DeleteBatch(int call, const std::string& table,
                            const std::vector<int64_t>& ids) = 0;
  virtual Result<Stubs> SelectByIdxDescLimit(int call, const std::string& table,
                                             const std::string& idx, const std::string& value,
                                             int64_t start, int64_t limit) = 0;
  virtual Result<Stubs> SelectByIdxAscLimit(int call, const std::string& table,
                                            const std::string& idx, const std::string& value,
                                            int64_t start, int64_t limit) = 0;
  virtual Result<int64_t> SelectIdByIdxSeq(int call, const std::string& table,
                                           const std::string& idx, const std::string& value,
                                           int64_t seq) = 0;
  // The data-table catalogue (`Vask`): one definition (null when unknown), or
  // the whole map (never null).
  virtual std::shared_ptr<const level2::TableStruct> GetTable(const std::string& name) = 0;
  virtual std::shared_ptr<const level2::TableMap> GetTableList() = 0;
};

// The table layer of a node; the adapter keeps l2 alive.
std::shared_ptr<TableLayer> TablesOf(std::shared_ptr<level2::Level2> l2);

// Looks a client account up by name (`GetClient` of the key store): the
// account and whether it exists.
using ClientLookup = std::function<std::pair<keystore::UserBean, bool>(const std::string& name)>;

struct HandlerDeps {
  std::shared_ptr<TableLayer> tables;
  ClientLookup getClient;
  logging::Logging* logger = nullptr;     // the general logger; may be null
  // Refused logins (account name and address, never the password): a log
  // that always writes (the node's system log); may be null.
  logging::Logging* authLog = nullptr;
  std::shared_ptr<const void> keepAlive;  // owns what getClient and logger refer to
};

std::shared_ptr<Icli> NewHandler(HandlerDeps deps);

// The node's handler: the node's Level2 (and its catalogue `Vask`), the client
// accounts of the key store, and the general logger `Logger` of logs.
std::shared_ptr<Icli> NewHandler(std::shared_ptr<level2::Level2> tables,
                                 std::shared_ptr<keystore::Keystore> ks,
                                 std::shared_ptr<log::Logs> logs);

// The answer beans.
// newAck: an Ack of ok, code and text.
idl::Ack newAck(bool ok, int64_t code, const std::string& text);
// newAckBean: seq 0 and the success Ack.
idl::AckBean newAckBean();
// newErrAck: ok false; the code is `code` unless it is 0, then the number the
// text reads as (a decimal integer with an optional sign that fits int64), or
// 1300 when the text is empty or no such number; the text is `text`, or the
// code in decimal when `text` is empty.
idl::Ack newErrAck(int64_t code, const std::string& text);

}  // namespace vask::vkcli
