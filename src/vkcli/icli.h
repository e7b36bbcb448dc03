// The client service's shared pieces: the state of one client connection
// (`CliContext`), the context of one call (`CallCtx`) and the handler
// interface `Icli` with the 21 client operations.
//
//   auto cli = std::make_shared<CliContext>(transport);     // per connection
//   CallCtx ctx(cli.get());                                  // per call
//   Result<idl::Ack> a = handler.Ping(ctx, 1);
//
// The connection loop (server.cc) owns the CliContext; the dispatcher
// (processor.cc) decodes one call and calls the handler (handler.cc), which
// finds the connection's state through the call context.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/transport/TTransport.h>

#include "sys/error.h"
#include "vkcli/Icli.h"
#include "vkcli/vkcli_types.h"

namespace vask::vkcli {

// The state of one client connection. `mux` is held by every handler for its
// whole call and by close(), so a connection is never closed in the middle of
// a call (except by the login rule, which closes `tt` holding `mux`).
class CliContext {
 public:
  CliContext(int64_t id, std::shared_ptr<apache::thrift::transport::TTransport> tt)
      : Id(id), tt(std::move(tt)) {}

  const int64_t Id;   // a fresh NewTxId per connection
  bool isAuth = false;  // guarded by mux; set by a passed Auth, never cleared
  std::mutex mux;
  const std::shared_ptr<apache::thrift::transport::TTransport> tt;

  // The client's address (for log lines) and the key under which the
  // service's limits count it (AddrKey); set before the first call.
  std::string peer, peerKey;
  // Login accounting, guarded by mux. failedLogins: refused Auth calls on
  // this connection; refuseNextAuth: the next Auth is refused without a
  // check (its source address has too many waiting after failed logins);
  // endAfterAnswer: the connection ends once the current answer is out.
  int failedLogins = 0;
  bool refuseNextAuth = false;
  bool endAfterAnswer = false;

  // Closes tt once, under mux. Safe to call from any thread, any number of times.
  void close();
  // Closes tt once; the caller holds mux (the handler's login rule).
  void closeLocked();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

// The context of one call: the connection's state and a cancel flag that the
// dispatcher's connectivity watcher sets when the client has gone (handlers do
// not observe it; an operation runs to its end and its answer is lost).
class CallCtx {
 public:
  explicit CallCtx(CliContext* cli) : cli_(cli) {}
  CliContext* cli() const { return cli_; }  // ctx2CliContext
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The dispatcher marks an argument that belongs to the call alone (not
  // const, used no more after the handler): the handler may move from it.
  void Own(const void* arg) { owned_ = arg; }
  bool Owns(const void* arg) const { return arg != nullptr && arg == owned_; }

 private:
  CliContext* cli_;
  const void* owned_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

// The handler side of the 21 operations. Arguments in field-id order; a
// structure argument that did not arrive is null. A TableBean argument that
// the call context marks as the call's own (CallCtx::Owns) may have its maps
// taken by the handler: a row's values go on to the table layer uncopied. A returned error becomes an
// application exception (INTERNAL_ERROR) that carries its text; the error
// `ErrAbandonRequest()` makes the dispatcher write nothing and end the
// connection.
class Icli {
 public:
  virtual ~Icli() = default;
  virtual Result<idl::Ack> Ping(CallCtx& ctx, int64_t i) = 0;
  virtual Result<idl::Ack> Auth(CallCtx& ctx, const std::string& s) = 0;
  virtual Result<idl::Ack> Create(CallCtx& ctx, const idl::TableBean* tb) = 0;
  virtual Result<idl::Ack> Alter(CallCtx& ctx, const idl::TableBean* tb) = 0;
  virtual Result<idl::Ack> Drop(CallCtx& ctx, const std::string& name) = 0;
  virtual Result<int64_t> SelectId(CallCtx& ctx, const std::string& name) = 0;
  virtual Result<int64_t> SelectIdByIdx(CallCtx& ctx, const std::string& name,
                                        const std::string& column, const std::string& value) = 0;
  virtual Result<idl::DataBean> SelectById(CallCtx& ctx, const std::string& name, int64_t id) = 0;
  virtual Result<idl::DataBean> SelectByIdx(CallCtx& ctx, const std::string& name,
                                            const std::string& column,
                                            const std::string& value) = 0;
  virtual Result<std::vector<idl::DataBean>> SelectsByIdLimit(CallCtx& ctx,
                                                              const std::string& name,
                                                              int64_t startId, int64_t limit) = 0;
  virtual Result<std::vector<idl::DataBean>> SelectAllByIdx(CallCtx& ctx, const std::string& name,
                                                            const std::string& column,
                                                            const std::string& value) = 0;
  // value: null when field 3 did not arrive.
  virtual Result<std::vector<idl::DataBean>> SelectByIdxLimit(
      CallCtx& ctx, const std::string& name, const std::string& column,
      const std::vector<std::string>* value, int64_t startId, int64_t limit) = 0;
  virtual Result<idl::AckBean> Update(CallCtx& ctx, const idl::TableBean* tb) = 0;
  virtual Result<idl::AckBean> Delete(CallCtx& ctx, const idl::TableBean* tb) = 0;
  virtual Result<idl::AckBean> Insert(CallCtx& ctx, const idl::TableBean* tb) = 0;
  virtual Result<idl::TableBean> ShowTable(CallCtx& ctx, const std::string& name) = 0;
  virtual Result<std::vector<idl::TableBean>> ShowAllTables(CallCtx& ctx) = 0;
  // ids: null when field 2 did not arrive.
  virtual Result<idl::AckBean> DeleteBatch(CallCtx& ctx, const std::string& name,
                                           const std::vector<int64_t>* ids) = 0;
  virtual Result<std::vector<idl::DataBean>> SelectByIdxDescLimit(
      CallCtx& ctx, const std::string& name, const std::string& column, const std::string& value,
      int64_t startId, int64_t limit) = 0;
  virtual Result<std::vector<idl::DataBean>> SelectByIdxAscLimit(
      CallCtx& ctx, const std::string& name, const std::string& column, const std::string& value,
      int64_t startId, int64_t limit) = 0;
  virtual Result<int64_t> SelectIdByIdxSeq(CallCtx& ctx, const std::string& name,
                                           const std::string& column, const std::string& value,
                                           int64_t seq) = 0;
};

// The distinguished error a handler returns to abandon a call: nothing is
// written and the connection ends.
Error ErrAbandonRequest();
bool IsAbandonRequest(const Error& e);

}  // namespace vask::vkcli
