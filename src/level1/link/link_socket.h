// The one place where the link layer uses the packet framework (rell): a link's
// socket (dial, send a packet with the merged writer, run the merged read loop,
// close) and the listening socket. Every cluster link uses 4-byte lengths and
// Snappy frame bodies, no read or write deadline of its own.
//
// Closing shuts the connection down (a blocked reader wakes and its loop ends);
// the descriptor is released only when the reader has let go of it.
//
// Thread safety: Send, Post and Close may be called from any thread at once;
// one thread runs ReadLoop. LinkListener::Close may be called while another thread
// waits in Accept, which then fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "rell/packet.h"
#include "sys/error.h"

namespace vask::rell {
class TSocket;
class TServerSocket;
}  // namespace vask::rell

namespace vask::level1 {

class LinkSocket {
 public:
  // Dials addr (unresolved text) within connectTimeout (0: none). The error is
  // the dial error's text.
  static Result<std::shared_ptr<LinkSocket>> Dial(const std::string& addr,
                                                  std::chrono::nanoseconds connectTimeout,
                                                  logging::Logging* sizeLog);
  explicit LinkSocket(std::shared_ptr<rell::TSocket> s);
  ~LinkSocket();

  // Queues one packet on the merged writer and waits for the frame carrying
  // it: the result is that frame's outcome (or a refusal). For senders that act
  // on it; the wait lasts as long as a peer that stops reading holds the writer.
  Error Send(std::string packet);
  // Queues one packet and returns at once: success means queued, not written.
  // When no sender holds the writer token the frame is written here as far as
  // the connection takes it without waiting; the rest by the sender that holds
  // the token or by a drain job on the drain executor, so a peer that stops
  // reading holds one job of this link and no sender.
  Error Post(std::string packet);
  // Holds the calling thread's Posts to one socket while it lives, then
  // posts them together (one frame when the connection takes it): a reader
  // that answers a message with several packets makes one write, and the
  // peer one read. Posts to other sockets, and those of other threads, go as
  // usual. A failure of the held Posts is dropped, as a Post's after it
  // returned (a packet too large for any frame is refused by its Post).
  // Scopes do not nest (an inner one holds nothing). A batch holds a bounded
  // number of posts: beyond it they leave and holding starts again.
  class PostBatch {
   public:
    explicit PostBatch(LinkSocket* s);
    ~PostBatch();
    PostBatch(const PostBatch&) = delete;
    PostBatch& operator=(const PostBatch&) = delete;

   private:
    friend class LinkSocket;
    // Posts what is held (never throws).
    void flush();

    LinkSocket* s_;
    std::vector<std::string> held_;
    size_t heldBytes_ = 0;
    bool active_ = false;
  };
  // Where drains run (a pool whose jobs may wait for the network). Set before
  // the socket is shared; without one a drain runs on the posting thread.
  void SetDrainExecutor(std::function<void(std::function<void()>)> ex) { exec_ = std::move(ex); }
  // Shuts the connection down; later sends fail. Safe to call twice.
  void Close();
  bool IsOpen() const;
  // The connection's remote address ("host:port"), empty when unknown.
  std::string RemoteAddr() const;
  // This end's address ("host:port"), empty when unknown.
  std::string LocalAddr() const;

  // Runs the merged read loop in the calling thread until the connection ends
  // or a frame is malformed, calling onPacket inline for every packet; then the
  // socket is closed. A packet is valid as long as its Packet value is held.
  // limit, when given, is the largest frame accepted next (read before each).
  // What the handlers post on this socket while one frame is handled is held
  // (PostBatch) and leaves together once the frame is handled.
  void ReadLoop(const std::function<void(rell::Packet)>& onPacket,
                std::function<int64_t()> limit = nullptr);

 private:
  Error postAll(std::vector<std::string> packets);

  std::shared_ptr<rell::TSocket> s_;
  std::function<void(std::function<void()>)> exec_;
};

class LinkListener {
 public:
  // Resolves and listens on addr ("host:port", ":port"); SO_REUSEADDR is set.
  static Result<std::unique_ptr<LinkListener>> Listen(const std::string& addr,
                                                      logging::Logging* sizeLog);
  ~LinkListener();
  // Waits for a link; fails once the listener is closed.
  Result<std::shared_ptr<LinkSocket>> Accept();
  void Close();
  // The bound address (port 0 resolved).
  std::string Addr() const;

 private:
  LinkListener() = default;
  std::unique_ptr<rell::TServerSocket> ss_;
  logging::Logging* sizeLog_ = nullptr;
};

}  // namespace vask::level1
