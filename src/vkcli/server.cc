#include "vkcli/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/file.h"
#include "util/id.h"
#include "vkcli/codec.h"

namespace vask::vkcli {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The socket time-out in the milliseconds the sockets take; 0 means none.
int timeoutMs(sys::Duration d) {
  if (d <= sys::Duration::zero()) return 0;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string sslError(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Loads the certificate (chain) and the key as the TLS factory will, and checks
// that they form a pair: a clear start failure instead of failed handshakes.
Error checkTlsPair(const std::string& crt, const std::string& key) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  if (!ctx) return Error::Text(sslError("tls context"));
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), crt.c_str()) != 1) {
    return Error::Text(sslError("load certificate " + crt));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error::Text(sslError("load private key " + key));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error::Text(sslError("private key " + key + " does not match certificate " + crt));
  }
  return Error();
}

// The server's TLS socket. The runtime's TLS write (and close) waits for the
// socket to turn writable *or readable* and then tries again: a client that
// sends calls and never reads their answers keeps the socket readable (its
// unread calls), so that loop never ends and the time-out of option `socket`
// never applies. Here a write that cannot go on waits only for what it needs
// (writable, or readable when TLS must read first), at most the send
// time-out, and fails as the plain socket's write does; close sends its
// close_notify once at most and not at all after a failed write (the stream
// was cut inside a record).
class ServerTlsSocket : public apache::thrift::transport::TSSLSocket {
 public:
  ServerTlsSocket(std::shared_ptr<apache::thrift::transport::SSLContext> ctx, int fd,
                  std::shared_ptr<TConfiguration> conf)
      : TSSLSocket(std::move(ctx), fd, std::move(conf)) {
    server(true);
  }
  ~ServerTlsSocket() override { close(); }

  // (The runtime's read and write after its close would use a freed session.)
  uint32_t read(uint8_t* buf, uint32_t len) override {
    if (closed_) throw TTransportException(TTransportException::NOT_OPEN, "closed");
    return TSSLSocket::read(buf, len);
  }

  void write(const uint8_t* buf, uint32_t len) override {
    if (closed_) throw TTransportException(TTransportException::NOT_OPEN, "closed");
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) {
      // Before the handshake (a call is read first, so not in practice).
      TSSLSocket::write(buf, len);
      return;
    }
    // The send time-out bounds the time without progress (a wait that comes
    // back ready but lets the write go no further counts against it too).
    using Clock = std::chrono::steady_clock;
    const auto bound = std::chrono::milliseconds(sendTimeout_);
    auto progress = Clock::now();
    uint32_t done = 0;
    while (done < len) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_write(ssl_, buf + done, static_cast<int>(len - done));
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        progress = Clock::now();
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      const int sysErr = errno;
      ERR_clear_error();
      short want = 0;
      if (err == SSL_ERROR_WANT_WRITE ||
          (err == SSL_ERROR_SYSCALL && (sysErr == EAGAIN || sysErr == EINTR))) {
        want = POLLOUT;
      } else if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      }
      if (want == 0) {
        failed_ = true;
        throw TTransportException(
            TTransportException::NOT_OPEN,
            std::string("SSL_write failed") +
                (sysErr != 0 ? ": " + std::string(std::strerror(sysErr)) : ""));
      }
      int wait = -1;
      if (sendTimeout_ > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            bound - (Clock::now() - progress));
        wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      pollfd p{getSocketFD(), want, 0};
      int rc = wait == 0 ? 0 : ::poll(&p, 1, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        failed_ = true;
        throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
      }
    }
  }

  // Sends close_notify (once; not after a failed write: the stream was cut
  // inside a record). One try, bounded by the send time-out.
  void CloseNotify() {
    if (ssl_ == nullptr || notified_ || failed_ || !SSL_is_init_finished(ssl_)) return;
    notified_ = true;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  void close() override {
    closed_ = true;
    if (ssl_ != nullptr) {
      CloseNotify();
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    TSocket::close();
  }

 private:
  bool failed_ = false;  // a write failed: no close_notify after it
  bool notified_ = false;
  bool closed_ = false;
};

// Longest wait for a client to end its side of a connection the server ends
// (below). Never extended by what the client sends.
constexpr int kLingerMs = 2000;

// Ends our side of a connection whose client may still be sending. A close
// with input unread (or arriving after it) resets the connection, and a
// client still sending a call then fails its write (a broken pipe) before
// it ever reads the answer that says why the call was refused. So when the
// last call was cut short or input is waiting, the answers go out first
// (the caller has flushed them), then the stream is ended (the client reads
// the answers after the rest of its call, then the end), and what still
// arrives is dropped unread until the client closes its side, at most
// kLingerMs (and the socket time-out) and maxBytes; then the caller closes.
// `linger`: the last call was not read to its end, or bytes were read and
// not taken by a call.
void endGently(TSocket& sock, bool linger, int timeoutMs, int64_t maxBytes) {
  const int fd = sock.getSocketFD();
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  if (!linger && ::poll(&p, 1, 0) <= 0) return;  // a plain close ends the stream after the answers
  if (auto* tls = dynamic_cast<ServerTlsSocket*>(&sock)) tls->CloseNotify();
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const int boundMs = timeoutMs > 0 ? std::min(timeoutMs, kLingerMs) : kLingerMs;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  std::vector<char> buf(64 * 1024);
  int64_t dropped = 0;
  while (dropped <= maxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    p.revents = 0;
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return;  // the client ended its side
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) dropped += n;
  }
}

// Makes the server's TLS sockets (ServerTlsSocket).
class ServerTlsFactory : public TSSLSocketFactory {
 public:
  ServerTlsFactory() : TSSLSocketFactory(apache::thrift::transport::SSLTLS) {}
  using TSSLSocketFactory::createSocket;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(THRIFT_SOCKET fd) override {
    return std::make_shared<ServerTlsSocket>(ctx_, fd, nullptr);
  }
};

}  // namespace

ServerConfig ServerConfig::FromOptions(const sys::Options& o, std::string defaultCrtPath,
                                       std::string defaultKeyPath) {
  ServerConfig c;
  c.addr = o.CLIADDR;
  c.tls = o.CLITLS;
  c.crtPath = o.CLICRT;
  c.keyPath = o.CLIKEY;
  c.defaultCrtPath = std::move(defaultCrtPath);
  c.defaultKeyPath = std::move(defaultKeyPath);
  c.socketTimeout = o.SocketTimeout;
  c.requestBudget = o.CLIBUDGET * sys::MB;
  return c;
}

Error SplitListenAddr(const std::string& addr, std::string* host, std::string* port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error::Text("address " + addr + ": missing port in address");
  }
  std::string h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return Error::Text("address " + addr + ": missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return Error::Text("address " + addr + ": too many colons in address");
  }
  std::string p = addr.substr(colon + 1);
  if (p.empty()) return Error::Text("address " + addr + ": missing port in address");
  if (std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The resolver takes a number above 65535 modulo 65536: another port.
    const size_t nz = p.find_first_not_of('0');
    if (nz != std::string::npos && (p.size() - nz > 5 || std::stoul(p.substr(nz)) > 65535)) {
      return Error::Text("address " + addr + ": invalid port");
    }
  }
  *host = std::move(h);
  *port = std::move(p);
  return Error();
}

// The count of connection threads and the wait for it to reach 0. A thread
// holds it apart from Shared and counts itself out only after it has let go
// of Shared: once the count is 0, what Shared holds (the dispatcher and the
// handler, tables and logs behind it, the TLS factory, whose destructor
// takes the runtime's process-wide lock) is released by the service on its
// own thread, never by a detached thread after the node or the process has
// gone.
struct ConnCount {
  std::atomic<int32_t> n{0};
  std::mutex mu;  // the wait for n to reach 0
  std::condition_variable idle;
  void Leave() {
    std::lock_guard g(mu);
    n.fetch_sub(1);
    idle.notify_all();
  }
};

// The socket of a connection wrapped so that closing it (the login rule, a
// call before login) only shuts it down: the descriptor stays the
// connection's until its thread has counted it out of the service's registry
// (below), so the service never shuts down a number that was closed and given
// to another file meanwhile.
class ShutdownOnClose : public TTransport {
 public:
  explicit ShutdownOnClose(std::shared_ptr<TSocket> s) : s_(std::move(s)) {}
  int Fd() const { return s_->getSocketFD(); }
  bool isOpen() const override { return !shut_.load() && s_->isOpen(); }
  void close() override {
    if (shut_.exchange(true)) return;
    const int fd = s_->getSocketFD();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::shared_ptr<TSocket> s_;
  std::atomic<bool> shut_{false};
};

// What the connection threads share with the service (while they run).
struct CliService::Shared {
  Shared(sys::Node& n, const ServerConfig& c)
      : node(n),
        cfg(c),
        budget(std::max<int64_t>(c.requestBudget, 1)),
        throttle(c.throttle),
        admission(Admission::Config{c.maxPreLogin, c.maxPreLoginPerAddr, c.maxConns,
                                    c.loginDeadline}) {}

  sys::Node& node;
  const ServerConfig cfg;
  Dispatch dispatch;                       // set by Serve before accepting
  std::shared_ptr<TSSLSocketFactory> tls;  // null: plain TCP
  std::shared_ptr<TConfiguration> conf;    // the transports' configuration
  RequestBudget budget;
  LoginThrottle throttle;
  Admission admission;
  ConnLimits limits;  // set by Serve before accepting
  const std::shared_ptr<ConnCount> conns = std::make_shared<ConnCount>();
  // Since the last time it did not happen: the logged-in connections at their
  // cap, the oldest connection before login closed for a new one, out of
  // threads, failing to accept (each logged once per burst).
  std::atomic<bool> full{false}, preFull{false}, noThread{false}, noAccept{false};

  // The descriptors of the open connections by admission ticket. A
  // descriptor is shut down only under mu, and its thread takes it out under
  // mu before closing it.
  std::mutex mu;
  std::unordered_map<uint64_t, int> open;

  void add(uint64_t id, int fd) {
    std::lock_guard g(mu);
    open.emplace(id, fd);
  }
  void remove(uint64_t id) {
    std::lock_guard g(mu);
    open.erase(id);
  }
  // Ends the connection of ticket id (its thread sees the end of its stream).
  void shut(uint64_t id) {
    std::lock_guard g(mu);
    auto it = open.find(id);
    if (it != open.end()) ::shutdown(it->second, SHUT_RDWR);
  }
  void logFailure(int64_t id, const std::string& what) {
    if (cfg.logger != nullptr) cfg.logger->Error("client connection ", id, ": ", what);
  }
  void warnOnce(std::atomic<bool>& flag, const std::string& text) {
    if (flag.exchange(true)) return;
    if (logging::Logging* log = node.SysLog()) log->Warn(text);
  }
};

namespace {

// "a.b.c.d" or the IPv6 text of a peer; "" when unknown.
std::string peerText(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST];
  if (len == 0 || ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host),
                                nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  std::string h = host;
  // An IPv4 client of a dual-stack socket reads as itself.
  if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h = h.substr(7);
  return h;
}

// Waits until t, or until the connection's socket is shut down (the service
// closes, the connection is closed for a newer one); false in the second case.
bool waitOnSocket(CliContext& cli, TimePoint t) {
  auto sock = std::dynamic_pointer_cast<ShutdownOnClose>(cli.tt);
  const int fd = sock != nullptr ? sock->Fd() : -1;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
    if (left <= 0) return true;
    if (cli.closed()) return false;
    // No events asked: poll comes back on a hang-up (both directions shut)
    // or the time-out, not on input that a pipelining client already sent.
    pollfd p{fd, 0, 0};
    const int rc = ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left, 200)));
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  }
}

}  // namespace

// One connection, on its own thread: the stack of transports, then one call
// after another until the connection ends.
static void serveConnection(const std::shared_ptr<CliService::Shared>& sh, int fd, uint64_t ticket,
                            const std::string& peer) {
  std::shared_ptr<CliContext> cli;
  std::shared_ptr<TSocket> sock;
  std::unique_ptr<ConnStack> stack;
  int64_t id = 0;
  const int ms = timeoutMs(sh->cfg.socketTimeout);
  try {
    if (sh->tls) {
      sock = sh->tls->createSocket(fd);
    } else {
      sock = std::make_shared<TSocket>(fd, sh->conf);
    }
    fd = -1;  // the socket owns it now
    sock->setRecvTimeout(ms);
    sock->setSendTimeout(ms);
    id = util::NewTxId(sh->node);
    cli = std::make_shared<CliContext>(id, std::make_shared<ShutdownOnClose>(sock));
    cli->peer = peer;
    cli->peerKey = AddrKey(peer);
    stack = std::make_unique<ConnStack>(sock, *cli, sh->limits);
    ConnHooks hooks;
    hooks.onLogin = [&]() {
      switch (sh->admission.LoggedIn(ticket)) {
        case Admission::Login::kOk:
          sh->full.store(false);
          return true;
        case Admission::Login::kFull:
          sh->warnOnce(sh->full, "client connections at the limit (" +
                                     std::to_string(sh->cfg.maxConns) +
                                     "): new connections refused");
          return false;
        case Admission::Login::kGone:
          return false;
      }
      return false;
    };
    ServeCalls(*stack, sh->dispatch, hooks);
  } catch (const TTransportException&) {
    // The connection ended (peer gone, time-out, closed): nothing to report.
  } catch (const std::exception& e) {
    sh->logFailure(id, e.what());
  } catch (...) {
    sh->logFailure(id, "unknown failure");
  }
  // The answers still held back go out (the last one may say why the
  // connection ends: an unknown operation, undecodable arguments).
  if (stack && cli && !cli->closed()) {
    stack->FlushHeld();
    if (!stack->buffered->Failed()) {
      endGently(*sock, stack->cut || stack->buffered->HasUnread(), ms,
                sh->limits.maxMessageSize + BudgetTransport::kBufferSize);
    }
  }
  if (cli) cli->close();
  stack.reset();
  sh->admission.Ended(ticket);
  // Out of the registry first: from now on nothing shuts the descriptor down.
  sh->remove(ticket);
  if (sock) {
    try {
      sock->close();
    } catch (...) {
    }
  }
  if (fd >= 0) ::close(fd);
}

namespace {

struct ThreadArg {
  std::shared_ptr<CliService::Shared> sh;
  int fd;
  uint64_t ticket;
  std::string peer;
};

void* connectionMain(void* p) {
  std::unique_ptr<ThreadArg> a(static_cast<ThreadArg*>(p));
  const std::shared_ptr<ConnCount> conns = a->sh->conns;
  serveConnection(a->sh, a->fd, a->ticket, a->peer);
  a.reset();  // the connection's objects are gone; Shared is let go before counting out
  // The thread's own state in the TLS library (its random generators, its
  // error queue) goes now, not in the thread's exit after counting out,
  // which may come after the service and the process have gone.
  OPENSSL_thread_stop();
  conns->Leave();
  return nullptr;
}

// Starts a detached thread with a small stack; false when it could not start.
bool spawnConnection(std::shared_ptr<CliService::Shared> sh, int fd, uint64_t ticket,
                     std::string peer) {
  size_t stack = sh->cfg.stackSize;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack *= 4;  // instrumented frames are larger
#endif
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new ThreadArg{std::move(sh), fd, ticket, std::move(peer)};
  pthread_t t;
  const int rc = pthread_create(&t, &attr, connectionMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return false;
  }
  return true;
}

// Opens the listening socket for "host:port" / ":port" (SO_REUSEADDR). Without
// a host it serves every local interface of both families: an IPv6 socket
// that also takes IPv4 when the system has IPv6, else an IPv4 one.
Result<int> listenOn(const std::string& addr) {
  std::string host, port;
  if (Error e = SplitListenAddr(addr, &host, &port)) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* ais = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ais)) {
    return Error::Text("address " + addr + ": " + ::gai_strerror(rc));
  }
  // Without a host the IPv6 wildcard first (it takes IPv4 too).
  std::vector<const addrinfo*> order;
  for (int pass = host.empty() ? 0 : 1; pass < 2; ++pass) {
    for (const addrinfo* ai = ais; ai != nullptr; ai = ai->ai_next) {
      if (pass == 1 || ai->ai_family == AF_INET6) {
        if (std::find(order.begin(), order.end(), ai) == order.end()) order.push_back(ai);
      }
    }
  }
  std::string why = "no address";
  for (const addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (host.empty() && ai->ai_family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(ais);
    return fd;
  }
  ::freeaddrinfo(ais);
  return Error::Text("listen tcp " + addr + ": " + why);
}

std::string boundAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  const std::string h = host;
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + serv;
}

}  // namespace

CliService::CliService(sys::Node& node, ServerConfig cfg, std::function<Dispatch()> makeDispatch)
    : node_(node),
      cfg_(std::move(cfg)),
      makeDispatch_(std::move(makeDispatch)),
      shared_(std::make_shared<Shared>(node, cfg_)) {}

CliService::~CliService() {
  {
    std::lock_guard g(mu_);
    isClose_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  }
  endConnections(std::chrono::seconds(30));
}

Error CliService::Serve() {
  const std::string addr = trim(cfg_.addr);
  if (addr.empty()) {
    node_.FmtLog("no client service");
    return Error();
  }
  Dispatch dispatch = makeDispatch_ ? makeDispatch_() : Dispatch();
  return _server(addr, std::move(dispatch), cfg_.tls, cfg_.crtPath, cfg_.keyPath);
}

Error CliService::Close() {
  try {
    if (trim(cfg_.addr).empty()) return Error();
    std::lock_guard g(mu_);
    isClose_ = true;
    // Wakes the accept; Serve closes the descriptor when its loop ends.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  } catch (...) {
  }
  return Error();
}

std::string CliService::Addr() const {
  std::lock_guard g(mu_);
  return bound_;
}

int32_t CliService::ConnNum() const { return shared_->conns->n.load(); }
int32_t CliService::PreLoginNum() const { return shared_->admission.PreLogin(); }
int32_t CliService::LoggedInNum() const { return shared_->admission.LoggedInCount(); }
int64_t CliService::BudgetInUse() const { return shared_->budget.InUse(); }

Error CliService::startFailed(const Error& e) {
  {
    std::lock_guard g(mu_);
    if (isClose_) return e;
  }
  node_.StartFailed("Vask Client service init failed:" + e.text());
  if (node_.exitProcess) node_.exitProcess(1);
  return e;
}

Error CliService::_server(const std::string& addr, Dispatch dispatch, bool tls,
                          const std::string& crt, const std::string& key) {
  if (!dispatch) return startFailed(Error::Text("no dispatcher"));
  std::shared_ptr<TSSLSocketFactory> factory;
  if (tls) {
    std::string c = crt, k = key;
    if (!util::IsFileExist(c) || !util::IsFileExist(k)) {
      // The node's generated pair stands in for missing files.
      c = cfg_.defaultCrtPath;
      k = cfg_.defaultKeyPath;
    }
    if (Error e = checkTlsPair(c, k)) return startFailed(e);
    try {
      factory = std::make_shared<ServerTlsFactory>();
      factory->server(true);
      factory->authenticate(false);  // no client certificate asked
      factory->loadCertificate(c.c_str());
      factory->loadPrivateKey(k.c_str());
    } catch (const std::exception& ex) {
      return startFailed(Error::Text(ex.what()));
    }
  }
  const int64_t maxSize =
      std::min<int64_t>(cfg_.maxMessageSize, std::numeric_limits<int32_t>::max());
  shared_->conf = std::make_shared<TConfiguration>(static_cast<int>(maxSize));
  shared_->tls = factory;
  shared_->dispatch = std::move(dispatch);
  ConnLimits& lim = shared_->limits;
  lim.loginMessageSize = std::min(cfg_.loginMessageSize, maxSize);
  lim.maxMessageSize = maxSize;
  lim.budget = &shared_->budget;
  lim.budgetWait = cfg_.budgetWait;
  if (cfg_.socketTimeout > sys::Duration::zero()) lim.callTime = cfg_.socketTimeout;
  lim.throttle = &shared_->throttle;
  lim.waitUntil = waitOnSocket;
  lim.conf = shared_->conf;

  Result<int> fd = listenOn(addr);
  if (!fd.ok()) return startFailed(fd.error());
  {
    std::lock_guard g(mu_);
    if (isClose_) {
      ::close(fd.value());
      return Error::Text("client service closed");
    }
    listenFd_ = fd.value();
  }
  node_.live.SetCLIADDR(addr);
  node_.FmtLog(std::string(tls ? "Vask Client service start tls[" : "Vask Client service start[") +
               addr + "]");
  {
    std::lock_guard g(mu_);
    bound_ = boundAddr(fd.value());  // published after the start line
  }
  acceptLoop(fd.value());
  std::lock_guard g(mu_);
  ::close(listenFd_);
  listenFd_ = -1;
  bound_.clear();
  return Error::Text("client service closed");
}

void CliService::acceptLoop(int lfd) {
  // Non-blocking, so that a connection gone between poll and accept does not
  // hold the loop (accepted sockets do not inherit it).
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (isClose_) return;
    }
    // Wakes for a new connection, the next login deadline, and at least every
    // 200 ms to see a Close.
    int wait = 200;
    if (auto next = shared_->admission.NextDeadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(left + 1, 0, wait));
    }
    pollfd p{lfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, wait);
    closeExpired();
    if (rc <= 0) continue;
    // A burst of waiting connections is taken in one go, deadlines between.
    for (int i = 0; i < 64 && acceptOne(lfd); ++i) {
    }
  }
}

void CliService::closeExpired() {
  for (uint64_t id : shared_->admission.Expired(SteadyClock::now())) shared_->shut(id);
}

bool CliService::acceptOne(int lfd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    {
      std::lock_guard g(mu_);
      if (isClose_) return false;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    if (err == EINTR || err == ECONNABORTED) return true;
    // Out of descriptors or memory: the connection waits in the listen
    // queue; a short pause keeps the loop from spinning.
    shared_->warnOnce(shared_->noAccept,
                      std::string("client service cannot accept: ") + std::strerror(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }
  shared_->noAccept.store(false);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const std::string peer = peerText(ss, len);
  const std::string key = AddrKey(peer);
  Admission::Admitted a = shared_->admission.Admit(key, SteadyClock::now());
  for (uint64_t old : a.evict) shared_->shut(old);
  if (a.perAddrFull || a.totalFull) {
    shared_->warnOnce(
        shared_->preFull,
        a.totalFull ? "client connections before login at the limit (" +
                          std::to_string(cfg_.maxPreLogin) + "): the oldest closed"
                    : "client connections before login from " + key + " at the limit (" +
                          std::to_string(cfg_.maxPreLoginPerAddr) + "): the oldest closed");
  } else {
    shared_->preFull.store(false);
  }
  shared_->add(a.id, fd);
  shared_->conns->n.fetch_add(1);
  if (!spawnConnection(shared_, fd, a.id, peer)) {
    shared_->conns->n.fetch_sub(1);
    shared_->admission.Ended(a.id);
    shared_->remove(a.id);
    ::close(fd);
    shared_->warnOnce(shared_->noThread, "client connections refused: no thread for them");
    return true;
  }
  shared_->noThread.store(false);
  return true;
}

void CliService::endConnections(sys::Duration bound) {
  shared_->budget.Close();  // calls waiting for room give up
  {
    std::lock_guard l(shared_->mu);
    // Shut down, not closed: the connections' threads still own the descriptors.
    for (auto& [id, fd] : shared_->open) ::shutdown(fd, SHUT_RDWR);
  }
  ConnCount& c = *shared_->conns;
  std::unique_lock l(c.mu);
  c.idle.wait_for(l, bound, [&] { return c.n.load() == 0; });
}

}  // namespace vask::vkcli
