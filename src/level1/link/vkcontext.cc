/*
 * Builds a link's state around its senders, hands out the text fields as copies taken under a
 * lock, and runs the bounded queue of acknowledgements. Close sets isClose_, and that flag steers
 * the rest: it turns later Close calls away and makes PushAck refuse, even when the queue has
 * room. TryPopAck does not look at it, so entries queued before the close can still be drained.
 */
#include "level1/link/vkcontext.h"

#include <utility>

#include "level1/link/ivnet_impl.h"
#include "level1/link/link_host.h"
#include "level1/link/link_socket.h"

namespace vask::level1 {

std::shared_ptr<vkContext> vkContext::New(int64_t id, std::shared_ptr<LinkSocket> socket,
                                          LinkHost* host, bool isServer) {
  auto conn = std::make_shared<IvnetImpl>(socket);
  auto async = std::make_shared<IvnetImpl>(socket, /*post=*/true);
  // The parameter is moved from only here, after both senders were built from it.
  return std::shared_ptr<vkContext>(
      new vkContext(id, std::move(socket), std::move(conn), std::move(async), host, isServer));
}

std::shared_ptr<vkContext> vkContext::NewWithConn(int64_t id, std::shared_ptr<Ivnet> conn,
                                                  LinkHost* host, bool isServer) {
  // Copied before conn is moved from below, so both members share one sender.
  std::shared_ptr<Ivnet> async = conn;
  return std::shared_ptr<vkContext>(
      new vkContext(id, nullptr, std::move(conn), std::move(async), host, isServer));
}

vkContext::vkContext(int64_t id, std::shared_ptr<LinkSocket> socket, std::shared_ptr<Ivnet> conn,
                     std::shared_ptr<Ivnet> async, LinkHost* host, bool isServer)
    : id_(id),
      socket_(std::move(socket)),
      conn_(std::move(conn)),
      async_(std::move(async)),
      host_(host),
      isServer_(isServer) {}

vkContext::~vkContext() = default;

Ivnet& vkContext::Conn() { return *conn_; }
Ivnet& vkContext::Async() { return *async_; }

#define VK_TEXT(Get, Set, field)       \
  std::string vkContext::Get() const { \
    std::lock_guard l(textMu_);        \
    return field;                      \
  }                                    \
  void vkContext::Set(std::string v) { \
    std::lock_guard l(textMu_);        \
    field = std::move(v);              \
  }
VK_TEXT(RemoteAddr, SetRemoteAddr, remoteAddr_)
VK_TEXT(RemoteHost, SetRemoteHost, remoteHost_)
VK_TEXT(RemoteAdminAddr, SetRemoteAdminAddr, remoteAdminAddr_)
VK_TEXT(RemoteMqAddr, SetRemoteMqAddr, remoteMqAddr_)
VK_TEXT(RemoteCliAddr, SetRemoteCliAddr, remoteCliAddr_)
#undef VK_TEXT

void vkContext::Close() {
  {
    std::lock_guard l(mux_);
    // The flag is set under mux_, so a second caller gets here only after the socket was shut
    // down, though perhaps before the link has left the registry.
    if (isClose_.exchange(true)) return;
    if (socket_) socket_->Close();  // shut down; the reader releases the descriptor
  }
  {
    // Under the queue's lock: a PushAck between its check of isClose and its
    // wait would otherwise miss this wake-up.
    std::lock_guard l(ackMu_);
  }
  ackNotFull_.notify_all();
  if (host_ != nullptr) {
    try {
      // Neither mux_ nor ackMu_ is held here, so a del that calls Close on this link again returns
      // at once instead of deadlocking.
      host_->del(shared_from_this());
    } catch (...) {
      // Removal failed: the registry's own walks drop closed links.
    }
  }
}

bool vkContext::PushAck(syncBean b) {
  std::unique_lock l(ackMu_);
  ackNotFull_.wait(l, [this] { return mergeChan_.size() < kMergeChanCap || isClose_.load(); });
  if (isClose_.load()) return false;
  mergeChan_.push_back(b);
  return true;
}

bool vkContext::TryPopAck(syncBean* b) {
  std::lock_guard l(ackMu_);
  if (mergeChan_.empty()) return false;
  *b = mergeChan_.front();
  mergeChan_.pop_front();
  // One pop frees one slot, so waking one waiting pusher is enough.
  ackNotFull_.notify_one();
  return true;
}

}  // namespace vask::level1
