#include "rell/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "logging/logging.h"
#include "pimo/util/snappy.h"
#include "stub/byteio.h"

namespace vask::rell {

using Clock = std::chrono::steady_clock;

namespace {

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

TTransportException NotOpen() { return TTransportException::New(NOT_OPEN, "Connection not open"); }

// Splits "host:port", ":port" or "[v6]:port".
bool SplitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return host->find(':') == std::string::npos;
}

std::string FormatAddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Resolves host and port; an empty host is the local system (passive: any).
Error Resolve(const std::string& host, const std::string& port, bool passive, AddrInfoList* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out->head);
  if (rc != 0) {
    return Error::Text("lookup " + host + ":" + port + ": " + gai_strerror(rc));
  }
  return Error();
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count()) + 1;
}

// Connects one address within the deadline (none when !timed).
int ConnectOne(const addrinfo* ai, bool timed, Clock::time_point deadline, std::error_code* err) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *err = Errno(errno);
    return -1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *err = Errno(errno);
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int ms = timed ? RemainingMs(deadline) : -1;
      if (timed && ms == 0) {
        *err = Errno(ETIMEDOUT);
        close(fd);
        return -1;
      }
      int rc = poll(&p, 1, ms);
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        *err = Errno(errno);
        close(fd);
        return -1;
      }
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      *err = Errno(soerr);
      close(fd);
      return -1;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Waits until fd is readable or writable within the deadline; false with
// ETIMEDOUT in *err when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline, std::error_code* err) {
  pollfd p{fd, events, 0};
  for (;;) {
    int ms = RemainingMs(deadline);
    if (ms == 0) {
      *err = Errno(ETIMEDOUT);
      return false;
    }
    int rc = poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      *err = Errno(errno);
      return false;
    }
  }
}

}  // namespace

// ---- SendQueue ----

void SendQueue::Push(std::string packet) {
  std::unique_lock l(mu_);
  notFull_.wait(l, [&] { return q_.size() < cap_; });
  q_.push_back(std::move(packet));
}

bool SendQueue::TryPop(std::string* packet) {
  std::lock_guard l(mu_);
  if (q_.empty()) return false;
  *packet = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return true;
}

size_t SendQueue::Size() const {
  std::lock_guard l(mu_);
  return q_.size();
}

// ---- socketConn ----

socketConn::~socketConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool socketConn::Close() {
  int32_t expect = 0;
  if (!closed.compare_exchange_strong(expect, 1)) return false;
  ::shutdown(fd_, SHUT_RDWR);  // the descriptor itself goes with the last user
  return true;
}

std::string socketConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string socketConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

// ---- size check and merged writer ----

TTransportException overMessageSize(const TConfiguration* cfg, int64_t len) {
  int64_t limit = GetMaxMessageSize(cfg);
  if (len <= limit) return TTransportException();
  std::string msg =
      "rell error, maxMessageSize:" + std::to_string(limit) + ",got " + std::to_string(len);
  if (cfg != nullptr && cfg->Logger != nullptr) cfg->Logger->Error(msg);
  return TTransportException::Plain(std::move(msg));
}

namespace {

void AppendLen(std::string& out, uint64_t n, bool wide) {
  if (wide) {
    stub::AppendBE64(out, n);
  } else {
    stub::AppendBE32(out, static_cast<uint32_t>(n));
  }
}

}  // namespace

size_t MergedRunLimit(const TConfiguration* cfg) {
  const int64_t max = GetMaxMessageSize(cfg);
  const int64_t prefix = cfg != nullptr && cfg->Packet64Bits ? 8 : 4;
  int64_t room = max - prefix;  // the body's share of a frame
  if (cfg != nullptr && cfg->SnappyMergeData) {
    room = (room - 32) * 6 / 7;  // snappy grows n bytes to at most 32 + n + n/6
  }
  return room > 0 ? static_cast<size_t>(room) : 0;
}

IoResult writeWithMerge(RellSocket& s, std::string packet) {
  SendQueue& q = s.dataChan();
  if (s.incount().load() >= DEFAULT_SOCKET_CHAN_LEN) {
    return IoResult{0, TTransportException::Plain("too much blocking data")};
  }
  if (TTransportException e = overMessageSize(s.Cfg(), static_cast<int64_t>(packet.size()))) {
    return IoResult{0, e};
  }
  q.Push(std::move(packet));
  s.incount().fetch_add(1);

  const TConfiguration* cfg = s.Cfg();
  const bool wide = cfg->Packet64Bits;
  const size_t prefix = wide ? 8 : 4;
  // A frame holding several packets is kept small enough that its frame (after
  // Snappy's worst-case growth) passes the size check, so merging never makes a
  // packet that was accepted fail with others; the rest go in the next frame. A
  // single packet still makes a frame of its own. So no run decodes to more
  // than one largest packet and its prefix, which lets a reader cap it.
  const size_t runLimit = MergedRunLimit(cfg);

  IoResult last;
  for (;;) {
    std::unique_lock token(s.mux(), std::try_to_lock);
    if (!token.owns_lock()) return last;  // the token holder will send our packet
    std::string carry;
    bool haveCarry = false;
    for (;;) {
      std::string run;
      if (haveCarry) {
        AppendLen(run, carry.size(), wide);
        run.append(carry);
        haveCarry = false;
      }
      while (s.incount().load() > 0) {
        std::string p;
        if (!q.TryPop(&p)) break;  // never wait on an empty queue
        s.subAndGet();
        if (!run.empty() && run.size() + prefix + p.size() > runLimit) {
          carry = std::move(p);
          haveCarry = true;
          break;
        }
        AppendLen(run, p.size(), wide);
        run.append(p);
      }
      if (run.empty()) break;
      std::string body = cfg->SnappyMergeData ? pimo::SnappyEncode(run) : std::move(run);
      std::string frame;
      frame.reserve(prefix + body.size());
      AppendLen(frame, body.size(), wide);
      frame.append(body);
      last = s.writebytes(frame);
      if (!haveCarry && s.incount().load() <= 0) break;
    }
    token.unlock();
    // A packet queued while the token was being released is sent now.
    if (s.incount().load() <= 0) return last;
  }
}

// ---- TSocket ----

TSocket::TSocket(std::optional<NetAddr> addr, TConfiguration cfg)
    : addr_(std::move(addr)), cfg_(std::move(cfg)) {}

TSocket::~TSocket() {
  if (conn_) conn_->Close();
}

std::shared_ptr<TSocket> TSocket::NewTSocketFromConnConf(std::shared_ptr<socketConn> conn,
                                                         TConfiguration conf) {
  NetAddr remote = tcpAddr(conn ? conn->RemoteAddr() : "");
  auto s = std::make_shared<TSocket>(remote, std::move(conf));
  s->conn_ = std::move(conn);
  return s;
}

std::shared_ptr<socketConn> TSocket::Conn() const {
  std::lock_guard l(connMu_);
  return conn_;
}

std::optional<NetAddr> TSocket::Addr() const {
  std::lock_guard l(connMu_);
  return addr_;
}

bool TSocket::IsOpen() const {
  auto c = Conn();
  return c && c->IsOpen();
}

TTransportException TSocket::Open() {
  std::optional<NetAddr> addr;
  {
    std::lock_guard l(connMu_);
    if (conn_ && conn_->IsOpen()) {
      return TTransportException::New(ALREADY_OPEN, "Socket already connected.");
    }
    addr = addr_;
  }
  if (!addr) return TTransportException::New(NOT_OPEN, "Cannot open nil address.");
  if (addr->network.empty()) {
    return TTransportException::New(NOT_OPEN, "Cannot open bad network name.");
  }
  if (addr->text.empty()) return TTransportException::New(NOT_OPEN, "Cannot open bad address.");

  auto fail = [&](const std::string& text, std::error_code ec) {
    std::lock_guard l(connMu_);
    conn_.reset();
    return TTransportException::New(NOT_OPEN,
                                    "dial " + addr->network + " " + addr->text + ": " + text, ec);
  };
  std::string host, port;
  if (!SplitHostPort(addr->text, &host, &port)) {
    return fail("missing port in address", std::error_code());
  }
  AddrInfoList ais;
  if (Error e = Resolve(host, port, false, &ais)) return fail(e.text(), std::error_code());

  Duration timeout = GetConnectTimeout(&cfg_);
  bool timed = timeout > Duration::zero();
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::error_code ec = Errno(ECONNREFUSED);
  for (const addrinfo* ai = ais.head; ai != nullptr; ai = ai->ai_next) {
    int fd = ConnectOne(ai, timed, deadline, &ec);
    if (fd < 0) continue;
    auto conn = std::make_shared<socketConn>(fd);
    std::lock_guard l(connMu_);
    conn_ = conn;
    addr_ = tcpAddr(conn->RemoteAddr());
    return TTransportException();
  }
  return fail(ec == Errno(ETIMEDOUT) ? "i/o timeout" : ec.message(), ec);
}

TTransportException TSocket::Close() {
  auto c = Conn();
  if (c && c->Close()) return TTransportException();
  return TTransportException::Plain("use of closed network connection");
}

TTransportException TSocket::Interrupt() {
  if (!IsOpen()) return TTransportException();
  return Close();
}

IoResult TSocket::Read(char* buf, size_t n) {
  auto c = Conn();
  if (!c || !c->IsOpen()) return IoResult{0, NotOpen()};
  Duration timeout = GetSocketTimeout(&cfg_);
  if (timeout > Duration::zero()) {
    std::error_code ec;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    if (!WaitFor(c->fd(), POLLIN, deadline, &ec)) {
      return IoResult{0, NewTTransportExceptionFromError(ec)};
    }
  }
  for (;;) {
    ssize_t r = ::recv(c->fd(), buf, n, 0);
    if (r > 0) return IoResult{r, TTransportException()};
    if (r == 0) {
      if (n == 0) return IoResult{};
      return IoResult{0, NewTTransportExceptionFromError(EofError())};
    }
    if (errno == EINTR) continue;
    return IoResult{0, NewTTransportExceptionFromError(Errno(errno))};
  }
}

IoResult TSocket::writebytes(std::string_view frame) {
  auto c = Conn();
  if (!c || !c->IsOpen()) return IoResult{0, NotOpen()};
  if (TTransportException e = overMessageSize(&cfg_, static_cast<int64_t>(frame.size()))) {
    return IoResult{0, e};
  }
  Duration timeout = GetSocketTimeout(&cfg_);
  bool timed = timeout > Duration::zero();
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t w = ::send(c->fd(), frame.data() + done, frame.size() - done,
                       MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::error_code ec;
      if (WaitFor(c->fd(), POLLOUT, deadline, &ec)) continue;
      return IoResult{static_cast<int64_t>(done), NewTTransportExceptionFromError(ec)};
    }
    return IoResult{static_cast<int64_t>(done), NewTTransportExceptionFromError(Errno(errno))};
  }
  return IoResult{static_cast<int64_t>(done), TTransportException()};
}

IoResult TSocket::Write(std::string_view packet) {
  if (TTransportException e = overMessageSize(&cfg_, static_cast<int64_t>(packet.size()))) {
    return IoResult{0, e};
  }
  std::string frame;
  frame.reserve(8 + packet.size());
  AppendLen(frame, packet.size(), cfg_.Packet64Bits);
  frame.append(packet);
  return writebytes(frame);
}

IoResult TSocket::WriteWithMerge(std::string packet) {
  return writeWithMerge(*this, std::move(packet));
}

SendQueue& TSocket::dataChan() {
  SendQueue* q = dataChanPtr_.load(std::memory_order_acquire);
  if (q != nullptr) return *q;
  std::lock_guard l(mux_);
  if (!dataChan_) {
    dataChan_ = std::make_unique<SendQueue>(static_cast<size_t>(DEFAULT_SOCKET_CHAN_LEN));
    dataChanPtr_.store(dataChan_.get(), std::memory_order_release);
  }
  return *dataChan_;
}

void TSocket::DefaultMaxMessageSize() {
  if (cfg_.MaxMessageSize <= 0) cfg_.MaxMessageSize = DEFAULT_MAX_MESSAGE_SIZE;
}

TTransportException TSocket::SetConnTimeout(Duration d) {
  DefaultMaxMessageSize();
  cfg_.ConnectTimeout = d;
  return TTransportException();
}

TTransportException TSocket::SetSocketTimeout(Duration d) {
  DefaultMaxMessageSize();
  cfg_.SocketTimeout = d;
  return TTransportException();
}

TTransportException TSocket::SetSnappyMergeData(bool on) {
  DefaultMaxMessageSize();
  cfg_.SnappyMergeData = on;
  return TTransportException();
}

TTransportException TSocket::SetPacket64Bits(bool on) {
  DefaultMaxMessageSize();
  cfg_.Packet64Bits = on;
  return TTransportException();
}

TTransportException TSocket::SetSyncProcess(bool on) {
  DefaultMaxMessageSize();
  cfg_.SyncProcess = on;
  return TTransportException();
}

// ---- TServerSocket ----

struct TServerSocket::Listener {
  explicit Listener(int f) : fd(f) {}
  ~Listener() { ::close(fd); }
  const int fd;
};

Result<std::unique_ptr<TServerSocket>> TServerSocket::NewTServerSocketTimeout(
    const std::string& listenAddr, Duration clientTimeout) {
  std::string host, port;
  if (!SplitHostPort(listenAddr, &host, &port)) {
    return Error::Text("address " + listenAddr + ": missing port in address");
  }
  AddrInfoList ais;
  if (Error e = Resolve(host, port, true, &ais)) return e;
  std::unique_ptr<TServerSocket> s(new TServerSocket());
  s->host_ = host;
  s->port_ = port;
  s->family_ = ais.head->ai_family;
  s->resolved_ = FormatAddr(ais.head->ai_addr);
  s->clientTimeout_ = clientTimeout;
  return s;
}

TServerSocket::~TServerSocket() { Close(); }

TTransportException TServerSocket::Listen() {
  std::unique_lock l(mu_);
  if (listener_) return TTransportException();
  AddrInfoList ais;
  if (Error e = Resolve(host_, port_, true, &ais)) return TTransportException::Plain(e.text());
  std::error_code ec = Errno(EADDRNOTAVAIL);
  for (const addrinfo* ai = ais.head; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      ec = Errno(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ec = Errno(errno);
      ::close(fd);
      continue;
    }
    listener_ = std::make_shared<Listener>(fd);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      resolved_ = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
    }
    return TTransportException();
  }
  return TTransportException::Plain("listen tcp " + host_ + ":" + port_ + ": " + ec.message());
}

std::pair<std::shared_ptr<TSocket>, TTransportException> TServerSocket::Accept() {
  std::shared_ptr<Listener> ln;
  {
    std::unique_lock l(mu_);
    ln = listener_;
  }
  if (!ln) {
    return {nullptr, TTransportException::New(NOT_OPEN, "No underlying server socket")};
  }
  for (;;) {
    int fd = ::accept4(ln->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      TConfiguration conf;
      conf.SocketTimeout = clientTimeout_;
      return {TSocket::NewTSocketFromConnConf(std::make_shared<socketConn>(fd), conf),
              TTransportException()};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return {nullptr, NewTTransportExceptionFromError(Errno(errno))};
  }
}

TTransportException TServerSocket::Close() {
  std::unique_lock l(mu_);
  if (!listener_) return TTransportException();
  // Wakes a thread waiting in accept; the descriptor goes with the last user.
  int rc = ::shutdown(listener_->fd, SHUT_RDWR);
  int err = errno;
  listener_.reset();
  if (rc != 0 && err != ENOTCONN) return TTransportException::Plain(Errno(err).message());
  return TTransportException();
}

std::string TServerSocket::Addr() const {
  std::shared_lock l(mu_);
  return resolved_;
}

}  // namespace vask::rell
