// Limits of the client service that hold across its connections: the
// node-wide budget of request bytes in flight (RequestBudget, drawn by each
// call through a BudgetLease), the growing delay of login checks from a source
// address with recent failed logins (LoginThrottle), and the admission of
// connections (Admission: a small cap and a login deadline for connections
// that have not logged in, in total and per source address, and the large cap
// of logged-in ones).
//
//   RequestBudget budget(256 << 20);
//   BudgetLease lease(&budget, 10s);            // per connection
//   if (Error e = lease.Charge(n)) ...          // before holding n more bytes
//   lease.ReleaseAll();                         // when the call has ended
//
//   LoginThrottle::Turn t = throttle.Reserve(addr, now);  // before a check
//   ... wait until t.at (or refuse unchecked when !t.ok) ...
//   throttle.Failed(addr, now);                 // after a failed check
//
//   Admission::Admitted a = adm.Admit(addr, now);  // on accept: close a.evict
//   adm.LoggedIn(a.id); adm.Ended(a.id); adm.Expired(now);
//
// The classes hold no sockets and take the time from their callers, so tests
// drive them with a clock of their own. Every method of the three classes is
// thread-safe; a BudgetLease belongs to one connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/error.h"

namespace vask::vkcli {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// The bytes of calls that the client service holds at once, node-wide.
// Acquire waits in arrival order until its bytes are free, at most until its
// deadline; a request larger than the whole budget fails at once.
class RequestBudget {
 public:
  explicit RequestBudget(int64_t total) : total_(total) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  int64_t Total() const { return total_; }
  int64_t InUse() const;

  // Takes n bytes. Fails (the budget unchanged) when n is larger than the
  // whole budget, when the deadline passes first, or once Close was called.
  Error Acquire(int64_t n, TimePoint deadline);
  void Release(int64_t n);
  // Wakes every waiter with a failure; later Acquires fail at once.
  void Close();

 private:
  const int64_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;
  bool closed_ = false;
  std::list<int64_t> waiting_;  // the sizes of the waiting requests, in arrival order
};

// What one connection holds of a RequestBudget for the call being read. It
// takes at least kStep at a time, so a call of many small pieces does not
// reach the shared budget for each. Not thread-safe: one connection's thread.
class BudgetLease {
 public:
  static constexpr int64_t kStep = 256 * 1024;

  // budget null: nothing is counted. wait: the longest wait for room.
  BudgetLease(RequestBudget* budget, std::chrono::nanoseconds wait)
      : budget_(budget), wait_(wait) {}
  ~BudgetLease() { ReleaseAll(); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  // Counts n more bytes of the current call, taking room from the budget
  // when what the lease holds does not cover them.
  Error Charge(int64_t n);
  // The call has ended: everything goes back to the budget.
  void ReleaseAll();
  bool Counting() const { return budget_ != nullptr; }
  int64_t Held() const { return held_; }
  int64_t Used() const { return used_; }

 private:
  RequestBudget* const budget_;
  const std::chrono::nanoseconds wait_;
  int64_t held_ = 0;  // taken from the budget
  int64_t used_ = 0;  // counted for the current call
};

// Failed logins per source address, and when the next login check from that
// address may run. After n recent failures (the count is forgotten after
// `forget` without one) the checks from the address are spaced by
// firstDelay * 2^(n-1), at most maxDelay, across all its connections; a check
// that would wait more than maxWait is refused unchecked. An address without
// recent failures is checked at once.
//
// At most maxAddrs addresses are remembered, in the order of their latest
// failure (the order the failures were recorded). When a new address fails
// with the table full, the addresses whose failures are forgotten leave first,
// then the one whose latest failure is the oldest: an address is pushed out
// only once maxAddrs - 1 other addresses failed after its latest failure.
// Every method takes constant time (a hash table with a per-process seed, so
// that chosen addresses cannot crowd one bucket, and a list in failure order).
class LoginThrottle {
 public:
  struct Config {
    std::chrono::nanoseconds firstDelay = std::chrono::milliseconds(100);
    std::chrono::nanoseconds maxDelay = std::chrono::seconds(2);
    std::chrono::nanoseconds maxWait = std::chrono::seconds(4);
    std::chrono::nanoseconds forget = std::chrono::seconds(60);
    size_t maxAddrs = 65536;  // addresses remembered at most (the oldest go first)
  };
  struct Turn {
    bool ok = true;  // false: refuse this login unchecked
    TimePoint at;    // when the check may run
  };

  LoginThrottle() : LoginThrottle(Config()) {}
  explicit LoginThrottle(Config c);

  // Reserves the next check of a login from addr.
  Turn Reserve(const std::string& addr, TimePoint now);
  // A checked login from addr failed; the recent failures of addr.
  int Failed(const std::string& addr, TimePoint now);
  // The recent failures of addr (0 when forgotten).
  int Failures(const std::string& addr, TimePoint now) const;
  size_t Addrs() const;

 private:
  struct Entry {
    std::string addr;
    int failures = 0;
    TimePoint lastFailure;
    TimePoint next;  // the earliest next check
  };
  using Order = std::list<Entry>;  // by latest failure, the oldest first
  struct Hash {
    uint64_t seed;
    size_t operator()(std::string_view s) const;
  };
  std::chrono::nanoseconds gap(int failures) const;
  bool stale(const Entry& e, TimePoint now) const { return now - e.lastFailure >= cfg_.forget; }
  void makeRoom(TimePoint now);    // mu_ held
  void erase(Order::iterator it);  // mu_ held

  const Config cfg_;
  mutable std::mutex mu_;
  Order order_;
  // Keys are views of the entries' own addresses (list nodes do not move).
  std::unordered_map<std::string_view, Order::iterator, Hash> addrs_;
};

// The connections of the service: those that have not logged in (each with a
// login deadline from its accept; at most maxPreLogin of them, and at most
// maxPreLoginPerAddr from one source address: a new one over either cap
// closes the oldest one it competes with), and the logged-in ones (at most
// maxLoggedIn). Tickets are numbered in accept order.
class Admission {
 public:
  struct Config {
    int maxPreLogin = 2048;
    int maxPreLoginPerAddr = 256;
    int maxLoggedIn = 10000;
    std::chrono::nanoseconds loginDeadline = std::chrono::seconds(10);
  };
  struct Admitted {
    uint64_t id = 0;
    std::vector<uint64_t> evict;  // to be closed: they made room for this one
    bool perAddrFull = false, totalFull = false;
  };
  enum class Login { kOk, kFull, kGone };

  explicit Admission(Config c) : cfg_(c) {}

  Admitted Admit(const std::string& addr, TimePoint now);
  // The connection has logged in: kFull when the logged-in cap is reached,
  // kGone when it was closed before (evicted or past its deadline); in both
  // cases it is no longer counted and must end.
  Login LoggedIn(uint64_t id);
  // The connection has ended (any state).
  void Ended(uint64_t id);
  // Connections that did not log in by their deadline; no longer counted.
  std::vector<uint64_t> Expired(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;
  int PreLogin() const;
  int PreLoginFrom(const std::string& addr) const;
  int LoggedInCount() const;
  const Config& config() const { return cfg_; }

 private:
  struct Entry {
    std::string addr;
    TimePoint deadline;
  };
  void dropPre(std::map<uint64_t, Entry>::iterator it);  // mu_ held

  const Config cfg_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> pre_;  // in accept (and deadline) order
  std::unordered_map<std::string, std::set<uint64_t>> byAddr_;
  std::set<uint64_t> loggedIn_;
};

// The key under which limits count a source address: the address itself for
// IPv4 (also when it comes mapped into IPv6), its /64 network for IPv6 (one
// host usually holds a whole /64).
std::string AddrKey(const std::string& addr);

}  // namespace vask::vkcli
