// The client service's limits on their own, with a clock of the test's: the
// request budget and its leases, the delay of login checks after failed
// logins, and the admission of connections before and after login.
#include "vkcli/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vask::vkcli {
namespace {

using namespace std::chrono_literals;

TimePoint Far() { return SteadyClock::now() + 30s; }

// ---- request budget ----

TEST(RequestBudget, RefusesMoreThanItHoldsAtOnceAndTimesOutWhenFull) {
  RequestBudget b(1000);
  Error e = b.Acquire(1001, Far());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("larger than the node's request budget"), std::string::npos) << e.text();
  ASSERT_TRUE(b.Acquire(600, Far()).ok());
  e = b.Acquire(600, SteadyClock::now() + 20ms);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("stayed full"), std::string::npos) << e.text();
  EXPECT_EQ(b.InUse(), 600);
  b.Release(600);
  EXPECT_TRUE(b.Acquire(1000, Far()).ok());
}

// A waiter gets its room when it is released, in arrival order: a large
// request is not passed by later small ones.
TEST(RequestBudget, WaitersServedInArrivalOrder) {
  RequestBudget b(100);
  ASSERT_TRUE(b.Acquire(100, Far()).ok());
  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> started{0};
  auto waiter = [&](int tag, int64_t n) {
    started++;
    ASSERT_TRUE(b.Acquire(n, Far()).ok());
    {
      std::lock_guard g(mu);
      order.push_back(tag);
    }
  };
  std::thread big([&] { waiter(1, 90); });
  while (started.load() < 1) std::this_thread::yield();
  // The big one is queued before the small ones start.
  for (int i = 0; i < 200 && b.InUse() == 100; ++i) std::this_thread::sleep_for(1ms);
  std::thread small1([&] { waiter(2, 10); });
  std::thread small2([&] { waiter(3, 10); });
  while (started.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // give the small ones a chance to overtake (they must not)
  b.Release(100);
  big.join();
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 1);
  }
  b.Release(90);
  small1.join();
  small2.join();
  EXPECT_EQ(b.InUse(), 20);
}

TEST(RequestBudget, CloseWakesWaiters) {
  RequestBudget b(10);
  ASSERT_TRUE(b.Acquire(10, Far()).ok());
  Error got;
  std::thread t([&] { got = b.Acquire(5, Far()); });
  std::this_thread::sleep_for(10ms);
  b.Close();
  t.join();
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(b.Acquire(1, Far()).ok());
}

// A lease takes room in steps, never more than the budget, and gives all of
// it back when the call ends.
TEST(BudgetLease, TakesStepsAndGivesAllBack) {
  RequestBudget b(1 << 20);
  {
    BudgetLease l(&b, 1s);
    ASSERT_TRUE(l.Charge(10).ok());
    EXPECT_EQ(b.InUse(), BudgetLease::kStep);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.Charge(100).ok());
    EXPECT_EQ(b.InUse(), BudgetLease::kStep);  // still within the first step
    ASSERT_TRUE(l.Charge(700 * 1024).ok());
    EXPECT_EQ(l.Used(), 10 + 100 * 100 + 700 * 1024);
    EXPECT_LE(b.InUse(), 1 << 20);
    EXPECT_GE(b.InUse(), l.Used());
    Error e = l.Charge(1 << 20);  // the call would need more than the whole budget
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.text().find("larger than the node's request budget"), std::string::npos);
    l.ReleaseAll();
    EXPECT_EQ(b.InUse(), 0);
    ASSERT_TRUE(l.Charge(5).ok());
  }
  EXPECT_EQ(b.InUse(), 0);  // the destructor gave it back
  BudgetLease none(nullptr, 1s);
  EXPECT_TRUE(none.Charge(int64_t{1} << 40).ok());
}

// ---- login throttle ----

LoginThrottle::Config ThrottleConfig() {
  LoginThrottle::Config c;
  c.firstDelay = 100ms;
  c.maxDelay = 800ms;
  c.maxWait = 2s;
  c.forget = 60s;
  c.maxAddrs = 4;
  return c;
}

// Checks from an address with failures are spaced by a gap that doubles with
// each failure up to its bound, across all the address's connections; other
// addresses are not delayed; a quiet minute forgets.
TEST(LoginThrottle, GapGrowsBoundedPerAddressAndIsForgotten) {
  LoginThrottle t(ThrottleConfig());
  TimePoint now{};
  EXPECT_EQ(t.Reserve("a", now).at, now);  // no failure yet: at once
  const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 800ms, 800ms, 800ms};
  for (auto gap : want) {
    SCOPED_TRACE(gap.count());
    t.Failed("a", now);
    LoginThrottle::Turn turn = t.Reserve("a", now);
    ASSERT_TRUE(turn.ok);
    EXPECT_EQ(turn.at - now, gap);
    now = turn.at;  // the check runs then (and fails: next round)
  }
  EXPECT_EQ(t.Failures("a", now), 6);
  EXPECT_EQ(t.Reserve("b", now).at, now);
  now += 61s;
  EXPECT_EQ(t.Failures("a", now), 0);
  EXPECT_EQ(t.Reserve("a", now).at, now);
}

// Checks waiting at once from one address are spread one gap apart (a client
// gains nothing from parallel connections); beyond the longest wait a login
// is refused unchecked.
TEST(LoginThrottle, ParallelChecksQueueAndOverflowIsRefused) {
  LoginThrottle t(ThrottleConfig());
  TimePoint now{};
  for (int i = 0; i < 4; ++i) t.Failed("a", now);  // gap 800 ms from now on
  std::vector<TimePoint> turns;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    LoginThrottle::Turn turn = t.Reserve("a", now);
    if (turn.ok) {
      turns.push_back(turn.at);
    } else {
      refused++;
    }
  }
  // At 800 and 1600 ms, a gap apart; the next would wait beyond 2 s.
  ASSERT_EQ(turns.size(), 2u);
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_EQ(turns[i] - turns[i - 1], 800ms);
  for (TimePoint at : turns) EXPECT_LE(at - now, 2s);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(turns.size() + refused, 6u);
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  LoginThrottle t(ThrottleConfig());
  TimePoint now{};
  for (int i = 0; i < 100; ++i) t.Failed("addr" + std::to_string(i), now + i * 1ms);
  EXPECT_LE(t.Addrs(), 4u);
  EXPECT_EQ(t.Failures("addr99", now + 100ms), 1);  // the newest are kept
}

// A full table pushes out the address whose latest failure is the oldest, in
// the order the failures were recorded (also when they share one clock
// reading): an address that failed again goes behind every address recorded
// before it, so a flood of one-shot addresses pushes it out only once as many
// of them as the table holds, less one, came after its latest failure.
TEST(LoginThrottle, FullTablePushesOutTheOldestFailureFirst) {
  LoginThrottle::Config c = ThrottleConfig();
  c.maxAddrs = 16;
  const TimePoint now{};
  struct Case {
    const char* name;
    std::chrono::milliseconds step;  // clock advance per recorded failure
  } cases[] = {{"one clock reading", 0ms}, {"advancing clock", 1ms}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LoginThrottle t(c);
    TimePoint at = now;
    auto fail = [&](const std::string& a) {
      t.Failed(a, at);
      at += k.step;
    };
    auto addr = [](int i) { return "10.0.0." + std::to_string(i); };
    for (int i = 0; i < 16; ++i) fail(addr(i));
    fail(addr(5));                   // failed again: now the latest
    std::vector<std::string> order;  // the expected order of eviction
    for (int i = 0; i < 16; ++i) {
      if (i != 5) order.push_back(addr(i));
    }
    order.push_back(addr(5));
    for (size_t n = 1; n <= order.size(); ++n) {
      fail("flood-" + std::to_string(n));
      ASSERT_EQ(t.Addrs(), 16u);
      for (size_t j = 0; j < order.size(); ++j) {
        ASSERT_EQ(t.Failures(order[j], at), j < n ? 0 : (order[j] == addr(5) ? 2 : 1))
            << order[j] << " after " << n << " one-shot addresses";
      }
    }
  }
}

// Addresses whose failures are forgotten leave the full table before a new
// one is recorded, so it does not push out one with a recent failure.
TEST(LoginThrottle, FullTableForgetsStaleAddressesFirst) {
  LoginThrottle t(ThrottleConfig());  // 4 addresses, forgotten after 60 s
  TimePoint now{};
  for (int i = 0; i < 3; ++i) t.Failed("old" + std::to_string(i), now + i * 1ms);
  t.Failed("recent", now + 30s);
  now += 61s;  // the three old ones are forgotten, "recent" is not
  t.Failed("new", now);
  EXPECT_EQ(t.Addrs(), 2u);
  EXPECT_EQ(t.Failures("recent", now), 1);
  EXPECT_EQ(t.Failures("new", now), 1);
}

// ---- admission ----

Admission::Config AdmissionConfig() {
  Admission::Config c;
  c.maxPreLogin = 5;
  c.maxPreLoginPerAddr = 2;
  c.maxLoggedIn = 2;
  c.loginDeadline = 10s;
  return c;
}

// Over the per-address cap a new connection closes the oldest of its own
// address; over the total cap the oldest of all; a connection closed so can
// no longer log in.
TEST(Admission, NewConnectionClosesTheOldestItCompetesWith) {
  Admission adm(AdmissionConfig());
  TimePoint now{};
  struct Step {
    const char* addr;
    std::vector<uint64_t> evict;  // by ticket (1, 2, ... in accept order)
  } steps[] = {
      {"a", {}},   // 1
      {"a", {}},   // 2
      {"a", {1}},  // 3: a holds 2 at most
      {"b", {}},   // 4
      {"c", {}},   // 5
      {"d", {}},   // 6: five in all
      {"e", {2}},  // 7: the oldest of all goes
      {"b", {3}},  // 8: the oldest of all again
      {"b", {4}},  // 9: b's oldest
  };
  uint64_t expectId = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(expectId);
    Admission::Admitted a = adm.Admit(s.addr, now);
    EXPECT_EQ(a.id, expectId++);
    EXPECT_EQ(a.evict, s.evict);
  }
  EXPECT_EQ(adm.PreLogin(), 5);
  EXPECT_EQ(adm.PreLoginFrom("b"), 2);
  EXPECT_EQ(adm.LoggedIn(1), Admission::Login::kGone);
  EXPECT_EQ(adm.LoggedIn(3), Admission::Login::kGone);
  EXPECT_EQ(adm.LoggedIn(5), Admission::Login::kOk);
  EXPECT_EQ(adm.PreLoginFrom("c"), 0);
  EXPECT_EQ(adm.PreLogin(), 4);
}

// The login deadline runs from the accept, and nothing but a login ends it;
// logged-in connections have their own cap.
TEST(Admission, DeadlineAndLoggedInCap) {
  Admission adm(AdmissionConfig());
  TimePoint now{};
  const uint64_t a = adm.Admit("x", now).id;
  const uint64_t b = adm.Admit("y", now + 1s).id;
  const uint64_t c = adm.Admit("z", now + 2s).id;
  const uint64_t d = adm.Admit("w", now + 3s).id;
  EXPECT_EQ(adm.NextDeadline(), now + 10s);
  EXPECT_TRUE(adm.Expired(now + 9s).empty());
  EXPECT_EQ(adm.LoggedIn(b), Admission::Login::kOk);
  EXPECT_EQ(adm.Expired(now + 11500ms), std::vector<uint64_t>{a});
  EXPECT_EQ(adm.LoggedIn(a), Admission::Login::kGone);
  EXPECT_EQ(adm.LoggedIn(c), Admission::Login::kOk);
  EXPECT_EQ(adm.LoggedIn(d), Admission::Login::kFull);  // two logged in at most
  EXPECT_EQ(adm.LoggedInCount(), 2);
  EXPECT_EQ(adm.PreLogin(), 0);
  adm.Ended(b);
  const uint64_t e = adm.Admit("x", now + 20s).id;
  EXPECT_EQ(adm.LoggedIn(e), Admission::Login::kOk);
  EXPECT_FALSE(adm.NextDeadline().has_value());
}

TEST(AddrKey, IPv4AsItselfIPv6ByNetwork) {
  struct Case {
    const char* addr;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AddrKey(c.addr), c.key) << c.addr;
}

}  // namespace
}  // namespace vask::vkcli
