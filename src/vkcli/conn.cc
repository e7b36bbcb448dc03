#include "vkcli/conn.h"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace vask::vkcli {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// ---- CountingTransport ----

uint32_t CountingTransport::read_virt(uint8_t* buf, uint32_t len) {
  if (used_ >= limit_) {
    throw TTransportException(TTransportException::END_OF_FILE, "message too large");
  }
  if (deadline_ != TimePoint::max() && now_ && now_() > deadline_) {
    throw TTransportException(TTransportException::TIMED_OUT, "call not received in time");
  }
  const uint32_t n = inner_->read(buf, len);
  used_ += n;
  return n;
}

// ---- BudgetTransport ----

void BudgetTransport::ResetBudget(int64_t n) {
  resetConsumedMessageSize(-1);
  if (n >= 0 && n < getKnownMessageSize()) resetConsumedMessageSize(static_cast<long>(n));
}

void BudgetTransport::FlushOut() {
  if (!pending_ || failed_) return;
  pending_ = false;
  const auto have = static_cast<uint32_t>(wBase_ - wBuf_.get());
  wBase_ = wBuf_.get();
  try {
    if (have > 0) transport_->write(wBuf_.get(), have);
    transport_->flush();
  } catch (...) {
    failed_ = true;
    throw;
  }
}

uint32_t BudgetTransport::readSlow(uint8_t* buf, uint32_t len) {
  if (rBase_ == rBound_) FlushOut();  // the next read waits on the socket
  return TBufferedTransport::readSlow(buf, len);
}

bool BudgetTransport::peek() {
  if (rBase_ == rBound_) FlushOut();
  return TBufferedTransport::peek();
}

void BudgetTransport::writeSlow(const uint8_t* buf, uint32_t len) {
  if (failed_) throw TTransportException(TTransportException::NOT_OPEN, "write failed before");
  pending_ = true;  // what stays in the buffer after the write goes out later
  try {
    TBufferedTransport::writeSlow(buf, len);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

// ---- GuardedProtocol ----

void GuardedProtocol::BeginCall(int64_t n, bool drawBudget) {
  // Texts may take the whole call (one stated limit for a value); container
  // counts stay below kMaxContainerCount, which also keeps the runtime's size
  // check (count times element size, in int) from overflowing.
  n = std::clamp<int64_t>(n, 1, std::numeric_limits<int32_t>::max());
  string_limit_ = static_cast<int32_t>(n);
  container_limit_ = static_cast<int32_t>(std::min<int64_t>(n, kMaxContainerCount));
  draw_ = drawBudget && lease_.Counting();
  authUnchecked_ = false;
  headRead_ = false;
  drawn_.reset();
  waited_ = std::chrono::nanoseconds::zero();
}

bool GuardedProtocol::Charge(int64_t bytes) {
  if (!draw_) return false;
  const int64_t held = lease_.Held();
  // (The clock only when the lease must take more room: Charge runs for
  // every element of a container.)
  const TimePoint before = lease_.Used() + bytes > held ? lim_.now() : TimePoint();
  if (Error e = lease_.Charge(bytes)) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT, e.text());
  }
  if (lease_.Held() != held) {
    // More room taken: the call's deadline moves by the time that room takes
    // at the slowest rate allowed (bounded: the room is at most the budget).
    const TimePoint after = lim_.now();
    if (!drawn_) {
      drawn_ = after;
    } else {
      waited_ += after - before;
    }
    const int64_t rate = std::max<int64_t>(lim_.minRate, 1);
    const auto forRoom = std::chrono::nanoseconds(lease_.Held() / rate * 1000000000 +
                                                  lease_.Held() % rate * 1000000000 / rate);
    in_.SetDeadline(*drawn_ + waited_ + lim_.callTime + forRoom, lim_.now);
  }
  return true;
}

uint32_t GuardedProtocol::readMessageBegin_virt(std::string& name, TMessageType& type,
                                                int32_t& seqid) {
  const uint32_t n = CliProtocol::readMessageBegin_virt(name, type, seqid);
  headRead_ = true;
  if (name == "Ping") return n;
  if (name == "Auth") {
    // The check waits for its source address's turn; it runs only after the
    // wait, so a client cannot tell a refusal from a slow answer and guess on.
    if (lim_.throttle != nullptr) {
      const LoginThrottle::Turn t = lim_.throttle->Reserve(cli_.peerKey, lim_.now());
      if (!t.ok) {
        authUnchecked_ = true;
        std::lock_guard g(cli_.mux);
        cli_.refuseNextAuth = true;
      } else if (t.at > lim_.now() && lim_.waitUntil) {
        // What was answered before goes out first.
        try {
          out_.FlushOut();
        } catch (const std::exception&) {
        }
        if (!lim_.waitUntil(cli_, t.at)) {
          throw TTransportException(TTransportException::NOT_OPEN, "connection closed");
        }
      }
    }
    return n;
  }
  bool auth;
  {
    std::lock_guard g(cli_.mux);
    auth = cli_.isAuth;
  }
  if (!auth) {
    // The answers to the calls before this one (pipelined) still go out;
    // nothing more is read, and the connection's end closes it.
    try {
      out_.FlushOut();
    } catch (const std::exception&) {
    }
    throw TTransportException(TTransportException::NOT_OPEN, "call before login");
  }
  return n;
}

// ---- ConnStack ----

ConnStack::ConnStack(std::shared_ptr<apache::thrift::transport::TTransport> socket,
                     CliContext& c, const ConnLimits& l)
    : cli(c),
      lim(l),
      counted(std::make_shared<CountingTransport>(std::move(socket))),
      buffered(std::make_shared<BudgetTransport>(counted, l.conf)),
      lease(l.budget, l.budgetWait),
      proto(buffered, *counted, c, l, lease) {}

void ConnStack::FlushHeld() {
  try {
    buffered->FlushOut();
  } catch (...) {
  }
}

// ---- the loop ----

void ServeCalls(ConnStack& s, const Dispatch& dispatch, const ConnHooks& hooks) {
  CliContext& cli = s.cli;
  for (;;) {
    bool auth;
    int failed;
    {
      std::lock_guard g(cli.mux);
      auth = cli.isAuth;
      failed = cli.failedLogins;
    }
    const int64_t budget = auth ? s.lim.maxMessageSize : s.lim.loginMessageSize;
    s.counted->Reset(budget);
    s.buffered->ResetBudget(budget);
    s.proto.BeginCall(budget, auth);
    CallOutcome r;
    try {
      r = dispatch(cli, s.proto, s.proto);
    } catch (...) {
      s.cut = s.proto.HeadRead();
      s.lease.ReleaseAll();
      throw;
    }
    s.lease.ReleaseAll();
    // A call the dispatcher stops at after its head may be cut short
    // (undecodable or refused arguments, a call before login); the rest may
    // still arrive. (A client gone or silent at a call's start sends no rest.)
    s.cut = (!r.cont || r.transport) && s.proto.HeadRead();

    bool nowAuth, end;
    int nowFailed;
    {
      std::lock_guard g(cli.mux);
      nowAuth = cli.isAuth;
      nowFailed = cli.failedLogins;
      end = cli.endAfterAnswer;
    }
    // A checked login that failed delays the next checks from its address.
    if (nowFailed > failed && !s.proto.AuthUnchecked() && s.lim.throttle != nullptr) {
      s.lim.throttle->Failed(cli.peerKey, s.lim.now());
    }
    if (nowAuth && !auth && hooks.onLogin && !hooks.onLogin()) return;
    if (!r.cont || r.transport || IsAbandonRequest(r.err) || end) return;
  }
}

}  // namespace vask::vkcli
