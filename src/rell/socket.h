// Sockets of the packet framework: TSocket (one packet connection, dialed or
// accepted), TServerSocket (the listening socket) and the interface RellSocket
// through which the merged writer and the read loops use a socket.
//
// Frames on the wire (integers big-endian, lengths read signed):
//   plain frame:  n (4 bytes, 8 with Packet64Bits), the packet's n bytes
//   merged frame: L (4 or 8), body of L bytes: with SnappyMergeData one Snappy
//                 raw block whose content is the packet run, else the run itself
//   packet run:   one or more entries n (4 or 8) + n bytes, end to end
//
// Merged writing (WriteWithMerge): any number of threads queue packets; whoever
// holds the socket's writer token sends everything queued so far in as few
// frames as the size limit allows, so the others return as soon as their packet
// is queued. Packets leave in queue order and frames never interleave.
//
// Thread safety: every method of TSocket may be called from any thread at once;
// Close/Interrupt wake a thread blocked in Read. Configuration setters belong to
// set-up, before the socket is shared. TServerSocket::Close may be called while
// another thread waits in Accept, which then fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "pimo/sync/rwmutex.h"
#include <string>
#include <string_view>
#include <utility>

#include "rell/packet.h"
#include "rell/transport.h"
#include "sys/error.h"

namespace vask::rell {

// An address given as text: network name and address text. tcpAddr is not
// resolved until it is dialed.
struct NetAddr {
  std::string network;
  std::string text;
};
inline NetAddr tcpAddr(std::string addr) { return NetAddr{"tcp", std::move(addr)}; }

// The send queue of a socket: first in, first out, bounded. Push waits while
// full; TryPop never waits. Safe for concurrent use.
class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : cap_(capacity) {}
  void Push(std::string packet);
  bool TryPop(std::string* packet);
  size_t Size() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::deque<std::string> q_;
};

// An open TCP connection with a `closed` flag. The descriptor is released only
// when the last user lets go of the connection, so closing it while another
// thread reads never lets that thread touch a reused descriptor.
class socketConn {
 public:
  explicit socketConn(int fd) : fd_(fd) {}
  ~socketConn();
  socketConn(const socketConn&) = delete;
  socketConn& operator=(const socketConn&) = delete;

  int fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0 && closed.load() == 0; }
  // Sets `closed` and shuts the connection down (wakes blocked readers).
  // Returns false when it was closed already.
  bool Close();
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

  std::atomic<int32_t> closed{0};

 private:
  const int fd_;
};

class RellSocket {
 public:
  virtual ~RellSocket() = default;
  virtual const TConfiguration* Cfg() const = 0;
  virtual TTransportException Close() = 0;
  virtual TTransportException Interrupt() = 0;
  virtual bool IsValid() const = 0;
  // Reads once into buf (at most n bytes).
  virtual IoResult Read(char* buf, size_t n) = 0;
  virtual IoResult Write(std::string_view packet) = 0;
  virtual IoResult WriteWithMerge(std::string packet) = 0;
  // The send queue, created on first use.
  virtual SendQueue& dataChan() = 0;
  // Packets queued and not yet taken by a writer.
  virtual std::atomic<int64_t>& incount() = 0;
  // Guards the creation of the send queue and is the writer token.
  virtual std::mutex& mux() = 0;
  // Decrements incount and returns the new value.
  virtual int64_t subAndGet() = 0;
  // Sends one whole frame (size check, write deadline, one write).
  virtual IoResult writebytes(std::string_view frame) = 0;
};

// The size check of every packet and frame written: refused above the
// configuration's limit with "rell error, maxMessageSize:<limit>,got <len>",
// which is also logged at error level on the configuration's Logger.
TTransportException overMessageSize(const TConfiguration* cfg, int64_t len);

// The largest packet run of a merged frame that holds more than one packet: its
// frame, compressed or not, always passes the size check.
size_t MergedRunLimit(const TConfiguration* cfg);

// The merged writer on any RellSocket (TSocket::WriteWithMerge uses it).
IoResult writeWithMerge(RellSocket& s, std::string packet);

class TSocket : public RellSocket, public std::enable_shared_from_this<TSocket> {
 public:
  // A dialing socket: addr (usually a tcpAddr), its configuration; call Open.
  TSocket(std::optional<NetAddr> addr, TConfiguration cfg);
  ~TSocket() override;

  // Wraps an accepted connection; addr becomes its remote address.
  static std::shared_ptr<TSocket> NewTSocketFromConnConf(std::shared_ptr<socketConn> conn,
                                                         TConfiguration conf);

  // Dials the address within the connect time-out.
  TTransportException Open();
  bool IsOpen() const;
  bool IsValid() const override { return IsOpen(); }
  TTransportException Close() override;
  TTransportException Interrupt() override;

  IoResult Read(char* buf, size_t n) override;
  IoResult writebytes(std::string_view frame) override;
  IoResult Write(std::string_view packet) override;
  IoResult WriteWithMerge(std::string packet) override;
  TTransportException Flush() { return TTransportException(); }
  uint64_t RemainingBytes() const { return UINT64_MAX; }

  std::shared_ptr<socketConn> Conn() const;
  std::optional<NetAddr> Addr() const;
  const TConfiguration* Cfg() const override { return &cfg_; }

  SendQueue& dataChan() override;
  std::atomic<int64_t>& incount() override { return incount_; }
  std::mutex& mux() override { return mux_; }
  int64_t subAndGet() override { return incount_.fetch_sub(1) - 1; }

  // The read loops (rell/process.h) on this socket, with a handler of the packet
  // alone. The socket must be owned by a std::shared_ptr.
  using PacketHandler = std::function<Error(Packet)>;
  using Executor = std::function<void(std::function<void()>)>;
  Error ProcessMerge(PacketHandler handler, Executor executor);
  Error Process(PacketHandler handler, Executor executor);

  // Set-up only (before the socket is shared).
  void SetTConfiguration(TConfiguration conf) { cfg_ = std::move(conf); }
  TTransportException SetConnTimeout(Duration d);
  TTransportException SetSocketTimeout(Duration d);
  TTransportException SetSnappyMergeData(bool on);
  TTransportException SetPacket64Bits(bool on);
  TTransportException SetSyncProcess(bool on);

 private:
  void DefaultMaxMessageSize();

  mutable std::mutex connMu_;  // guards conn_ and addr_
  std::shared_ptr<socketConn> conn_;
  std::optional<NetAddr> addr_;
  TConfiguration cfg_;
  std::mutex mux_;  // queue creation and writer token
  std::unique_ptr<SendQueue> dataChan_;
  std::atomic<SendQueue*> dataChanPtr_{nullptr};
  std::atomic<int64_t> incount_{0};
};

class TServerSocket {
 public:
  // Resolves listenAddr ("host:port", ":port", "[v6]:port"); a resolution
  // failure is returned unchanged.
  static Result<std::unique_ptr<TServerSocket>> NewTServerSocketTimeout(
      const std::string& listenAddr, Duration clientTimeout);
  ~TServerSocket();

  // Listens; does nothing when already listening.
  TTransportException Listen();
  // Waits for a connection (without holding mu). Without a listener: NOT_OPEN,
  // "No underlying server socket".
  std::pair<std::shared_ptr<TSocket>, TTransportException> Accept();
  // Closes and forgets the listener.
  TTransportException Close();
  // The listen address: once listening, the bound one (port 0 resolved).
  std::string Addr() const;

 private:
  struct Listener;
  TServerSocket() = default;

  std::string host_, port_;
  int family_ = 0;
  std::string resolved_;  // numeric address:port as resolved
  Duration clientTimeout_{0};
  mutable pimo::RwMutex mu_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace vask::rell
