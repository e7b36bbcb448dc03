// The call dispatcher over in-memory transports: calls written by the
// generated client (or by hand, for malformed ones), answers read back by the
// generated client or by hand, and a fake handler that records what it was
// called with.
#include "vkcli/processor.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vkcli/codec.h"

namespace vask::vkcli {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// Optional fields show up only when their __isset flag is raised, so a field that was never sent
// looks different from one sent empty, which prints as cols=0. A table t with id 5, two columns
// and one index gives "tb(t id=5 cols=2 idx=1)", the text the routing table below expects.
std::string Show(const idl::TableBean* tb) {
  if (tb == nullptr) return "null";
  std::string s = "tb(" + tb->name;
  if (tb->__isset.id) s += " id=" + std::to_string(tb->id);
  if (tb->__isset.columns) s += " cols=" + std::to_string(tb->columns.size());
  if (tb->__isset.Idx) s += " idx=" + std::to_string(tb->Idx.size());
  return s + ")";
}
// Each element is followed by ";", so {1, 2, 3} becomes "[1;2;3;]". An empty list gives "[]" and a
// null pointer "null", which keeps the two apart in the recorded call.
template <class T>
std::string Show(const std::vector<T>* l) {
  if (l == nullptr) return "null";
  std::string s = "[";
  for (const auto& v : *l) {
    // The choice has to be made at compile time: std::to_string has no overload for std::string,
    // so a plain if would not compile for a list of texts.
    if constexpr (std::is_same_v<T, std::string>) {
      s += v + ";";
    } else {
      s += std::to_string(v) + ";";
    }
  }
  return s + "]";
}

// The description carries the operation's name back to the client, which is how a test tells one
// acknowledgement from another.
idl::Ack OkAck(const std::string& desc) {
  idl::Ack a;
  a.ok = true;
  a.errorDesc = desc;
  return a;
}
// The id is what tells rows apart in the tests. The one-entry map lets a test check that nested
// content crosses the wire as well.
idl::DataBean Row(int64_t id) {
  idl::DataBean d;
  d.id = id;
  d.__set_vBean({{"c", "v"}});
  return d;
}

// Records each call as "Op(arg,...)"; answers with values that name the
// operation, or with the error set for it.
class FakeIcli : public Icli {
 public:
  // In order of arrival. A call that is set to fail is recorded too.
  std::vector<std::string> calls;
  // An entry stays in force for every later call of that operation until it is removed, so a test
  // that wants a good answer afterwards must clear it.
  std::map<std::string, Error> fail;  // by operation
  // Sticky: once one call has seen its context cancelled, later calls do not reset it.
  bool sawCancelled = false;
  // The client context of the latest call, borrowed from the CallCtx and not owned here.
  CliContext* sawCli = nullptr;

  // Common body of all the handlers below: it records the call, notes the context, then picks
  // between the error set for the operation and the prepared value. Recording comes first, so
  // tests can count calls that went on to fail. The key looked up in `fail` is the bare operation
  // name, without arguments.
  template <class T>
  Result<T> Answer(CallCtx& ctx, const std::string& op, const std::string& args, T v) {
    calls.push_back(op + "(" + args + ")");
    sawCli = ctx.cli();
    sawCancelled = sawCancelled || ctx.cancelled();
    auto it = fail.find(op);
    if (it != fail.end()) return it->second;
    return v;
  }

  Result<idl::Ack> Ping(CallCtx& c, int64_t i) override {
    return Answer(c, "Ping", std::to_string(i), OkAck("Ping"));
  }
  Result<idl::Ack> Auth(CallCtx& c, const std::string& s) override {
    return Answer(c, "Auth", s, OkAck("Auth"));
  }
  Result<idl::Ack> Create(CallCtx& c, const idl::TableBean* tb) override {
    return Answer(c, "Create", Show(tb), OkAck("Create"));
  }
  Result<idl::Ack> Alter(CallCtx& c, const idl::TableBean* tb) override {
    return Answer(c, "Alter", Show(tb), OkAck("Alter"));
  }
  Result<idl::Ack> Drop(CallCtx& c, const std::string& name) override {
    return Answer(c, "Drop", name, OkAck("Drop"));
  }
  Result<int64_t> SelectId(CallCtx& c, const std::string& name) override {
    // T is spelled out because the literal 6 would deduce int, and Answer would then return a
    // Result<int> instead of the declared type.
    return Answer<int64_t>(c, "SelectId", name, 6);
  }
  Result<int64_t> SelectIdByIdx(CallCtx& c, const std::string& n, const std::string& col,
                                const std::string& v) override {
    return Answer<int64_t>(c, "SelectIdByIdx", n + "," + col + "," + v, 7);
  }
  Result<idl::DataBean> SelectById(CallCtx& c, const std::string& n, int64_t id) override {
    return Answer(c, "SelectById", n + "," + std::to_string(id), Row(8));
  }
  Result<idl::DataBean> SelectByIdx(CallCtx& c, const std::string& n, const std::string& col,
                                    const std::string& v) override {
    return Answer(c, "SelectByIdx", n + "," + col + "," + v, Row(9));
  }
  Result<std::vector<idl::DataBean>> SelectsByIdLimit(CallCtx& c, const std::string& n, int64_t s,
                                                      int64_t l) override {
    return Answer(c, "SelectsByIdLimit", n + "," + std::to_string(s) + "," + std::to_string(l),
                  std::vector<idl::DataBean>{Row(10)});
  }
  Result<std::vector<idl::DataBean>> SelectAllByIdx(CallCtx& c, const std::string& n,
                                                    const std::string& col,
                                                    const std::string& v) override {
    // Two rows, so that a list of more than one element is carried at least once; the client side
    // sees "11;12;".
    return Answer(c, "SelectAllByIdx", n + "," + col + "," + v,
                  std::vector<idl::DataBean>{Row(11), Row(12)});
  }
  Result<std::vector<idl::DataBean>> SelectByIdxLimit(CallCtx& c, const std::string& n,
                                                      const std::string& col,
                                                      const std::vector<std::string>* v, int64_t s,
                                                      int64_t l) override {
    // The list arrives as a pointer, so Show also covers a null one; {"v1", "v2"} is recorded as
    // "[v1;v2;]".
    return Answer(c, "SelectByIdxLimit",
                  n + "," + col + "," + Show(v) + "," + std::to_string(s) + "," + std::to_string(l),
                  std::vector<idl::DataBean>{Row(13)});
  }
  Result<idl::AckBean> Update(CallCtx& c, const idl::TableBean* tb) override {
    return Answer(c, "Update", Show(tb), Seq(14));
  }
  Result<idl::AckBean> Delete(CallCtx& c, const idl::TableBean* tb) override {
    return Answer(c, "Delete", Show(tb), Seq(15));
  }
  Result<idl::AckBean> Insert(CallCtx& c, const idl::TableBean* tb) override {
    return Answer(c, "Insert", Show(tb), Seq(16));
  }
  Result<idl::TableBean> ShowTable(CallCtx& c, const std::string& n) override {
    idl::TableBean tb;
    // Not the name that was asked for, so the client can tell the handler's answer from an echo of
    // its own argument.
    tb.name = "shown";
    return Answer(c, "ShowTable", n, tb);
  }
  Result<std::vector<idl::TableBean>> ShowAllTables(CallCtx& c) override {
    idl::TableBean tb;
    tb.name = "all";
    // No arguments, hence the empty text, which is recorded as "ShowAllTables()".
    return Answer(c, "ShowAllTables", "", std::vector<idl::TableBean>{tb, tb});
  }
  Result<idl::AckBean> DeleteBatch(CallCtx& c, const std::string& n,
                                   const std::vector<int64_t>* ids) override {
    return Answer(c, "DeleteBatch", n + "," + Show(ids), Seq(18));
  }
  Result<std::vector<idl::DataBean>> SelectByIdxDescLimit(CallCtx& c, const std::string& n,
                                                          const std::string& col,
                                                          const std::string& v, int64_t s,
                                                          int64_t l) override {
    return Answer(c, "SelectByIdxDescLimit",
                  n + "," + col + "," + v + "," + std::to_string(s) + "," + std::to_string(l),
                  std::vector<idl::DataBean>{Row(19)});
  }
  Result<std::vector<idl::DataBean>> SelectByIdxAscLimit(CallCtx& c, const std::string& n,
                                                         const std::string& col,
                                                         const std::string& v, int64_t s,
                                                         int64_t l) override {
    return Answer(c, "SelectByIdxAscLimit",
                  n + "," + col + "," + v + "," + std::to_string(s) + "," + std::to_string(l),
                  std::vector<idl::DataBean>{Row(20)});
  }
  Result<int64_t> SelectIdByIdxSeq(CallCtx& c, const std::string& n, const std::string& col,
                                   const std::string& v, int64_t seq) override {
    return Answer<int64_t>(c, "SelectIdByIdxSeq",
                           n + "," + col + "," + v + "," + std::to_string(seq), 21);
  }

 private:
  // The sequence number identifies the operation: Update, Delete, Insert and DeleteBatch use 14,
  // 15, 16 and 18, and no other numeric answer in this fake repeats them. A mix-up between two
  // handlers therefore shows in the value the client reads.
  static idl::AckBean Seq(int64_t s) {
    idl::AckBean b;
    b.seq = s;
    b.__set_ack(OkAck(""));
    return b;
  }
};

// A transport whose writes (or flushes) fail, as a socket the peer has left.
class BrokenTransport : public apache::thrift::transport::TVirtualTransport<BrokenTransport> {
 public:
  // With true the first write throws. With false writes are swallowed and the failure surfaces
  // only at the flush, so the two values cover both moments at which an answer can be lost.
  explicit BrokenTransport(bool failWrite) : failWrite_(failWrite) {}
  bool isOpen() const override { return false; }
  // Not an override: TVirtualTransport forwards the virtual write to this method of the derived
  // class, so the name and parameters have to match what it calls.
  void write(const uint8_t*, uint32_t) {
    if (failWrite_) throw TTransportException(TTransportException::NOT_OPEN, "broken pipe");
  }
  // Throws in both modes, so no answer can get through even when its writes were accepted.
  void flush() override { throw TTransportException(TTransportException::NOT_OPEN, "broken pipe"); }

 private:
  bool failWrite_;
};

// One connection: the client writes calls into `req`, Process reads them and
// answers into `resp`, from which the client reads.
struct Conn {
  // Members are initialised in the order they are declared, and later ones use earlier ones: proc
  // needs fake, the four protocols need the two buffers, client needs cr and cw, and cli needs
  // req. Keep that order when adding or moving a member.
  std::shared_ptr<FakeIcli> fake = std::make_shared<FakeIcli>();
  // Shares the fake with the test, which can set errors and read the recorded calls while the
  // processor holds it.
  std::shared_ptr<IcliProcessor> proc = NewIcliProcessor(fake);
  std::shared_ptr<TMemoryBuffer> req = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TMemoryBuffer> resp = std::make_shared<TMemoryBuffer>();
  // The server's end of the line: `in` reads the buffer that cw writes, and `out` writes the
  // buffer that cr reads.
  std::shared_ptr<CliProtocol> in = std::make_shared<CliProtocol>(req);
  std::shared_ptr<CliProtocol> out = std::make_shared<CliProtocol>(resp);
  std::shared_ptr<TCompactProtocol> cw = std::make_shared<TCompactProtocol>(req);
  std::shared_ptr<TCompactProtocol> cr = std::make_shared<TCompactProtocol>(resp);
  // The generated client takes its input protocol first and its output protocol second, so it
  // reads from resp and writes to req.
  idl::IcliClient client{cr, cw};
  std::shared_ptr<CliContext> cli = std::make_shared<CliContext>(1, req);

  // Logged in by default, so that only the tests about login have to deal with it.
  explicit Conn(bool loggedIn = true) { cli->isAuth = loggedIn; }

  // Handles one call. When several calls are queued in `req`, it has to be run once for each of
  // them.
  ProcessResult Process() { return proc->Process(*cli, *in, *out); }

  // A call head written by hand, then its argument fields via `args`.
  void Head(const std::string& name, TMessageType type, int32_t seq,
            const std::function<void(TCompactProtocol&)>& args = nullptr) {
    // Name, type and sequence number are taken as given, so a test can write heads the generated
    // client would not, such as an unknown name or a ONEWAY Ping.
    cw->writeMessageBegin(name, type, seq);
    cw->writeStructBegin("args");
    // Without `args` the struct is still opened and closed, so the call is complete but has no
    // fields. Ping then reaches the handler as "Ping(0)" and Auth as "Auth()". The test also
    // avoids calling an empty std::function, which would throw.
    if (args) args(*cw);
    cw->writeFieldStop();
    cw->writeStructEnd();
    cw->writeMessageEnd();
  }
  // Puts bytes on the line past the protocol writer, for input that no writer would produce. The
  // length comes from the string's size, so zero bytes inside it are kept.
  void Raw(const std::string& b) {
    req->write(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
  }

  struct Head_ {
    std::string name;
    TMessageType type;
    int32_t seq;
    TApplicationException x;  // when type is EXCEPTION
  };
  // Reads one answer's head (and its exception, if it is one).
  Head_ Answer() {
    Head_ h;
    cr->readMessageBegin(h.name, h.type, h.seq);
    // An exception is read to its end here. For a reply only the head is consumed and the reader
    // is left at the result struct, so the caller must read that struct before asking for the next
    // answer.
    if (h.type == T_EXCEPTION) {
      h.x.read(cr.get());
      cr->readMessageEnd();
    }
    return h;
  }
  // Counts the bytes not yet read, so it falls back to 0 once every answer has been consumed.
  // Tests use that to show that nothing follows the last message.
  size_t Written() const { return resp->available_read(); }
};

TEST(ProcessorTest, MapHoldsTheTwentyOneOperations) {
  auto p = NewIcliProcessor(std::make_shared<FakeIcli>());
  const std::vector<std::string> names = {"Ping",
                                          "Auth",
                                          "Create",
                                          "Alter",
                                          "Drop",
                                          "SelectId",
                                          "SelectIdByIdx",
                                          "SelectById",
                                          "SelectByIdx",
                                          "SelectsByIdLimit",
                                          "SelectAllByIdx",
                                          "SelectByIdxLimit",
                                          "Update",
                                          "Delete",
                                          "Insert",
                                          "ShowTable",
                                          "ShowAllTables",
                                          "DeleteBatch",
                                          "SelectByIdxDescLimit",
                                          "SelectByIdxAscLimit",
                                          "SelectIdByIdxSeq"};
  // The size together with the lookups pins the map exactly: every listed name is present and
  // there is no room for another.
  EXPECT_EQ(p->ProcessorMap().size(), names.size());
  for (const auto& n : names) EXPECT_TRUE(p->GetProcessorFunction(n).second) << n;
  // Names are matched with their case. A miss is reported as a null function paired with false.
  EXPECT_FALSE(p->GetProcessorFunction("ping").second);
  EXPECT_EQ(p->GetProcessorFunction("ping").first, nullptr);
}

// Every operation reaches its handler with its arguments in order and its
// answer reaches the client; a handler error comes back as INTERNAL_ERROR
// naming the operation, and the connection goes on.
TEST(ProcessorTest, EveryOperationRoutesAndAnswers) {
  idl::TableBean tb;
  tb.name = "t";
  // The setters raise the __isset flags, without which Show would leave these fields out of the
  // expected text.
  tb.__set_id(5);
  tb.__set_columns({{"a", "1"}, {"b", "2"}});
  tb.__set_Idx({{"a", 0}});
  // Sending and receiving are separate steps because everything runs on one thread: Process must
  // run between them, and a combined client call would look for its answer before there was one.
  struct Op {
    std::string name;
    std::function<void(idl::IcliClient&)> send;
    std::function<std::string(idl::IcliClient&)> recv;  // the answer in short
    std::string call;
    std::string answer;
  };
  auto ack = [](const idl::Ack& a) { return a.errorDesc; };
  auto ackBean = [](const idl::AckBean& b) { return std::to_string(b.seq); };
  auto rows = [](const std::vector<idl::DataBean>& l) {
    std::string s;
    for (const auto& d : l) s += std::to_string(d.id) + ";";
    return s;
  };
  // `call` is the text FakeIcli records and `answer` is the handler's value as the client decodes
  // it. Neighbouring arguments of the same type differ, for example 3 and 4 as the last two of
  // SelectByIdxLimit, so a swap in the dispatcher would change the recorded text.
  const std::vector<Op> ops = {
      {"Ping", [](auto& c) { c.send_Ping(-3); },
       [&](auto& c) {
         idl::Ack a;
         c.recv_Ping(a);
         return ack(a);
       },
       "Ping(-3)", "Ping"},
      {"Auth", [](auto& c) { c.send_Auth("u=p"); },
       [&](auto& c) {
         idl::Ack a;
         c.recv_Auth(a);
         return ack(a);
       },
       "Auth(u=p)", "Auth"},
      {"Create", [&](auto& c) { c.send_Create(tb); },
       [&](auto& c) {
         idl::Ack a;
         c.recv_Create(a);
         return ack(a);
       },
       "Create(tb(t id=5 cols=2 idx=1))", "Create"},
      {"Alter", [&](auto& c) { c.send_Alter(tb); },
       [&](auto& c) {
         idl::Ack a;
         c.recv_Alter(a);
         return ack(a);
       },
       "Alter(tb(t id=5 cols=2 idx=1))", "Alter"},
      {"Drop", [](auto& c) { c.send_Drop("t"); },
       [&](auto& c) {
         idl::Ack a;
         c.recv_Drop(a);
         return ack(a);
       },
       "Drop(t)", "Drop"},
      {"SelectId", [](auto& c) { c.send_SelectId("t"); },
       [](auto& c) { return std::to_string(c.recv_SelectId()); }, "SelectId(t)", "6"},
      {"SelectIdByIdx", [](auto& c) { c.send_SelectIdByIdx("t", "c", "v"); },
       [](auto& c) { return std::to_string(c.recv_SelectIdByIdx()); }, "SelectIdByIdx(t,c,v)", "7"},
      {"SelectById", [](auto& c) { c.send_SelectById("t", 44); },
       [](auto& c) {
         idl::DataBean d;
         c.recv_SelectById(d);
         return std::to_string(d.id);
       },
       "SelectById(t,44)", "8"},
      {"SelectByIdx", [](auto& c) { c.send_SelectByIdx("t", "c", "v"); },
       [](auto& c) {
         idl::DataBean d;
         c.recv_SelectByIdx(d);
         return std::to_string(d.id);
       },
       "SelectByIdx(t,c,v)", "9"},
      {"SelectsByIdLimit", [](auto& c) { c.send_SelectsByIdLimit("t", 1, 2); },
       [&](auto& c) {
         std::vector<idl::DataBean> l;
         c.recv_SelectsByIdLimit(l);
         return rows(l);
       },
       "SelectsByIdLimit(t,1,2)", "10;"},
      {"SelectAllByIdx", [](auto& c) { c.send_SelectAllByIdx("t", "c", "v"); },
       [&](auto& c) {
         std::vector<idl::DataBean> l;
         c.recv_SelectAllByIdx(l);
         return rows(l);
       },
       "SelectAllByIdx(t,c,v)", "11;12;"},
      {"SelectByIdxLimit",
       [](auto& c) {
         c.send_SelectByIdxLimit("t", "c", {"v1", "v2"}, 3, 4);
       },
       [&](auto& c) {
         std::vector<idl::DataBean> l;
         c.recv_SelectByIdxLimit(l);
         return rows(l);
       },
       "SelectByIdxLimit(t,c,[v1;v2;],3,4)", "13;"},
      {"Update", [&](auto& c) { c.send_Update(tb); },
       [&](auto& c) {
         idl::AckBean b;
         c.recv_Update(b);
         return ackBean(b);
       },
       "Update(tb(t id=5 cols=2 idx=1))", "14"},
      {"Delete", [&](auto& c) { c.send_Delete(tb); },
       [&](auto& c) {
         idl::AckBean b;
         c.recv_Delete(b);
         return ackBean(b);
       },
       "Delete(tb(t id=5 cols=2 idx=1))", "15"},
      {"Insert", [&](auto& c) { c.send_Insert(tb); },
       [&](auto& c) {
         idl::AckBean b;
         c.recv_Insert(b);
         return ackBean(b);
       },
       "Insert(tb(t id=5 cols=2 idx=1))", "16"},
      {"ShowTable", [](auto& c) { c.send_ShowTable("t"); },
       [](auto& c) {
         idl::TableBean t;
         c.recv_ShowTable(t);
         return t.name;
       },
       "ShowTable(t)", "shown"},
      {"ShowAllTables", [](auto& c) { c.send_ShowAllTables(); },
       [](auto& c) {
         std::vector<idl::TableBean> l;
         c.recv_ShowAllTables(l);
         // Length and first name in one text: two tables named "all" give "2all". An empty list
         // makes at(0) throw instead of reading past the end.
         return std::to_string(l.size()) + l.at(0).name;
       },
       "ShowAllTables()", "2all"},
      {"DeleteBatch",
       [](auto& c) {
         c.send_DeleteBatch("t", {1, 2, 3});
       },
       [&](auto& c) {
         idl::AckBean b;
         c.recv_DeleteBatch(b);
         return ackBean(b);
       },
       "DeleteBatch(t,[1;2;3;])", "18"},
      {"SelectByIdxDescLimit", [](auto& c) { c.send_SelectByIdxDescLimit("t", "c", "v", 5, 6); },
       [&](auto& c) {
         std::vector<idl::DataBean> l;
         c.recv_SelectByIdxDescLimit(l);
         return rows(l);
       },
       "SelectByIdxDescLimit(t,c,v,5,6)", "19;"},
      {"SelectByIdxAscLimit", [](auto& c) { c.send_SelectByIdxAscLimit("t", "c", "v", 7, 8); },
       [&](auto& c) {
         std::vector<idl::DataBean> l;
         c.recv_SelectByIdxAscLimit(l);
         return rows(l);
       },
       "SelectByIdxAscLimit(t,c,v,7,8)", "20;"},
      {"SelectIdByIdxSeq", [](auto& c) { c.send_SelectIdByIdxSeq("t", "c", "v", 9); },
       [](auto& c) { return std::to_string(c.recv_SelectIdByIdxSeq()); },
       "SelectIdByIdxSeq(t,c,v,9)", "21"},
  };
  // Keeps the table complete: an operation dropped from it would otherwise go untested without
  // notice.
  ASSERT_EQ(ops.size(), 21u);
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // A new connection for each operation, so the recorded calls start out empty and can be
    // compared as a whole.
    Conn c;
    op.send(c.client);
    ProcessResult r = c.Process();
    EXPECT_TRUE(r.cont);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    // Comparing the whole list checks three things at once: the right handler, the right
    // arguments, and that it ran exactly once.
    ASSERT_EQ(c.fake->calls, std::vector<std::string>{op.call});
    // The handler must see the very context object that was passed to Process, not a copy.
    EXPECT_EQ(c.fake->sawCli, c.cli.get());
    EXPECT_FALSE(c.fake->sawCancelled) << "the call was cancelled while it ran";
    EXPECT_EQ(op.recv(c.client), op.answer);

    // The same call failing in the handler, then the next call on the line.
    c.fake->fail[op.name] = Error::Text("411");
    op.send(c.client);
    r = c.Process();
    // A handler error does not end the connection, yet it is still handed back in r.err. `cont`
    // and `err` therefore have to be checked separately.
    EXPECT_TRUE(r.cont);
    EXPECT_FALSE(r.transport);
    EXPECT_EQ(r.err.text(), "411");
    try {
      op.recv(c.client);
      // Reached only when the client accepted the answer as a result.
      ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& x) {
      EXPECT_EQ(x.getType(), TApplicationException::INTERNAL_ERROR);
      EXPECT_EQ(std::string(x.what()), "Internal error processing " + op.name + ": 411");
    }
    // Needed for the Ping row, where the error was set under "Ping" itself and would make the
    // follow-up call below fail as well.
    c.fake->fail.clear();
    // A further call on the same buffers shows that the failed one was consumed, and its answer
    // written, up to the message boundary.
    c.client.send_Ping(1);
    EXPECT_TRUE(c.Process().cont);
    idl::Ack a;
    c.client.recv_Ping(a);
    EXPECT_EQ(a.errorDesc, "Ping");
  }
}

// Calls that are not answered with a result: what is written and returned.
TEST(ProcessorTest, FailureRows) {
  // One row describes a connection, the bytes put on it and the outcome. When `written` is false,
  // the fields from `type` to `text` are fillers that nothing looks at.
  struct Case {
    const char* what;
    bool loggedIn;
    std::function<void(Conn&)> write;
    bool cont;
    bool transport;
    // An empty text means that the wording is not checked; a row that ends the connection must
    // still come back with some error.
    std::string err;  // exact
    bool written;     // anything written at all
    TMessageType type;
    std::string name;
    int32_t seq;
    int xtype;         // application exception type, when EXCEPTION
    // A text ending in ": " is compared as a prefix only, for messages whose tail is not pinned.
    std::string text;  // its message
    std::vector<std::string> calls;
    // Defaulted, so only the two rows that are refused for want of a login have to set it.
    bool closed = false;
  };
  // The same text is expected in the returned error and in the exception sent to the client.
  const std::string noName =
      "*vkcli.TableBean error reading struct: Required field Name is not set";
  // Some rows work in pairs. A name of 4096 bytes is answered with an exception that echoes it,
  // while one of 1 << 20 is refused with nothing written. Before login, SelectById is refused and
  // the client closed, while Ping and Auth go through.
  const Case cases[] = {
      {"lower-case name",
       true,
       [](Conn& c) { c.Head("ping", T_CALL, 77); },
       false,
       false,
       "Unknown function ping",
       true,
       T_EXCEPTION,
       "ping",
       77,
       TApplicationException::UNKNOWN_METHOD,
       "Unknown function ping",
       {}},
      {"unknown name before login",
       false,
       [](Conn& c) {
         // Without a login the unknown name is not reported as such. The outcome is the same as
         // for SelectById before login: error 1301, nothing written and the client closed.
         c.Head("Nope", T_CALL, 3, [](auto& p) {
           p.writeFieldBegin("x", T_STRING, 1);
           p.writeString("y");
           p.writeFieldEnd();
         });
       },
       false,
       true,
       "1301",
       false,
       T_CALL,
       "",
       0,
       0,
       "",
       {},
       true},
      {"ONEWAY Ping answered as a call",
       true,
       [](Conn& c) {
         // The message type in the head does not change the handling: ONEWAY here and REPLY in the
         // next row both run the handler and get a T_REPLY with their own sequence number.
         c.Head("Ping", T_ONEWAY, 5, [](auto& p) {
           p.writeFieldBegin("i", T_I64, 1);
           p.writeI64(2);
           p.writeFieldEnd();
         });
       },
       true,
       false,
       "",
       true,
       T_REPLY,
       "Ping",
       5,
       0,
       "",
       {"Ping(2)"}},
      {"REPLY head answered as a call",
       true,
       [](Conn& c) { c.Head("Ping", T_REPLY, 6); },
       true,
       false,
       "",
       true,
       T_REPLY,
       "Ping",
       6,
       0,
       "",
       {"Ping(0)"}},
      {"Insert whose tb has no name",
       true,
       [](Conn& c) {
         // The message is complete, only the bean inside lacks its required name. That is why the
         // row expects an exception and the end of the connection, but not a transport failure.
         c.Head("Insert", T_CALL, 9, [](auto& p) {
           p.writeFieldBegin("tb", T_STRUCT, 1);
           p.writeStructBegin("tb");
           p.writeFieldStop();
           p.writeStructEnd();
           p.writeFieldEnd();
         });
       },
       false,
       false,
       noName,
       true,
       T_EXCEPTION,
       "Insert",
       9,
       TApplicationException::PROTOCOL_ERROR,
       noName,
       {}},
      {"arguments cut short",
       true,
       [](Conn& c) {
         // Head would close the struct properly, so only the message begin goes through the writer
         // and the broken body follows as raw bytes.
         c.cw->writeMessageBegin("SelectById", T_CALL, 4);
         // The literal is split because a hex escape takes in every hex digit that follows:
         // written in one piece, "\x05ab" would be a single escape and not a length followed by
         // two letters.
         c.Raw(
             "\x18\x05"
             "ab");  // field 1, a text of 5 bytes of which 2 came
       },
       false,
       true,
       "",
       true,
       T_EXCEPTION,
       "SelectById",
       4,
       TApplicationException::PROTOCOL_ERROR,
       "error reading field 1: ",
       {}},
      {"2 GB text declared in the arguments",
       true,
       [](Conn& c) {
         c.cw->writeMessageBegin("Auth", T_CALL, 8);
         // The five bytes after the field header are a varint for 2147483646, the declared length
         // of a text of which three bytes came. The size limit is what must refuse it, as the
         // expected message shows. The literal is split for the same reason as in the row above.
         c.Raw(
             "\x18\xfe\xff\xff\xff\x07"
             "abc");
       },
       false,
       true,
       "error reading field 1: MaxMessageSize reached",
       true,
       T_EXCEPTION,
       "Auth",
       8,
       TApplicationException::PROTOCOL_ERROR,
       "error reading field 1: MaxMessageSize reached",
       {}},
      {"a name of a megabyte: the head is refused, nothing is echoed",
       true,
       [](Conn& c) { c.Head(std::string(1 << 20, 'x'), T_CALL, 3); },
       false,
       false,
       "Message name longer than 4096 bytes",
       false,
       T_CALL,
       "",
       0,
       0,
       "",
       {}},
      {"a name of the longest length allowed is answered",
       true,
       [](Conn& c) { c.Head(std::string(4096, 'x'), T_CALL, 3); },
       false,
       false,
       "Unknown function " + std::string(4096, 'x'),
       true,
       T_EXCEPTION,
       std::string(4096, 'x'),
       3,
       TApplicationException::UNKNOWN_METHOD,
       "Unknown function " + std::string(4096, 'x'),
       {}},
      {"garbage head",
       true,
       [](Conn& c) { c.Raw("GET / HTTP/1.1\r\n"); },
       false,
       false,
       "Bad protocol identifier",
       false,
       T_CALL,
       "",
       0,
       0,
       "",
       {}},
      {"no bytes at all", true, [](Conn&) {}, false, true, "", false, T_CALL, "", 0, 0, "", {}},
      {"head cut short",
       true,
       [](Conn& c) { c.Raw("\x82\x21\x05\x04Pi"); },
       false,
       true,
       "",
       false,
       T_CALL,
       "",
       0,
       0,
       "",
       {}},
      {"call needing login before login",
       false,
       [](Conn& c) { c.Head("SelectById", T_CALL, 2); },
       false,
       true,
       "1301",
       false,
       T_CALL,
       "",
       0,
       0,
       "",
       {},
       true},
      {"Ping before login",
       false,
       [](Conn& c) { c.Head("Ping", T_CALL, 2); },
       true,
       false,
       "",
       true,
       T_REPLY,
       "Ping",
       2,
       0,
       "",
       {"Ping(0)"}},
      {"Auth before login",
       false,
       [](Conn& c) { c.Head("Auth", T_CALL, 2); },
       true,
       false,
       "",
       true,
       T_REPLY,
       "Auth",
       2,
       0,
       "",
       {"Auth()"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Conn c(tc.loggedIn);
    tc.write(c);
    ProcessResult r = c.Process();
    EXPECT_EQ(r.cont, tc.cont);
    EXPECT_EQ(r.transport, tc.transport) << r.err.text();
    // Rows such as "no bytes at all" leave the text empty and rely on the next check, which still
    // demands an error whenever the connection ends.
    if (!tc.err.empty()) EXPECT_EQ(r.err.text(), tc.err);
    if (!tc.cont) EXPECT_FALSE(r.err.ok());
    // Rows with an empty list assert here that the handler was never reached.
    EXPECT_EQ(c.fake->calls, tc.calls);
    EXPECT_EQ(c.cli->closed(), tc.closed);
    // There is no answer to read in these rows, and trying to read one from the empty buffer would
    // throw.
    if (!tc.written) {
      EXPECT_EQ(c.Written(), 0u);
      continue;
    }
    auto h = c.Answer();
    EXPECT_EQ(h.type, tc.type);
    EXPECT_EQ(h.name, tc.name);
    EXPECT_EQ(h.seq, tc.seq);
    if (tc.type == T_EXCEPTION) {
      EXPECT_EQ(h.x.getType(), tc.xtype);
      const std::string msg = h.x.what();
      // The size test guards the subtraction: size() is unsigned, so a shorter text would wrap
      // around and make substr throw. With "error reading field 1: " the message must begin with
      // that text and have something after it.
      if (tc.text.size() >= 2 && tc.text.substr(tc.text.size() - 2) == ": ") {
        EXPECT_EQ(msg.substr(0, tc.text.size()), tc.text);
        EXPECT_GT(msg.size(), tc.text.size());
      } else {
        EXPECT_EQ(msg, tc.text);
      }
      // Checked only for exceptions, because Answer leaves a reply's result struct unread and
      // bytes would still be waiting.
      EXPECT_EQ(c.Written(), 0u) << "one message only";
    }
  }
}

TEST(ProcessorTest, TwoCallsBackToBackAnsweredInOrder) {
  Conn c;
  // All three calls are queued before the first Process, so each run must take exactly one message
  // from the buffer and leave the next one untouched.
  c.Head("Ping", T_CALL, 100);
  c.Head("ShowTable", T_CALL, 101);
  // Only field 2 is sent. The table name is absent and reaches the handler as an empty text, hence
  // "SelectById(,12)" below.
  c.Head("SelectById", T_CALL, 102, [](auto& p) {
    p.writeFieldBegin("id", T_I64, 2);
    p.writeI64(12);
    p.writeFieldEnd();
  });
  c.fake->fail["ShowTable"] = Error::Text("411");
  // The error set for the middle call must not stop the third from being served.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(c.Process().cont);
  EXPECT_EQ(c.fake->calls, (std::vector<std::string>{"Ping(0)", "ShowTable()", "SelectById(,12)"}));

  auto h = c.Answer();
  EXPECT_EQ(h.name, "Ping");
  EXPECT_EQ(h.seq, 100);
  idl::Icli_Ping_result pr;
  // Answer has read only the head, so the result struct and the message end are read here to bring
  // the reader to the next answer.
  ReadResult(*c.cr, pr);
  c.cr->readMessageEnd();
  EXPECT_EQ(pr.success.errorDesc, "Ping");
  h = c.Answer();
  EXPECT_EQ(h.name, "ShowTable");
  EXPECT_EQ(h.seq, 101);
  EXPECT_EQ(h.type, T_EXCEPTION);
  EXPECT_EQ(std::string(h.x.what()), "Internal error processing ShowTable: 411");
  h = c.Answer();
  EXPECT_EQ(h.name, "SelectById");
  EXPECT_EQ(h.seq, 102);
  idl::Icli_SelectById_result sr;
  ReadResult(*c.cr, sr);
  EXPECT_EQ(sr.success.id, 8);
  // With nothing left in `req`, a further run reports the end of input as a transport failure.
  EXPECT_EQ(c.Process().transport, true) << "the input is used up";
}

TEST(ProcessorTest, AbandonWritesNothingAndEnds) {
  Conn c;
  // The request is abandoned by an error that carries ErrAbandonRequest only as its cause, under a
  // text of its own, so recognition has to follow the cause and not the text.
  c.fake->fail["SelectById"] = Error::Text("wrapped").WithCause(ErrAbandonRequest());
  c.client.send_SelectById("t", 1);
  ProcessResult r = c.Process();
  EXPECT_FALSE(r.cont);
  EXPECT_TRUE(IsAbandonRequest(r.err));
  // The client gets neither a reply nor an exception, unlike after an ordinary handler error.
  EXPECT_EQ(c.Written(), 0u);
}

// Answers that cannot be written end the connection with the write failure.
TEST(ProcessorTest, WriteFailuresEndTheConnection) {
  struct Case {
    const char* what;
    bool failWrite;  // else only the flush fails
    bool handlerFails;
  };
  const Case cases[] = {
      {"reply, write fails", true, false},
      {"reply, flush fails", false, false},
      {"exception, write fails", true, true},
      {"exception, flush fails", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Conn c;
    // Chooses which kind of answer meets the broken transport: an exception when the handler
    // fails, a normal reply otherwise.
    if (tc.handlerFails) c.fake->fail["Ping"] = Error::Text("411");
    c.client.send_Ping(1);
    // Only the output is broken. The call is still read from the intact `in`, so the failure can
    // come from nothing but the answer.
    CliProtocol broken(std::make_shared<BrokenTransport>(tc.failWrite));
    ProcessResult r = c.proc->Process(*c.cli, *c.in, broken);
    EXPECT_FALSE(r.cont);
    EXPECT_TRUE(r.transport);
    // In the rows where the handler fails too, the write failure is what is returned, and not the
    // handler's "411".
    EXPECT_EQ(r.err.text(), "broken pipe");
    // The handler ran once, and the failed write did not make the call run again.
    EXPECT_EQ(c.fake->calls.size(), 1u);
  }
}

// Reads from one buffer and writes to another: one protocol object over it
// serves as input and output, as on a connection.
class Duplex : public apache::thrift::transport::TVirtualTransport<Duplex> {
 public:
  // Shares both buffers with the Conn, so the test's client can go on writing and reading through
  // them as usual.
  Duplex(std::shared_ptr<TMemoryBuffer> r, std::shared_ptr<TMemoryBuffer> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  bool isOpen() const override { return true; }
  // Like write below, reached through the forwarding in TVirtualTransport, so the signature has to
  // stay as it is.
  uint32_t read(uint8_t* buf, uint32_t len) { return r_->read(buf, len); }
  void write(const uint8_t* buf, uint32_t len) { w_->write(buf, len); }
  // Nothing to do, as write has already put the bytes into the buffer the client reads.
  void flush() override {}

 private:
  std::shared_ptr<TMemoryBuffer> r_, w_;
};

// Reading leaves the protocol's field state mid-structure when the arguments
// fail to decode; the answer written on the same object must still be well
// formed, and calls before and after must be answered properly.
TEST(ProcessorTest, OneProtocolObjectForInputAndOutput) {
  Conn c;
  // Reads from req and writes to resp, the same directions as Conn's separate `in` and `out`, but
  // with one protocol object whose field state both directions share.
  CliProtocol both(std::make_shared<Duplex>(c.req, c.resp));
  c.client.send_Ping(1);
  c.fake->fail["ShowTable"] = Error::Text("411");
  c.client.send_ShowTable("t");
  c.client.send_SelectById("t", 2);
  // Insert whose tb fails after fields 1 to 3 were read.
  c.Head("Insert", T_CALL, 50, [](auto& p) {
    p.writeFieldBegin("tb", T_STRUCT, 1);
    p.writeStructBegin("tb");
    // The id and the columns are well formed and no name is sent. Since a name could still follow,
    // the struct can be refused for lacking one only after its stop has been read.
    p.writeFieldBegin("id", T_I64, 2);
    p.writeI64(1);
    p.writeFieldEnd();
    p.writeFieldBegin("columns", T_MAP, 3);
    p.writeMapBegin(T_STRING, T_STRING, 0);
    p.writeMapEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldEnd();
  });
  // Three calls continue the connection, including ShowTable with its handler error. The fourth,
  // whose arguments fail to decode, ends it.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(c.proc->Process(*c.cli, both, both).cont);
  EXPECT_FALSE(c.proc->Process(*c.cli, both, both).cont);

  idl::Ack a;
  // All the answers lie one after another in `resp`, so they have to be read in the order the
  // calls were made.
  c.client.recv_Ping(a);
  EXPECT_EQ(a.errorDesc, "Ping");
  // The generated client reads the exception message in full before throwing it, so the next
  // receive starts at the following answer.
  EXPECT_THROW(
      {
        idl::TableBean t;
        c.client.recv_ShowTable(t);
      },
      TApplicationException);
  idl::DataBean d;
  c.client.recv_SelectById(d);
  EXPECT_EQ(d.id, 8);
  EXPECT_EQ(d.vBean.at("c"), "v");
  auto h = c.Answer();
  EXPECT_EQ(h.name, "Insert");
  EXPECT_EQ(h.seq, 50);
  EXPECT_EQ(h.x.getType(), TApplicationException::PROTOCOL_ERROR);
  EXPECT_EQ(std::string(h.x.what()),
            "*vkcli.TableBean error reading struct: Required field Name is not set");
  // Nothing trails the exception, so no part of a half-built reply was left on the line.
  EXPECT_EQ(c.Written(), 0u);
}

// A call cut off at every byte: the handler is never reached, the connection
// ends, and what is written (if anything) is one well-formed exception.
TEST(ProcessorTest, CallCutShortAtEveryByte) {
  idl::TableBean tb;
  tb.name = "t";
  tb.__set_id(5);
  // A text of 300 bytes needs a length of two bytes in the compact format, so one of the cuts
  // falls inside a length and not only between fields or within text.
  tb.__set_columns({{"a", "1"}, {"b", std::string(300, 'x')}});
  tb.__set_Idx({{"a", 0}});
  std::vector<std::pair<std::string, std::function<void(idl::IcliClient&)>>> calls = {
      {"Insert", [&](idl::IcliClient& c) { c.send_Insert(tb); }},
      {"SelectByIdxLimit",
       [](idl::IcliClient& c) {
         c.send_SelectByIdxLimit("t", "c", {"v1", "v2"}, 3, 4);
       }},
      {"DeleteBatch",
       [](idl::IcliClient& c) {
         // A negative number and the largest one give varints of different sizes. INT64_MAX takes
         // ten bytes, which adds cuts in the middle of a number.
         c.send_DeleteBatch("t", {1, -2, INT64_MAX});
       }},
  };
  for (const auto& [name, send] : calls) {
    SCOPED_TRACE(name);
    Conn whole;
    send(whole.client);
    // Copies the bytes without consuming them, so the same connection can still process the whole
    // call after the loop.
    const std::string bytes = whole.req->getBufferAsString();
    // Runs from no bytes at all to all but the last one. That last byte closes the argument
    // struct, so even the longest cut must be refused although every argument has arrived.
    for (size_t n = 0; n < bytes.size(); n++) {
      SCOPED_TRACE(n);
      Conn c;
      c.Raw(bytes.substr(0, n));
      ProcessResult r = c.Process();
      EXPECT_FALSE(r.cont);
      EXPECT_FALSE(r.err.ok());
      EXPECT_TRUE(c.fake->calls.empty());
      // Writing nothing is accepted, as when the cut falls inside the head and there is no
      // complete name or sequence number to answer with.
      if (c.Written() == 0) continue;
      auto h = c.Answer();
      EXPECT_EQ(h.type, T_EXCEPTION);
      // An answer, where there is one, must carry the full name of the call and never a shortened
      // one.
      EXPECT_EQ(h.name, name);
      EXPECT_EQ(h.x.getType(), TApplicationException::PROTOCOL_ERROR);
      EXPECT_EQ(c.Written(), 0u);
    }
    // The counterpart to the cuts: the same bytes in full are accepted and reach the handler once,
    // so the refusals above are due to the missing bytes alone.
    ProcessResult r = whole.Process();
    EXPECT_TRUE(r.cont) << r.err.text();
    EXPECT_EQ(whole.fake->calls.size(), 1u);
  }
}

}  // namespace
}  // namespace vask::vkcli
