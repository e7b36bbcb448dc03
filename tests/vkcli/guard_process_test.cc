// The client service of a node run as a process, against hostile clients
// over real sockets: guessed logins, connections that never log in, and
// calls that would take more memory than the node may hold.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vkcli/cli_client.h"
#include "vkcli/cli_node.h"

namespace vask::vkcli {
namespace {

using apache::thrift::TApplicationException;
using namespace std::chrono_literals;
using testing::CliNode;
using testing::Client;
using testing::WaitFor;

const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

#define REQUIRE_NODE()                                                          \
  if (!CliNode::Available()) GTEST_SKIP() << "no vask-testnode beside the test"

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

idl::Ack Auth(Client& c, const std::string& text) {
  idl::Ack a;
  c.cli->Auth(a, text);
  return a;
}

// Defines the table "t" (columns a, b; a indexed) once the node takes table
// operations (it answers 502 until it runs).
bool DefineTable(Client& c) {
  idl::TableBean def;
  def.name = "t";
  def.columns = {{"a", ""}, {"b", ""}};
  def.Idx = {{"a", 0}};
  def.__isset.columns = def.__isset.Idx = true;
  return WaitFor(
      [&] {
        idl::Ack a;
        c.cli->Create(a, def);
        return a.ok || a.errCode == 409;
      },
      60s);
}

idl::TableBean Row(std::string value) {
  idl::TableBean row;
  row.name = "t";
  row.columns = {{"a", "k"}, {"b", std::move(value)}};
  row.__isset.columns = true;
  return row;
}

// ---- logins ----

// A connection ends after its third refused login (each answered "no pass"
// first); each refusal is logged with the account and the address, never the
// password; the right password still logs in afterwards.
TEST(CliGuardProcess, ThirdRefusedLoginEndsTheConnectionAndEachIsLogged) {
  REQUIRE_NODE();
  CliNode node;
  ASSERT_TRUE(node.Start()) << node.Output();
  const std::string wrong = "guess-" + node.password.substr(0, 6) + "-x";
  auto c = node.Dial();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    idl::Ack a = Auth(*c, "app=" + wrong);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.errCode, 1301);
    EXPECT_EQ(a.errorDesc, "no pass");
    if (i < 3) {
      EXPECT_TRUE(c->PingOk());
    }
  }
  EXPECT_TRUE(c->WaitEnded(10s));
  ASSERT_TRUE(WaitFor([&] { return Count(node.SysLog(), "client login refused") >= 3; }, 10s))
      << node.SysLog();
  const std::string log = node.SysLog();
  EXPECT_EQ(Count(log, "client login refused: account \"app\" from 127.0.0.1"), 3u) << log;
  EXPECT_EQ(Count(log, wrong), 0u) << "the password reached the log";
  EXPECT_EQ(Count(log, node.password), 0u);

  // Not logged in and ended: the wrong logins did not count as one.
  auto ok = node.Dial();
  EXPECT_TRUE(Auth(*ok, node.Login()).ok);
  EXPECT_TRUE(ok->PingOk());
}

// Failed logins from one address slow the next checks from it, over all of
// its connections, also when they come at once; another address is not
// slowed, and the right password still logs in.
TEST(CliGuardProcess, RepeatedFailuresFromOneAddressAreSlowed) {
  REQUIRE_NODE();
  CliNode node;
  ASSERT_TRUE(node.Start()) << node.Output();
  // 8 connections at once, 3 guesses each: 24 checks. Unhindered they take a
  // few milliseconds; spaced by the growing gap (100 ms doubling to 2 s) the
  // checks that run take seconds, and those that would wait too long are
  // refused unchecked.
  constexpr int kConns = 8;
  std::atomic<int> refused{0}, answered{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kConns; ++i) {
    ts.emplace_back([&, i] {
      try {
        auto c = node.Dial();
        for (int k = 0; k < 3; ++k) {
          idl::Ack a = Auth(*c, "app=wrong" + std::to_string(i * 10 + k));
          answered++;
          if (!a.ok && a.errCode == 1301) refused++;
        }
      } catch (...) {
      }
    });
  }
  for (auto& t : ts) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.load(), 3 * kConns);
  EXPECT_EQ(answered.load(), 3 * kConns);
  // At least the first gaps one after another: 100 + 200 + 400 + 800 ms.
  EXPECT_GE(took, 1500ms) << "24 failed logins from one address took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
  const std::string log = node.SysLog();
  EXPECT_GE(Count(log, "client login refused"), static_cast<size_t>(3 * kConns)) << log;

  // Another address logs in; so does this one, after its turn.
  auto other = node.DialFrom("127.0.0.2");
  EXPECT_TRUE(Auth(*other, node.Login()).ok);
  EXPECT_TRUE(WaitFor(
      [&] {
        try {
          auto c = node.Dial();
          return Auth(*c, node.Login()).ok;
        } catch (...) {
          return false;
        }
      },
      30s));
}

// ---- connections before login ----

// A connection that has not logged in is ended at the login deadline (10 s
// from its accept) whatever it sends meanwhile: Pings, or one byte at a
// time; a logged-in connection that pings stays.
TEST(CliGuardProcess, LoginDeadlineFromAccept) {
  REQUIRE_NODE();
  CliNode node;
  ASSERT_TRUE(node.Start()) << node.Output();
  auto pinger = node.Dial();
  auto trickler = node.Dial();
  auto member = node.Dial();
  ASSERT_TRUE(Auth(*member, node.Login()).ok);
  const std::string call = testing::PingWithPad(64);
  const auto start = std::chrono::steady_clock::now();
  bool pingerEnded = false, tricklerEnded = false;
  size_t sent = 0;
  while (std::chrono::steady_clock::now() - start < 25s && !(pingerEnded && tricklerEnded)) {
    if (!pingerEnded) pingerEnded = !pinger->PingOk();
    if (!tricklerEnded && sent < call.size()) {
      const ssize_t n = ::send(trickler->sock->getSocketFD(), &call[sent], 1, MSG_NOSIGNAL);
      if (n == 1) sent++;
    }
    if (!tricklerEnded) tricklerEnded = trickler->WaitEnded(500ms);
    EXPECT_TRUE(member->PingOk());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(pingerEnded) << "a pinging connection stayed without logging in";
  EXPECT_TRUE(tricklerEnded) << "a trickling connection stayed without logging in";
  EXPECT_GE(took, 8s);  // not before the deadline
  EXPECT_TRUE(member->PingOk());
}

// 10,000 connections from one address that never log in do not shut out a
// client: it logs in from another address while they are held, and from
// the same address too (the oldest waiting one makes room); the node keeps
// only a bounded number of them (threads).
TEST(CliGuardProcess, UnauthenticatedFloodDoesNotShutOutAClient) {
  REQUIRE_NODE();
  CliNode node;
  ASSERT_TRUE(node.Start()) << node.Output();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(testing::PortOf(node.addr)));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  constexpr int kFlood = 10000;
  std::vector<int> held;
  held.reserve(kFlood);
  std::atomic<bool> flooding{true};
  std::atomic<int> legitOk{0}, legitFailed{0};
  std::thread legit([&] {
    while (flooding.load()) {
      try {
        auto c = node.DialFrom("127.0.0.2");
        if (Auth(*c, node.Login()).ok && c->PingOk()) {
          legitOk++;
        } else {
          legitFailed++;
        }
      } catch (...) {
        legitFailed++;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int i = 0; i < kFlood; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
  }
  flooding = false;
  legit.join();
  const long threads = node.Status("Threads");
  // After the flood, with all its sockets still open on this side.
  auto after = node.DialFrom("127.0.0.2");
  const bool otherAddr = Auth(*after, node.Login()).ok && after->PingOk();
  auto same = node.Dial();
  const bool sameAddr = Auth(*same, node.Login()).ok && same->PingOk();
  for (int fd : held) ::close(fd);

  EXPECT_GT(held.size(), 9000u);
  EXPECT_GT(legitOk.load(), 0);
  EXPECT_EQ(legitFailed.load(), 0);
  EXPECT_TRUE(otherAddr);
  EXPECT_TRUE(sameAddr);
  EXPECT_LT(threads, 2000) << "the node holds a thread per waiting connection";
  EXPECT_GE(Count(node.SysLog(), "client connections before login from 127.0.0.1 at the limit"),
            1u);
  EXPECT_TRUE(node.Alive());
}

// ---- memory ----

// A call refused while its client is still sending it (larger than the
// node's request budget, or a value over the value limit) is answered with a
// clear error that the client reads after it has sent the whole call; the
// connection then ends. Calls within the budget are served, also one after
// another on one connection.
TEST(CliGuardProcess, CallOverTheRequestBudgetIsRefusedClearly) {
  REQUIRE_NODE();
  CliNode node;
  ASSERT_TRUE(node.Start({"-clibudget", "16"})) << node.Output();
  {
    auto c = node.Dial();
    ASSERT_TRUE(Auth(*c, node.Login()).ok);
    ASSERT_TRUE(DefineTable(*c));
    idl::AckBean ab;
    for (int i = 0; i < 3; ++i) {
      c->cli->Insert(ab, Row(std::string(10 << 20, 'v')));
      ASSERT_TRUE(ab.ack.ok) << ab.ack.errCode << " " << ab.ack.errorDesc;
    }
  }
  struct Case {
    const char* what;
    size_t value;
    const char* text;
  };
  const Case cases[] = {
      {"over the budget", size_t{24} << 20, "larger than the node's request budget (16 MiB)"},
      {"over the value limit", (size_t{100} << 20) + 1,
       "text of 104857601 bytes larger than the limit (104857600 bytes)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = node.Dial();
    ASSERT_TRUE(Auth(*c, node.Login()).ok);
    idl::AckBean ab;
    try {
      c->cli->Insert(ab, Row(std::string(k.value, 'w')));
      ADD_FAILURE() << "served";
    } catch (const TApplicationException& x) {
      EXPECT_EQ(x.getType(), TApplicationException::PROTOCOL_ERROR);
      EXPECT_NE(std::string(x.what()).find(k.text), std::string::npos) << x.what();
    } catch (const std::exception& x) {
      ADD_FAILURE() << "the refusal did not reach the client: " << x.what();
    }
    EXPECT_TRUE(c->WaitEnded(10s));
  }
  auto again = node.Dial();
  EXPECT_TRUE(Auth(*again, node.Login()).ok);
  EXPECT_TRUE(again->PingOk());
  EXPECT_TRUE(node.Alive());
}

// The bytes of a Ping and an Insert call of `row`, as a client sends them.
std::string PingThenInsert(const idl::TableBean& row) {
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  auto proto = std::make_shared<apache::thrift::protocol::TCompactProtocol>(buf);
  idl::IcliClient cl(proto);
  cl.send_Ping(1);
  cl.send_Insert(row);
  return buf->getBufferAsString();
}

// A call that has drawn on the request budget must arrive within a bound
// (the socket time-out plus its size at a slow but steady rate): a client
// that announces a value and then sends one byte at a time, each within the
// socket time-out, does not hold its share of the budget for ever and shut
// out the calls of others.
TEST(CliGuardProcess, ATrickledCallDoesNotHoldTheBudget) {
  REQUIRE_NODE();
  CliNode node;
  ASSERT_TRUE(node.Start({"-clibudget", "16", "-socket", "2"})) << node.Output();
  auto c = node.Dial();
  ASSERT_TRUE(Auth(*c, node.Login()).ok);
  ASSERT_TRUE(DefineTable(*c));
  c->sock->setRecvTimeout(60000);
  c->sock->setSendTimeout(60000);
  auto slow = node.Dial();
  ASSERT_TRUE(Auth(*slow, node.Login()).ok);

  // 1 MiB announced, a few bytes of it sent, then one byte every 300 ms.
  // The Ping's answer goes out once the node waits for more of the Insert:
  // it has drawn the value's share of the budget by then.
  const std::string call = PingThenInsert(Row(std::string(1 << 20, 'x')));
  const size_t at = call.find(std::string(64, 'x'));
  ASSERT_NE(at, std::string::npos);
  slow->Raw(call.substr(0, at + 16));
  idl::Ack pong;
  slow->cli->recv_Ping(pong);
  ASSERT_TRUE(pong.ok);
  std::atomic<bool> ended{false}, stop{false};
  std::thread trickle([&] {
    for (size_t i = at + 16; i < call.size() && !stop.load(); ++i) {
      if (::send(slow->sock->getSocketFD(), &call[i], 1, MSG_NOSIGNAL) != 1 ||
          slow->WaitEnded(300ms)) {
        ended = true;
        return;
      }
    }
  });
  // 15 MiB more does not fit beside the trickled call's share: it gets room
  // once the trickled call is cut, within the budget's wait.
  idl::AckBean ab;
  try {
    c->cli->Insert(ab, Row(std::string(15 << 20, 'y')));
    EXPECT_TRUE(ab.ack.ok) << ab.ack.errCode << " " << ab.ack.errorDesc;
  } catch (const std::exception& x) {
    ADD_FAILURE() << "the trickled call held the budget: " << x.what();
  }
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 20s)) << "the trickled call is still read";
  stop = true;
  trickle.join();
  EXPECT_TRUE(node.Alive());
}

// The peak memory of one 60 MiB insert, from the socket to the store.
TEST(CliGuardProcess, PeakMemoryOfOneLargeInsert) {
  REQUIRE_NODE();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator changes the figures";
#endif
  CliNode node;
  ASSERT_TRUE(node.Start()) << node.Output();
  auto c = node.Dial();
  ASSERT_TRUE(Auth(*c, node.Login()).ok);
  ASSERT_TRUE(DefineTable(*c));
  c->sock->setRecvTimeout(120000);  // a loaded machine may take long to store it
  constexpr size_t kValue = 60 << 20;
  idl::TableBean row = Row(std::string(kValue, 'a'));
  node.ResetPeak();
  const long before = node.Status("VmHWM");
  idl::AckBean ab;
  c->cli->Insert(ab, row);
  ASSERT_TRUE(ab.ack.ok) << ab.ack.errCode;
  const long peak = node.Status("VmHWM");
  std::cout << "[ figures  ] one 60 MiB insert: peak " << before / 1024 << " MB -> "
            << peak / 1024 << " MB (+" << (peak - before) / 1024 << " MB)\n";
  // At most five times the value: the call's own copy, the row record (moved
  // on through the batch), and, one after the other, the binary log's packet
  // and its compressed form, the stored form and the store's write, the
  // store's memory table. A copy more of the record on the way (a row copied
  // before its record, a batch copied into its message, a buffer grown to
  // twice the record) passes that.
  EXPECT_LT(peak - before, 5L * 60 * 1024) << "kB";
}

// Eight 60 MiB inserts at once: the budget (128 MiB) lets two run at a time
// and the others wait their turn, so the node's peak stays far below eight
// times one.
TEST(CliGuardProcess, LargeInsertsAtOnceStayWithinTheBudget) {
  REQUIRE_NODE();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator changes the figures";
#endif
  CliNode node;
  ASSERT_TRUE(node.Start({"-clibudget", "128"})) << node.Output();
  auto c = node.Dial();
  ASSERT_TRUE(Auth(*c, node.Login()).ok);
  ASSERT_TRUE(DefineTable(*c));
  constexpr size_t kValue = 60 << 20;
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(node.Dial());
    ASSERT_TRUE(Auth(*conns.back(), node.Login()).ok);
    conns.back()->sock->setRecvTimeout(120000);
  }
  node.ResetPeak();
  const long before = node.Status("VmHWM");
  std::atomic<int> ok{0}, busy{0}, other{0};
  {
    const idl::TableBean row = Row(std::string(kValue, 'b'));
    std::vector<std::thread> ts;
    for (int i = 0; i < kConns; ++i) {
      ts.emplace_back([&, i] {
        try {
          idl::AckBean ab;
          conns[i]->cli->Insert(ab, row);
          (ab.ack.ok ? ok : other)++;
        } catch (const TApplicationException& x) {
          // Waited longer than the budget's wait: refused, with the reason.
          (std::string(x.what()).find("request budget") != std::string::npos ? busy : other)++;
        } catch (const apache::thrift::transport::TTransportException&) {
          // The client's own send time-out (10 s) passed while the node
          // waited for room (as long) and read nothing meanwhile.
          busy++;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  const long peak = node.Status("VmHWM");
  std::cout << "[ figures  ] eight 60 MiB inserts at once, budget 128 MiB: " << ok.load()
            << " written, " << busy.load() << " refused busy; peak " << before / 1024
            << " MB -> " << peak / 1024 << " MB (+" << (peak - before) / 1024 << " MB)\n";
  EXPECT_TRUE(node.Alive());
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ok.load(), 2);
  // Two calls in flight at a time, each a few times its size on its way to
  // the store; eight at once would be several GB.
  EXPECT_LT(peak - before, 1500L * 1024) << "kB";
}

}  // namespace
}  // namespace vask::vkcli
