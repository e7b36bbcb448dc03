/*
 * Does the accounting that decides whether client work runs now, waits, is refused or is dropped.
 * A connection's lease draws bytes from the shared budget in steps and blocks there while the
 * budget is full; the login throttle hands out future time slots per address; admission keeps
 * connections waiting for login in ticket order and names those to close, leaving the closing to
 * the caller. The budget, the throttle and admission each guard their state with one mutex, and
 * their private helpers expect it to be held already.
 */
#include "vkcli/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "container/seed.h"

namespace vask::vkcli {

namespace {
constexpr int64_t kMiB = 1 << 20;

// Rounds up, so 1 byte reads as 1 MiB and a small total never shows as 0.
std::string mib(int64_t n) { return std::to_string((n + kMiB - 1) / kMiB) + " MiB"; }
}  // namespace

// ---- RequestBudget ----

int64_t RequestBudget::InUse() const {
  std::lock_guard g(mu_);
  return used_;
}

Error RequestBudget::Acquire(int64_t n, TimePoint deadline) {
  if (n <= 0) return Error();
  // Such a request could never fit; queued, it would block those behind it until its deadline.
  if (n > total_) {
    return Error::Text("call larger than the node's request budget (" + mib(total_) + ")");
  }
  std::unique_lock l(mu_);
  if (closed_) return Error::Text("client service closed");
  // Arrival order: a large request is not passed for ever by small ones.
  auto me = waiting_.insert(waiting_.end(), n);
  // Only the front waiter may take bytes, even if a later, smaller request would fit. The iterator
  // identifies the request, as sizes may repeat.
  const bool got = cv_.wait_until(l, deadline, [&] {
    return closed_ || (waiting_.begin() == me && used_ + n <= total_);
  });
  // Leave the queue on success, timeout and close alike; an entry left behind would block the
  // later ones for good.
  waiting_.erase(me);
  cv_.notify_all();  // the next waiter may be at the front now
  if (closed_) return Error::Text("client service closed");
  if (!got) {
    return Error::Text("the node's request budget (" + mib(total_) +
                       ") stayed full: try the call again later");
  }
  used_ += n;
  return Error();
}

void RequestBudget::Release(int64_t n) {
  if (n <= 0) return;
  std::lock_guard g(mu_);
  used_ = std::max<int64_t>(0, used_ - n);
  // Wakes all, because a single wake-up could reach a waiter that is not at the front and would
  // just sleep again.
  cv_.notify_all();
}

void RequestBudget::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- BudgetLease ----

Error BudgetLease::Charge(int64_t n) {
  if (budget_ == nullptr || n <= 0) return Error();
  const int64_t want = used_ + n;
  if (want > budget_->Total()) {
    return Error::Text("call larger than the node's request budget (" + mib(budget_->Total()) +
                       ")");
  }
  if (want > held_) {
    // Whole steps, but never more than the budget (a call as large as the
    // budget may still run alone).
    int64_t more = want - held_;
    // A first charge of 1,000 bytes takes 262,144, so later charges up to that sum stay off the
    // shared lock. The cap in the next line cannot cut below the need, since `want` was checked
    // against the total.
    more = std::max(more, kStep);
    more = std::min(more, budget_->Total() - held_);
    const auto wait = std::max(wait_, std::chrono::nanoseconds::zero());
    // On failure neither `held_` nor `used_` has changed; what earlier charges took stays held
    // until ReleaseAll.
    if (Error e = budget_->Acquire(more, SteadyClock::now() + wait)) return e;
    held_ += more;
  }
  used_ = want;
  return Error();
}

void BudgetLease::ReleaseAll() {
  if (budget_ != nullptr && held_ > 0) budget_->Release(held_);
  held_ = 0;
  used_ = 0;
}

// ---- LoginThrottle ----

std::chrono::nanoseconds LoginThrottle::gap(int failures) const {
  if (failures <= 0) return std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds d = cfg_.firstDelay;
  // With the default settings, 1, 2 and 5 failures give 100 ms, 200 ms and 1.6 s; 6 would give 3.2
  // s and is cut to 2 s. Stopping at maxDelay also keeps the doubling from overflowing on high
  // counts.
  for (int i = 1; i < failures && d < cfg_.maxDelay; ++i) d *= 2;
  return std::min(d, cfg_.maxDelay);
}

size_t LoginThrottle::Hash::operator()(std::string_view s) const {
  return static_cast<size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

LoginThrottle::LoginThrottle(Config c) : cfg_(c), addrs_(0, Hash{container::DrawSeed()}) {}

void LoginThrottle::erase(Order::iterator it) {
  // The index goes first: its key is a view into the list node's string, which the next line
  // frees.
  addrs_.erase(std::string_view(it->addr));
  order_.erase(it);
}

void LoginThrottle::makeRoom(TimePoint now) {
  // Forgotten addresses are the oldest: each leaves once, so this costs
  // constant time per recorded failure.
  while (!order_.empty() && stale(order_.front(), now) && order_.front().next <= now) {
    erase(order_.begin());
  }
  while (!order_.empty() && order_.size() >= std::max<size_t>(cfg_.maxAddrs, 1)) {
    erase(order_.begin());
  }
}

LoginThrottle::Turn LoginThrottle::Reserve(const std::string& addr, TimePoint now) {
  std::lock_guard g(mu_);
  auto it = addrs_.find(std::string_view(addr));
  if (it == addrs_.end()) return Turn{true, now};
  Entry& e = *it->second;
  if (stale(e, now)) {
    if (e.next <= now) {
      erase(it->second);
      return Turn{true, now};
    }
    // The old failures no longer count, but the slots already reserved do, so this login waits
    // until `next`.
    e.failures = 0;
  }
  if (e.failures == 0) return Turn{true, std::max(now, e.next)};
  const TimePoint at = std::max(now, e.next);
  // A refused login leaves `next` alone, so refusals do not push the queue further out.
  if (at - now > cfg_.maxWait) return Turn{false, now};
  // Checks from the address go one after another, each a gap after the last.
  e.next = at + gap(e.failures);
  return Turn{true, at};
}

int LoginThrottle::Failed(const std::string& addr, TimePoint now) {
  std::lock_guard g(mu_);
  Order::iterator pos;
  auto it = addrs_.find(std::string_view(addr));
  if (it == addrs_.end()) {
    makeRoom(now);
    order_.push_back(Entry{addr, 0, now, now});
    pos = std::prev(order_.end());
    try {
      // The key must view the string inside the list node, not the argument, so the node is made
      // first and taken back if the insert throws.
      addrs_.emplace(std::string_view(pos->addr), pos);
    } catch (...) {
      order_.pop_back();
      throw;
    }
  } else {
    pos = it->second;
    // Splicing relinks the node without moving it, so the index's iterator and key stay valid.
    order_.splice(order_.end(), order_, pos);  // now the latest failure
  }
  Entry& e = *pos;
  if (stale(e, now)) e.failures = 0;
  e.failures++;
  e.lastFailure = now;
  // Never moves `next` back: slots reserved by other connections of this address may lie beyond
  // the new gap.
  e.next = std::max(e.next, now + gap(e.failures));
  return e.failures;
}

int LoginThrottle::Failures(const std::string& addr, TimePoint now) const {
  std::lock_guard g(mu_);
  auto it = addrs_.find(std::string_view(addr));
  if (it == addrs_.end() || stale(*it->second, now)) return 0;
  return it->second->failures;
}

size_t LoginThrottle::Addrs() const {
  std::lock_guard g(mu_);
  return order_.size();
}

// ---- Admission ----

void Admission::dropPre(std::map<uint64_t, Entry>::iterator it) {
  // Keeps both indexes in step and removes an address's set once empty, so `byAddr_` holds only
  // addresses with connections waiting for login.
  auto a = byAddr_.find(it->second.addr);
  if (a != byAddr_.end()) {
    a->second.erase(it->first);
    if (a->second.empty()) byAddr_.erase(a);
  }
  pre_.erase(it);
}

Admission::Admitted Admission::Admit(const std::string& addr, TimePoint now) {
  std::lock_guard g(mu_);
  Admitted out;
  auto a = byAddr_.find(addr);
  if (a != byAddr_.end() && static_cast<int>(a->second.size()) >= cfg_.maxPreLoginPerAddr) {
    out.perAddrFull = true;
    while (static_cast<int>(a->second.size()) >= cfg_.maxPreLoginPerAddr) {
      const uint64_t oldest = *a->second.begin();
      out.evict.push_back(oldest);
      auto it = pre_.find(oldest);
      if (it == pre_.end()) {
        a->second.erase(a->second.begin());
        continue;
      }
      // Must be read before dropPre, which deletes the set when its last ticket goes and leaves
      // `a` invalid.
      const bool last = a->second.size() == 1;
      dropPre(it);
      if (last) break;  // the address's set is gone
    }
  }
  // Runs after the per-address step, whose evictions may already have made enough room. The lowest
  // ticket is the oldest connection, whatever its address.
  while (!pre_.empty() && static_cast<int>(pre_.size()) >= cfg_.maxPreLogin) {
    out.totalFull = true;
    out.evict.push_back(pre_.begin()->first);
    dropPre(pre_.begin());
  }
  out.id = next_++;
  pre_.emplace(out.id, Entry{addr, now + cfg_.loginDeadline});
  byAddr_[addr].insert(out.id);
  return out;
}

Admission::Login Admission::LoggedIn(uint64_t id) {
  std::lock_guard g(mu_);
  // A repeated report for the same ticket succeeds without being counted twice.
  if (loggedIn_.count(id) != 0) return Login::kOk;
  auto it = pre_.find(id);
  if (it == pre_.end()) return Login::kGone;
  // Dropped before the cap is checked, so a connection answered kFull is in neither group.
  dropPre(it);
  if (static_cast<int>(loggedIn_.size()) >= cfg_.maxLoggedIn) return Login::kFull;
  loggedIn_.insert(id);
  return Login::kOk;
}

void Admission::Ended(uint64_t id) {
  std::lock_guard g(mu_);
  loggedIn_.erase(id);
  auto it = pre_.find(id);
  if (it != pre_.end()) dropPre(it);
}

std::vector<uint64_t> Admission::Expired(TimePoint now) {
  std::lock_guard g(mu_);
  std::vector<uint64_t> out;
  // Stopping at the first live deadline suffices because tickets and deadlines rise together,
  // given that callers pass times that do not go back.
  while (!pre_.empty() && pre_.begin()->second.deadline <= now) {
    out.push_back(pre_.begin()->first);
    dropPre(pre_.begin());
  }
  return out;
}

std::optional<TimePoint> Admission::NextDeadline() const {
  std::lock_guard g(mu_);
  if (pre_.empty()) return std::nullopt;
  return pre_.begin()->second.deadline;
}

int Admission::PreLogin() const {
  std::lock_guard g(mu_);
  return static_cast<int>(pre_.size());
}

int Admission::PreLoginFrom(const std::string& addr) const {
  std::lock_guard g(mu_);
  auto a = byAddr_.find(addr);
  return a == byAddr_.end() ? 0 : static_cast<int>(a->second.size());
}

int Admission::LoggedInCount() const {
  std::lock_guard g(mu_);
  return static_cast<int>(loggedIn_.size());
}

// ---- addresses ----

std::string AddrKey(const std::string& addr) {
  in6_addr a6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return addr;  // IPv4 text, or not an address
  // A mapped address carries the IPv4 address in its last four bytes; returning it in plain form
  // gives one client the same key over either kind of socket.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof(buf)) != nullptr) return buf;
    return addr;
  }
  // Clears the host half, so addresses that differ only in their last 64 bits share one key.
  std::memset(&a6.s6_addr[8], 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &a6, buf, sizeof(buf)) == nullptr) return addr;
  return std::string(buf) + "/64";
}

}  // namespace vask::vkcli
