// The client service (registry key 4): listens on option `cli`, over plain TCP
// or TLS, and serves every accepted connection on a thread of its own until the
// client leaves, a read or write times out, or the dispatcher cannot go on.
//
//   vkcli::ServerConfig cfg = vkcli::ServerConfig::FromOptions(node.opt, crtPath, keyPath);
//   auto svc = std::make_shared<vkcli::CliService>(node, cfg, makeDispatch);
//   std::thread t([&] { svc->Serve(); });   // blocks in the accept loop
//   ...
//   svc->Close();                            // ends the accept loop; Serve returns
//
// Per connection: the accepted socket (each read and write bounded by option
// `socket`; 0 or less: no bound), a buffered transport of 8192 bytes, one
// compact protocol object for reading calls and writing answers, and a
// CliContext. The dispatcher handles one call at a time. A client may send
// several calls before reading (pipelining): they are answered in order, and
// the answers are held back until the connection is about to wait for more
// input (or its write buffer is full, or it ends), so that a batch of calls is
// answered in one write; a client that sends one call at a time gets each
// answer before the server waits again. When the server ends a connection
// whose client may still be sending (a call before login, an unknown
// operation, a call refused before all of it arrived: over the request budget
// or the value limit), it ends its side of the stream after the answers and
// drops what still arrives until the client closes, at most 2 s: a close with
// input unread would reset the connection, and a client still sending would
// fail its write before it read the answer.
//
// Limits of the service (ServerConfig): connections that have not logged in
// have a small cap of their own, in total and per source address (a new one
// over a cap closes the oldest it competes with, one log line per burst), and
// a login deadline from their accept that nothing they send extends; the
// logged-in ones have the large cap (one that logs in beyond it is ended, one
// log line per burst). The bytes one message may take before login and after,
// the node-wide budget of request bytes in flight (a call that holds room in
// it must arrive within the socket time-out plus its room at a slow steady
// rate: ConnLimits::callTime), the delay of login checks
// from an address with recent failed logins (LoginThrottle), and the stack of
// each connection thread. A connection that has not logged in is closed as
// soon as a call head names anything other than "Ping" or "Auth", before its
// arguments are read; a connection ends after its third refused login.
//
// A start that fails (a TLS pair that does not load, an address that does not
// resolve or is a bare port, a socket that cannot listen) logs
// "Vask Client service init failed:" and the cause and ends the process with a
// non-zero status, unless the service was closed first.
//
// Thread safety: Serve runs once, on the thread Start gives it; Close may be
// called from any thread at any time, also before or during Serve. The
// connection threads share only the dispatcher, the counters and the limits.
#pragma once

#include <thrift/protocol/TProtocol.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logging.h"
#include "sys/error.h"
#include "sys/node.h"
#include "sys/options.h"
#include "sys/server.h"
#include "vkcli/conn.h"
#include "vkcli/icli.h"
#include "vkcli/limits.h"

namespace vask::vkcli {

struct ServerConfig {
  std::string addr;              // option cli, as given (Serve trims blanks)
  bool tls = false;              // option clitls
  std::string crtPath, keyPath;  // options clicrt, clikey
  // The node's generated TLS pair (data directory), used when either of the two
  // files above does not exist.
  std::string defaultCrtPath, defaultKeyPath;
  sys::Duration socketTimeout = std::chrono::seconds(15);  // option socket

  // At most this many logged-in connections; one that logs in beyond them is
  // ended after the login's answer.
  int32_t maxConns = 10000;
  // Connections that have not logged in: at most this many in all and from
  // one source address (IPv6: one /64); a new one beyond either cap closes
  // the oldest it competes with. Each is closed when it has not logged in
  // within loginDeadline of its accept, whatever it sent meanwhile.
  int32_t maxPreLogin = 2048;
  int32_t maxPreLoginPerAddr = 256;
  sys::Duration loginDeadline = std::chrono::seconds(10);
  // Bytes one call may take while the connection has not logged in.
  int64_t loginMessageSize = kMaxLoginMessageSize;
  // Bytes one call, and one value in it, may take once logged in (also the
  // transport's configured maximum; at most INT32_MAX).
  int64_t maxMessageSize = kMaxValueSize;
  // The node-wide budget of request bytes in flight (option clibudget, MB):
  // what the calls of logged-in connections hold decoded at once. A call
  // waits at most budgetWait for room, then fails with the budget's text.
  int64_t requestBudget = int64_t{256} << 20;
  sys::Duration budgetWait = std::chrono::seconds(10);
  // The growing delay of login checks after failed logins.
  LoginThrottle::Config throttle;
  // Stack of each connection thread.
  size_t stackSize = 512 * 1024;

  // Failures caught in a connection (the general log; may be null).
  logging::Logging* logger = nullptr;

  static ServerConfig FromOptions(const sys::Options& o, std::string defaultCrtPath,
                                  std::string defaultKeyPath);
};

// Splits a listen address "host:port", ":port" or "[v6]:port"; a text without
// a colon (a bare port), with an empty port or a port number above 65535 is
// refused.
Error SplitListenAddr(const std::string& addr, std::string* host, std::string* port);

class CliService : public sys::Server {
 public:
  // makeDispatch is called by every Serve that gets past an empty address: one
  // dispatcher per Serve, shared by all its connections.
  CliService(sys::Node& node, ServerConfig cfg, std::function<Dispatch()> makeDispatch);
  // Closes the service, ends the open connections and waits (bounded) for
  // their threads.
  ~CliService() override;
  CliService(const CliService&) = delete;
  CliService& operator=(const CliService&) = delete;

  Error Serve() override;
  Error Close() override;

  // The bound address ("127.0.0.1:40123") once listening, else "".
  std::string Addr() const;
  // Connections open now (accepted and not yet ended).
  int32_t ConnNum() const;
  // Of them, those counted as not logged in, and as logged in.
  int32_t PreLoginNum() const;
  int32_t LoggedInNum() const;
  // Bytes of the request budget that calls hold now.
  int64_t BudgetInUse() const;

  // What the connection threads share with the service (internal).
  struct Shared;

 private:
  Error _server(const std::string& addr, Dispatch dispatch, bool tls, const std::string& crt,
                const std::string& key);
  Error startFailed(const Error& e);
  void acceptLoop(int fd);
  // Ends every open connection (shutdown of its socket) and waits for their
  // threads, at most `bound`.
  void endConnections(sys::Duration bound);
  // Accepts one waiting connection (false: none, or the service closed).
  bool acceptOne(int lfd);
  // Closes the connections that have not logged in by their deadline.
  void closeExpired();

  sys::Node& node_;
  const ServerConfig cfg_;
  const std::function<Dispatch()> makeDispatch_;
  std::shared_ptr<Shared> shared_;

  mutable std::mutex mu_;
  bool isClose_ = false;  // Close was called (mu_)
  int listenFd_ = -1;     // owned by Serve, shut down by Close (mu_)
  std::string bound_;     // (mu_)
};

}  // namespace vask::vkcli
