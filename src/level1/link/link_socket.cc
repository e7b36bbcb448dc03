#include "level1/link/link_socket.h"

#include <utility>

#include "rell/process.h"
#include "rell/socket.h"

namespace vask::level1 {

namespace {
// Every cluster link: 4-byte lengths, Snappy frame bodies, no read deadline; writes
// always have one (the framework's default), so a peer that stops reading cannot
// hold a sender for ever.
rell::TConfiguration LinkConf(std::chrono::nanoseconds connectTimeout, logging::Logging* sizeLog) {
  rell::TConfiguration c;
  c.SnappyMergeData = true;
  c.ConnectTimeout = connectTimeout;
  c.Logger = sizeLog;
  return c;
}
}  // namespace

Result<std::shared_ptr<LinkSocket>> LinkSocket::Dial(const std::string& addr,
                                                     std::chrono::nanoseconds connectTimeout,
                                                     logging::Logging* sizeLog) {
  auto s = std::make_shared<rell::TSocket>(rell::tcpAddr(addr), LinkConf(connectTimeout, sizeLog));
  if (Error e = s->Open()) return e;
  return std::make_shared<LinkSocket>(std::move(s));
}

LinkSocket::LinkSocket(std::shared_ptr<rell::TSocket> s) : s_(std::move(s)) {}
LinkSocket::~LinkSocket() = default;

Error LinkSocket::Send(std::string packet) { return s_->WriteWithMerge(std::move(packet)); }

namespace {
// The PostBatch of this thread, if any.
thread_local LinkSocket::PostBatch* tlBatch = nullptr;

// What a batch holds at most: beyond it the held posts leave and holding
// starts again. Far below the send queue's capacity (the held posts are queued
// all or none), and it bounds both the memory held and how long a reader's
// early answers wait for the handling of a large frame.
constexpr size_t kHeldPosts = 64;
constexpr size_t kHeldBytes = size_t{1} << 20;
}  // namespace

LinkSocket::PostBatch::PostBatch(LinkSocket* s) : s_(s) {
  if (s_ == nullptr || tlBatch != nullptr) return;
  active_ = true;
  tlBatch = this;
}

LinkSocket::PostBatch::~PostBatch() {
  if (!active_) return;
  tlBatch = nullptr;
  flush();
}

void LinkSocket::PostBatch::flush() {
  std::vector<std::string> out = std::move(held_);
  held_.clear();
  heldBytes_ = 0;
  try {
    (void)s_->postAll(std::move(out));
  } catch (...) {
    // Dropped, as a failed Post's after it returned.
  }
}

Error LinkSocket::Post(std::string packet) {
  if (!s_->IsOpen()) return Error::Text("Connection not open");
  if (tlBatch != nullptr && tlBatch->s_ == this) {
    // Refused now as it would be unheld, not later with the others.
    if (Error e = rell::overMessageSize(s_->Cfg(), static_cast<int64_t>(packet.size()))) return e;
    PostBatch& b = *tlBatch;
    if (b.held_.size() >= kHeldPosts || b.heldBytes_ + packet.size() > kHeldBytes) b.flush();
    b.heldBytes_ += packet.size();
    b.held_.push_back(std::move(packet));
    return Error();
  }
  std::vector<std::string> one;
  one.push_back(std::move(packet));
  return postAll(std::move(one));
}

Error LinkSocket::postAll(std::vector<std::string> packets) {
  if (packets.empty()) return Error();
  if (!s_->IsOpen()) return Error::Text("Connection not open");
  bool drain = false;
  // Written here when the link takes it at once; otherwise by a drain job.
  if (Error e = s_->PostNowWithMerge(std::move(packets), &drain)) return e;
  if (drain) {
    std::shared_ptr<rell::TSocket> s = s_;
    if (exec_) {
      exec_([s] { s->DrainMerged(); });
    } else {
      s->DrainMerged();
    }
  }
  return Error();
}

void LinkSocket::Close() { (void)s_->Close(); }

bool LinkSocket::IsOpen() const { return s_->IsOpen(); }

std::string LinkSocket::RemoteAddr() const {
  std::shared_ptr<rell::socketConn> c = s_->Conn();
  return c ? c->RemoteAddr() : std::string();
}

std::string LinkSocket::LocalAddr() const {
  std::shared_ptr<rell::socketConn> c = s_->Conn();
  return c ? c->LocalAddr() : std::string();
}

void LinkSocket::ReadLoop(const std::function<void(rell::Packet)>& onPacket,
                          std::function<int64_t()> limit) {
  (void)rell::ProcessMerge(
      s_,
      [&onPacket](const std::shared_ptr<rell::RellSocket>&, rell::Packet p) {
        onPacket(std::move(p));
        return Error();
      },
      nullptr,  // inline: the reader decodes every packet itself
      std::move(limit),
      // What the handlers of one frame's packets post back on this link (a
      // view and an acknowledgement, acknowledgements of several messages)
      // leaves in one frame once the frame is handled.
      [this](const std::function<void()>& frame) {
        PostBatch together(this);
        frame();
      });
}

Result<std::unique_ptr<LinkListener>> LinkListener::Listen(const std::string& addr,
                                                           logging::Logging* sizeLog) {
  auto ss = rell::TServerSocket::NewTServerSocketTimeout(addr, rell::Duration(0));
  if (!ss.ok()) return ss.error();
  if (Error e = ss.value()->Listen()) return e;
  std::unique_ptr<LinkListener> l(new LinkListener());
  l->ss_ = std::move(ss.value());
  l->sizeLog_ = sizeLog;
  return l;
}

LinkListener::~LinkListener() { Close(); }

Result<std::shared_ptr<LinkSocket>> LinkListener::Accept() {
  Result<std::shared_ptr<rell::TSocket>> r = ss_->Accept();
  if (!r.ok()) return r.error();
  std::shared_ptr<rell::TSocket> s = std::move(r).value();
  // A fresh configuration: no read deadline (the listener's time-out is not used).
  s->SetTConfiguration(LinkConf(std::chrono::nanoseconds(0), sizeLog_));
  return std::make_shared<LinkSocket>(std::move(s));
}

void LinkListener::Close() {
  if (ss_) (void)ss_->Close();
}

std::string LinkListener::Addr() const { return ss_ ? ss_->Addr() : std::string(); }

}  // namespace vask::level1
