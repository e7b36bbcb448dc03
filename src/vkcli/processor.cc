#include "vkcli/processor.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "vkcli/codec.h"

namespace vask::vkcli {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransportException;

namespace {

// A failure caught from the runtime as the dispatcher's result.
ProcessResult Failed(const std::exception& e) {
  ProcessResult r;
  r.err = Error::Text(e.what());
  r.transport = dynamic_cast<const TTransportException*>(&e) != nullptr;
  return r;
}

// Writes one message (head, body, end) and flushes. Returns the first
// failure, or an empty result on success (cont true).
template <class Body>
ProcessResult WriteMessage(TProtocol& out, const std::string& name, TMessageType type,
                           int32_t seqId, const Body& body) {
  try {
    out.writeMessageBegin(name, type, seqId);
    body.write(&out);
    out.writeMessageEnd();
    out.getTransport()->flush();
  } catch (const std::exception& e) {
    return Failed(e);
  }
  ProcessResult r;
  r.cont = true;
  return r;
}

ProcessResult WriteException(TProtocol& out, const std::string& name, int32_t seqId,
                             TApplicationException::TApplicationExceptionType type,
                             const std::string& text) {
  return WriteMessage(out, name, T_EXCEPTION, seqId, TApplicationException(type, text));
}

// The processor of one operation; Op names its structures and handler call.
template <class Op>
class MethodProcessor : public IcliProcessorFunction {
 public:
  explicit MethodProcessor(std::shared_ptr<Icli> handler) : handler_(std::move(handler)) {}

  ProcessResult Process(CliContext& cli, int32_t seqId, TProtocol& in, TProtocol& out) override {
    const std::string name = Op::kName;
    typename Op::Args args;
    ProcessResult decoded;
    decoded.cont = true;
    try {
      ReadArgs(in, args);
    } catch (const std::exception& e) {
      decoded = Failed(e);
    }
    try {
      in.readMessageEnd();
    } catch (const std::exception&) {
      // The message ends here whatever the arguments were.
    }
    if (!decoded.cont) {
      (void)WriteException(out, name, seqId, TApplicationException::PROTOCOL_ERROR,
                           decoded.err.text());
      return decoded;
    }

    // Handlers run to their end whether or not the client is still there, so
    // the call is cancelled after the handler has returned rather than by a
    // task polling the transport while it runs.
    CallCtx ctx(&cli);
    auto res = Call(ctx, args);
    ctx.cancel();

    if (!res.ok()) {
      const Error& err = res.error();
      if (IsAbandonRequest(err)) return ProcessResult{false, err, false};
      ProcessResult w = WriteException(out, name, seqId, TApplicationException::INTERNAL_ERROR,
                                       "Internal error processing " + name + ": " + err.text());
      if (!w.cont) return w;
      return ProcessResult{true, err, false};
    }
    typename Op::Result result;
    result.success = std::move(res.value());
    result.__isset.success = true;
    return WriteMessage(out, name, T_REPLY, seqId, result);
  }

 private:
  // The handler's answer; a failure that escapes the handler (it guards
  // itself, so this is a fault) is answered like a handler error "500".
  auto Call(CallCtx& ctx, typename Op::Args& args)
      -> decltype(Op::Call(std::declval<Icli&>(), ctx, args)) {
    try {
      return Op::Call(*handler_, ctx, args);
    } catch (const std::exception& e) {
      return Error::Code(500).WithCause(Error::Text(e.what()));
    } catch (...) {
      return Error::Code(500);
    }
  }

  std::shared_ptr<Icli> handler_;
};

template <class T>
const T* IfSet(bool isset, const T& v) {
  return isset ? &v : nullptr;
}
// A structure argument that the handler may take from: marked in the call's
// context as the call's own.
template <class T>
const T* Taken(CallCtx& ctx, bool isset, T& v) {
  if (!isset) return nullptr;
  ctx.Own(&v);
  return &v;
}

}  // namespace

// The operations: their names, structures and handler calls. The processor
// classes bear the names icliProcessor<Op>.
#define VK_OP(OP, CALL)                                                 \
  struct OP##Op {                                                       \
    using Args = idl::Icli_##OP##_args;                                 \
    using Result = idl::Icli_##OP##_result;                             \
    static constexpr const char* kName = #OP;                           \
    static auto Call(Icli& h, CallCtx& ctx, Args& a) { return h.CALL; } \
  };                                                                    \
  using icliProcessor##OP = MethodProcessor<OP##Op>;

namespace {
VK_OP(Ping, Ping(ctx, a.i))
VK_OP(Auth, Auth(ctx, a.s))
VK_OP(Create, Create(ctx, Taken(ctx, a.__isset.tb, a.tb)))
VK_OP(Alter, Alter(ctx, Taken(ctx, a.__isset.tb, a.tb)))
VK_OP(Drop, Drop(ctx, a.name))
VK_OP(SelectId, SelectId(ctx, a.name))
VK_OP(SelectIdByIdx, SelectIdByIdx(ctx, a.name, a.column, a.value))
VK_OP(SelectById, SelectById(ctx, a.name, a.id))
VK_OP(SelectByIdx, SelectByIdx(ctx, a.name, a.column, a.value))
VK_OP(SelectsByIdLimit, SelectsByIdLimit(ctx, a.name, a.startId, a.limit))
VK_OP(SelectAllByIdx, SelectAllByIdx(ctx, a.name, a.column, a.value))
VK_OP(SelectByIdxLimit,
      SelectByIdxLimit(ctx, a.name, a.column, IfSet(a.__isset.value, a.value), a.startId, a.limit))
VK_OP(Update, Update(ctx, Taken(ctx, a.__isset.tb, a.tb)))
VK_OP(Delete, Delete(ctx, Taken(ctx, a.__isset.tb, a.tb)))
VK_OP(Insert, Insert(ctx, Taken(ctx, a.__isset.tb, a.tb)))
VK_OP(ShowTable, ShowTable(ctx, a.name))
VK_OP(ShowAllTables, ShowAllTables(ctx))
VK_OP(DeleteBatch, DeleteBatch(ctx, a.name, IfSet(a.__isset.ids, a.ids)))
VK_OP(SelectByIdxDescLimit,
      SelectByIdxDescLimit(ctx, a.name, a.column, a.value, a.startId, a.limit))
VK_OP(SelectByIdxAscLimit, SelectByIdxAscLimit(ctx, a.name, a.column, a.value, a.startId, a.limit))
VK_OP(SelectIdByIdxSeq, SelectIdByIdxSeq(ctx, a.name, a.column, a.value, a.seq))
}  // namespace

#undef VK_OP

ProcessResult IcliProcessor::Process(CliContext& cli, TProtocol& in, TProtocol& out) {
  std::string name;
  TMessageType type = T_CALL;
  int32_t seqId = 0;
  try {
    in.readMessageBegin(name, type, seqId);
  } catch (const std::exception& e) {
    return Failed(e);
  }
  // The message type is not examined: every head is answered as a call.
  auto it = processorMap.find(name);

  bool isAuth;
  {
    std::lock_guard<std::mutex> g(cli.mux);
    isAuth = cli.isAuth;
  }
  if (!isAuth && name != "Ping" && name != "Auth") {
    // Before login only Ping and Auth are served: any other call ends the
    // connection before its arguments are read, and nothing is answered (a
    // client that has not logged in cannot make the server decode more).
    cli.close();
    return ProcessResult{false, Error::Code(1301), true};
  }
  if (it == processorMap.end()) {
    try {
      SkipValue(in, T_STRUCT);
      in.readMessageEnd();
    } catch (const std::exception&) {
    }
    const std::string text = "Unknown function " + name;
    (void)WriteException(out, name, seqId, TApplicationException::UNKNOWN_METHOD, text);
    return ProcessResult{false, Error::Text(text), false};
  }
  return it->second->Process(cli, seqId, in, out);
}

void IcliProcessor::AddToProcessorMap(const std::string& name,
                                      std::shared_ptr<IcliProcessorFunction> p) {
  processorMap[name] = std::move(p);
}

std::pair<std::shared_ptr<IcliProcessorFunction>, bool> IcliProcessor::GetProcessorFunction(
    const std::string& name) const {
  auto it = processorMap.find(name);
  if (it == processorMap.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<IcliProcessor> NewIcliProcessor(std::shared_ptr<Icli> handler) {
  auto p = std::make_shared<IcliProcessor>(handler);
  p->AddToProcessorMap("Ping", std::make_shared<icliProcessorPing>(handler));
  p->AddToProcessorMap("Auth", std::make_shared<icliProcessorAuth>(handler));
  p->AddToProcessorMap("Create", std::make_shared<icliProcessorCreate>(handler));
  p->AddToProcessorMap("Alter", std::make_shared<icliProcessorAlter>(handler));
  p->AddToProcessorMap("Drop", std::make_shared<icliProcessorDrop>(handler));
  p->AddToProcessorMap("SelectId", std::make_shared<icliProcessorSelectId>(handler));
  p->AddToProcessorMap("SelectIdByIdx", std::make_shared<icliProcessorSelectIdByIdx>(handler));
  p->AddToProcessorMap("SelectById", std::make_shared<icliProcessorSelectById>(handler));
  p->AddToProcessorMap("SelectByIdx", std::make_shared<icliProcessorSelectByIdx>(handler));
  p->AddToProcessorMap("SelectsByIdLimit",
                       std::make_shared<icliProcessorSelectsByIdLimit>(handler));
  p->AddToProcessorMap("SelectAllByIdx", std::make_shared<icliProcessorSelectAllByIdx>(handler));
  p->AddToProcessorMap("SelectByIdxLimit",
                       std::make_shared<icliProcessorSelectByIdxLimit>(handler));
  p->AddToProcessorMap("Update", std::make_shared<icliProcessorUpdate>(handler));
  p->AddToProcessorMap("Delete", std::make_shared<icliProcessorDelete>(handler));
  p->AddToProcessorMap("Insert", std::make_shared<icliProcessorInsert>(handler));
  p->AddToProcessorMap("ShowTable", std::make_shared<icliProcessorShowTable>(handler));
  p->AddToProcessorMap("ShowAllTables", std::make_shared<icliProcessorShowAllTables>(handler));
  p->AddToProcessorMap("DeleteBatch", std::make_shared<icliProcessorDeleteBatch>(handler));
  p->AddToProcessorMap("SelectByIdxDescLimit",
                       std::make_shared<icliProcessorSelectByIdxDescLimit>(handler));
  p->AddToProcessorMap("SelectByIdxAscLimit",
                       std::make_shared<icliProcessorSelectByIdxAscLimit>(handler));
  p->AddToProcessorMap("SelectIdByIdxSeq",
                       std::make_shared<icliProcessorSelectIdByIdxSeq>(handler));
  return p;
}

}  // namespace vask::vkcli
