// The stack of one client connection above its socket, and the loop that
// serves the connection's calls one after another:
//
//   socket
//   CountingTransport  bytes read for the current message, at most its budget
//   BudgetTransport    8 KiB buffer; answers held back until the next wait
//                      for input; the runtime's message-size budget per call
//   GuardedProtocol    the compact protocol (CliProtocol) with the login rule
//                      on call heads, the turn of a login check (LoginThrottle)
//                      and the node-wide request budget (BudgetLease)
//
//   ConnLimits lim;                       // shared by the service's connections
//   ConnStack stack(socket, cli, lim);    // one per connection
//   ServeCalls(stack, dispatch, hooks);   // until the connection ends (may throw)
//   stack.FlushHeld();                    // the answers still held back
//
// Budgets of one call: before login at most loginMessageSize bytes and no
// draw on the request budget (those calls are small and their connections
// few); after login at most maxMessageSize bytes, each text at most that
// (kMaxValueSize by default), and what the call holds decoded (its texts and
// the elements of its containers) drawn from the node's RequestBudget as it
// is read. A call that cannot get room in time, or is larger than the whole
// budget, fails its decoding with the budget's text (the dispatcher answers it
// as a PROTOCOL_ERROR exception, then the connection ends: the rest of the
// call is unread). What a call drew goes back when the call has been answered.
//
// A connection's objects are used by its own thread only; ConnLimits and what
// it points to are shared and thread-safe.
#pragma once

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sys/error.h"
#include "vkcli/codec.h"
#include "vkcli/icli.h"
#include "vkcli/limits.h"

namespace vask::vkcli {

// The largest value (and text) a call may carry, and the largest call after
// login.
inline constexpr int64_t kMaxValueSize = int64_t{100} << 20;
// The largest call before login.
inline constexpr int64_t kMaxLoginMessageSize = 64 * 1024;
// Refused logins after which a connection ends.
inline constexpr int kMaxFailedLogins = 3;

// What the dispatcher reports for one call: whether the connection may read
// the next call, the error (if any), and whether that error is a transport
// failure (the connection cannot go on).
struct CallOutcome {
  bool cont = false;
  Error err;
  bool transport = false;
};

// Handles exactly one call read from `in`, answering on `out` (the server
// passes the same protocol object twice).
using Dispatch = std::function<CallOutcome(CliContext& cli, apache::thrift::protocol::TProtocol& in,
                                           apache::thrift::protocol::TProtocol& out)>;

// What every connection of a service shares.
struct ConnLimits {
  int64_t loginMessageSize = kMaxLoginMessageSize;
  int64_t maxMessageSize = kMaxValueSize;
  RequestBudget* budget = nullptr;  // null: calls draw on no budget
  std::chrono::nanoseconds budgetWait = std::chrono::seconds(10);
  // A call that holds room in the budget must arrive within callTime from
  // its first draw, plus the time its room takes at minRate bytes a second
  // (plus what it waited for room): a client that sends a call a byte at a
  // time, each within the socket's time-out, does not hold the room for ever.
  std::chrono::nanoseconds callTime = std::chrono::seconds(15);
  int64_t minRate = 256 * 1024;
  LoginThrottle* throttle = nullptr;  // null: logins are checked at once
  std::function<TimePoint()> now = [] { return SteadyClock::now(); };
  // Waits until t for the connection's turn; false when the connection must
  // end instead (it was closed). Null: no wait.
  std::function<bool(CliContext&, TimePoint)> waitUntil;
  // The transports' configuration (its maximum message size caps the
  // budgets above).
  std::shared_ptr<apache::thrift::TConfiguration> conf;
};

// Counts the bytes read from the socket for the current message and refuses
// to read more once they reach the message's budget (the buffer above reads
// ahead, so a message may take up to one buffer more).
class CountingTransport : public apache::thrift::transport::TTransport {
 public:
  explicit CountingTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner)
      : inner_(std::move(inner)) {}
  void Reset(int64_t limit) {
    used_ = 0;
    limit_ = limit;
    deadline_ = TimePoint::max();
  }
  // Reads from the socket after t fail (the call took too long to arrive).
  void SetDeadline(TimePoint t, std::function<TimePoint()> now) {
    deadline_ = t;
    now_ = std::move(now);
  }
  bool isOpen() const override { return inner_->isOpen(); }
  bool peek() override { return inner_->peek(); }
  void open() override { inner_->open(); }
  void close() override { inner_->close(); }
  void flush() override { inner_->flush(); }
  uint32_t read_virt(uint8_t* buf, uint32_t len) override;
  void write_virt(const uint8_t* buf, uint32_t len) override { inner_->write(buf, len); }

 private:
  std::shared_ptr<apache::thrift::transport::TTransport> inner_;
  int64_t used_ = 0;
  int64_t limit_ = 0;
  TimePoint deadline_ = TimePoint::max();
  std::function<TimePoint()> now_;
};

// The connection's buffered transport. Its message-size budget is set before
// every call (the runtime counts it over the transport's life otherwise), and
// it holds answers back until the connection is about to wait for input: a
// client may send several calls before it reads (answers in call order, on
// one connection), and their answers then leave in one write. flush() (what
// the dispatcher calls after each answer) only marks them pending; they go out
// before any read from the socket (the read buffer is exhausted), when the
// write buffer is full, and through FlushOut when the connection ends. A client
// that sends one call at a time reads nothing ahead, so each answer goes out
// before the server waits for that client's next call, as with a flush per call.
class BudgetTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  static constexpr uint32_t kBufferSize = 8192;
  BudgetTransport(std::shared_ptr<apache::thrift::transport::TTransport> t,
                  std::shared_ptr<apache::thrift::TConfiguration> conf)
      : TBufferedTransport(std::move(t), kBufferSize, std::move(conf)) {}
  // The next message may take at most n bytes (capped by the configuration).
  void ResetBudget(int64_t n);

  void flush() override { pending_ = true; }

  // Writes the answers held back, if any. Unlike the runtime's flush it leaves
  // the message-size budget of the call being read alone. After a failed
  // write nothing more is written (the stream is cut mid-message; a second
  // try would only wait out another time-out).
  void FlushOut();
  bool Failed() const { return failed_; }
  // Bytes read from the socket and not taken by a call.
  bool HasUnread() const { return rBase_ != rBound_; }

  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
  bool peek() override;
  void writeSlow(const uint8_t* buf, uint32_t len) override;

 private:
  bool pending_ = false;  // answers written since the last FlushOut
  bool failed_ = false;   // a write to the socket failed
};

// The compact protocol of one connection. While the connection has not logged
// in, a call head naming anything but Ping or Auth closes the connection
// before its arguments are read. An Auth head waits for the turn of its
// source address (LoginThrottle) before its arguments are read and checked;
// when the address has too many checks waiting, the Auth is refused unchecked.
// Once logged in, what a call holds decoded is drawn from the request budget.
class GuardedProtocol : public CliProtocol {
 public:
  GuardedProtocol(const std::shared_ptr<BudgetTransport>& t, CountingTransport& in,
                  CliContext& cli, const ConnLimits& lim, BudgetLease& lease)
      : CliProtocol(t), out_(*t), in_(in), cli_(cli), lim_(lim), lease_(lease) {}

  // Before each call: its budget (bytes, texts and container counts at most
  // n) and whether it draws on the request budget.
  void BeginCall(int64_t n, bool drawBudget);
  // This call was an Auth refused without a check.
  bool AuthUnchecked() const { return authUnchecked_; }
  // The head of this call was read (the client was sending it).
  bool HeadRead() const { return headRead_; }

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;
  bool Charge(int64_t bytes) override;

 private:
  BudgetTransport& out_;
  CountingTransport& in_;
  CliContext& cli_;
  const ConnLimits& lim_;
  BudgetLease& lease_;
  bool draw_ = false;
  // When the call first held room in the budget, and how long it waited for
  // more since (its deadline: ConnLimits::callTime).
  std::optional<TimePoint> drawn_;
  std::chrono::nanoseconds waited_{0};
  bool authUnchecked_ = false;
  bool headRead_ = false;
};

// The stack of one connection over its socket (plain or TLS).
struct ConnStack {
  ConnStack(std::shared_ptr<apache::thrift::transport::TTransport> socket, CliContext& cli,
            const ConnLimits& lim);

  CliContext& cli;
  const ConnLimits& lim;
  std::shared_ptr<CountingTransport> counted;
  std::shared_ptr<BudgetTransport> buffered;
  BudgetLease lease;
  GuardedProtocol proto;
  // The last call was not read to its end (its decoding failed, it was
  // refused at its head, or the connection failed while reading it): the
  // client may still be sending the rest.
  bool cut = false;

  // The answers still held back go out (the last one may say why the
  // connection ends). Never throws.
  void FlushHeld();
};

// Hooks of the connection loop into its service.
struct ConnHooks {
  // The connection has just logged in; false: it must end now (the service
  // holds as many logged-in connections as it may).
  std::function<bool()> onLogin;
};

// Serves one call after another until the dispatcher says stop, the
// connection has logged in where the service has no room for it, or it ends
// after a refused login. Transport failures escape as the runtime's
// exceptions.
void ServeCalls(ConnStack& s, const Dispatch& dispatch, const ConnHooks& hooks);

}  // namespace vask::vkcli
