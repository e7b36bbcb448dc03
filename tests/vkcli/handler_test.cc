// The client request handler, called directly with a connection state over an
// in-memory transport, on a real stand-alone node's table layer (cluster core,
// local store and binary log as the node starts them) and a key store holding
// client accounts. A spy between the handler and the table layer counts the
// calls, records their call origin and, where a test asks, answers or throws
// in the table layer's place (answers the real layer never gives).
#include "vkcli/handler.h"

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keystore/keystore.h"
#include "level1/cluster_fixture.h"
#include "level2/init.h"
#include "level2/level2.h"
#include "logging/logging.h"
#include "vkcli/icli.h"

namespace vask::vkcli {
namespace {

using level1::testing::ClusterNode;
using level1::testing::ClusterOpts;
using stub::TableStub;
using Stubs = std::vector<stub::TableStub>;

const std::string kUser = "app";
// TearDown searches the logged lines for this text, so it must be a string that could not turn up
// in a log line by chance.
const std::string kPassword = "s3cret-pw";

// An in-memory transport that closes: the connection state's tt.
class ClosableBuffer : public apache::thrift::transport::TMemoryBuffer {
 public:
  // TMemoryBuffer itself reports open at all times and its close does nothing, so without these
  // two overrides a test could not see through the transport that the handler ended a connection.
  bool isOpen() const override { return !closed_.load(); }
  void close() override { closed_.store(true); }

 private:
  std::atomic<bool> closed_{false};
};

// Between the handler and the real table layer: counts and records calls, and
// on request answers `fail` (every operation), `insertAnswer` (Insert) or
// throws (the operation named throwOn) instead of the real layer.
class SpyTables : public TableLayer {
 public:
  explicit SpyTables(std::shared_ptr<TableLayer> real) : real_(std::move(real)) {}

  // Counts the catalogue reads GetTable and GetTableList too. A test that first creates a table
  // and then wants an exact count sets this back to 0 in between.
  std::atomic<int> calls{0};
  // Appended under mu_ but read by tests without it, so read it only once the calls have returned.
  std::vector<int> origins;          // the call origin of each call that takes one
  // A copy, so a test can look at it after the handler's call has returned and its own record is
  // gone. It keeps the previous record when a call hands none over; reset it before a call whose
  // record matters.
  std::optional<TableStub> lastRow;  // the record of the last Insert/Update/Delete/Create
  std::optional<Error> fail;         // answered by every operation when set
  // Looked at before `fail`, so with both set this one answers an Insert. As a Result it can carry
  // an id, also one the real layer would not give such as 0 or -5, or an error.
  std::optional<Result<int64_t>> insertAnswer;
  // Takes the table layer's name of the operation, which can differ from the handler's:
  // "CreateTable", not "Create". The empty default matches no operation.
  std::string throwOn;           // the operation that throws
  bool throwNonStd = false;      // throw an int instead of a std::exception
  // Runs on the calling thread after the call is recorded and before a throw or an answer. The
  // mutex of the spy is free by then, so the callback may use the spy.
  std::function<void()> during;  // runs inside every call

  // As in the operations below, hit comes first, so a call is counted and recorded even when
  // `fail` answers it and the real layer sees nothing. The -1 says that this operation takes no
  // call origin.
  Error CreateTable(const Stub& def) override {
    hit("CreateTable", -1, &def);
    return fail ? *fail : real_->CreateTable(def);
  }
  Error AlterTable(const Stub& def) override {
    hit("AlterTable", -1, &def);
    return fail ? *fail : real_->AlterTable(def);
  }
  Error DropTable(const Stub& def) override {
    hit("DropTable", -1, &def);
    return fail ? *fail : real_->DropTable(def);
  }
  Result<int64_t> SelectId(int call, const Stub& row) override {
    hit("SelectId", call);
    if (fail) return *fail;
    return real_->SelectId(call, row);
  }
  Result<int64_t> SelectIdByIdx(int call, const std::string& t, const std::string& i,
                                const std::string& v) override {
    hit("SelectIdByIdx", call);
    if (fail) return *fail;
    return real_->SelectIdByIdx(call, t, i, v);
  }
  Result<Stub> SelectById(int call, const Stub& row) override {
    hit("SelectById", call);
    if (fail) return *fail;
    return real_->SelectById(call, row);
  }
  Result<Stub> SelectByIdx(int call, const std::string& t, const std::string& i,
                           const std::string& v) override {
    hit("SelectByIdx", call);
    if (fail) return *fail;
    return real_->SelectByIdx(call, t, i, v);
  }
  Result<Stubs> SelectsByIdLimit(int call, const Stub& row, int64_t s, int64_t l) override {
    hit("SelectsByIdLimit", call);
    if (fail) return *fail;
    return real_->SelectsByIdLimit(call, row, s, l);
  }
  Result<Stubs> SelectsByIdx(int call, const std::string& t, const std::string& i,
                             const std::string& v) override {
    hit("SelectsByIdx", call);
    if (fail) return *fail;
    return real_->SelectsByIdx(call, t, i, v);
  }
  Result<Stubs> SelectsByIdxLimit(int call, const std::string& t, const std::string& i,
                                  const std::vector<std::string>& vs, int64_t s,
                                  int64_t l) override {
    hit("SelectsByIdxLimit", call);
    if (fail) return *fail;
    return real_->SelectsByIdxLimit(call, t, i, vs, s, l);
  }
  Error Update(int call, const Stub& row) override {
    hit("Update", call, &row);
    return fail ? *fail : real_->Update(call, row);
  }
  Error Delete(int call, const Stub& row) override {
    hit("Delete", call, &row);
    return fail ? *fail : real_->Delete(call, row);
  }
  Result<int64_t> Insert(int call, const Stub& row) override {
    hit("Insert", call, &row);
    // Must stay ahead of the `fail` check: the order decides which of the two wins when a test
    // sets both.
    if (insertAnswer) return *insertAnswer;
    if (fail) return *fail;
    return real_->Insert(call, row);
  }
  Error DeleteBatch(int call, const std::string& t, const std::vector<int64_t>& ids) override {
    hit("DeleteBatch", call);
    return fail ? *fail : real_->DeleteBatch(call, t, ids);
  }
  Result<Stubs> SelectByIdxDescLimit(int call, const std::string& t, const std::string& i,
                                     const std::string& v, int64_t s, int64_t l) override {
    hit("SelectByIdxDescLimit", call);
    if (fail) return *fail;
    return real_->SelectByIdxDescLimit(call, t, i, v, s, l);
  }
  Result<Stubs> SelectByIdxAscLimit(int call, const std::string& t, const std::string& i,
                                    const std::string& v, int64_t s, int64_t l) override {
    hit("SelectByIdxAscLimit", call);
    if (fail) return *fail;
    return real_->SelectByIdxAscLimit(call, t, i, v, s, l);
  }
  Result<int64_t> SelectIdByIdxSeq(int call, const std::string& t, const std::string& i,
                                   const std::string& v, int64_t seq) override {
    hit("SelectIdByIdxSeq", call);
    if (fail) return *fail;
    return real_->SelectIdByIdxSeq(call, t, i, v, seq);
  }
  // The two catalogue reads return pointers and have no place for an Error, so `fail` does not act
  // on them; a test makes them go wrong with throwOn.
  std::shared_ptr<const level2::TableStruct> GetTable(const std::string& name) override {
    hit("GetTable", -1);
    return real_->GetTable(name);
  }
  std::shared_ptr<const level2::TableMap> GetTableList() override {
    hit("GetTableList", -1);
    return real_->GetTableList();
  }

 private:
  // The common entry of the operations. It counts, then records, then runs `during`, then throws
  // if asked, so a call that ends in an exception has still left its count, origin and record
  // behind.
  void hit(const std::string& op, int call, const Stub* row = nullptr) {
    calls++;
    {
      std::lock_guard<std::mutex> g(mu_);  // connections call at once
      // Origin 0 is a real value that tests check for, so the mark for "takes no origin" has to be
      // negative.
      if (call >= 0) origins.push_back(call);
      if (row != nullptr) lastRow = *row;
    }
    // Outside the block that holds mu_: a callback that waits for another thread, or calls the spy
    // again, would otherwise deadlock.
    if (during) during();
    if (op == throwOn) {
      // An int is not caught by a handler for std::exception, so this shows whether the code under
      // test also has a catch for everything else.
      if (throwNonStd) throw 42;
      throw std::runtime_error("table layer blew up in " + op);
    }
  }
  std::shared_ptr<TableLayer> real_;
  std::mutex mu_;
};

// ---- answers as texts, so a table of cases can name what it expects ----

std::string Show(const idl::Ack& a) {
  // The blank before the text stays when the text is empty: a plain success reads "ok 0 " with a
  // trailing space, and the expected strings below have to carry it.
  return std::string(a.ok ? "ok" : "fail") + " " + std::to_string(a.errCode) + " " + a.errorDesc;
}
std::string Show(const idl::AckBean& b) {
  // An ack that was not marked as set shows as "no ack" instead of a default one, so a bean that
  // forgot to set it cannot pass for a plain failure.
  return "seq " + std::to_string(b.seq) + ", " + (b.__isset.ack ? Show(b.ack) : "no ack");
}
std::string Show(int64_t n) { return std::to_string(n); }
// std::map iterates in key order, so the text does not depend on the order of insertion. A size
// above 1 means something follows the opening brace, hence a comma: {b=2, a=1} gives "{a=1,b=2}".
std::string Show(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + k + "=" + v;
  return out + "}";
}
std::string Show(const idl::DataBean& d) {
  // The columns appear only if vBean is set, which keeps "no row" apart from "a row with no
  // columns": the first reads "id 0", a set but empty map would read "id 0 {}".
  return "id " + std::to_string(d.id) + (d.__isset.vBean ? " " + Show(d.vBean) : "");
}
// Optional parts show only when their flag is set, and a set but empty map still leaves its word:
// "other cols k idx" is a table with one column and an index map that is present and empty. Column
// values are left out; index values are shown.
std::string Show(const idl::TableBean& t) {
  std::string out = t.name;
  if (t.__isset.id) out += " id " + std::to_string(t.id);
  if (t.__isset.columns) {
    out += " cols";
    for (const auto& [k, v] : t.columns) out += " " + k;
  }
  if (t.__isset.Idx) {
    out += " idx";
    // The int8_t is promoted to int here, so an index kind of 0 prints as the digit 0 and not as a
    // character.
    for (const auto& [k, v] : t.Idx) out += " " + k + "=" + std::to_string(v);
  }
  return out;
}
// The call on the element picks the overload for T from those declared above, so one for a new
// element type belongs before this template.
template <class T>
std::string Show(const std::vector<T>& list) {
  std::string out = "[";
  for (const T& x : list) out += (out.size() > 1 ? "; " : "") + Show(x);
  return out + "]";
}
// Comes after the vector form on purpose: for a std::vector or an int64_t, argument-dependent
// lookup does not search this namespace, so only overloads declared earlier are found. A failed
// call reads "error " plus its text, as in "error 506".
template <class T>
std::string Show(const Result<T>& r) {
  return r.ok() ? Show(r.value()) : "error " + r.error().text();
}
// Only the ids of a list of rows.
std::string Ids(const Result<std::vector<idl::DataBean>>& r) {
  // For list queries where the order and the choice of rows matter and the columns would only
  // clutter the expectation: rows 3 and 1 give "[3,1]", in the order of the answer.
  if (!r.ok()) return "error " + r.error().text();
  std::string out = "[";
  for (const auto& d : r.value()) out += (out.size() > 1 ? "," : "") + std::to_string(d.id);
  return out + "]";
}

// An argument left out leaves the matching __isset flag false, while an empty map passed in sets
// it. The handler treats absent and empty differently, so tests of missing parts must leave the
// argument out.
idl::TableBean Bean(const std::string& name, std::optional<int64_t> id = std::nullopt,
                    std::optional<std::map<std::string, std::string>> cols = std::nullopt,
                    std::optional<std::map<std::string, int8_t>> idx = std::nullopt) {
  idl::TableBean b;
  b.name = name;
  // The setter stores the value and raises the flag together. A plain assignment would leave the
  // id looking absent to code that reads the flag, and an id of 0 could not be told from none.
  if (id) b.__set_id(*id);
  if (cols) b.__set_columns(*cols);
  if (idx) b.__set_Idx(*idx);
  return b;
}

// True when another thread can take the mutex right now.
bool FreeFromAnotherThread(std::mutex& mu) {
  // A second thread is required, since try_lock on a std::mutex the calling thread already owns is
  // undefined. The async policy forces that thread; a deferred task would run inside get(), on the
  // caller.
  return std::async(std::launch::async,
                    [&] {
                      if (!mu.try_lock()) return false;
                      // Given back at once: this is a probe, and a lock kept here would block the
                      // handler's next call on the connection.
                      mu.unlock();
                      return true;
                    })
      .get();
}

// Gives each test a started node, its own accounts and a handler that reaches the tables through
// the spy. A test gets a connection state from Conn or LoggedIn, wraps it in a CallCtx, calls h,
// and then compares the answer as text, what the spy saw and what was logged.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOpts o;
    o.clus = 0;  // stand-alone
    n = std::make_unique<ClusterNode>(o);
    n->Start();
    // Needs the started node with its services and logs, so it follows Start. The spy below then
    // wraps the table layer made from it.
    l2 = level2::Init(n->node, *n->svc, &n->logs->LoggerError);
    // Set before a test can make a table call, because a node that is not running answers table
    // operations with 502.
    n->node.SYS_STAT.store(sys::RUN);

    accounts.PutClient(kUser, kPassword, 1);
    accounts.PutClient("eq", "a=b", 1);  // a password holding "="
    accounts.PutClient("nopw", "", 1);   // an empty password

    // Called on whichever thread logs, hence the lock. The line is a view, so it is copied into a
    // string before the sink returns.
    logger.SetConsoleSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(logMu);
      logged.emplace_back(line);
    });
    spy = std::make_shared<SpyTables>(TablesOf(l2));
    HandlerDeps d;
    d.tables = spy;
    d.getClient = [this](const std::string& name) {
      // Thrown from inside the handler's own lookup during Auth, so the exception has to be
      // stopped there. The flag is atomic and is read at each lookup, so a test can set it after
      // the handler was made.
      if (lookupThrows) throw std::runtime_error("lookup failed for " + name);
      return accounts.GetClient(name);
    };
    d.logger = &logger;
    d.authLog = &logger;  // the same lines: TearDown checks them for passwords too
    h = NewHandler(std::move(d));
  }

  void TearDown() override {
    // Nothing the handler logged ever holds a password.
    for (const std::string& line : Logged()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      // The password of the account "eq". Texts that contain it are tried as logins, so a handler
      // that logged the login text would be caught here too.
      EXPECT_EQ(line.find("a=b"), std::string::npos) << line;
    }
    // From user to used: the handler holds the spy, the spy holds the table layer built on l2, and
    // l2 works on the node. Stopping the node first would leave live objects above a stopped one.
    h.reset();
    spy.reset();
    l2.reset();
    n->Stop();
  }

  // A new connection, not logged in.
  std::shared_ptr<CliContext> Conn() {
    // The vector keeps the transport, and its new size is the connection's number, so numbers run
    // 1, 2, 3 within a test. Nothing locks the vector: make connections on one thread before
    // starting others.
    auto tt = std::make_shared<ClosableBuffer>();
    transports.push_back(tt);
    return std::make_shared<CliContext>(static_cast<int64_t>(transports.size()), tt);
  }
  // A new connection, logged in.
  std::shared_ptr<CliContext> LoggedIn() {
    auto c = Conn();
    // This CallCtx ends with the function while the login stays, because isAuth lives in the
    // CliContext. Callers put a new CallCtx around the state they get back.
    CallCtx ctx(c.get());
    Result<idl::Ack> a = h->Auth(ctx, kUser + "=" + kPassword);
    // EXPECT and not ASSERT, since ASSERT returns without a value and so does not compile in a
    // function that returns one. After a failed login the caller still gets a connection, one that
    // is not logged in.
    EXPECT_EQ(Show(a), "ok 0 ");
    return c;
  }

  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> g(logMu);
    return logged;
  }

  // The table "people": columns name, city, note; indexes name and city.
  void CreatePeople(CallCtx& ctx) {
    // The outermost braces build the optional, the next ones the map and the inner ones its
    // entries. Column values are empty in a definition; just the names count for what ShowTable
    // gives back.
    idl::TableBean def = Bean("people", std::nullopt, {{{"name", ""}, {"city", ""}, {"note", ""}}},
                              {{{"name", 0}, {"city", 0}}});
    // An ASSERT in a helper ends the helper and not the test, so when this fails the test goes on
    // without its table and more failures follow; read the first one.
    ASSERT_EQ(Show(h->Create(ctx, &def)), "ok 0 ");
  }

  std::unique_ptr<ClusterNode> n;
  std::shared_ptr<level2::Level2> l2;
  keystore::storeAdmin accounts{nullptr};  // in memory only
  std::atomic<bool> lookupThrows{false};
  logging::Logging logger;
  std::mutex logMu;
  // Guarded by logMu. Read it through Logged, which returns a copy, so that a line logged
  // meanwhile cannot move the strings being looked at.
  std::vector<std::string> logged;
  std::shared_ptr<SpyTables> spy;
  // Called directly, with no server or protocol around it, so what a real connection would do
  // after an answer, such as ending it, has to be checked through the flags in CliContext.
  std::shared_ptr<Icli> h;
  std::vector<std::shared_ptr<ClosableBuffer>> transports;
};

// One call of the handler, as text.
using Call = std::function<std::string(Icli&, CallCtx&)>;

// The name is the handler's operation, not the table layer's. It labels failures, selects the
// expected shape in ShapedError and is looked for in log lines.
struct OpCase {
  const char* name;
  Call call;
};

// Every operation that needs login, with arguments that pass the argument
// checks.
std::vector<OpCase> LoginOps() {
  // Static, so the lambdas can use these without capturing them and they outlive this function,
  // whose result is run later. No table "t" has to exist: callers use the list for login, locking
  // and failures, not for data.
  static const idl::TableBean def = Bean("t", std::nullopt, {{{"a", ""}}}, {{{"a", 0}}});
  static const idl::TableBean row = Bean("t", 1, {{{"a", "x"}}});
  static const std::vector<std::string> values{"x"};
  static const std::vector<int64_t> ids{1};
  return {
      {"Create", [](Icli& h, CallCtx& c) { return Show(h.Create(c, &def)); }},
      {"Alter", [](Icli& h, CallCtx& c) { return Show(h.Alter(c, &def)); }},
      {"Drop", [](Icli& h, CallCtx& c) { return Show(h.Drop(c, "t")); }},
      {"SelectId", [](Icli& h, CallCtx& c) { return Show(h.SelectId(c, "t")); }},
      {"SelectIdByIdx",
       [](Icli& h, CallCtx& c) { return Show(h.SelectIdByIdx(c, "t", "a", "x")); }},
      {"SelectById", [](Icli& h, CallCtx& c) { return Show(h.SelectById(c, "t", 1)); }},
      {"SelectByIdx", [](Icli& h, CallCtx& c) { return Show(h.SelectByIdx(c, "t", "a", "x")); }},
      {"SelectsByIdLimit",
       [](Icli& h, CallCtx& c) { return Show(h.SelectsByIdLimit(c, "t", 1, 10)); }},
      {"SelectAllByIdx",
       [](Icli& h, CallCtx& c) { return Show(h.SelectAllByIdx(c, "t", "a", "x")); }},
      {"SelectByIdxLimit",
       [](Icli& h, CallCtx& c) { return Show(h.SelectByIdxLimit(c, "t", "a", &values, 0, 10)); }},
      {"Update", [](Icli& h, CallCtx& c) { return Show(h.Update(c, &row)); }},
      {"Delete", [](Icli& h, CallCtx& c) { return Show(h.Delete(c, &row)); }},
      {"Insert", [](Icli& h, CallCtx& c) { return Show(h.Insert(c, &row)); }},
      {"ShowTable", [](Icli& h, CallCtx& c) { return Show(h.ShowTable(c, "t")); }},
      {"ShowAllTables", [](Icli& h, CallCtx& c) { return Show(h.ShowAllTables(c)); }},
      {"DeleteBatch", [](Icli& h, CallCtx& c) { return Show(h.DeleteBatch(c, "t", &ids)); }},
      {"SelectByIdxDescLimit",
       [](Icli& h, CallCtx& c) { return Show(h.SelectByIdxDescLimit(c, "t", "a", "x", 1, 10)); }},
      {"SelectByIdxAscLimit",
       [](Icli& h, CallCtx& c) { return Show(h.SelectByIdxAscLimit(c, "t", "a", "x", 1, 10)); }},
      {"SelectIdByIdxSeq",
       [](Icli& h, CallCtx& c) { return Show(h.SelectIdByIdxSeq(c, "t", "a", "x", 1)); }},
  };
}

// The answer each login-needing operation gives in its own shape for an error
// of code `code` (an Ack, an AckBean or a failed call).
std::string ShapedError(const std::string& op, const std::string& code) {
  // The code appears twice, as the number and as its text: "500" gives "fail 500 500" for Create
  // and "seq 0, fail 500 500" for Insert. Queries have no ack to put it in, so the call itself
  // fails.
  if (op == "Create" || op == "Alter" || op == "Drop") return "fail " + code + " " + code;
  if (op == "Update" || op == "Delete" || op == "Insert" || op == "DeleteBatch") {
    return "seq 0, fail " + code + " " + code;
  }
  return "error " + code;
}

TEST_F(HandlerTest, CallBeforeLoginClosesTheConnectionAndReachesNothing) {
  for (const OpCase& c : LoginOps()) {
    SCOPED_TRACE(c.name);
    // A new connection for each operation, because the refusal closes it; with a shared one, later
    // rounds would find it closed already and prove nothing.
    auto cli = Conn();
    CallCtx ctx(cli.get());
    // Not the same as ShapedError: before login, the row writes too fail as a call instead of
    // answering an AckBean. Create, Alter and Drop are the ones that put 1301 into their ack.
    const std::string want = (std::string(c.name) == "Create" || std::string(c.name) == "Alter" ||
                              std::string(c.name) == "Drop")
                                 ? "fail 1301 1301"
                                 : "error 1301";
    EXPECT_EQ(c.call(*h, ctx), want);
    EXPECT_TRUE(cli->closed());
    EXPECT_FALSE(cli->tt->isOpen());
    EXPECT_FALSE(cli->isAuth);
    // The early return for a missing login must release the mutex as well, or the next call on
    // this connection would hang.
    EXPECT_TRUE(FreeFromAnotherThread(cli->mux));
  }
  // Checked once after the loop: the count covers the whole list of operations, so a single call
  // that slipped past the login check shows here.
  EXPECT_EQ(spy->calls.load(), 0);
}

TEST_F(HandlerTest, PingWorksBeforeAndAfterLoginAndKeepsTheConnection) {
  auto cli = Conn();
  CallCtx ctx(cli.get());
  // The number is free: -7 before login and 0 after it get the same answer. Ping neither needs the
  // login nor grants it, as the isAuth check shows.
  EXPECT_EQ(Show(h->Ping(ctx, -7)), "ok 0 ");
  EXPECT_FALSE(cli->closed());
  EXPECT_FALSE(cli->isAuth);
  EXPECT_EQ(Show(h->Auth(ctx, kUser + "=" + kPassword)), "ok 0 ");
  EXPECT_EQ(Show(h->Ping(ctx, 0)), "ok 0 ");
  EXPECT_FALSE(cli->closed());
  EXPECT_EQ(spy->calls.load(), 0);
}

TEST_F(HandlerTest, AuthAcceptsOnlyNameEqualsPasswordOfAClientAccount) {
  struct Case {
    std::string text;
    bool pass;
  };
  // The text must hold exactly one "=", with a name before it. For "eq=a=b" neither split is
  // tried, so an account whose password contains "=" cannot log in at all; for "nopw=" the part
  // after the sign is empty and equals the stored password.
  const std::vector<Case> cases = {
      {kUser + "=" + kPassword, true},
      {"nopw=", true},                         // the only "=" last: an empty password
      {kUser + "=", false},                    // empty password, not the account's
      {"eq=a=b", false},                       // two "=": never, even with the right password
      {kUser + "=" + kPassword + "=", false},  // a trailing second "="
      {"=" + kUser + "=" + kPassword, false},  // a leading "="
      {kUser + kPassword, false},              // no "="
      {"", false},
      {"=", false},
      {"=" + kPassword, false},        // no name
      {"nobody=" + kPassword, false},  // unknown account
      {"APP=" + kPassword, false},     // names are case-sensitive
      {kUser + "=S3CRET-PW", false},   // passwords are case-sensitive
      {kUser + "=" + kPassword.substr(1), false},
      {kUser + "=" + kPassword + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new connection for each text: refusals add up on a connection and the third marks it to
    // end, which would mix one case's outcome into the next.
    auto cli = Conn();
    CallCtx ctx(cli.get());
    // An unknown account, a wrong password and a malformed text get the same answer, so the client
    // cannot tell from it whether the account exists.
    EXPECT_EQ(Show(h->Auth(ctx, c.text)), c.pass ? "ok 0 " : "fail 1301 no pass");
    EXPECT_EQ(cli->isAuth, c.pass);
    EXPECT_FALSE(cli->closed());  // a refused login leaves the connection open
  }
  EXPECT_EQ(spy->calls.load(), 0);
}

TEST_F(HandlerTest, FailedAuthAfterAPassedOneKeepsTheLogin) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  for (const std::string& bad : {kUser + "=wrong", std::string("garbage"), std::string("eq=a=b")}) {
    EXPECT_EQ(Show(h->Auth(ctx, bad)), "fail 1301 no pass");
    // A refused login must not clear isAuth. If it did, a client that sent one bad Auth would have
    // its next table call refused and the connection closed.
    EXPECT_TRUE(cli->isAuth);
  }
  // Proves the login by use and not just by its flag: a connection that had lost it would get 1301
  // here and be closed.
  CreatePeople(ctx);
  EXPECT_FALSE(cli->closed());
}

// Each refused login is logged with the account and the address; the third
// refusal on a connection marks it to end after the answer; a login the
// connection's stack marked is refused without a check, even with the right
// password.
TEST_F(HandlerTest, RefusedLoginsAreLoggedAndTheThirdEndsTheConnection) {
  auto cli = Conn();
  // Stands in for the address that a real connection would supply; the log line has to repeat it
  // after "from".
  cli->peer = "192.0.2.7";
  CallCtx ctx(cli.get());
  // Three ways to be refused: a wrong password, a text with no name to report, and a second "=".
  // They must count alike towards the limit.
  const std::string texts[] = {kUser + "=wrong", "no-equals-sign", kUser + "=" + kPassword + "="};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Show(h->Auth(ctx, texts[i])), "fail 1301 no pass");
    EXPECT_EQ(cli->failedLogins, i + 1);
    // False, false, true over the three rounds. The handler only sets the mark, because closing at
    // once would lose the answer to the third login.
    EXPECT_EQ(cli->endAfterAnswer, i == 2);
    EXPECT_FALSE(cli->closed());  // the answer still goes out
  }
  size_t lines = 0;
  for (const std::string& l : Logged()) {
    if (l.find("client login refused") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(l.find("from 192.0.2.7"), std::string::npos) << l;
    EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
    EXPECT_EQ(l.find("no-equals-sign"), std::string::npos) << l;  // may be a password
  }
  EXPECT_EQ(lines, 3u);
  const std::vector<std::string> all = Logged();
  // The three refusals are the last lines logged, so size - 3 is the first of them, for
  // "app=wrong", and names the account. The next is for "no-equals-sign": with no "=" there is no
  // name to report, hence "(none)".
  EXPECT_NE(all[all.size() - 3].find("account \"" + kUser + "\""), std::string::npos);
  EXPECT_NE(all[all.size() - 2].find("account (none)"), std::string::npos);

  auto marked = Conn();
  marked->refuseNextAuth = true;
  CallCtx mctx(marked.get());
  EXPECT_EQ(Show(h->Auth(mctx, kUser + "=" + kPassword)), "fail 1301 no pass");
  EXPECT_FALSE(marked->isAuth);
  EXPECT_FALSE(marked->refuseNextAuth);  // one Auth only
  // The same text that was just refused now passes, so the earlier refusal came from the mark and
  // not from the password.
  EXPECT_EQ(Show(h->Auth(mctx, kUser + "=" + kPassword)), "ok 0 ");
  // Read after the passed login and still expected to be the line of the marked refusal, so this
  // also relies on a passed login logging nothing.
  EXPECT_NE(Logged().back().find("unchecked"), std::string::npos) << Logged().back();
}

TEST_F(HandlerTest, LoginBelongsToOneConnection) {
  auto in = LoggedIn();
  auto out = Conn();
  CallCtx inCtx(in.get()), outCtx(out.get());
  // No table "people" exists, and a list query answers an empty list for that error. So "[]" means
  // the call got past the login check, while the other connection gets 1301.
  EXPECT_EQ(Show(h->SelectsByIdLimit(inCtx, "people", 1, 10)), "[]");
  EXPECT_EQ(Show(h->SelectsByIdLimit(outCtx, "people", 1, 10)), "error 1301");
  EXPECT_FALSE(in->closed());
  EXPECT_TRUE(out->closed());
}

TEST_F(HandlerTest, AFailingAccountLookupIsARefusedLogin) {
  lookupThrows = true;
  auto cli = Conn();
  CallCtx ctx(cli.get());
  // A failure in the lookup ends as a plain refusal, unlike one in the table layer, which answers
  // 500. The login fails closed: an exception must not leave isAuth set.
  EXPECT_EQ(Show(h->Auth(ctx, kUser + "=" + kPassword)), "fail 1301 no pass");
  EXPECT_FALSE(cli->isAuth);
  EXPECT_FALSE(cli->closed());
}

TEST_F(HandlerTest, BadArgumentsAnswer401AndReachNothing) {
  const idl::TableBean noName = Bean("", 1, {{{"a", "x"}}});
  const idl::TableBean defNoName = Bean("", std::nullopt, {{{"a", ""}}});
  // Absent, 0 and negative are three separate cases because the flag and the value are separate: a
  // check on the value alone or on the flag alone would let one of them through.
  const idl::TableBean idAbsent = Bean("t", std::nullopt, {{{"a", "x"}}});
  const idl::TableBean idZero = Bean("t", 0, {{{"a", "x"}}});
  const idl::TableBean idNegative = Bean("t", -3, {{{"a", "x"}}});
  const idl::TableBean colsAbsent = Bean("t", 1);
  // Update refuses this with 401 on its own. Insert does not refuse it and is not listed with it
  // below; the test after this one follows it to the table layer.
  const idl::TableBean colsEmpty = Bean("t", 1, std::map<std::string, std::string>{});
  const std::vector<int64_t> noIds;
  const std::vector<int64_t> someIds{1};
  const std::string ack401 = "fail 401 401";
  const std::string bean401 = "seq 0, fail 401 401";
  const std::vector<std::pair<std::string, std::function<std::string(CallCtx&)>>> cases = {
      {ack401, [&](CallCtx& c) { return Show(h->Create(c, nullptr)); }},
      {ack401, [&](CallCtx& c) { return Show(h->Create(c, &defNoName)); }},
      {ack401, [&](CallCtx& c) { return Show(h->Alter(c, nullptr)); }},
      {ack401, [&](CallCtx& c) { return Show(h->Alter(c, &defNoName)); }},
      {ack401, [&](CallCtx& c) { return Show(h->Drop(c, "")); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, nullptr)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, &noName)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, &idAbsent)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, &idZero)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, &idNegative)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, &colsAbsent)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Update(c, &colsEmpty)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Delete(c, nullptr)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Delete(c, &noName)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Delete(c, &idAbsent)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Delete(c, &idZero)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Delete(c, &idNegative)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Insert(c, nullptr)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Insert(c, &noName)); }},
      {bean401, [&](CallCtx& c) { return Show(h->Insert(c, &colsAbsent)); }},
      {bean401, [&](CallCtx& c) { return Show(h->DeleteBatch(c, "t", nullptr)); }},
      {bean401, [&](CallCtx& c) { return Show(h->DeleteBatch(c, "t", &noIds)); }},
      {bean401, [&](CallCtx& c) { return Show(h->DeleteBatch(c, "", &someIds)); }},
  };
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].second(ctx), cases[i].first);
  }
  // The answer alone would not prove the point, since the table layer has a 401 too. The zero
  // count shows that these came from the handler; logging in makes no table call.
  EXPECT_EQ(spy->calls.load(), 0);
  EXPECT_FALSE(cli->closed());
  EXPECT_TRUE(cli->isAuth);
}

TEST_F(HandlerTest, InsertWithPresentButEmptyColumnsReachesTheTableLayer) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  CreatePeople(ctx);
  // Creating the table went through the spy, so the count starts again here and the 1 below stands
  // for the insert alone.
  spy->calls = 0;
  const idl::TableBean empty = Bean("people", std::nullopt, std::map<std::string, std::string>{});
  // The table layer refuses a row without columns with its own 401.
  EXPECT_EQ(Show(h->Insert(ctx, &empty)), "seq 0, fail 401 401");
  EXPECT_EQ(spy->calls.load(), 1);
  ASSERT_TRUE(spy->lastRow.has_value());
  // The empty map arrives marked as present. Were the flag dropped on the way, the table layer
  // would see a row whose columns were left out, which is a different request.
  EXPECT_TRUE(spy->lastRow->__isset.Field);
  EXPECT_TRUE(spy->lastRow->Field.empty());
  EXPECT_EQ(spy->lastRow->Tablename, "people");
}

TEST_F(HandlerTest, TheMuxIsHeldForTheWholeCallAndReleasedAfter) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  std::vector<bool> freeDuring;
  // Runs on the handler's thread in the middle of a table call, while the helper tries the mutex
  // from another thread. That attempt must fail, or two calls could run on one connection state at
  // once.
  spy->during = [&] { freeDuring.push_back(FreeFromAnotherThread(cli->mux)); };
  for (const OpCase& c : LoginOps()) c.call(*h, ctx);
  // Without this the loop below would pass on an empty list, for instance if no operation had
  // reached the table layer.
  ASSERT_FALSE(freeDuring.empty());
  for (bool f : freeDuring) EXPECT_FALSE(f);
  EXPECT_TRUE(FreeFromAnotherThread(cli->mux));
}

TEST_F(HandlerTest, AFailureInsideACallAnswers500AndIsLogged) {
  // Each operation's table call, by the name the spy knows it under.
  const std::map<std::string, std::string> tableOp = {
      {"Create", "CreateTable"},
      {"Alter", "AlterTable"},
      {"Drop", "DropTable"},
      {"SelectAllByIdx", "SelectsByIdx"},
      {"SelectByIdxLimit", "SelectsByIdxLimit"},
      {"ShowTable", "GetTable"},
      {"ShowAllTables", "GetTableList"},
  };
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  int i = 0;
  for (const OpCase& c : LoginOps()) {
    SCOPED_TRACE(c.name);
    auto it = tableOp.find(c.name);
    // Names missing from the map are the same in both layers, as with SelectById, so the handler's
    // name is used as it stands.
    spy->throwOn = it != tableOp.end() ? it->second : c.name;
    // Alternates with the place in the list: Create meets a std::exception, Alter an int, Drop a
    // std::exception again, and so on.
    spy->throwNonStd = (i++ % 2) == 1;  // both kinds of failure
    const size_t before = Logged().size();
    // A thrown failure is an error for queries too: SelectById gives "error 500" here, but the
    // empty row "id 0" when the table layer returns an error instead of throwing.
    EXPECT_EQ(c.call(*h, ctx), ShapedError(c.name, "500"));
    // Caught, logged once naming the operation; the connection goes on.
    std::vector<std::string> lines = Logged();
    ASSERT_EQ(lines.size(), before + 1);
    // For the thrown ints this is the stronger check: an int carries no text, so the operation's
    // name can only have come from the handler.
    EXPECT_NE(lines.back().find(c.name), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("[ERROR]"), std::string::npos) << lines.back();
    EXPECT_TRUE(FreeFromAnotherThread(cli->mux));
    EXPECT_FALSE(cli->closed());
    EXPECT_TRUE(cli->isAuth);
  }
}

TEST_F(HandlerTest, CaughtFailuresAreNotWrittenWhenTheLoggerIsOff) {
  logger.SetLevel(logging::LEVEL_OFF);  // the general logger without option log
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  spy->throwOn = "SelectById";
  // The level governs the log and not the answer: the exception is still caught and turned into
  // 500.
  EXPECT_EQ(Show(h->SelectById(ctx, "t", 1)), "error 500");
  EXPECT_TRUE(Logged().empty());
}

TEST_F(HandlerTest, TableLayerAnswersBecomeClientAnswers) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  const idl::TableBean row = Bean("t", 1, {{{"a", "x"}}});
  const std::vector<int64_t> ids{1, 2};
  struct Case {
    const char* what;
    std::optional<Error> fail;
    std::optional<Result<int64_t>> insert;
    std::function<std::string()> call;
    std::string want;
  };
  // In the entries below, {} means "not set". A code such as 512 fills both the number and the
  // text of an ack; a number query passes a text on as it is, "error odd", with no 1300 added.
  const std::vector<Case> cases = {
      // An insert that yields no id and no error is no success.
      {"insert id 0",
       {},
       Result<int64_t>(0),
       [&] { return Show(h->Insert(ctx, &row)); },
       "seq 0, fail 500 500"},
      {"insert id -5",
       {},
       Result<int64_t>(-5),
       [&] { return Show(h->Insert(ctx, &row)); },
       "seq 0, fail 500 500"},
      {"insert id 7",
       {},
       Result<int64_t>(7),
       [&] { return Show(h->Insert(ctx, &row)); },
       "seq 7, ok 0 "},
      {"insert write fails",
       {},
       Result<int64_t>(Error::Code(512)),
       [&] { return Show(h->Insert(ctx, &row)); },
       "seq 0, fail 512 512"},
      // An error text that is not a code keeps its text, with code 1300.
      {"create text",
       Error::Text("disk full"),
       {},
       [&] { return Show(h->Create(ctx, &row)); },
       "fail 1300 disk full"},
      {"update text",
       Error::Text("disk full"),
       {},
       [&] { return Show(h->Update(ctx, &row)); },
       "seq 0, fail 1300 disk full"},
      {"insert text",
       Error::Text("disk full"),
       {},
       [&] { return Show(h->Insert(ctx, &row)); },
       "seq 0, fail 1300 disk full"},
      {"drop 506", Error::Code(506), {}, [&] { return Show(h->Drop(ctx, "t")); }, "fail 506 506"},
      {"delete 501",
       Error::Code(501),
       {},
       [&] { return Show(h->Delete(ctx, &row)); },
       "seq 0, fail 501 501"},
      {"deletebatch 520",
       Error::Code(520),
       {},
       [&] { return Show(h->DeleteBatch(ctx, "t", &ids)); },
       "seq 0, fail 520 520"},
      // Number queries fail with the table layer's error.
      {"selectid 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectId(ctx, "t")); },
       "error 506"},
      {"selectidbyidx text",
       Error::Text("odd"),
       {},
       [&] { return Show(h->SelectIdByIdx(ctx, "t", "a", "x")); },
       "error odd"},
      {"selectidbyidxseq 410",
       Error::Code(410),
       {},
       [&] { return Show(h->SelectIdByIdxSeq(ctx, "t", "a", "x", 1)); },
       "error 410"},
      // Row and list queries never fail: the empty answer stands for the error.
      {"selectbyid 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectById(ctx, "t", 1)); },
       "id 0"},
      {"selectbyidx 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectByIdx(ctx, "t", "a", "x")); },
       "id 0"},
      {"selectsbyidlimit 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectsByIdLimit(ctx, "t", 1, 5)); },
       "[]"},
      {"selectallbyidx 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectAllByIdx(ctx, "t", "a", "x")); },
       "[]"},
      {"selectbyidxlimit 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectByIdxLimit(ctx, "t", "a", nullptr, 0, 5)); },
       "[]"},
      {"desc 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectByIdxDescLimit(ctx, "t", "a", "x", 1, 5)); },
       "[]"},
      {"asc 506",
       Error::Code(506),
       {},
       [&] { return Show(h->SelectByIdxAscLimit(ctx, "t", "a", "x", 1, 5)); },
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both are assigned in each round, also when empty, which clears what the case before left
    // behind. An insertAnswer that stayed would override `fail` in the later insert case.
    spy->fail = c.fail;
    spy->insertAnswer = c.insert;
    EXPECT_EQ(c.call(), c.want);
    EXPECT_FALSE(cli->closed());
  }
}

// What of a TableBean each operation hands on: "name id fields idx".
TEST_F(HandlerTest, EachOperationHandsOnOnlyItsPartsOfTheBean) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  spy->fail = Error::Code(506);  // the real layer is not needed
  const idl::TableBean full = Bean("t", 5, {{{"a", "x"}}}, {{{"a", 0}}});
  const idl::TableBean noMaps = Bean("t", 5, std::map<std::string, std::string>{});
  // A dash stands for a part that is not set: "t 5 {a=x} -" is table t, id 5, one column and no
  // index map. An empty map that is set shows as "{}".
  auto handed = [&] {
    const TableStub& r = *spy->lastRow;
    return r.Tablename + " " + std::to_string(r.ID) +
           (r.__isset.Field ? " " + Show(r.Field) : " -") +
           (r.__isset.Idx ? " idx" + std::to_string(r.Idx.size()) : " -");
  };
  // The same full bean goes in nearly everywhere, so what is missing from a result was dropped by
  // the handler: Create, Alter and Insert drop the id, Update drops the indexes, and Delete keeps
  // the name and id alone.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { h->Create(ctx, &full); }, "t 0 {a=x} idx1"},
      {[&] { h->Alter(ctx, &full); }, "t 0 {a=x} idx1"},
      {[&] { h->Drop(ctx, "t"); }, "t 0 - -"},
      {[&] { h->Insert(ctx, &full); }, "t 0 {a=x} idx1"},
      {[&] { h->Insert(ctx, &noMaps); }, "t 0 {} -"},
      {[&] { h->Update(ctx, &full); }, "t 5 {a=x} -"},
      {[&] { h->Delete(ctx, &full); }, "t 5 - -"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    // Cleared first, so an operation that hands on no record fails the ASSERT below and is not
    // judged by the record of the case before.
    spy->lastRow.reset();
    cases[i].first();
    ASSERT_TRUE(spy->lastRow.has_value());
    EXPECT_EQ(handed(), cases[i].second);
  }
}

TEST_F(HandlerTest, TablesAndTopicsSeenThroughTheCatalogue) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  EXPECT_EQ(Show(h->ShowAllTables(ctx)), "[]");
  EXPECT_EQ(Show(h->ShowTable(ctx, "people")), "error 411");
  // A queue topic's table lives in the other catalogue: unknown here.
  TableStub topic;
  topic.Tablename = "news";
  topic.__set_Field({{"m", ""}});
  // An Error tests true when it holds an error, so false is success. The call goes to l2 directly,
  // because the topic is to be made without the handler.
  ASSERT_FALSE(l2->CreateTableMq(topic));
  // Makes sure the topic really exists on its own side; otherwise the 411 below would pass simply
  // because nothing had been created.
  ASSERT_NE(l2->VaskMq.GetTable("news"), nullptr);
  EXPECT_EQ(Show(h->ShowTable(ctx, "news")), "error 411");
  EXPECT_EQ(Show(h->ShowAllTables(ctx)), "[]");

  CreatePeople(ctx);
  idl::TableBean other = Bean("other", std::nullopt, {{{"k", ""}}});
  ASSERT_EQ(Show(h->Create(ctx, &other)), "ok 0 ");
  EXPECT_EQ(Show(h->ShowTable(ctx, "people")), "people cols city name note idx city=0 name=0");
  // The definition had no index map, yet the answer has one that is present and empty, hence the
  // bare "idx" at the end.
  EXPECT_EQ(Show(h->ShowTable(ctx, "other")), "other cols k idx");
  Result<std::vector<idl::TableBean>> all = h->ShowAllTables(ctx);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> shown;
  for (const auto& t : *all) shown.push_back(Show(t));
  std::sort(shown.begin(), shown.end());  // the catalogue's order is not promised
  EXPECT_EQ(shown, (std::vector<std::string>{"other cols k idx",
                                             "people cols city name note idx city=0 name=0"}));
  // A second Create of the same name: the table layer's 409.
  EXPECT_EQ(Show(h->Create(ctx, &other)), "fail 409 409");
}

TEST_F(HandlerTest, EveryOperationRoundTripsOnARealTable) {
  auto cli = LoggedIn();
  CallCtx ctx(cli.get());
  CreatePeople(ctx);
  // Alter adds a column.
  idl::TableBean altered =
      Bean("people", std::nullopt, {{{"name", ""}, {"city", ""}, {"note", ""}, {"age", ""}}},
           {{{"name", 0}, {"city", 0}}});
  EXPECT_EQ(Show(h->Alter(ctx, &altered)), "ok 0 ");
  // Names come out in key order, so the new column "age" stands first although it was added last.
  EXPECT_EQ(Show(h->ShowTable(ctx, "people")), "people cols age city name note idx city=0 name=0");

  // Three rows; ids 1, 2, 3 in order.
  const std::vector<std::map<std::string, std::string>> rows = {
      {{"name", "ann"}, {"city", "x"}},
      {{"name", "bob"}, {"city", "x"}, {"age", "40"}},
      {{"name", "cy"}, {"city", "y"}},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    idl::TableBean r = Bean("people", std::nullopt, rows[i]);
    EXPECT_EQ(Show(h->Insert(ctx, &r)), "seq " + std::to_string(i + 1) + ", ok 0 ");
  }
  idl::TableBean stray = Bean("nosuch", std::nullopt, {{{"a", "1"}}});
  // 411 is an unknown table and 412, below, an unknown column. Neither insert uses up an id, which
  // is why SelectId still gives 3 afterwards.
  EXPECT_EQ(Show(h->Insert(ctx, &stray)), "seq 0, fail 411 411");
  idl::TableBean badCol = Bean("people", std::nullopt, {{{"shoe", "9"}}});
  EXPECT_EQ(Show(h->Insert(ctx, &badCol)), "seq 0, fail 412 412");

  EXPECT_EQ(Show(h->SelectId(ctx, "people")), "3");
  EXPECT_EQ(Show(h->SelectById(ctx, "people", 2)), "id 2 {age=40,city=x,name=bob}");
  EXPECT_EQ(Show(h->SelectById(ctx, "people", 99)), "id 0");  // no row: empty, no vBean
  EXPECT_EQ(Show(h->SelectById(ctx, "nosuch", 1)), "id 0");
  EXPECT_EQ(Show(h->SelectByIdx(ctx, "people", "city", "x")), "id 1 {city=x,name=ann}");
  EXPECT_EQ(Show(h->SelectByIdx(ctx, "people", "city", "zz")), "id 0");
  // Counts entries under the value, not row ids: city x has two rows, so the highest entry is 2.
  // The Seq query turns such a number back into a row id, as with name "cy", where entry 1 is row
  // 3.
  EXPECT_EQ(Show(h->SelectIdByIdx(ctx, "people", "city", "x")), "2");  // highest entry number
  EXPECT_EQ(Show(h->SelectIdByIdxSeq(ctx, "people", "city", "x", 2)), "2");
  EXPECT_EQ(Show(h->SelectIdByIdxSeq(ctx, "people", "name", "cy", 1)), "3");
  EXPECT_EQ(Show(h->SelectIdByIdxSeq(ctx, "people", "city", "x", 9)), "error 410");
  // The numbers are a first id and a count: from 1 at most 2 rows gives 1 and 2, and from 2 at
  // most 10 gives what is left, 2 and 3.
  EXPECT_EQ(Ids(h->SelectsByIdLimit(ctx, "people", 1, 2)), "[1,2]");
  EXPECT_EQ(Ids(h->SelectsByIdLimit(ctx, "people", 2, 10)), "[2,3]");
  EXPECT_EQ(Ids(h->SelectsByIdLimit(ctx, "nosuch", 1, 10)), "[]");
  EXPECT_EQ(Ids(h->SelectAllByIdx(ctx, "people", "city", "x")), "[1,2]");
  const std::vector<std::string> xy{"x", "y"};
  // Here the first number is an offset from 0 over the values joined in order: x gives rows 1, 2
  // and y gives row 3. Skipping one leaves 2, 3, and a limit of 2 leaves 1, 2.
  EXPECT_EQ(Ids(h->SelectByIdxLimit(ctx, "people", "city", &xy, 0, 10)), "[1,2,3]");
  EXPECT_EQ(Ids(h->SelectByIdxLimit(ctx, "people", "city", &xy, 1, 10)), "[2,3]");
  EXPECT_EQ(Ids(h->SelectByIdxLimit(ctx, "people", "city", &xy, 0, 2)), "[1,2]");
  EXPECT_EQ(Ids(h->SelectByIdxLimit(ctx, "people", "city", nullptr, 0, 10)), "[]");
  // The start is an entry number under the value, counted from 1, and is included: from entry 2
  // downwards gives rows 2 and 1. Upwards, a start of 2 gives row 2 alone, and a start of 0 gives
  // the list from its beginning.
  EXPECT_EQ(Ids(h->SelectByIdxDescLimit(ctx, "people", "city", "x", 2, 10)), "[2,1]");
  EXPECT_EQ(Ids(h->SelectByIdxDescLimit(ctx, "people", "city", "x", 2, 1)), "[2]");
  EXPECT_EQ(Ids(h->SelectByIdxAscLimit(ctx, "people", "city", "x", 0, 10)), "[1,2]");
  EXPECT_EQ(Ids(h->SelectByIdxAscLimit(ctx, "people", "city", "x", 2, 10)), "[2]");
  // Rows in lists carry their columns.
  EXPECT_EQ(Show(h->SelectAllByIdx(ctx, "people", "name", "cy")), "[id 3 {city=y,name=cy}]");

  // Update moves row 1 to city y.
  idl::TableBean up = Bean("people", 1, {{{"name", "ann"}, {"city", "y"}}});
  EXPECT_EQ(Show(h->Update(ctx, &up)), "seq 0, ok 0 ");
  EXPECT_EQ(Show(h->SelectById(ctx, "people", 1)), "id 1 {city=y,name=ann}");
  // Entry order, not id order: row 3 was already under city y, and the update added row 1 behind
  // it. Under x the old entry is gone, which leaves row 2.
  EXPECT_EQ(Ids(h->SelectAllByIdx(ctx, "people", "city", "y")), "[3,1]");
  EXPECT_EQ(Ids(h->SelectAllByIdx(ctx, "people", "city", "x")), "[2]");
  idl::TableBean upMissing = Bean("people", 50, {{{"name", "zed"}}});
  EXPECT_EQ(Show(h->Update(ctx, &upMissing)), "seq 0, fail 410 410");
  idl::TableBean upBadCol = Bean("people", 1, {{{"shoe", "9"}}});
  EXPECT_EQ(Show(h->Update(ctx, &upBadCol)), "seq 0, fail 412 412");

  // Delete, then DeleteBatch (an absent id is skipped).
  idl::TableBean del = Bean("people", 3);
  EXPECT_EQ(Show(h->Delete(ctx, &del)), "seq 0, ok 0 ");
  EXPECT_EQ(Show(h->SelectById(ctx, "people", 3)), "id 0");
  // A single Delete of an absent row is an error, 410, whereas the batch below succeeds although
  // it names id 77, which was not inserted.
  EXPECT_EQ(Show(h->Delete(ctx, &del)), "seq 0, fail 410 410");
  const std::vector<int64_t> ids{1, 2, 77};
  EXPECT_EQ(Show(h->DeleteBatch(ctx, "people", &ids)), "seq 0, ok 0 ");
  EXPECT_EQ(Ids(h->SelectsByIdLimit(ctx, "people", 1, 10)), "[]");
  EXPECT_EQ(Show(h->SelectId(ctx, "people")), "3");  // the id counter stays

  // Drop: gone from the catalogue.
  EXPECT_EQ(Show(h->ShowAllTables(ctx)), "[people cols age city name note idx city=0 name=0]");
  EXPECT_EQ(Show(h->Drop(ctx, "people")), "ok 0 ");
  EXPECT_EQ(Show(h->ShowTable(ctx, "people")), "error 411");
  EXPECT_EQ(Show(h->ShowAllTables(ctx)), "[]");

  // Every table-layer call came with call origin 0; the connection never closed.
  ASSERT_FALSE(spy->origins.empty());
  // The handler must mark its calls alike, whichever operation they come from. GetTable and
  // GetTableList take no origin and are not in the list.
  for (int o : spy->origins) EXPECT_EQ(o, 0);
  EXPECT_FALSE(cli->closed());
}

TEST_F(HandlerTest, ConnectionsRunAtOnce) {
  {
    // Its own block, so the connection that made the table is gone before the others start.
    auto admin = LoggedIn();
    CallCtx ctx(admin.get());
    CreatePeople(ctx);
  }
  constexpr int kConns = 8;
  constexpr int kRows = 40;
  // Each thread writes to its own slot of these two vectors, whose sizes do not change while the
  // threads run, so they need no lock.
  std::vector<std::vector<int64_t>> ids(kConns);
  std::vector<std::string> bad(kConns);
  std::vector<std::shared_ptr<CliContext>> conns;
  // Made before the first thread starts, since Conn appends to a vector that nothing guards.
  for (int c = 0; c < kConns; c++) conns.push_back(Conn());
  std::vector<std::thread> ts;
  for (int c = 0; c < kConns; c++) {
    ts.emplace_back([&, c] {
      CliContext* cli = conns[c].get();
      CallCtx ctx(cli);
      // A thread notes its first trouble as text and the main thread checks it after the join. The
      // loop condition ends the rows once the slot is filled.
      if (Show(h->Auth(ctx, kUser + "=" + kPassword)) != "ok 0 ") bad[c] = "login";
      for (int r = 0; r < kRows && bad[c].empty(); r++) {
        // Unique over all threads, such as "n3_17", so reading the row back by its id shows
        // whether two connections were given each other's id or row.
        const std::string name = "n" + std::to_string(c) + "_" + std::to_string(r);
        idl::TableBean row = Bean("people", std::nullopt, {{{"name", name}, {"city", "x"}}});
        Result<idl::AckBean> a = h->Insert(ctx, &row);
        if (!a.ok() || !a->ack.ok) {
          bad[c] = "insert " + Show(a);
          break;
        }
        ids[c].push_back(a->seq);
        Result<idl::DataBean> d = h->SelectById(ctx, "people", a->seq);
        // A missing name also counts as a mismatch, because the map's index operator then yields
        // an empty string. The check of d comes first, so a failed call is not looked into.
        if (!d.ok() || d->vBean["name"] != name) bad[c] = "read back " + Show(d);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (int c = 0; c < kConns; c++) {
    EXPECT_EQ(bad[c], "") << c;
    all.insert(ids[c].begin(), ids[c].end());
  }
  // An id given out twice would collapse in the set and leave fewer than 8 * 40 = 320.
  EXPECT_EQ(all.size(), static_cast<size_t>(kConns * kRows));
  auto reader = LoggedIn();
  CallCtx ctx(reader.get());
  // The highest id equals the number of rows. With 320 distinct ids that rules out gaps: they are
  // exactly 1 to 320.
  EXPECT_EQ(Show(h->SelectId(ctx, "people")), std::to_string(kConns * kRows));
}

TEST_F(HandlerTest, ACallWithoutConnectionStateAnswers500) {
  // A null state has to be noticed before its mutex or login flag is touched. Ping answers in its
  // ack and the query as a failed call, with one log line for each.
  CallCtx ctx(nullptr);
  EXPECT_EQ(Show(h->Ping(ctx, 1)), "fail 500 500");
  EXPECT_EQ(Show(h->SelectById(ctx, "t", 1)), "error 500");
  EXPECT_EQ(Logged().size(), 2u);
  EXPECT_EQ(spy->calls.load(), 0);
}

// Needs no node or handler, so it is a plain TEST outside the fixture.
TEST(AnswerBeans, NewErrAckReadsTheCodeFromTheText) {
  struct Case {
    int64_t code;
    std::string text;
    int64_t wantCode;
    std::string wantText;
  };
  // With code 0 the whole text must be one optional sign and then digits that fit an int64; a
  // blank, a second sign, a letter or a point makes it 1300. The text itself is kept as given, so
  // "+42" gives the number 42 and still reads "+42". An empty text is filled from the code.
  const std::vector<Case> cases = {
      {401, "", 401, "401"},
      {0, "411", 411, "411"},
      {0, "not a number", 1300, "not a number"},
      {0, "", 1300, "1300"},
      {500, "boom", 500, "boom"},  // a given code wins over the text
      {0, "-7", -7, "-7"},
      {0, "+42", 42, "+42"},
      {0, "9223372036854775807", INT64_MAX, "9223372036854775807"},
      {0, "-9223372036854775808", INT64_MIN, "-9223372036854775808"},
      {0, "9223372036854775808", 1300, "9223372036854775808"},  // does not fit int64
      {0, "99999999999999999999999", 1300, "99999999999999999999999"},
      {0, "+-5", 1300, "+-5"},
      {0, "-+5", 1300, "-+5"},
      {0, "+", 1300, "+"},
      {0, "-", 1300, "-"},
      {0, " 411", 1300, " 411"},
      {0, "411 ", 1300, "411 "},
      {0, "41a", 1300, "41a"},
      {0, "0x1f", 1300, "0x1f"},
      {0, "4.5", 1300, "4.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    idl::Ack a = newErrAck(c.code, c.text);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.errCode, c.wantCode);
    EXPECT_EQ(a.errorDesc, c.wantText);
  }
  idl::AckBean b = newAckBean();
  // Show prints "no ack" for an ack that is not marked as set, so this also checks that a new bean
  // has the flag raised.
  EXPECT_EQ(Show(b), "seq 0, ok 0 ");
  // Here the code and the text go in unchanged: 3 stays 3 and is not looked for in the text.
  EXPECT_EQ(Show(newAck(false, 3, "x")), "fail 3 x");
}

}  // namespace
}  // namespace vask::vkcli
