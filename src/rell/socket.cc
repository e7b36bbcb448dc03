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
#include "sys/errcode.h"

namespace vask::rell {

using Clock = std::chrono::steady_clock;

namespace {

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

// A platform failure as the package's error: the platform's text.
Error FromErrno(std::error_code ec) { return Error::Text(ec.message()); }

Error NotOpen() { return Error::Text("Connection not open"); }
Error EndOfStream() { return Error::Text("EOF"); }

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

// Now plus d, saturated: Duration::max() (how the node spells "no limit") must
// not wrap round into the past.
Clock::time_point DeadlineAfter(Duration d) {
  const auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() >= INT32_MAX ? INT32_MAX : static_cast<int>(left.count()) + 1;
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

Error overMessageSize(const TConfiguration* cfg, int64_t len) {
  int64_t limit = GetMaxMessageSize(cfg);
  if (len <= limit) return Error();
  std::string msg =
      "rell error, maxMessageSize:" + std::to_string(limit) + ",got " + std::to_string(len);
  if (cfg != nullptr && cfg->Logger != nullptr) cfg->Logger->Error(msg);
  return Error::Text(std::move(msg));
}

namespace {

void AppendLen(std::string& out, uint64_t n, bool wide) {
  if (wide) {
    stub::AppendBE64(out, n);
  } else {
    stub::AppendBE32(out, static_cast<uint32_t>(n));
  }
}

size_t PrefixLen(const TConfiguration* cfg) { return cfg != nullptr && cfg->Packet64Bits ? 8 : 4; }

}  // namespace

size_t MergedRunLimit(const TConfiguration* cfg) {
  const int64_t max = GetMaxMessageSize(cfg);
  const int64_t prefix = static_cast<int64_t>(PrefixLen(cfg));
  int64_t room = max - prefix;  // the body's share of a frame
  if (cfg != nullptr && cfg->SnappyMergeData) {
    room = (room - 32) * 6 / 7;  // snappy grows n bytes to at most 32 + n + n/6
  }
  return room > 0 ? static_cast<size_t>(room) : 0;
}

// ---- MergedWriter ----

MergedWriter::MergedWriter(RellSocket& socket, size_t capacity) : s_(socket), cap_(capacity) {}

size_t MergedWriter::Queued() const {
  std::lock_guard l(mu_);
  return q_.size();
}

Error MergedWriter::Write(std::string packet) {
  if (Error e = overMessageSize(s_.Cfg(), static_cast<int64_t>(packet.size()))) return e;
  Slot mine;
  std::unique_lock l(mu_);
  // Checked and queued under one lock: the bound holds however many senders race.
  if (q_.size() >= cap_) return Error::Text("too much blocking data");
  q_.push_back(Entry{std::move(packet), &mine});
  for (;;) {
    if (mine.done) return mine.err;
    if (owed_) {
      // The token waits for a drain with the rest of a frame PostNow began: a
      // sender, who may wait for the network, finishes it rather than wait for
      // a drain job (which might never run once the link's pool has closed).
      FinishOwed(l);
      writing_ = false;  // taken again at once below, the lock never let go
      WriteAll(l);
      continue;
    }
    if (writing_) {
      // The token holder is writing; it writes our packet too, or lets go
      // first and we take the token (woken when a frame ends or it lets go).
      cv_.wait(l);
      continue;
    }
    WriteAll(l);
  }
}

Error MergedWriter::Post(std::string packet, bool* drain) {
  *drain = false;
  if (Error e = overMessageSize(s_.Cfg(), static_cast<int64_t>(packet.size()))) return e;
  std::lock_guard l(mu_);
  if (q_.size() >= cap_) return Error::Text("too much blocking data");
  q_.push_back(Entry{std::move(packet), nullptr});
  if (!writing_ && !drainPending_) {
    drainPending_ = true;
    *drain = true;
  }
  return Error();
}

void MergedWriter::Drain() {
  std::unique_lock l(mu_);
  drainPending_ = false;
  if (owed_) {
    // PostNow handed the token over with a frame the connection did not take
    // whole: its rest goes first, then the queue.
    FinishOwed(l);
    writing_ = false;  // taken again at once below, the lock never let go
    WriteAll(l);
    return;
  }
  if (writing_) return;  // the holder writes until the queue is empty
  WriteAll(l);
}

Error MergedWriter::PostNow(std::string packet, bool* drain) {
  if (!s_.CanTrySend()) return Post(std::move(packet), drain);
  std::vector<std::string> one;
  one.push_back(std::move(packet));
  return PostNow(std::move(one), drain);
}

Error MergedWriter::PostNow(std::vector<std::string> packets, bool* drain) {
  *drain = false;
  if (packets.empty()) return Error();
  for (const std::string& p : packets) {
    if (Error e = overMessageSize(s_.Cfg(), static_cast<int64_t>(p.size()))) return e;
  }
  std::unique_lock l(mu_);
  if (q_.size() + packets.size() > cap_) return Error::Text("too much blocking data");
  for (std::string& p : packets) q_.push_back(Entry{std::move(p), nullptr});
  if (!s_.CanTrySend()) {
    if (!writing_ && !drainPending_) {
      drainPending_ = true;
      *drain = true;
    }
    return Error();
  }
  if (writing_ || drainPending_) return Error();  // the holder or the drain writes it
  writing_ = true;
  while (!q_.empty()) {
    std::deque<Entry> run = TakeRun();
    l.unlock();
    std::string frame;
    Error err = BuildFrame(s_.Cfg(), run, &frame);
    size_t sent = 0;
    if (!err) {
      try {
        Result<size_t> r = s_.TrySend(frame);
        if (r.ok()) {
          sent = r.value();
        } else {
          err = r.error();
        }
      } catch (...) {
        err = Error::Code(sys::ERR_UNDEFINED);
      }
    }
    if (!err && sent < frame.size()) {
      // The connection is full: the drain sends the rest, and holds the token
      // until then so that no other frame starts inside this one.
      Owed o{std::move(run), frame.substr(sent), sent > 0};
      std::string().swap(frame);
      l.lock();
      owed_ = std::move(o);
      drainPending_ = true;
      *drain = true;
      return Error();
    }
    std::string().swap(frame);
    l.lock();
    Settle(run, err);
    cv_.notify_all();
  }
  writing_ = false;
  cv_.notify_all();
  return Error();
}

void MergedWriter::FinishOwed(std::unique_lock<std::mutex>& l) {
  Owed o = std::move(*owed_);
  owed_.reset();
  l.unlock();
  Error err;
  try {
    err = o.started ? s_.FinishFrame(o.rest) : s_.writebytes(o.rest);
  } catch (...) {
    err = Error::Code(sys::ERR_UNDEFINED);
  }
  std::string().swap(o.rest);
  l.lock();
  Settle(o.run, err);
  cv_.notify_all();
}

void MergedWriter::Settle(std::deque<Entry>& run, const Error& err) {
  for (Entry& e : run) {
    std::string().swap(e.bytes);
    if (e.slot == nullptr) continue;  // posted: nobody waits for it
    e.slot->err = err;
    e.slot->done = true;
  }
}

void MergedWriter::WriteAll(std::unique_lock<std::mutex>& l) {
  writing_ = true;
  while (!q_.empty()) {
    std::deque<Entry> run = TakeRun();
    l.unlock();
    Error err = SendRun(run);
    for (Entry& e : run) std::string().swap(e.bytes);  // freed outside the lock
    l.lock();
    for (Entry& e : run) {
      if (e.slot == nullptr) continue;  // posted: nobody waits for it
      e.slot->err = err;
      e.slot->done = true;
    }
    cv_.notify_all();
  }
  writing_ = false;
  cv_.notify_all();
}

std::deque<MergedWriter::Entry> MergedWriter::TakeRun() {
  // A frame holding several packets is kept small enough that its frame (after
  // Snappy's worst-case growth) passes the size check, so merging never makes a
  // packet that was accepted fail with others; the rest go in the next frame. A
  // single packet still makes a frame of its own. So no run decodes to more
  // than one largest packet and its prefix, which lets a reader cap it.
  const size_t prefix = PrefixLen(s_.Cfg());
  const size_t limit = MergedRunLimit(s_.Cfg());
  std::deque<Entry> run;
  size_t size = 0;
  while (!q_.empty()) {
    const size_t add = prefix + q_.front().bytes.size();
    if (!run.empty() && size + add > limit) break;
    size += add;
    run.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  return run;
}

Error MergedWriter::BuildFrame(const TConfiguration* cfg, const std::deque<Entry>& run,
                               std::string* frame) {
  try {
    const bool wide = cfg->Packet64Bits;
    std::string body;
    for (const Entry& e : run) {
      AppendLen(body, e.bytes.size(), wide);
      body.append(e.bytes);
    }
    if (cfg->SnappyMergeData) body = pimo::SnappyEncode(body);
    frame->clear();
    frame->reserve(PrefixLen(cfg) + body.size());
    AppendLen(*frame, body.size(), wide);
    frame->append(body);
    return Error();
  } catch (...) {
    return Error::Code(sys::ERR_UNDEFINED);
  }
}

Error MergedWriter::SendRun(std::deque<Entry>& run) {
  try {
    std::string frame;
    if (Error e = BuildFrame(s_.Cfg(), run, &frame)) return e;
    return s_.writebytes(frame);
  } catch (...) {
    // Waiting senders must learn the outcome whatever happens here.
    return Error::Code(sys::ERR_UNDEFINED);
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

Error TSocket::Open() {
  std::optional<NetAddr> addr;
  {
    std::lock_guard l(connMu_);
    if (conn_ && conn_->IsOpen()) return Error::Text("Socket already connected.");
    addr = addr_;
  }
  if (!addr) return Error::Text("Cannot open nil address.");
  if (addr->network.empty()) return Error::Text("Cannot open bad network name.");
  if (addr->text.empty()) return Error::Text("Cannot open bad address.");

  auto fail = [&](const std::string& text) {
    std::lock_guard l(connMu_);
    conn_.reset();
    return Error::Text("dial " + addr->network + " " + addr->text + ": " + text);
  };
  std::string host, port;
  if (!SplitHostPort(addr->text, &host, &port)) return fail("missing port in address");
  AddrInfoList ais;
  if (Error e = Resolve(host, port, false, &ais)) return fail(e.text());

  Duration timeout = GetConnectTimeout(&cfg_);
  bool timed = timeout > Duration::zero();
  auto deadline = DeadlineAfter(timeout);
  std::error_code ec = Errno(ECONNREFUSED);
  for (const addrinfo* ai = ais.head; ai != nullptr; ai = ai->ai_next) {
    int fd = ConnectOne(ai, timed, deadline, &ec);
    if (fd < 0) continue;
    auto conn = std::make_shared<socketConn>(fd);
    std::lock_guard l(connMu_);
    conn_ = conn;
    addr_ = tcpAddr(conn->RemoteAddr());
    return Error();
  }
  return fail(ec == Errno(ETIMEDOUT) ? "i/o timeout" : ec.message());
}

Error TSocket::Close() {
  std::shared_ptr<socketConn> c;
  {
    std::lock_guard l(connMu_);
    c = std::move(conn_);  // the descriptor goes once no call still uses it
  }
  if (c && c->Close()) return Error();
  return Error::Text("use of closed network connection");
}

void TSocket::Drop(const std::shared_ptr<socketConn>& c) {
  {
    std::lock_guard l(connMu_);
    if (conn_ == c) conn_.reset();
  }
  c->Close();
}

Error TSocket::Interrupt() {
  if (!IsOpen()) return Error();
  return Close();
}

Result<size_t> TSocket::Read(char* buf, size_t n) {
  auto c = Conn();
  if (!c || !c->IsOpen()) return NotOpen();
  Duration timeout = GetSocketTimeout(&cfg_);
  if (timeout > Duration::zero()) {
    std::error_code ec;
    auto deadline = DeadlineAfter(timeout);
    if (!WaitFor(c->fd(), POLLIN, deadline, &ec)) return FromErrno(ec);
  }
  for (;;) {
    ssize_t r = ::recv(c->fd(), buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      if (n == 0) return size_t{0};
      return EndOfStream();
    }
    if (errno == EINTR) continue;
    return FromErrno(Errno(errno));
  }
}

bool TSocket::sendAll(const std::shared_ptr<socketConn>& c, std::string_view frame, Error* err) {
  const auto deadline = DeadlineAfter(GetWriteTimeout(&cfg_));
  size_t done = 0;
  std::error_code ec;
  while (done < frame.size()) {
    // Never blocks in send: the wait is in poll, bounded by the deadline.
    ssize_t w =
        ::send(c->fd(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(c->fd(), POLLOUT, deadline, &ec)) continue;
    } else {
      ec = Errno(w < 0 ? errno : EIO);
    }
    break;
  }
  if (done == frame.size()) return true;
  // The connection cannot go on: either part of the frame is on the wire (the
  // next frame would start inside it and the peer would read a misaligned
  // stream), or the peer has not taken a byte for a whole deadline (every later
  // frame, each reply of a reader thread say, would wait a deadline of its own),
  // or the connection is broken.
  Drop(c);
  *err = FromErrno(ec);
  return false;
}

Error TSocket::writebytes(std::string_view frame) {
  auto c = Conn();
  if (!c || !c->IsOpen()) return NotOpen();
  if (Error e = overMessageSize(&cfg_, static_cast<int64_t>(frame.size()))) return e;
  std::unique_lock w(writeMu_);
  // A frame begun by TrySend is finished first (by FinishFrame).
  tailCv_.wait(w, [this] { return !tailOwed_; });
  if (!c->IsOpen()) return NotOpen();
  Error err;
  if (!sendAll(c, frame, &err)) return err;
  return Error();
}

Result<size_t> TSocket::TrySend(std::string_view frame) {
  auto c = Conn();
  if (!c || !c->IsOpen()) return NotOpen();
  if (Error e = overMessageSize(&cfg_, static_cast<int64_t>(frame.size()))) return e;
  std::unique_lock w(writeMu_);
  if (tailOwed_) return size_t{0};  // another frame is being finished: nothing sent
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n =
        ::send(c->fd(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const std::error_code ec = Errno(n < 0 ? errno : EIO);
    Drop(c);  // broken (and part of a frame may be out): see sendAll
    return FromErrno(ec);
  }
  if (done > 0 && done < frame.size()) tailOwed_ = true;
  return done;
}

Error TSocket::FinishFrame(std::string_view rest) {
  std::unique_lock w(writeMu_);
  Error err;
  auto c = Conn();
  if (!c || !c->IsOpen()) {
    err = NotOpen();
  } else {
    (void)sendAll(c, rest, &err);
  }
  tailOwed_ = false;
  tailCv_.notify_all();
  return err;
}

Error TSocket::Write(std::string_view packet) {
  if (Error e = overMessageSize(&cfg_, static_cast<int64_t>(packet.size()))) return e;
  std::string frame;
  frame.reserve(8 + packet.size());
  AppendLen(frame, packet.size(), cfg_.Packet64Bits);
  frame.append(packet);
  return writebytes(frame);
}

Error TSocket::WriteWithMerge(std::string packet) { return writer_.Write(std::move(packet)); }

void TSocket::DefaultMaxMessageSize() {
  if (cfg_.MaxMessageSize <= 0) cfg_.MaxMessageSize = DEFAULT_MAX_MESSAGE_SIZE;
}

Error TSocket::SetConnTimeout(Duration d) {
  DefaultMaxMessageSize();
  cfg_.ConnectTimeout = d;
  return Error();
}

Error TSocket::SetSocketTimeout(Duration d) {
  DefaultMaxMessageSize();
  cfg_.SocketTimeout = d;
  return Error();
}

Error TSocket::SetWriteTimeout(Duration d) {
  DefaultMaxMessageSize();
  cfg_.WriteTimeout = d;
  return Error();
}

Error TSocket::SetSnappyMergeData(bool on) {
  DefaultMaxMessageSize();
  cfg_.SnappyMergeData = on;
  return Error();
}

Error TSocket::SetPacket64Bits(bool on) {
  DefaultMaxMessageSize();
  cfg_.Packet64Bits = on;
  return Error();
}

Error TSocket::SetSyncProcess(bool on) {
  DefaultMaxMessageSize();
  cfg_.SyncProcess = on;
  return Error();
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

Error TServerSocket::Listen() {
  std::unique_lock l(mu_);
  if (listener_) return Error();
  AddrInfoList ais;
  if (Error e = Resolve(host_, port_, true, &ais)) return e;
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
    return Error();
  }
  return Error::Text("listen tcp " + host_ + ":" + port_ + ": " + ec.message());
}

Result<std::shared_ptr<TSocket>> TServerSocket::Accept() {
  std::shared_ptr<Listener> ln;
  {
    std::unique_lock l(mu_);
    ln = listener_;
  }
  if (!ln) {
    return Error::Text("No underlying server socket");
  }
  for (;;) {
    int fd = ::accept4(ln->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      TConfiguration conf;
      conf.SocketTimeout = clientTimeout_;
      return TSocket::NewTSocketFromConnConf(std::make_shared<socketConn>(fd), conf);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return FromErrno(Errno(errno));
  }
}

Error TServerSocket::Close() {
  std::unique_lock l(mu_);
  if (!listener_) return Error();
  // Wakes a thread waiting in accept; the descriptor goes with the last user.
  int rc = ::shutdown(listener_->fd, SHUT_RDWR);
  int err = errno;
  listener_.reset();
  if (rc != 0 && err != ENOTCONN) return FromErrno(Errno(err));
  return Error();
}

std::string TServerSocket::Addr() const {
  std::shared_lock l(mu_);
  return resolved_;
}

}  // namespace vask::rell
