// The client service over real sockets on 127.0.0.1: start and start
// failures, TLS pairs, time-outs, Close, the login rule on call heads, the
// message budget, the connection cap, many connections at once, slow and
// malformed clients. A small fake dispatcher stands behind the server so that
// what is tested here is the server's own part.
#include "vkcli/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/temp_dir.h"
#include "keystore/keystore.h"
#include "keystore/rsa.h"
#include "vkcli/cli_client.h"

namespace vask::vkcli {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransportException;
using namespace std::chrono_literals;
using testing::Client;
using testing::WaitFor;

// A write on a socket the peer closed must fail, not end the test process (the
// node ignores SIGPIPE the same way).
const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- the fake dispatcher ----
//
// Ping and Auth answer a success Ack (Auth logs the connection in);
// SelectById answers a DataBean (with 256 KiB of value for the table "big");
// SelectId names the outcome to report: "stop", "transport", "abandon",
// "error" (an exception answer, connection goes on), "throw"; anything else
// answers 5. Other names answer UNKNOWN_METHOD and stop.
struct FakeDispatcher {
  std::atomic<int> heads{0};  // call heads that reached the dispatcher
  // "Hold" answers a success Ack once `release` is set (at most 20 s); its
  // arguments (and what they drew on the request budget) are held meanwhile.
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};

  static CallOutcome Failed(const std::exception& e) {
    return {false, Error::Text(e.what()), dynamic_cast<const TTransportException*>(&e) != nullptr};
  }

  template <class W>
  static void Reply(TProtocol& out, const std::string& name, int32_t seq, TType t, W value) {
    out.writeMessageBegin(name, T_REPLY, seq);
    out.writeStructBegin("result");
    out.writeFieldBegin("success", t, 0);
    value();
    out.writeFieldEnd();
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeMessageEnd();
    out.getTransport()->flush();
  }
  static void Exception(TProtocol& out, const std::string& name, int32_t seq,
                        TApplicationException::TApplicationExceptionType t,
                        const std::string& text) {
    TApplicationException x(t, text);
    out.writeMessageBegin(name, T_EXCEPTION, seq);
    x.write(&out);
    out.writeMessageEnd();
    out.getTransport()->flush();
  }

  CallOutcome operator()(CliContext& cli, TProtocol& in, TProtocol& out) {
    std::string name, arg1;
    TMessageType type;
    int32_t seq = 0;
    try {
      in.readMessageBegin(name, type, seq);
      heads.fetch_add(1);
      std::string sname;
      in.readStructBegin(sname);
      for (;;) {
        std::string fname;
        TType ft;
        int16_t id;
        in.readFieldBegin(fname, ft, id);
        if (ft == T_STOP) break;
        if (id == 1 && ft == T_STRING) {
          in.readString(arg1);
        } else {
          in.skip(ft);
        }
        in.readFieldEnd();
      }
      in.readStructEnd();
      in.readMessageEnd();
    } catch (const std::exception& e) {
      return Failed(e);
    }
    try {
      idl::Ack ok;
      ok.ok = true;
      if (name == "Ping" || name == "Auth") {
        if (name == "Auth") {
          std::lock_guard g(cli.mux);
          cli.isAuth = true;
        }
        Reply(out, name, seq, T_STRUCT, [&] { ok.write(&out); });
        return {true, Error(), false};
      }
      if (name == "Hold") {
        holding++;
        WaitFor([&] { return release.load(); }, 20s);
        holding--;
        // Answered as a Ping, so that the generated client reads it.
        Reply(out, "Ping", seq, T_STRUCT, [&] { ok.write(&out); });
        return {true, Error(), false};
      }
      if (name == "SelectById") {
        idl::DataBean d;
        d.id = 7;
        if (arg1 == "big") {
          d.vBean["v"] = std::string(256 * 1024, 'b');
          d.__isset.vBean = true;
        }
        Reply(out, name, seq, T_STRUCT, [&] { d.write(&out); });
        return {true, Error(), false};
      }
      if (name == "SelectId") {
        if (arg1 == "stop") return {false, Error(), false};
        if (arg1 == "transport") return {true, Error::Text("reset"), true};
        if (arg1 == "abandon") return {true, ErrAbandonRequest(), false};
        if (arg1 == "throw") throw std::runtime_error("handler blew up");
        if (arg1 == "error") {
          Exception(out, name, seq, TApplicationException::INTERNAL_ERROR,
                    "Internal error processing SelectId: 500");
          return {true, Error::Text("500"), false};
        }
        Reply(out, name, seq, T_I64, [&] { out.writeI64(5); });
        return {true, Error(), false};
      }
      Exception(out, name, seq, TApplicationException::UNKNOWN_METHOD, "Unknown function " + name);
      return {false, Error::Text("Unknown function " + name), false};
    } catch (const TTransportException& e) {
      return Failed(e);
    }
  }
};

// ---- the node and the service around it ----

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }
  size_t Count(const std::string& what) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(what) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

struct Env {
  sys::Node node;
  logging::Logging sysLog, genLog;
  Captured sys, gen, startErr;
  std::atomic<int> exitStatus{-1};
  std::shared_ptr<FakeDispatcher> fake = std::make_shared<FakeDispatcher>();

  Env() {
    sysLog.SetConsole(true);
    sysLog.SetConsoleSink([this](std::string_view l) { sys.Add(l); });
    genLog.SetConsole(true);
    genLog.SetConsoleSink([this](std::string_view l) { gen.Add(l); });
    node.hooks.Log = [this] { return &sysLog; };
    node.exitProcess = [this](int s) { exitStatus.store(s); };
    node.startErr = [this](std::string_view l) { startErr.Add(l); };
  }

  ServerConfig Config(const std::string& addr = "127.0.0.1:0") {
    ServerConfig c;
    c.addr = addr;
    c.logger = &genLog;
    return c;
  }
};

// A service serving on its own thread.
struct Running {
  Env& env;
  std::unique_ptr<CliService> svc;
  std::thread thread;
  std::atomic<bool> returned{false};
  Error result;

  Running(Env& e, ServerConfig cfg) : env(e) {
    auto fake = e.fake;
    svc = std::make_unique<CliService>(e.node, std::move(cfg), [fake]() -> Dispatch {
      return [fake](CliContext& c, TProtocol& in, TProtocol& out) { return (*fake)(c, in, out); };
    });
    thread = std::thread([this] {
      result = svc->Serve();
      returned.store(true);
    });
    WaitFor([&] { return !svc->Addr().empty() || returned.load(); });
  }
  std::string Addr() const { return svc->Addr(); }
  void Stop() {
    svc->Close();
    if (thread.joinable()) thread.join();
  }
  ~Running() {
    Stop();
    svc.reset();
  }
};

// ---- TLS pairs ----

struct TlsFiles {
  vask::testing::TempDir dir;
  std::string aCrt = dir / "a.crt", aKey = dir / "a.key";  // the node's pair
  std::string bCrt = dir / "b.crt", bKey = dir / "b.key";  // an own pair
  std::string junk = dir / "junk.pem";
  TlsFiles() {
    auto write = [](const std::string& path, const std::string& text) {
      std::ofstream(path, std::ios::binary) << text;
    };
    auto a = keystore::GenerateSelfSignedCert(2048, "vask");
    auto b = keystore::GenerateSelfSignedCert(2048, "vask");
    if (!a.ok() || !b.ok()) std::abort();
    write(aCrt, a->certPem);
    write(aKey, a->keyPem);
    write(bCrt, b->certPem);
    write(bKey, b->keyPem);
    write(junk, "not a certificate\n");
  }
  static TlsFiles& Get() {
    static TlsFiles* f = new TlsFiles();
    return *f;
  }
  // A client that trusts only the given certificate.
  static std::shared_ptr<TSSLSocketFactory> Trusting(const std::string& crt) {
    auto f = std::make_shared<TSSLSocketFactory>();
    f->loadTrustedCertificates(crt.c_str());
    return f;
  }
};

ServerConfig TlsConfig(Env& env, std::string crt, std::string key) {
  TlsFiles& t = TlsFiles::Get();
  ServerConfig c = env.Config();
  c.tls = true;
  c.crtPath = std::move(crt);
  c.keyPath = std::move(key);
  c.defaultCrtPath = t.aCrt;
  c.defaultKeyPath = t.aKey;
  return c;
}

// ---- start and start failures ----

TEST(CliServerStart, BlankAddressServesNothing) {
  for (const char* addr : {"", "   ", " \t "}) {
    SCOPED_TRACE(std::string("[") + addr + "]");
    Env env;
    CliService svc(env.node, env.Config(addr), [] { return Dispatch(); });
    EXPECT_TRUE(svc.Serve().ok());
    EXPECT_EQ(env.sys.Count("no client service"), 1u) << env.sys.All();
    EXPECT_TRUE(svc.Close().ok());
    EXPECT_EQ(svc.Addr(), "");
    EXPECT_EQ(env.exitStatus.load(), -1);
  }
}

TEST(CliServerStart, StartLineNamesTheAddress) {
  Env env;
  {
    Running r(env, env.Config(" 127.0.0.1:0 "));
    ASSERT_FALSE(r.Addr().empty());
    EXPECT_EQ(env.sys.Count("Vask Client service start[127.0.0.1:0]"), 1u) << env.sys.All();
  }
  TlsFiles& t = TlsFiles::Get();
  Running r(env, TlsConfig(env, t.bCrt, t.bKey));
  ASSERT_FALSE(r.Addr().empty());
  EXPECT_EQ(env.sys.Count("Vask Client service start tls[127.0.0.1:0]"), 1u) << env.sys.All();
}

TEST(CliServerStart, FailuresEndTheProcess) {
  // A port taken by another listener.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  TlsFiles& t = TlsFiles::Get();
  struct Case {
    const char* name;
    std::string addr;
    bool tls;
    std::string crt, key, defCrt, defKey;
  } cases[] = {
      {"bare port", "4646", false, "", "", "", ""},
      {"bare port with blanks", " 4646 ", false, "", "", "", ""},
      {"host without port", "127.0.0.1:", false, "", "", "", ""},
      {"port out of range", "127.0.0.1:99999", false, "", "", "", ""},
      {"unresolvable host", "no-such-host.invalid:4646", false, "", "", "", ""},
      {"port in use", busy, false, "", "", "", ""},
      {"two files that do not pair", "127.0.0.1:0", true, t.aCrt, t.bKey, t.aCrt, t.aKey},
      {"certificate not PEM", "127.0.0.1:0", true, t.junk, t.aKey, t.aCrt, t.aKey},
      {"no files and no node pair", "127.0.0.1:0", true, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ServerConfig cfg = env.Config(c.addr);
    cfg.tls = c.tls;
    cfg.crtPath = c.crt;
    cfg.keyPath = c.key;
    cfg.defaultCrtPath = c.defCrt;
    cfg.defaultKeyPath = c.defKey;
    Running r(env, cfg);
    ASSERT_TRUE(WaitFor([&] { return r.returned.load(); }));
    EXPECT_FALSE(r.result.ok());
    EXPECT_EQ(env.exitStatus.load(), 1);
    EXPECT_EQ(env.startErr.Count("Vask Client service init failed:"), 1u) << env.startErr.All();
    EXPECT_EQ(env.sys.Count("Vask Client service start"), 0u) << env.sys.All();
  }
  ::close(taken);
}

// The listening address's forms: a host (v4 or v6 in brackets) serves on that
// address only; ":port" serves every local interface, both families.
TEST(CliServerStart, ListenAddressForms) {
  {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    if (fd >= 0) ::close(fd);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  }
  struct Case {
    const char* addr;
    bool v4, v6;  // reachable on 127.0.0.1, on ::1
  } cases[] = {
      {"127.0.0.1:0", true, false},
      {"[::1]:0", false, true},
      {":0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Env env;
    Running r(env, env.Config(c.addr));
    ASSERT_FALSE(r.Addr().empty()) << env.startErr.All();
    for (const auto& [host, reachable] : {std::pair{"127.0.0.1", c.v4}, std::pair{"::1", c.v6}}) {
      SCOPED_TRACE(host);
      bool served = false;
      try {
        served = Client::Dial(r.Addr(), nullptr, host)->PingOk();
      } catch (const TTransportException&) {
      }
      EXPECT_EQ(served, reachable);
    }
  }
}

// TLS with a file missing falls back on the node's pair; with both files the
// service presents its own pair. A client trusting only the expected
// certificate tells which one is served.
TEST(CliServerStart, TlsPairInUse) {
  TlsFiles& t = TlsFiles::Get();
  const std::string missing = t.dir / "missing.pem";
  struct Case {
    const char* name;
    std::string crt, key;
    std::string served;  // certificate the client trusts
  } cases[] = {
      {"no files", "", "", t.aCrt},           {"only the certificate", t.bCrt, "", t.aCrt},
      {"only the key", "", t.bKey, t.aCrt},   {"key path does not exist", t.bCrt, missing, t.aCrt},
      {"both files", t.bCrt, t.bKey, t.bCrt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Running r(env, TlsConfig(env, c.crt, c.key));
    ASSERT_FALSE(r.Addr().empty()) << env.startErr.All();
    auto good = Client::Dial(r.Addr(), TlsFiles::Trusting(c.served));
    EXPECT_TRUE(good->PingOk());
    const std::string other = c.served == t.aCrt ? t.bCrt : t.aCrt;
    EXPECT_THROW(
        {
          idl::Ack a;
          Client::Dial(r.Addr(), TlsFiles::Trusting(other))->cli->Ping(a, 1);
        },
        std::exception);
  }
}

// ---- Close ----

TEST(CliServerClose, NothingAcceptedAfterClose) {
  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Env env;
    Running r(env, tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config());
    const std::string addr = r.Addr();
    ASSERT_FALSE(addr.empty());
    auto tlsClient = tls ? TlsFiles::Trusting(t.bCrt) : nullptr;
    EXPECT_TRUE(Client::Dial(addr, tlsClient)->PingOk());
    EXPECT_TRUE(r.svc->Close().ok());
    ASSERT_TRUE(WaitFor([&] { return r.returned.load(); }));
    r.thread.join();
    EXPECT_THROW(Client::Dial(addr, tlsClient), TTransportException);
    EXPECT_EQ(env.exitStatus.load(), -1);
    EXPECT_EQ(env.startErr.Count(""), 0u) << env.startErr.All();
    EXPECT_EQ(env.sys.Count("failed"), 0u) << env.sys.All();
    EXPECT_TRUE(r.svc->Close().ok());  // a second Close is harmless
  }
}

// A service destroyed while connections are open ends them and keeps nothing
// in their threads' hands: those threads are detached and may run on past the
// service (and past the process's static objects, which the TLS factory's
// destructor uses), so the dispatcher and the TLS factory go with the service.
TEST(CliServerClose, ConnectionThreadsKeepNothingPastTheService) {
  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    for (int round = 0; round < 20; ++round) {
      Env env;
      auto tlsClient = tls ? TlsFiles::Trusting(t.bCrt) : nullptr;
      std::vector<std::unique_ptr<Client>> clients;
      {
        Running r(env, tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config());
        for (int i = 0; i < 16; ++i) {
          clients.push_back(Client::Dial(r.Addr(), tlsClient));
          ASSERT_TRUE(clients.back()->PingOk());
        }
      }
      EXPECT_EQ(env.fake.use_count(), 1) << "round " << round << ": the dispatcher outlived it";
    }
  }
}

TEST(CliServerClose, CloseBeforeServe) {
  Env env;
  CliService svc(env.node, env.Config(), [&] {
    auto fake = env.fake;
    return Dispatch(
        [fake](CliContext& c, TProtocol& in, TProtocol& out) { return (*fake)(c, in, out); });
  });
  EXPECT_TRUE(svc.Close().ok());
  EXPECT_FALSE(svc.Serve().ok());  // returns at once, nothing opened
  EXPECT_EQ(env.exitStatus.load(), -1);
  EXPECT_EQ(env.sys.Count("Vask Client service start"), 0u);
}

// ---- connections ----

// An idle connection is ended after option socket; one that pings more often
// stays. On TLS a client that never shakes hands is ended the same way.
TEST(CliServerConn, IdleConnectionEndedPingingStays) {
  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Env env;
    ServerConfig cfg = tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config();
    // The busy client's pings are 50 ms apart: a loaded machine may pause a
    // thread for a few hundred milliseconds without ending it.
    cfg.socketTimeout = 1s;
    Running r(env, cfg);
    auto tlsClient = tls ? TlsFiles::Trusting(t.bCrt) : nullptr;
    auto idle = Client::Dial(r.Addr());  // plain TCP: on TLS it never shakes hands
    auto busy = Client::Dial(r.Addr(), tlsClient);
    ASSERT_TRUE(busy->PingOk());
    const auto start = std::chrono::steady_clock::now();
    bool pings = true;
    while (std::chrono::steady_clock::now() - start < 3s) {  // three time-outs
      pings = pings && busy->PingOk();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(pings);
    EXPECT_TRUE(idle->WaitEnded(10s));
    EXPECT_TRUE(busy->PingOk());
    EXPECT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 1; })) << r.svc->ConnNum();
  }
}

TEST(CliServerConn, ZeroTimeoutKeepsIdleConnections) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.socketTimeout = sys::Duration::zero();
  Running r(env, cfg);
  auto idle = Client::Dial(r.Addr());
  EXPECT_FALSE(idle->WaitEnded(500ms));
  EXPECT_TRUE(idle->PingOk());
}

// Before login a call head naming anything but Ping or Auth ends the
// connection without an answer; its arguments never reach the dispatcher.
// Logging in on one connection leaves the other not logged in.
TEST(CliServerConn, LoginBelongsToTheConnection) {
  Env env;
  Running r(env, env.Config());
  for (const char* name : {"SelectById", "ping", "auth", "NoSuchCall", "Insert", ""}) {
    SCOPED_TRACE(name);
    auto c = Client::Dial(r.Addr());
    ASSERT_TRUE(c->PingOk());
    const int before = env.fake->heads.load();
    c->Raw(testing::Head(name) +
           std::string("\x18\x03"
                       "abc",
                       5) +
           std::string(1, '\0'));
    size_t got = 0;
    EXPECT_TRUE(c->WaitEnded(10s, &got));
    EXPECT_EQ(got, 0u);  // no answer at all
    EXPECT_EQ(env.fake->heads.load(), before);
  }
  auto a = Client::Dial(r.Addr());
  auto b = Client::Dial(r.Addr());
  ASSERT_TRUE(a->AuthOk());
  idl::DataBean d;
  a->cli->SelectById(d, "t", 1);
  EXPECT_EQ(d.id, 7);
  EXPECT_THROW(b->cli->SelectById(d, "t", 1), TTransportException);
  a->cli->SelectById(d, "t", 2);  // the logged-in one goes on
  EXPECT_EQ(d.id, 7);
  EXPECT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 1; }));
}

// What the dispatcher reports decides whether the connection reads the next
// call; a failure thrown out of it is logged and ends only that connection.
TEST(CliServerConn, DispatcherOutcomeDecides) {
  Env env;
  Running r(env, env.Config());
  struct Case {
    const char* what;
    bool stays;
  } cases[] = {{"ok", true},         {"error", true},    {"stop", false},
               {"transport", false}, {"abandon", false}, {"throw", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = Client::Dial(r.Addr());
    ASSERT_TRUE(cl->AuthOk());
    cl->cli->send_SelectId(c.what);
    if (c.stays) {
      if (std::string(c.what) == "ok") {
        EXPECT_EQ(cl->cli->recv_SelectId(), 5);
      } else {
        EXPECT_THROW(cl->cli->recv_SelectId(), TApplicationException);
      }
      EXPECT_TRUE(cl->PingOk());
    } else {
      EXPECT_TRUE(cl->WaitEnded(10s));
    }
  }
  EXPECT_EQ(env.gen.Count("handler blew up"), 1u) << env.gen.All();
  EXPECT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 0; }));
}

// The budget of one message: small before login, large after, and counted per
// message, not over the connection's life; it bounds a message's total bytes
// as well as each string in it.
TEST(CliServerConn, MessageBudget) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.loginMessageSize = 4096;
  cfg.maxMessageSize = 256 * 1024;
  Running r(env, cfg);
  struct Case {
    const char* name;
    std::string call;
    bool beforeLogin, afterLogin;  // answered
  } cases[] = {
      {"small", testing::PingWithPad(2000), true, true},
      {"one string over the login budget", testing::PingWithPad(8000), false, true},
      {"many small strings over the login budget", testing::PingWithPad(200, 1, 100), false, true},
      {"one string over the budget", testing::PingWithPad(300 * 1024), false, false},
      {"many strings over the budget", testing::PingWithPad(1000, 1, 300), false, false},
  };
  for (bool login : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (login ? " after login" : " before login"));
      auto cl = Client::Dial(r.Addr());
      if (login) ASSERT_TRUE(cl->AuthOk());
      cl->Raw(c.call);
      if (login ? c.afterLogin : c.beforeLogin) {
        idl::Ack a;
        cl->cli->recv_Ping(a);
        EXPECT_TRUE(a.ok);
      } else {
        EXPECT_TRUE(cl->WaitEnded(10s));
      }
    }
  }
  // 40 messages of 64 KiB on one connection: ten times the budget in all.
  auto post = Client::Dial(r.Addr());
  ASSERT_TRUE(post->AuthOk());
  for (int i = 0; i < 40; ++i) {
    post->Raw(testing::PingWithPad(64 * 1024, i + 2));
    idl::Ack b;
    post->cli->recv_Ping(b);
    ASSERT_TRUE(b.ok) << i;
  }
}

// A large call leaves nothing of its size behind on its connection: after the
// answer, while the connections stay open, the heap holds about what it held
// before (a reader that keeps a buffer of the largest text per connection
// holds kConns x kPad here).
TEST(CliServerConn, LargeCallLeavesNoBufferBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator is not the one mallinfo2 reports";
#endif
  constexpr int kConns = 8;
  constexpr size_t kPad = 16 << 20;
  auto inUse = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  Env env;
  Running r(env, env.Config());
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Client::Dial(r.Addr()));
    ASSERT_TRUE(conns.back()->AuthOk());
  }
  const int64_t before = inUse();
  {
    const std::string call = testing::PingWithPad(kPad, 2);
    for (auto& c : conns) {
      c->Raw(call);
      idl::Ack a;
      c->cli->recv_Ping(a);
      ASSERT_TRUE(a.ok);
    }
  }
  const int64_t grown = inUse() - before;
  EXPECT_LT(grown, static_cast<int64_t>(2 * kPad)) << "bytes kept after the calls: " << grown;
  for (auto& c : conns) EXPECT_TRUE(c->PingOk());
}

// Malformed input ends that connection only; the others keep being served.
TEST(CliServerConn, MalformedInputEndsOnlyThatConnection) {
  Env env;
  Running r(env, env.Config());
  auto other = Client::Dial(r.Addr());
  ASSERT_TRUE(other->AuthOk());

  std::mt19937 rng(7);
  std::string random(4096, '\0');
  for (char& ch : random) ch = static_cast<char>(rng());
  const std::string ping = testing::PingWithPad(10);
  std::string nested = testing::Head("Ping") + "\x19";  // field 1, list
  for (int i = 0; i < 2000; ++i) nested += "\x19";      // list of one list, deep
  struct Case {
    const char* name;
    std::string bytes;
    bool shutWrite;  // the client then stops sending
  } cases[] = {
      {"random bytes", random, false},
      {"truncated call", ping.substr(0, ping.size() / 2), true},
      {"2 GB string", testing::Head("Ping") + "\x18" + testing::Varint(0x7fffffff) + "abc", false},
      {"2 GB map", testing::Head("Ping") + "\x1b" + testing::Varint(0x7fffffff) + "\x88", false},
      {"nested containers", nested, false},
      {"other protocol", std::string("\x80\x01\x00\x01\x00\x00\x00\x04Ping", 12), false},
      {"negative name length", std::string("\x82\x21\x01\xff\xff\xff\xff\x0f", 8), false},
  };
  for (bool login : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (login ? " after login" : " before login"));
      auto cl = Client::Dial(r.Addr());
      if (login) ASSERT_TRUE(cl->AuthOk());
      cl->Raw(c.bytes);
      if (c.shutWrite) ::shutdown(cl->sock->getSocketFD(), SHUT_WR);
      EXPECT_TRUE(cl->WaitEnded(10s));
      EXPECT_TRUE(other->PingOk());
    }
  }
  EXPECT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 1; })) << r.svc->ConnNum();
  idl::DataBean d;
  other->cli->SelectById(d, "t", 1);
  EXPECT_EQ(d.id, 7);
}

// A client that sends calls and never reads their answers is ended by the
// write time-out; meanwhile the others are served.
TEST(CliServerConn, SlowReaderDoesNotHoldUpOthers) {
  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Env env;
    ServerConfig cfg = tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config();
    cfg.socketTimeout = 500ms;
    Running r(env, cfg);
    auto dial = [&] { return Client::Dial(r.Addr(), tls ? TlsFiles::Trusting(t.bCrt) : nullptr); };
    auto slow = dial();
    ASSERT_TRUE(slow->AuthOk());
    for (int i = 0; i < 200; ++i) slow->cli->send_SelectById("big", i);  // 50 MB of answers
    auto fast = dial();
    const auto start = std::chrono::steady_clock::now();
    bool pings = true;
    while (std::chrono::steady_clock::now() - start < 1000ms) pings = pings && fast->PingOk();
    EXPECT_TRUE(pings);
    // The slow connection's thread gave up writing and ended; the fast one
    // keeps pinging (it would be idle for longer than the time-out otherwise).
    EXPECT_TRUE(WaitFor([&] { return fast->PingOk() && r.svc->ConnNum() == 1; }, 30s))
        << r.svc->ConnNum();
  }
}

// What the service shares with its connections' threads (the dispatcher and
// what it holds, the TLS factory) is let go by the time the service object is
// gone, even with connections open until then: never later, by a detached
// connection thread, after the node (or the process) that owns it has gone.
TEST(CliServerConn, NothingSharedOutlivesTheService) {
  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    for (int round = 0; round < 25; ++round) {
      Env env;
      auto r = std::make_unique<Running>(env, tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config());
      std::weak_ptr<FakeDispatcher> dispatcher = env.fake;
      env.fake.reset();  // held by the service alone from here
      std::vector<std::unique_ptr<Client>> open;
      for (int i = 0; i < 32; ++i) {
        open.push_back(Client::Dial(r->Addr(), tls ? TlsFiles::Trusting(t.bCrt) : nullptr));
        ASSERT_TRUE(open.back()->PingOk());
      }
      r.reset();  // ends the open connections
      ASSERT_TRUE(dispatcher.expired()) << "round " << round;
    }
  }
}

// ---- pipelined calls ----

// A plain Ping call with sequence id seq.
std::string PingCall(int32_t seq) {
  return testing::Head("Ping", 1, seq) + std::string("\x16\x02\x00", 3);  // i = 1
}
// A call whose first argument is the text `arg1` (SelectById's name,
// SelectId's outcome, Auth's credentials).
std::string TextCall(const std::string& name, int32_t seq, const std::string& arg1) {
  return testing::Head(name, 1, seq) + "\x18" + testing::Varint(arg1.size()) + arg1 +
         std::string(1, '\0');
}

// One expected answer: its operation, sequence id and kind.
struct Answer {
  std::string name;
  int32_t seq;
  TMessageType type = T_REPLY;
};

// Reads the next answer off the client's connection (its body skipped).
Answer ReadAnswer(Client& c) {
  Answer a;
  c.proto->readMessageBegin(a.name, a.type, a.seq);
  if (a.type == T_EXCEPTION) {
    TApplicationException x;
    x.read(c.proto.get());
  } else {
    c.proto->skip(T_STRUCT);
  }
  c.proto->readMessageEnd();
  return a;
}

// Calls sent in one write before any answer is read are all answered, in
// order, whatever their number and size; a call that ends the connection is
// preceded by the answers to the calls before it.
TEST(CliServerPipeline, AnsweredInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> calls;  // what is sent, what answers it
    bool ends;                                          // the connection ends after the last answer
  };
  auto ping = [](int32_t seq) { return std::make_pair(PingCall(seq), Answer{"Ping", seq}); };
  auto text = [](const std::string& name, int32_t seq, const std::string& arg,
                 TMessageType t = T_REPLY) {
    return std::make_pair(TextCall(name, seq, arg), Answer{name, seq, t});
  };
  std::vector<Case> cases;
  {
    Case c{"Ping x300", {}, false};
    for (int i = 1; i <= 300; ++i) c.calls.push_back(ping(i));
    cases.push_back(std::move(c));
  }
  cases.push_back({"Auth then calls in the same write",
                   {text("Auth", 1, "user=pwd"), text("SelectById", 2, "t"), ping(3),
                    text("SelectId", 4, "error", T_EXCEPTION), text("SelectId", 5, "x"),
                    text("SelectById", 6, "t")},
                   false});
  {
    // About 2 MB of answers for a few hundred bytes of calls: far more than
    // the output buffer and the socket's buffers hold at once.
    Case c{"answers larger than the output buffer", {text("Auth", 1, "user=pwd")}, false};
    for (int i = 2; i < 2000; ++i) {
      c.calls.push_back(i % 250 == 0 ? text("SelectById", i, "big") : ping(i));
    }
    cases.push_back(std::move(c));
  }
  {
    // 1,010-byte calls: the ends of the 8 KiB reads fall inside messages.
    Case c{"calls across the read buffer's end", {}, false};
    for (int i = 1; i <= 40; ++i) {
      c.calls.emplace_back(testing::PingWithPad(1000, i), Answer{"Ping", i});
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"before login: a call other than Ping or Auth",
                   {ping(1), ping(2), {TextCall("SelectById", 3, "t"), Answer{}}, ping(4)},
                   true});
  // Before login a message may take 64 KiB: one of 80 KiB (two texts of
  // 40 KiB, each within the limit) after pipelined calls ends the connection,
  // however the answers written while it is read go out.
  cases.push_back({"before login: a call over the message budget",
                   {ping(1), ping(2), {testing::PingWithPad(40 * 1024, 3, 2), Answer{}}, ping(4)},
                   true});
  cases.push_back({"an unknown operation ends the connection",
                   {text("Auth", 1, "user=pwd"),
                    ping(2),
                    text("NoSuchCall", 3, "x", T_EXCEPTION),
                    {PingCall(4), Answer{}}},
                   true});

  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    Env env;
    Running r(env, tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " (tls)" : ""));
      auto cl = Client::Dial(r.Addr(), tls ? TlsFiles::Trusting(t.bCrt) : nullptr);
      std::string bytes;
      for (const auto& [call, answer] : c.calls) bytes += call;
      cl->Raw(bytes);
      for (const auto& [call, want] : c.calls) {
        if (want.name.empty()) break;  // not answered: the connection ends here
        Answer got;
        ASSERT_NO_THROW(got = ReadAnswer(*cl)) << "answer to " << want.name << " " << want.seq;
        EXPECT_EQ(got.name, want.name);
        ASSERT_EQ(got.seq, want.seq);
        EXPECT_EQ(got.type, want.type);
      }
      uint32_t left = 1;
      EXPECT_EQ(cl->trans->borrow(nullptr, &left), nullptr) << "more answers than calls";
      if (c.ends) {
        if (!tls) {
          size_t got = 0;
          EXPECT_TRUE(cl->WaitEnded(10s, &got));
          EXPECT_EQ(got, 0u);
        } else {
          EXPECT_THROW(ReadAnswer(*cl), TTransportException);
        }
      } else {
        EXPECT_TRUE(cl->PingOk());  // still served, one call at a time
      }
    }
    EXPECT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 0; })) << r.svc->ConnNum();
  }
}

// An unknown operation ends the connection while the client is still
// sending: the answers before it (a megabyte) and its own arrive whole
// before the end. (A close with input left unread resets the connection,
// and the reset drops what is still queued for sending.)
TEST(CliServerPipeline, AnswersBeforeTheEndArriveWhole) {
  std::vector<std::pair<std::string, Answer>> calls = {
      {TextCall("Auth", 1, "user=pwd"), Answer{"Auth", 1}}};
  for (int32_t seq = 2; seq <= 5; ++seq) {
    calls.emplace_back(TextCall("SelectById", seq, "big"), Answer{"SelectById", seq});
  }
  calls.emplace_back(TextCall("NoSuchCall", 6, "x"), Answer{"NoSuchCall", 6, T_EXCEPTION});
  std::string bytes;
  for (const auto& [call, answer] : calls) bytes += call;
  bytes += std::string(32 * 1024, 'j');  // sent on, never read

  TlsFiles& t = TlsFiles::Get();
  for (bool tls : {false, true}) {
    Env env;
    Running r(env, tls ? TlsConfig(env, t.bCrt, t.bKey) : env.Config());
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(tls ? "tls" : "plain") + " round " + std::to_string(round));
      auto cl = Client::Dial(r.Addr(), tls ? TlsFiles::Trusting(t.bCrt) : nullptr);
      cl->Raw(bytes);
      for (const auto& [call, want] : calls) {
        Answer got;
        ASSERT_NO_THROW(got = ReadAnswer(*cl)) << "answer to " << want.name << " " << want.seq;
        EXPECT_EQ(got.name, want.name);
        ASSERT_EQ(got.seq, want.seq);
        EXPECT_EQ(got.type, want.type);
      }
      EXPECT_THROW(ReadAnswer(*cl), TTransportException);
    }
  }
}

// The answers to the complete calls go out while the rest of a call has not
// arrived: the server does not wait for input with answers held back.
TEST(CliServerPipeline, AnswersLeaveBeforeTheServerWaits) {
  Env env;
  Running r(env, env.Config());
  auto cl = Client::Dial(r.Addr());
  const std::string fourth = PingCall(4);
  cl->Raw(PingCall(1) + PingCall(2) + PingCall(3) + fourth.substr(0, 3));
  for (int32_t seq = 1; seq <= 3; ++seq) {
    Answer got;
    ASSERT_NO_THROW(got = ReadAnswer(*cl)) << "answer " << seq << " held back";
    EXPECT_EQ(got.seq, seq);
  }
  cl->Raw(fourth.substr(3));
  EXPECT_EQ(ReadAnswer(*cl).seq, 4);
}

// A client that keeps sending calls and never reads their answers: the
// answers fill the buffers, the server's write waits and after option socket
// ends that connection; the others are served meanwhile.
TEST(CliServerPipeline, ClientThatNeverReadsIsEnded) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.socketTimeout = 300ms;
  Running r(env, cfg);
  auto other = Client::Dial(r.Addr());
  auto writer = Client::Dial(r.Addr());
  ASSERT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 2; }));
  std::string chunk;
  for (int i = 0; i < 4096; ++i) chunk += PingCall(i);
  const int fd = writer->sock->getSocketFD();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  // Sends until the connection is ended (or 30 s pass: then the test fails).
  std::thread send([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += n;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else {
        return;  // the server ended the connection
      }
    }
  });
  bool pings = true;
  const bool ended = WaitFor(
      [&] {
        pings = pings && other->PingOk();
        return r.svc->ConnNum() == 1;
      },
      20s);
  stop.store(true);
  send.join();
  EXPECT_TRUE(ended) << "calls sent: " << sent.load() << " bytes";
  EXPECT_TRUE(pings);
  EXPECT_TRUE(other->PingOk());
}

// Logged-in connections have a cap of their own: one that logs in beyond it
// is ended after its login's answer (one log line per burst); connections
// that have not logged in do not count against it.
TEST(CliServerConn, ConnectionCapRefusesWithALogLine) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.maxConns = 3;
  Running r(env, cfg);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Client::Dial(r.Addr()));
    ASSERT_TRUE(held.back()->AuthOk());
  }
  for (int i = 0; i < 3; ++i) {
    auto refused = Client::Dial(r.Addr());
    EXPECT_TRUE(refused->PingOk());  // not logged in: not counted
    refused->AuthOk();
    EXPECT_TRUE(refused->WaitEnded(10s));
  }
  EXPECT_EQ(env.sys.Count("client connections at the limit (3)"), 1u) << env.sys.All();
  held.pop_back();
  ASSERT_TRUE(WaitFor([&] { return r.svc->LoggedInNum() == 2; }));
  auto again = Client::Dial(r.Addr());
  EXPECT_TRUE(again->AuthOk());
  EXPECT_TRUE(again->PingOk());
  for (auto& h : held) EXPECT_TRUE(h->PingOk());
}

// Connections that have not logged in: over the cap of one address a new one
// closes that address's oldest, over the total cap the oldest of all (one log
// line per burst); logged-in connections are never closed for them.
TEST(CliServerConn, PreLoginCapsCloseTheOldest) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.maxPreLogin = 5;
  cfg.maxPreLoginPerAddr = 3;
  Running r(env, cfg);
  auto member = Client::Dial(r.Addr());
  ASSERT_TRUE(member->AuthOk());
  std::vector<std::unique_ptr<Client>> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(Client::Dial(r.Addr()));
    ASSERT_TRUE(a.back()->PingOk());
  }
  a.push_back(Client::Dial(r.Addr()));  // the fourth from 127.0.0.1
  ASSERT_TRUE(a.back()->PingOk());
  EXPECT_TRUE(a[0]->WaitEnded(10s));
  EXPECT_TRUE(a[1]->PingOk());
  EXPECT_EQ(env.sys.Count("client connections before login from 127.0.0.1 at the limit (3)"), 1u)
      << env.sys.All();
  // Two more from other addresses fill the total cap; the next closes the
  // oldest of all.
  auto b = Client::DialFrom(r.Addr(), "127.0.0.2");
  ASSERT_TRUE(b->PingOk());
  auto c = Client::DialFrom(r.Addr(), "127.0.0.3");
  ASSERT_TRUE(c->PingOk());
  auto d = Client::DialFrom(r.Addr(), "127.0.0.4");
  ASSERT_TRUE(d->PingOk());
  EXPECT_TRUE(a[1]->WaitEnded(10s));
  EXPECT_TRUE(a[2]->PingOk());
  EXPECT_TRUE(b->PingOk());
  EXPECT_EQ(r.svc->PreLoginNum(), 5);
  EXPECT_TRUE(member->PingOk());
  EXPECT_TRUE(b->AuthOk());
  EXPECT_EQ(r.svc->PreLoginNum(), 4);
}

// A connection that has not logged in is closed at its login deadline,
// counted from its accept, whatever it sends meanwhile; logging in in time
// keeps it.
TEST(CliServerConn, LoginDeadlineFromAccept) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.loginDeadline = 500ms;
  Running r(env, cfg);
  auto pinger = Client::Dial(r.Addr());
  auto quiet = Client::Dial(r.Addr());
  auto member = Client::Dial(r.Addr());
  ASSERT_TRUE(member->AuthOk());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return !pinger->PingOk(); }, 10s)) << "pings kept it open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(quiet->WaitEnded(10s));
  EXPECT_TRUE(member->PingOk());
  EXPECT_TRUE(WaitFor([&] { return r.svc->PreLoginNum() == 0 && r.svc->ConnNum() == 1; }));
}

// A call may carry one value as large as the call's limit (not a smaller
// limit of its own); past it the connection ends.
TEST(CliServerConn, OneValueLimit) {
  Env env;
  ServerConfig cfg = env.Config();
  Running r(env, cfg);
  struct Case {
    size_t pad;
    bool answered;
  } cases[] = {
      {size_t{80} << 20, true},  // above 64 MiB
      {(size_t{100} << 20) - 64, true},
      {(size_t{100} << 20) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    auto cl = Client::Dial(r.Addr());
    ASSERT_TRUE(cl->AuthOk());
    cl->Raw(testing::PingWithPad(c.pad));
    if (c.answered) {
      idl::Ack a;
      cl->cli->recv_Ping(a);
      EXPECT_TRUE(a.ok);
    } else {
      EXPECT_TRUE(cl->WaitEnded(30s));
    }
  }
}

// A call of Name whose arguments carry a binary field of `pad` bytes.
std::string CallWithPad(const std::string& name, size_t pad, int32_t seq = 1) {
  std::string s = testing::PingWithPad(pad, seq);
  return testing::Head(name, 1, seq) + s.substr(testing::Head("Ping", 1, seq).size());
}

// Calls of logged-in connections draw on the node-wide request budget: one
// that finds it full waits for room and is served when the holder is done;
// one that waits longer than the budget's wait is refused and gives back
// what it took.
TEST(CliServerConn, RequestBudgetWaitsThenRefuses) {
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "room in time" : "no room in time");
    Env env;
    ServerConfig cfg = env.Config();
    cfg.requestBudget = 8 << 20;
    cfg.budgetWait = served ? 20s : 300ms;
    Running r(env, cfg);
    auto holder = Client::Dial(r.Addr());
    ASSERT_TRUE(holder->AuthOk());
    holder->Raw(CallWithPad("Hold", 6 << 20));
    ASSERT_TRUE(WaitFor([&] { return env.fake->holding.load() == 1; }));
    const int64_t held = r.svc->BudgetInUse();
    EXPECT_GE(held, 6 << 20);
    auto waiter = Client::Dial(r.Addr());
    ASSERT_TRUE(waiter->AuthOk());
    // Sent from a thread of its own: the server reads no more of it while it
    // waits for room, so the send blocks.
    std::thread sender([&] {
      try {
        waiter->Raw(testing::PingWithPad(4 << 20, 2));
      } catch (...) {
      }
    });
    struct Join {
      std::thread& t;
      FakeDispatcher& f;
      ~Join() {
        f.release = true;
        if (t.joinable()) t.join();
      }
    } join{sender, *env.fake};
    if (served) {
      // The waiter's call has begun (its first step of room) and waits for
      // the rest; the budget never holds more than it has.
      ASSERT_TRUE(WaitFor([&] { return r.svc->BudgetInUse() > held; }));
      EXPECT_LE(r.svc->BudgetInUse(), 8 << 20);
      env.fake->release = true;
      idl::Ack a;
      holder->cli->recv_Ping(a);  // the Hold answer has the same shape
      EXPECT_TRUE(a.ok);
      sender.join();
      waiter->cli->recv_Ping(a);
      EXPECT_TRUE(a.ok);
      EXPECT_TRUE(waiter->PingOk());
    } else {
      // Refused after the wait: the call's decoding fails (the dispatcher
      // answers why, see the process tests) and the connection ends.
      EXPECT_TRUE(waiter->WaitEnded(10s));
      EXPECT_EQ(r.svc->BudgetInUse(), held);
      sender.join();
      env.fake->release = true;
    }
    EXPECT_TRUE(WaitFor([&] { return r.svc->BudgetInUse() == 0; }));
  }
}

// A connection for which no thread can start is closed at once and counted
// out again; a burst of them is one log line, and the service keeps
// accepting (each one is refused the same way).
TEST(CliServerConn, NoThreadRefusesWithALogLine) {
  Env env;
  ServerConfig cfg = env.Config();
  cfg.stackSize = size_t{1} << 46;  // more than the address space: no thread starts
  Running r(env, cfg);
  for (int i = 0; i < 3; ++i) {
    auto refused = Client::Dial(r.Addr());
    EXPECT_TRUE(refused->WaitEnded(10s));
  }
  EXPECT_EQ(r.svc->ConnNum(), 0);
  EXPECT_EQ(env.sys.Count("no thread"), 1u) << env.sys.All();
  EXPECT_FALSE(r.returned.load());
}

// Out of descriptors: the waiting connection cannot be accepted; the service
// says so once and serves it as soon as descriptors are free again.
TEST(CliServerConn, OutOfDescriptorsSaysSoAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VASK_UBSAN)
  // The sanitizers' own checks open descriptors (a pipe to test whether memory
  // is readable); with none left they report faults that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  Env env;
  Running r(env, env.Config());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(testing::PortOf(r.Addr())));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // the client's, made first
  ASSERT_GE(fd, 0);
  {
    // The limit drops to the lowest free descriptor: the server cannot take
    // one to accept, and the connection waits in the listen queue.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    const bool said = WaitFor([&] { return env.sys.Count("cannot accept") > 0; }, 5s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(said) << env.sys.All();
  }
  auto waiting = std::make_unique<Client>();
  waiting->sock = std::make_shared<apache::thrift::transport::TSocket>(fd);
  waiting->sock->setRecvTimeout(10000);
  waiting->trans = std::make_shared<apache::thrift::transport::TBufferedTransport>(waiting->sock);
  waiting->proto = std::make_shared<apache::thrift::protocol::TCompactProtocol>(waiting->trans);
  waiting->cli = std::make_unique<idl::IcliClient>(waiting->proto);
  EXPECT_TRUE(waiting->PingOk());
  EXPECT_EQ(env.sys.Count("cannot accept"), 1u) << env.sys.All();
}

// Many connections open at once, each logged in and answered.
TEST(CliServerConn, ThousandConnectionsAtOnce) {
  constexpr int kConns = 1000;
  constexpr int kThreads = 8;
  Env env;
  ServerConfig cfg = env.Config();
  // All from one address and not logged in at first: above the caps of
  // connections before login.
  cfg.maxPreLogin = cfg.maxPreLoginPerAddr = kConns;
  Running r(env, cfg);
  std::vector<std::unique_ptr<Client>> conns(kConns);
  for (int i = 0; i < kConns; ++i) conns[i] = Client::Dial(r.Addr());
  ASSERT_TRUE(WaitFor([&] { return r.svc->ConnNum() == kConns; }, 30s)) << r.svc->ConnNum();
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kConns; i += kThreads) {
        Client& c = *conns[i];
        if (!c.AuthOk() || !c.PingOk()) continue;
        idl::DataBean d;
        try {
          c.cli->SelectById(d, "t", i);
        } catch (...) {
          continue;
        }
        if (d.id == 7) answered.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(answered.load(), kConns);
  EXPECT_EQ(r.svc->ConnNum(), kConns);
  conns.clear();
  EXPECT_TRUE(WaitFor([&] { return r.svc->ConnNum() == 0; }, 30s)) << r.svc->ConnNum();
}

// The built node as a process: a client address that cannot serve ends the
// start with a non-zero status and the reason once on standard error.
TEST(CliServerProcess, StartFailureEndsTheNode) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  const std::string bin = std::string(self, n).substr(0, std::string(self, n).rfind('/')) + "/vask";
  if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no vask binary beside the test";
  for (const char* addr : {"4646", "no-such-host.invalid:4646"}) {
    SCOPED_TRACE(addr);
    vask::testing::TempDir dir;
    const std::string errPath = dir / "stderr.txt";
    std::vector<std::string> args = {
        bin, "-c",   dir / "absent.json", "-logdir", dir.path(), "-admin",
        "",  "-dir", dir / "data",        "-cli",    addr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int o = ::open("/dev/null", O_WRONLY);
      if (e < 0 || o < 0) ::_exit(127);
      ::dup2(e, STDERR_FILENO);
      ::dup2(o, STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
    std::ifstream in(errPath);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (size_t at = err.find("Vask Client service init failed:"); at != std::string::npos;
         at = err.find("Vask Client service init failed:", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << err;
  }
}

// A free port on 127.0.0.1 (bound to port 0 and released).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The built node as a process with the client service on, plain and TLS: a
// client account written into the node's key store before the start logs in;
// a wrong password does not; the logged-in client defines a table, writes,
// reads by id and by index, sees a table error answered as an exception, and
// a stop ends the node with status 0.
TEST(CliServerProcess, NodeServesALoggedInClient) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  const std::string bin = std::string(self, n).substr(0, std::string(self, n).rfind('/')) + "/vask";
  if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no vask binary beside the test";
  std::random_device rd;
  const std::string password = std::to_string(rd()) + "-" + std::to_string(rd());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    vask::testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    {
      sys::Node keyNode;
      keyNode.EditOptions([&](sys::Options& o) { o.DBFILEDIR = data; });
      keystore::Keystore ks(keyNode, nullptr);
      ASSERT_FALSE(ks.Init());
      ks.StoreAdmin.PutClient("app", password, 1);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    std::vector<std::string> args = {
        bin,    "-c", dir / "absent.json", "-logdir", dir.path(), "-admin", "", "-dir", data,
        "-cli", addr};
    if (tls) args.push_back("-clitls");
    const std::string errPath = dir / "stderr.txt";
    // The node ends with _exit while its threads run (a TSan build would
    // report them as leaked); and the node has no built-in suppression of the
    // races TSan sees inside the uninstrumented LevelDB (see tsan_leveldb.cc).
    const std::string supp = dir / "tsan.supp";
    std::ofstream(supp) << "race:libleveldb.so\n";
    std::vector<std::string> env = {"TSAN_OPTIONS=report_thread_leaks=0 suppressions=" + supp};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 13) != "TSAN_OPTIONS=") env.emplace_back(*e);
    }
    if (const char* o = std::getenv("TSAN_OPTIONS")) env[0] += std::string(" ") + o;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open("/dev/null", O_WRONLY);
      const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    auto tlsClient = tls ? TlsFiles::Trusting(data + "/server.crt") : nullptr;
    std::unique_ptr<Client> c;
    const bool up = WaitFor(
        [&] {
          try {
            c = Client::Dial(addr, tlsClient);
            return c->PingOk();
          } catch (...) {
            return false;
          }
        },
        60s);
    if (up) {
      idl::Ack a;
      auto wrong = Client::Dial(addr, tlsClient);
      wrong->cli->Auth(a, "app=" + password + "x");
      EXPECT_FALSE(a.ok);
      idl::DataBean d;
      EXPECT_THROW(wrong->cli->SelectById(d, "t", 1), TTransportException);

      c->cli->Auth(a, "app=" + password);
      ASSERT_TRUE(a.ok);
      idl::TableBean def;
      def.name = "t";
      def.columns = {{"a", ""}, {"b", ""}};
      def.Idx = {{"a", 0}};
      def.__isset.columns = def.__isset.Idx = true;
      // The node takes the table operations once it runs (502 before).
      ASSERT_TRUE(WaitFor(
          [&] {
            c->cli->Create(a, def);
            return a.ok;
          },
          60s))
          << a.errCode;
      idl::TableBean row;
      row.name = "t";
      row.columns = {{"a", "x"}, {"b", std::string("\0y", 2)}};
      row.__isset.columns = true;
      idl::AckBean ab;
      c->cli->Insert(ab, row);
      ASSERT_TRUE(ab.ack.ok) << ab.ack.errCode;
      ASSERT_GT(ab.seq, 0);
      c->cli->SelectById(d, "t", ab.seq);
      EXPECT_EQ(d.id, ab.seq);
      EXPECT_EQ(d.vBean["b"], std::string("\0y", 2));
      idl::DataBean byIdx;
      c->cli->SelectByIdx(byIdx, "t", "a", "x");
      EXPECT_EQ(byIdx.id, ab.seq);
      idl::TableBean shown;
      try {
        c->cli->ShowTable(shown, "nosuch");
        ADD_FAILURE() << "ShowTable of a missing table answered";
      } catch (const TApplicationException& x) {
        EXPECT_STREQ(x.what(), "Internal error processing ShowTable: 411");
      }
      EXPECT_TRUE(c->PingOk());  // the connection stays after an error answer
      // Once logged in a call may be far larger than before login.
      row.columns["b"] = std::string(1 << 20, 'v');
      c->cli->Insert(ab, row);
      ASSERT_TRUE(ab.ack.ok) << ab.ack.errCode;
      c->cli->SelectById(d, "t", ab.seq);
      EXPECT_EQ(d.vBean["b"].size(), size_t{1} << 20);
      if (!tls) {
        // Before login a call over the login budget ends the connection.
        auto big = Client::Dial(addr);
        big->Raw(testing::PingWithPad(100 * 1024));
        EXPECT_TRUE(big->WaitEnded(10s));
      }
    }
    ::kill(pid, SIGTERM);
    int st = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(up) << "the node did not serve " << addr;
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(st));
    std::ifstream in(errPath);
    EXPECT_EQ(WEXITSTATUS(st), 0) << std::string((std::istreambuf_iterator<char>(in)),
                                                 std::istreambuf_iterator<char>());
  }
}

TEST(CliServerAddr, SplitListenAddr) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:4646", true, "127.0.0.1", "4646"},
      {":4646", true, "", "4646"},
      {"[::1]:4646", true, "::1", "4646"},
      {"localhost:0", true, "localhost", "0"},
      {"4646", false, "", ""},
      {"127.0.0.1:", false, "", ""},
      {"::1:4646", false, "", ""},
      {"[::1:4646", false, "", ""},
      {"127.0.0.1:65535", true, "127.0.0.1", "65535"},
      {"127.0.0.1:65536", false, "", ""},  // the resolver would wrap it to port 0
      {"127.0.0.1:99999", false, "", ""},
      {":0004646", true, "", "0004646"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string host, port;
    Error e = SplitListenAddr(c.addr, &host, &port);
    EXPECT_EQ(e.ok(), c.ok) << e.text();
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace vask::vkcli
