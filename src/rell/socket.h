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
// Merged writing (WriteWithMerge): any number of threads queue packets on a
// socket; whoever holds the socket's writer token sends everything queued so
// far as one frame (split only where the size limit demands), while the others
// wait for the frame that carries their packet. So a sender learns whether its
// own packet went out: success means its frame was written whole; a frame that
// fails fails every packet in it. Packets leave in queue order and frames never
// interleave. The queue is bounded: a sender finding it full is refused at once.
// Post queues a packet without waiting for its frame (its outcome is not
// reported); the token holder, or a Drain the poster has run elsewhere, writes it.
//
// A frame write always has a deadline (TConfiguration::WriteTimeout). A frame
// write that fails or times out closes the connection: once any byte of a frame
// has gone out the peer could not tell where the next frame starts, and a peer
// that took nothing for a whole deadline would make every later frame wait one.
//
// Thread safety: every method of TSocket may be called from any thread at once;
// Close/Interrupt wake a thread blocked in Read or in a write. Configuration
// setters belong to set-up, before the socket is shared. TServerSocket::Close
// may be called while another thread waits in Accept, which then fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "pimo/sync/rwmutex.h"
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

// What the merged writer and the read loops need of a socket; implemented by
// TSocket (and by fakes in tests).
class RellSocket {
 public:
  virtual ~RellSocket() = default;
  virtual const TConfiguration* Cfg() const = 0;
  virtual Error Close() = 0;
  virtual Error Interrupt() = 0;
  virtual bool IsValid() const = 0;
  // Reads once into buf (at most n bytes); the count read, at least 1 when n > 0.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The packet as a plain frame of its own.
  virtual Error Write(std::string_view packet) = 0;
  // The packet through the socket's merged writer (see MergedWriter::Write).
  virtual Error WriteWithMerge(std::string packet) = 0;
  // Sends one whole frame (size check, write deadline); a failed or timed-out
  // write closes the connection.
  virtual Error writebytes(std::string_view frame) = 0;
  // Whether TrySend can send without waiting (MergedWriter::PostNow writes on
  // the caller's thread only then).
  virtual bool CanTrySend() const { return false; }
  // Begins a frame without waiting: sends as many of its bytes as the
  // connection takes at once and returns that count. A count short of the
  // frame's size leaves the rest owed: it must be sent with FinishFrame before
  // any other frame is written. A failure closes the connection.
  virtual Result<size_t> TrySend(std::string_view frame) {
    (void)frame;
    return size_t{0};
  }
  // Sends the owed rest of a frame TrySend began (write deadline; a failure
  // closes the connection).
  virtual Error FinishFrame(std::string_view rest) { return writebytes(rest); }
};

// The size check of every packet and frame written: refused above the
// configuration's limit with "rell error, maxMessageSize:<limit>,got <len>",
// which is also logged at error level on the configuration's Logger.
Error overMessageSize(const TConfiguration* cfg, int64_t len);

// The largest packet run of a merged frame that holds more than one packet: its
// frame, compressed or not, always passes the size check.
size_t MergedRunLimit(const TConfiguration* cfg);

// The merged writer of one socket: its send queue and writer token. Frames go
// out through the socket's writebytes. Safe for concurrent use; the socket must
// outlive it.
class MergedWriter {
 public:
  explicit MergedWriter(RellSocket& socket,
                        size_t capacity = static_cast<size_t>(DEFAULT_SOCKET_CHAN_LEN));
  MergedWriter(const MergedWriter&) = delete;
  MergedWriter& operator=(const MergedWriter&) = delete;

  // Queues packet and returns once the frame carrying it was written (success)
  // or failed (that frame's error). Refused at once, not queued: a packet above
  // the size limit (the size text), a full queue ("too much blocking data").
  // While another thread holds the writer token this waits for it: at most
  // about one write deadline per frame queued ahead.
  Error Write(std::string packet);

  // Queues packet and returns at once, without waiting for its frame: success
  // means queued, the frame's outcome is not reported. Refused at once as
  // Write is. When no thread holds the writer token and no drain is pending,
  // *drain is set true: the caller must then have Drain run, on a thread that
  // may wait for the network. For senders that do not act on the outcome: a
  // peer that stops reading then holds one drain, not every sender.
  Error Post(std::string packet, bool* drain);
  // Takes the writer token and writes frames until the queue is empty; returns
  // at once when another thread holds the token (that one writes everything).
  void Drain();
  // Post, and when no thread holds the writer token and no drain is pending,
  // writes what is queued on the calling thread as far as the connection takes
  // it at once (RellSocket::TrySend), so that a sender on a link that keeps up
  // needs no other thread. What the connection does not take at once (the rest
  // of a frame, the frames after it) is left to a Drain, which then holds the
  // token: *drain is set true as for Post. Never waits for the network. Without
  // CanTrySend it is Post.
  Error PostNow(std::string packet, bool* drain);
  // PostNow of several packets at once: queued together (all or none), so
  // that they go out in one frame when the connection takes it.
  Error PostNow(std::vector<std::string> packets, bool* drain);

  // Packets queued and not yet taken by a writer.
  size_t Queued() const;

 private:
  struct Slot {
    bool done = false;
    Error err;
  };
  struct Entry {
    std::string bytes;
    Slot* slot;
  };
  // Takes the packets of the next frame from the front of the queue (mu_ held).
  std::deque<Entry> TakeRun();
  // Builds and writes one frame of the given packets; never throws.
  Error SendRun(std::deque<Entry>& run);
  // Builds the frame of the given packets; never throws.
  static Error BuildFrame(const TConfiguration* cfg, const std::deque<Entry>& run,
                          std::string* frame);
  // With mu_ held (l), the token held and owed_ set: sends the owed rest and
  // reports its outcome (the token stays held).
  void FinishOwed(std::unique_lock<std::mutex>& l);
  // Reports err to the waiters of run (mu_ held) and frees its bytes.
  void Settle(std::deque<Entry>& run, const Error& err);
  // With mu_ held (l) and the token free: holds the token and writes frames
  // until the queue is empty, so that no posted packet is left behind.
  void WriteAll(std::unique_lock<std::mutex>& l);

  RellSocket& s_;
  const size_t cap_;
  mutable std::mutex mu_;  // guards q_, writing_ and every queued Slot
  std::condition_variable cv_;
  std::deque<Entry> q_;
  bool writing_ = false;       // the writer token
  bool drainPending_ = false;  // a Post asked for a Drain that has not started
  // A frame PostNow could not send whole: the token is handed to the pending
  // Drain, which sends the rest first (or to a Write that comes first).
  struct Owed {
    std::deque<Entry> run;
    std::string rest;
    bool started = false;  // some of its bytes went out (rest via FinishFrame)
  };
  std::optional<Owed> owed_;
};

class TSocket : public RellSocket, public std::enable_shared_from_this<TSocket> {
 public:
  // A dialing socket: addr (usually a tcpAddr), its configuration; call Open.
  TSocket(std::optional<NetAddr> addr, TConfiguration cfg);
  ~TSocket() override;

  // Wraps an accepted connection; addr becomes its remote address.
  static std::shared_ptr<TSocket> NewTSocketFromConnConf(std::shared_ptr<socketConn> conn,
                                                         TConfiguration conf);

  // Dials the address within the connect time-out. Refusals: "Socket already
  // connected.", "Cannot open nil address.", "Cannot open bad network name.",
  // "Cannot open bad address."; a dial failure carries the dial error's text.
  Error Open();
  bool IsOpen() const;
  bool IsValid() const override { return IsOpen(); }
  // Shuts the connection down (waking a blocked Read or write) and lets go of
  // it: the descriptor is released as soon as no call still uses it, never
  // while one does (so no call can touch a reused descriptor number).
  Error Close() override;
  Error Interrupt() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Error writebytes(std::string_view frame) override;
  Error Write(std::string_view packet) override;
  Error WriteWithMerge(std::string packet) override;
  // The merged writer's Post and Drain (see MergedWriter).
  Error PostWithMerge(std::string packet, bool* drain) {
    return writer_.Post(std::move(packet), drain);
  }
  Error PostNowWithMerge(std::string packet, bool* drain) {
    return writer_.PostNow(std::move(packet), drain);
  }
  Error PostNowWithMerge(std::vector<std::string> packets, bool* drain) {
    return writer_.PostNow(std::move(packets), drain);
  }
  bool CanTrySend() const override { return true; }
  Result<size_t> TrySend(std::string_view frame) override;
  Error FinishFrame(std::string_view rest) override;
  void DrainMerged() { writer_.Drain(); }
  Error Flush() { return Error(); }
  uint64_t RemainingBytes() const { return UINT64_MAX; }

  // The open connection; none once the socket is closed.
  std::shared_ptr<socketConn> Conn() const;
  std::optional<NetAddr> Addr() const;
  const TConfiguration* Cfg() const override { return &cfg_; }
  // Packets queued on the merged writer and not yet taken.
  size_t Queued() const { return writer_.Queued(); }

  // The read loops (rell/process.h) on this socket, with a handler of the packet
  // alone. The socket must be owned by a std::shared_ptr.
  using PacketHandler = std::function<Error(Packet)>;
  using Executor = std::function<void(std::function<void()>)>;
  Error ProcessMerge(PacketHandler handler, Executor executor);
  Error Process(PacketHandler handler, Executor executor);

  // Set-up only (before the socket is shared). Each returns success.
  void SetTConfiguration(TConfiguration conf) { cfg_ = std::move(conf); }
  Error SetConnTimeout(Duration d);
  Error SetSocketTimeout(Duration d);
  Error SetWriteTimeout(Duration d);
  Error SetSnappyMergeData(bool on);
  Error SetPacket64Bits(bool on);
  Error SetSyncProcess(bool on);

 private:
  void DefaultMaxMessageSize();
  // Closes c and, when it is still this socket's connection, lets go of it.
  void Drop(const std::shared_ptr<socketConn>& c);

  mutable std::mutex connMu_;  // guards conn_ and addr_
  std::shared_ptr<socketConn> conn_;
  std::optional<NetAddr> addr_;
  TConfiguration cfg_;
  // Sends bytes within the write deadline (writeMu_ held); false after a
  // failure, which closes the connection, with its error in *err.
  bool sendAll(const std::shared_ptr<socketConn>& c, std::string_view bytes, Error* err);

  std::mutex writeMu_;  // one frame at a time on the wire
  std::condition_variable tailCv_;
  bool tailOwed_ = false;  // a frame TrySend began is not finished (writeMu_)
  MergedWriter writer_{*this};
};

class TServerSocket {
 public:
  // Resolves listenAddr ("host:port", ":port", "[v6]:port"); a resolution
  // failure is returned unchanged.
  static Result<std::unique_ptr<TServerSocket>> NewTServerSocketTimeout(
      const std::string& listenAddr, Duration clientTimeout);
  ~TServerSocket();

  // Listens; does nothing when already listening.
  Error Listen();
  // Waits for a connection (without holding mu). Without a listener: "No
  // underlying server socket".
  Result<std::shared_ptr<TSocket>> Accept();
  // Closes and forgets the listener.
  Error Close();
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
