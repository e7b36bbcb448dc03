// The client connection's whole stack on arbitrary bytes: what a client sends
// goes through the connection's transports (the per-message byte count, the
// buffered transport with its budget), the guarded protocol (the login rule
// on call heads, the turn of a login check, the request budget), the real
// dispatcher and the real handler (its argument checks and the account check
// of Auth) over a small table layer, call after call as the connection loop
// runs them. The first byte sets the request budget (small, so that it runs
// out); the account "u" has the password "p".
#include <thrift/TConfiguration.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cstring>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/checksum.h"
#include "vkcli/conn.h"
#include "vkcli/handler.h"
#include "vkcli/limits.h"
#include "vkcli/processor.h"

namespace {

using namespace vask;
using namespace vask::vkcli;
using Stub = stub::TableStub;
using Stubs = std::vector<stub::TableStub>;

// A table layer that answers from what it is given: rows echo their
// arguments, so the handler's conversions run on what the input carried.
class Tables : public TableLayer {
 public:
  Error CreateTable(const Stub& d) override { return d.Tablename == "x" ? Error::Text("409") : Error(); }
  Error AlterTable(const Stub&) override { return Error(); }
  Error DropTable(const Stub&) override { return Error::Text("not a number"); }
  Result<int64_t> SelectId(int, const Stub& r) override { return static_cast<int64_t>(r.Tablename.size()); }
  Result<int64_t> SelectIdByIdx(int, const std::string&, const std::string&,
                                const std::string& v) override {
    if (v.empty()) return Error::Text("410");
    return static_cast<int64_t>(v.size());
  }
  Result<Stub> SelectById(int, const Stub& r) override {
    if (r.ID <= 0) return Error::Text("410");
    Stub s = r;
    s.__set_Field({{"c", r.Tablename}});
    return s;
  }
  Result<Stub> SelectByIdx(int, const std::string& t, const std::string&,
                           const std::string& v) override {
    Stub s;
    s.Tablename = t;
    s.ID = 1;
    s.__set_Field({{"c", v}});
    return s;
  }
  Result<Stubs> SelectsByIdLimit(int, const Stub& r, int64_t, int64_t limit) override {
    return Stubs(static_cast<size_t>(std::clamp<int64_t>(limit, 0, 3)), r);
  }
  Result<Stubs> SelectsByIdx(int, const std::string&, const std::string&,
                             const std::string&) override {
    return Error::Text("411");
  }
  Result<Stubs> SelectsByIdxLimit(int, const std::string&, const std::string&,
                                  const std::vector<std::string>& values, int64_t,
                                  int64_t) override {
    return Stubs(std::min<size_t>(values.size(), 3));
  }
  Error Update(int, const Stub& r) override { return r.Field.size() > 2 ? Error::Text("412") : Error(); }
  Error Delete(int, const Stub&) override { return Error(); }
  Result<int64_t> Insert(int, const Stub& r) override {
    if (!r.__isset.Field || r.Field.empty()) return int64_t{0};
    return static_cast<int64_t>(r.Field.size());
  }
  Error DeleteBatch(int, const std::string&, const std::vector<int64_t>& ids) override {
    return ids.size() > 5 ? Error::Text("506") : Error();
  }
  Result<Stubs> SelectByIdxDescLimit(int, const std::string&, const std::string&,
                                     const std::string&, int64_t, int64_t) override {
    return Stubs(1);
  }
  Result<Stubs> SelectByIdxAscLimit(int, const std::string&, const std::string&,
                                    const std::string&, int64_t, int64_t) override {
    return Stubs();
  }
  Result<int64_t> SelectIdByIdxSeq(int, const std::string&, const std::string&,
                                   const std::string&, int64_t seq) override {
    if (seq < 1) return Error::Text("401");
    return seq;
  }
  std::shared_ptr<const level2::TableStruct> GetTable(const std::string& name) override {
    if (name != "t") return nullptr;
    auto t = std::make_shared<level2::TableStruct>();
    t->Tablename = name;
    return t;
  }
  std::shared_ptr<const level2::TableMap> GetTableList() override {
    return std::make_shared<level2::TableMap>();
  }
};

// The client's side of the connection: reads the input, drops the answers
// (counting them, so the writes are not optimised away); closed once closed.
class Wire : public apache::thrift::transport::TVirtualTransport<Wire> {
 public:
  Wire(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool isOpen() const override { return !closed_; }
  void close() override { closed_ = true; }
  uint32_t read(uint8_t* buf, uint32_t len) {
    if (closed_) {
      throw apache::thrift::transport::TTransportException(
          apache::thrift::transport::TTransportException::NOT_OPEN, "closed");
    }
    const size_t n = std::min<size_t>(len, size_ - at_);
    std::memcpy(buf, data_ + at_, n);
    at_ += n;
    return static_cast<uint32_t>(n);  // 0 at the end: the client has gone
  }
  void write(const uint8_t*, uint32_t len) {
    if (closed_) {
      throw apache::thrift::transport::TTransportException(
          apache::thrift::transport::TTransportException::NOT_OPEN, "closed");
    }
    written_ += len;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::shared_ptr<IcliProcessor> proc = [] {
    HandlerDeps d;
    d.tables = std::make_shared<Tables>();
    d.getClient = [](const std::string& name) {
      keystore::UserBean u;
      if (name != "u") return std::make_pair(u, false);
      u.Name = "u";
      u.Pwd = util::MD5("p");
      return std::make_pair(u, true);
    };
    return NewIcliProcessor(NewHandler(std::move(d)));
  }();
  // Budgets of 64 KiB to 16 MiB; the calls' bytes come only from the input.
  RequestBudget budget(int64_t{64} << (10 + (data[0] & 7)));
  LoginThrottle throttle;
  TimePoint clock{};  // the connection's own time: a wait moves it on
  ConnLimits lim;
  lim.maxMessageSize = 1 << 20;
  lim.loginMessageSize = 16 * 1024;
  lim.budget = &budget;
  lim.budgetWait = std::chrono::nanoseconds::zero();
  lim.throttle = &throttle;
  lim.now = [&clock] { return clock; };
  lim.waitUntil = [&clock](CliContext&, TimePoint t) {
    clock = std::max(clock, t);
    return true;
  };
  lim.conf = std::make_shared<apache::thrift::TConfiguration>(1 << 20);
  auto wire = std::make_shared<Wire>(data + 1, size - 1);
  CliContext cli(1, wire);
  cli.peer = "192.0.2.1";
  cli.peerKey = AddrKey(cli.peer);
  ConnStack stack(wire, cli, lim);
  ConnHooks hooks;
  hooks.onLogin = [&data] { return (data[0] & 8) == 0; };
  try {
    ServeCalls(stack, [](CliContext& c, apache::thrift::protocol::TProtocol& in,
                         apache::thrift::protocol::TProtocol& out) {
      ProcessResult r = proc->Process(c, in, out);
      return CallOutcome{r.cont, std::move(r.err), r.transport};
    }, hooks);
  } catch (const std::exception&) {
    // The input ended (or was cut) inside a call: the connection ends.
  }
  stack.FlushHeld();
  if (budget.InUse() != 0) __builtin_trap();  // every call gave its room back
  return 0;
}
