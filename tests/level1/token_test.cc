// Named cluster locks. The unit tests join several lock routes through a fake
// exchange (each request handled on a thread of its own, answers awaited with
// a bound, resends and silent peers on demand) and a clock the test moves; the
// last test runs three cluster nodes over loopback.
#include "level1/core/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/consistenthash.h"
#include "level1/cluster_fixture.h"
#include "util/bytes.h"
#include "util/checksum.h"

namespace vask::level1 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::WaitFor;

int64_t FlagOf(const std::string& t) {
  return util::BytesToInt64(std::string_view(t).substr(0, 8));
}
int64_t TimeOf(const std::string& t) {
  return util::BytesToInt64(std::string_view(t).substr(8, 8));
}

// A clock in Unix ns: a fixed start, plus what the test adds, plus 1 µs per
// reading (two tokens minted one after the other differ).
struct FakeClock {
  std::atomic<int64_t> now{1700000000LL * 1000000000LL};
  int64_t Read() { return now.fetch_add(1000); }
  void Advance(seconds s) { now.fetch_add(s.count() * 1000000000LL); }
};

// Grants delivered through a node's hook ReqToken.
struct Keeper {
  std::mutex mu;
  std::map<int64_t, std::string> got;                        // strId -> token
  std::function<Error(int64_t, const std::string&)> script;  // optional
  Error Deliver(int64_t strId, const std::string& token) {
    if (script) {
      if (Error e = script(strId, token)) return e;
    }
    std::lock_guard l(mu);
    got[strId] = token;
    return Error();
  }
  bool Has(int64_t strId) {
    std::lock_guard l(mu);
    return got.count(strId) > 0;
  }
  std::string Token(int64_t strId) {
    std::lock_guard l(mu);
    auto it = got.find(strId);
    return it == got.end() ? "" : it->second;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Holds the threads that Pass it until it is opened.
struct Gate {
  void Pass() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

struct Member;

// The fake network between routes. A request runs the peer's
// processTokenTrans on a thread of its own, `copies` times under one message
// id (resends), and its answer is awaited for up to a second.
class FakeNet {
 public:
  ~FakeNet() { JoinAll(); }

  void Add(int64_t id, tokenRoute* r) {
    std::lock_guard l(mu_);
    routes_[id] = r;
  }
  // The node leaves the network: it is no longer a linked peer.
  void Remove(int64_t id) {
    std::lock_guard l(mu_);
    routes_.erase(id);
  }
  void SetSilent(int64_t id, bool on) {
    std::lock_guard l(mu_);
    if (on) {
      silent_.insert(id);
    } else {
      silent_.erase(id);
    }
  }
  // Requests of type t wait before they reach the peer until released.
  void Hold(int8_t t, bool on) {
    {
      std::lock_guard l(mu_);
      if (on) {
        held_.insert(t);
      } else {
        held_.erase(t);
      }
    }
    cv_.notify_all();
  }
  // How many copies of a request of type t reach the peer.
  void SetCopies(int8_t t, int n) {
    std::lock_guard l(mu_);
    copies_[t] = n;
  }
  int Requests(int8_t t) {
    std::lock_guard l(mu_);
    return requests_[t];
  }
  int Answers(int8_t t) {
    std::lock_guard l(mu_);
    return answers_[t];
  }

  tokenExchange For(int64_t self) {
    tokenExchange ex;
    ex.request = [this, self](int64_t to, const TokenTrans& tt) -> std::optional<TokenTrans> {
      int64_t id;
      int n;
      tokenRoute* r;
      {
        std::lock_guard l(mu_);
        requests_[tt.ReqType]++;
        if (silent_.count(to) || !routes_.count(to)) return std::nullopt;
        id = ++nextId_;
        n = copies_.count(tt.ReqType) ? copies_[tt.ReqType] : 1;
        r = routes_[to];
        for (int i = 0; i < n; i++) {
          threads_.emplace_back([this, r, tt, self, id] {
            {
              std::unique_lock hl(mu_);
              cv_.wait(hl, [&] { return held_.count(tt.ReqType) == 0; });
            }
            r->processTokenTrans(tt, self, id);
          });
        }
      }
      std::unique_lock l(mu_);
      cv_.wait_for(l, seconds(1), [&] { return got_.count({self, id}) > 0; });
      if (held_.count(tt.ReqType)) {  // a held request is answered once released
        cv_.wait(l, [&] { return got_.count({self, id}) > 0 || held_.count(tt.ReqType) == 0; });
        cv_.wait_for(l, seconds(1), [&] { return got_.count({self, id}) > 0; });
      }
      auto it = got_.find({self, id});
      if (it == got_.end()) return std::nullopt;
      return it->second;
    };
    ex.answer = [this, self](int64_t to, int64_t syncId, const TokenTrans& tt) {
      (void)self;
      {
        std::lock_guard l(mu_);
        answers_[tt.ReqType]++;
        got_[{to, syncId}] = tt;
      }
      cv_.notify_all();
    };
    ex.peers = [this, self] {
      std::lock_guard l(mu_);
      std::vector<int64_t> ids;
      for (auto& [id, r] : routes_) {
        if (id != self) ids.push_back(id);
      }
      return ids;
    };
    return ex;
  }

  void JoinAll() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard l(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, tokenRoute*> routes_;
  std::set<int64_t> silent_;
  std::set<int8_t> held_;
  std::map<int8_t, int> copies_;
  std::map<int8_t, int> requests_, answers_;
  std::map<std::pair<int64_t, int64_t>, TokenTrans> got_;
  int64_t nextId_ = 0;
  std::vector<std::thread> threads_;
};

// One node of the unit fixture: its node object, keeper and route.
struct Member {
  Member(int64_t id, FakeNet& net, FakeClock& clock, int64_t freelock,
         std::chrono::nanoseconds initWait, std::chrono::nanoseconds sweepEvery = seconds(3600)) {
    node.UUID.store(id);
    node.EditOptions([&](sys::Options& o) { o.FREELOCKTIME = freelock; });
    node.hooks.ReqToken = [this](int64_t s, const std::string& t) { return keeper.Deliver(s, t); };
    tokenTiming tm;
    tm.nowNano = [&clock] { return clock.Read(); };
    tm.sweepEvery = sweepEvery;  // most tests run the sweep themselves
    tm.initWait = initWait;
    route = std::make_unique<tokenRoute>(node, net.For(id), nullptr, nullptr, tm);
    net.Add(id, route.get());
    route->Start();
  }
  sys::Node node;
  Keeper keeper;
  std::unique_ptr<tokenRoute> route;
};

class TokenTest : public ::testing::Test {
 protected:
  ~TokenTest() override {
    for (auto& m : members) m->route->Halt();
    net.JoinAll();
    for (auto& m : members) m->route->Stop();
  }

  Member& AddMember(int64_t id, int64_t freelock = 65536,
                    std::chrono::nanoseconds initWait = seconds(10)) {
    members.push_back(std::make_unique<Member>(id, net, clock, freelock, initWait));
    return *members.back();
  }

  // The first name "<prefix><i>" that owner owns by route r's ring.
  static std::string NameOwnedBy(tokenRoute& r, int64_t owner, const std::string& prefix = "n") {
    for (int i = 0; i < 100000; i++) {
      std::string n = prefix + std::to_string(i);
      if (r.getNode(n).first == owner) return n;
    }
    ADD_FAILURE() << "no name owned by " << owner;
    return "";
  }

  // A node joining: B initialised its ring alone and `joiner` is now linked.
  // Returns a name that the joiner owns once it is in B's ring, and leaves B's
  // ring without it: B still owns every name, so an entry B makes for the name
  // now is an owner's entry, as made before the joiner came. The test adds the
  // joiner to B's ring once it has set its scene.
  static std::string NameTheJoinerWillOwn(Member& b, int64_t joiner) {
    b.route->add(joiner);
    std::string name = NameOwnedBy(*b.route, joiner);
    b.route->del(joiner);
    return name;
  }

  FakeNet net;
  FakeClock clock;
  std::vector<std::unique_ptr<Member>> members;
};

// A second request waits and gets a newer token of the same flag once the
// first is returned.
TEST_F(TokenTest, SecondRequestWaitsForReturnAndGetsNewerToken) {
  Member& a = AddMember(101);
  a.route->init();
  a.route->getToken(1, "job");
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(1); }));
  a.route->getToken(2, "job");
  EXPECT_EQ(a.route->entry("job")->waitCount, 1);
  EXPECT_FALSE(a.keeper.Has(2));

  const std::string t1 = a.keeper.Token(1);
  ASSERT_EQ(t1.size(), 16u);
  EXPECT_TRUE(a.route->backToken("job", t1));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(2); }));
  const std::string t2 = a.keeper.Token(2);
  EXPECT_EQ(FlagOf(t2), FlagOf(t1));
  EXPECT_GT(TimeOf(t2), TimeOf(t1));
  EXPECT_EQ(a.route->entry("job")->status, 1);
  EXPECT_EQ(a.route->entry("job")->waitCount, 0);

  EXPECT_TRUE(a.route->backToken("job", t2));
  EXPECT_EQ(a.route->entry("job")->status, 0);
  // Returning to a free name is accepted (nothing is held).
  EXPECT_TRUE(a.route->backToken("job", t2));
}

// Only the current holder's exact token frees a held name.
TEST_F(TokenTest, OldForgedAndMalformedTokensAreRefused) {
  Member& a = AddMember(101);
  a.route->init();
  a.route->getToken(1, "job");
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(1); }));
  const std::string old = a.keeper.Token(1);
  a.route->getToken(2, "job");
  ASSERT_TRUE(a.route->backToken("job", old));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(2); }));
  const std::string cur = a.keeper.Token(2);

  const int64_t flag = FlagOf(cur);
  struct Case {
    const char* what;
    std::string name;
    std::string token;
  };
  const Case cases[] = {
      {"old token, same flag, earlier time", "job", old},
      {"forged: same flag, later time", "job",
       util::Int64ToBytes(flag) + util::Int64ToBytes(TimeOf(cur) + 1)},
      {"forged: same flag, far future", "job",
       util::Int64ToBytes(flag) + util::Int64ToBytes(INT64_MAX)},
      {"other flag, same time", "job", util::Int64ToBytes(flag + 1) + cur.substr(8)},
      {"15 bytes", "job", cur.substr(0, 15)},
      {"17 bytes", "job", cur + "x"},
      {"empty token", "job", ""},
      {"empty name", "", cur},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(a.route->backToken(c.name, c.token)) << c.what;
    EXPECT_EQ(a.route->entry("job")->status, 1) << c.what;
  }
  EXPECT_TRUE(a.route->backToken("job", cur));
  EXPECT_EQ(a.route->entry("job")->status, 0);
}

TEST_F(TokenTest, ForcedUnlockGrantsNextWaiter) {
  Member& a = AddMember(101);
  a.route->init();
  a.route->getToken(1, "job");
  a.route->getToken(2, "job");
  a.route->getToken(3, "job");
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(1); }));
  a.route->forceRecvToken("job");
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(2); }));
  EXPECT_FALSE(a.keeper.Has(3));
  // The forced-out holder's token no longer frees the name.
  EXPECT_FALSE(a.route->backToken("job", a.keeper.Token(1)));
  EXPECT_TRUE(a.route->backToken("job", a.keeper.Token(2)));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(3); }));
  // A forced unlock of an unknown name does nothing.
  a.route->forceRecvToken("unknown");
  EXPECT_FALSE(a.route->entry("unknown").has_value());
}

TEST_F(TokenTest, TryLockOnHeldNameReturnsAtOnceWithoutQueueing) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  a.route->init();
  b.route->init();
  // On the owner and through a node that is not the owner.
  const std::string owned = NameOwnedBy(*a.route, 101, "t");
  for (Member* via : {&a, &b}) {
    SCOPED_TRACE(via == &a ? "on owner" : "through other node");
    auto [tok, ok] = via->route->tryGetToken(owned);
    ASSERT_TRUE(ok);
    ASSERT_EQ(tok.size(), 16u);
    auto [tok2, ok2] = via->route->tryGetToken(owned);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(tok2, "");
    EXPECT_EQ(a.route->entry(owned)->waitCount, 0);
    EXPECT_TRUE(via->route->backToken(owned, tok));
    EXPECT_EQ(a.route->entry(owned)->status, 0);
  }
  // Before the ring has any node there is no owner: nothing is granted.
  Member& c = AddMember(303);
  EXPECT_FALSE(c.route->tryGetToken("x").second);
  EXPECT_FALSE(c.route->backToken("x", std::string(16, 'a')));
}

// A request through a node that is not the owner: the owner's token goes to
// that node, whose mirror entry lends its requester a token of the same flag;
// unlocking it there frees the name on the owner, which serves the next node.
TEST_F(TokenTest, RequestThroughNonOwnerNode) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  a.route->init();
  b.route->init();
  const std::string name = NameOwnedBy(*a.route, 202);
  ASSERT_EQ(b.route->getNode(name).first, 202);

  a.route->getToken(1, name);
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(1); }));
  const std::string lent = a.keeper.Token(1);
  EXPECT_EQ(FlagOf(lent), b.route->entry(name)->tokenFlag);
  EXPECT_EQ(b.route->entry(name)->status, 1);

  // A second requester on A and one on the owner wait.
  a.route->getToken(2, name);
  b.route->getToken(3, name);
  EXPECT_EQ(b.route->entry(name)->waitCount, 2);

  // Unlocking A's token frees the name on the owner; the owner's queue
  // decides: A's second request was first.
  EXPECT_TRUE(a.route->backToken(name, lent));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(2); }));
  EXPECT_FALSE(b.keeper.Has(3));
  // The first lent token is stale on A now.
  EXPECT_FALSE(a.route->backToken(name, lent));
  EXPECT_FALSE(b.keeper.Has(3));
  EXPECT_TRUE(a.route->backToken(name, a.keeper.Token(2)));
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(3); }));
  EXPECT_TRUE(b.route->backToken(name, b.keeper.Token(3)));
  EXPECT_EQ(b.route->entry(name)->status, 0);

  // A mirror never grants by itself: with the owner silent, a request on A
  // stays queued there and nothing is delivered.
  net.SetSilent(202, true);
  a.route->getToken(4, name);
  EXPECT_FALSE(a.keeper.Has(4));
  EXPECT_EQ(a.route->entry(name)->waitCount, 1);
}

// A request resent under one message id is applied once: 30 copies of a token
// request queue one waiter on the owner, and the owner grants it once.
TEST_F(TokenTest, ResentRequestsAreAppliedOnce) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  a.route->init();
  b.route->init();
  const std::string name = NameOwnedBy(*a.route, 202);
  b.route->getToken(9, name);  // the owner's own requester holds the name
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(9); }));

  net.SetCopies(TOKEN_REQ_NEW, 30);
  net.SetCopies(TOKEN_REQ_TOKEN, 30);
  a.route->getToken(1, name);
  net.JoinAll();
  EXPECT_EQ(b.route->entry(name)->waitCount, 1);
  EXPECT_EQ(a.route->entry(name)->waitCount, 1);

  net.SetCopies(TOKEN_RESPUUID, 30);
  net.SetCopies(TOKEN_BACK, 30);
  ASSERT_TRUE(b.route->backToken(name, b.keeper.Token(9)));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(1); }));
  net.JoinAll();
  EXPECT_EQ(b.route->entry(name)->status, 1);
  EXPECT_EQ(a.route->entry(name)->waitCount, 0);
  // The lent token frees the name exactly once.
  EXPECT_TRUE(a.route->backToken(name, a.keeper.Token(1)));
  net.JoinAll();
  EXPECT_EQ(b.route->entry(name)->status, 0);
  EXPECT_EQ(b.route->entry(name)->waitCount, 0);
}

// A requester that cannot take its grant (ReqToken fails) frees the name for
// the next waiter, on this node and for a grant to a silent peer.
TEST_F(TokenTest, FailedDeliveryFreesNameForNextWaiter) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  a.route->init();
  b.route->init();
  b.keeper.script = [](int64_t strId, const std::string&) {
    return strId == 1 ? Error::Text("over time") : Error();
  };
  const std::string name = NameOwnedBy(*b.route, 202);
  b.route->getToken(1, name);
  b.route->getToken(2, name);
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(2); }));
  EXPECT_FALSE(b.keeper.Has(1));
  ASSERT_TRUE(b.route->backToken(name, b.keeper.Token(2)));

  // A's request is queued on the owner behind B's holder; A then falls
  // silent, so the grant cannot be delivered: the owner frees the name and
  // serves its next waiter.
  b.route->getToken(3, name);
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(3); }));
  a.route->getToken(4, name);
  b.route->getToken(5, name);
  ASSERT_EQ(b.route->entry(name)->waitCount, 2);
  net.SetSilent(101, true);
  ASSERT_TRUE(b.route->backToken(name, b.keeper.Token(3)));
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(5); }));
}

// A grant whose delivery fails is taken back by its own token, never by
// freeing the name: when the name was freed and granted again meanwhile (a
// forced unlock while the delivery was under way), the new holder keeps it.
TEST_F(TokenTest, FailedDeliveryDoesNotFreeTheNextHolder) {
  Member& a = AddMember(101);
  a.route->init();
  Gate gate;
  std::atomic<bool> inside{false};
  a.keeper.script = [&](int64_t strId, const std::string&) -> Error {
    if (strId != 1) return Error();
    inside.store(true);
    gate.Pass();
    return Error::Text("over time");
  };
  a.route->getToken(1, "job");
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  a.route->getToken(2, "job");
  a.route->getToken(3, "job");
  a.route->forceRecvToken("job");  // an expired holder is forced out: 2 is next
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(2); }));
  // Stop joins the route's own tasks (the failed delivery's clean-up).
  a.route->Stop();
  auto e = a.route->entry("job");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->status, 1);
  EXPECT_EQ(e->waitCount, 1) << "requester 3 was granted while 2 holds the name";
  EXPECT_EQ(e->token, a.keeper.Token(2));
}

// Requests made before the ring is initialised are granted only after it;
// one that waits longer than the bound ends without a grant.
TEST_F(TokenTest, RequestBeforeRingInitIsGrantedAfterInit) {
  Member& a = AddMember(101);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    a.route->getToken(1, "early");
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return a.route->initWaiters() == 1; }));
  EXPECT_FALSE(a.route->isInit());
  EXPECT_FALSE(a.keeper.Has(1));
  EXPECT_FALSE(returned.load());
  a.route->init();
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(1); }));
  t.join();

  Member& c = AddMember(303, 65536, milliseconds(50));
  std::thread t2([&] { c.route->getToken(7, "never"); });
  // The request gives up after its bound: no thread waits for ever.
  EXPECT_TRUE(WaitFor([&] { return c.route->initWaiters() == 0; }));
  t2.join();
  c.route->init();
  EXPECT_FALSE(c.keeper.Has(7));
  EXPECT_FALSE(c.route->entry("never").has_value());
}

// Free names idle for longer than max(freelock, 60) seconds are forgotten by
// the sweep; held names and names with waiters never are.
TEST_F(TokenTest, IdleSweepForgetsFreeNames) {
  struct Case {
    int64_t freelock;
    int64_t limit;  // seconds
  };
  for (Case c : {Case{10, 60}, Case{100, 100}}) {
    SCOPED_TRACE("freelock " + std::to_string(c.freelock));
    FakeNet alone;  // one node by itself
    Member a(101, alone, clock, c.freelock, seconds(10));
    a.route->init();
    const int64_t base = a.keeper.Count();
    a.route->getToken(1, "free");
    a.route->getToken(2, "held");
    ASSERT_TRUE(WaitFor([&] { return a.keeper.Count() == static_cast<size_t>(base + 2); }));
    ASSERT_TRUE(a.route->backToken("free", a.keeper.Token(1)));
    clock.Advance(seconds(c.limit - 1));
    a.route->clearToken();
    EXPECT_TRUE(a.route->entry("free").has_value());
    clock.Advance(seconds(2));
    a.route->clearToken();
    EXPECT_FALSE(a.route->entry("free").has_value());
    EXPECT_TRUE(a.route->entry("held").has_value());
    // A forgotten name is created afresh, with a new flag.
    a.route->getToken(3, "free");
    ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(3); }));
    EXPECT_NE(FlagOf(a.keeper.Token(3)), FlagOf(a.keeper.Token(1)));
  }
}

// The route's own sweep runs every sweepEvery.
TEST_F(TokenTest, PeriodicSweepRuns) {
  FakeNet alone;
  Member a(101, alone, clock, 10, seconds(10), milliseconds(5));
  a.route->init();
  ASSERT_TRUE(a.route->tryGetToken("x").second);
  ASSERT_TRUE(a.route->tryGetToken("y").second);
  a.route->forceRecvToken("x");
  clock.Advance(seconds(61));
  EXPECT_TRUE(WaitFor([&] { return !a.route->entry("x").has_value(); }));
  EXPECT_TRUE(a.route->entry("y").has_value());
}

// The ring follows the links once it is initialised: a peer that links
// before is not added, one that links after is, a removed one leaves it.
TEST_F(TokenTest, RingFollowsLinksOnceInitialised) {
  FakeNet alone;
  Member a(101, alone, clock, 65536, seconds(10));
  auto owners = [&] {
    std::set<int64_t> s;
    for (int i = 0; i < 200; i++) {
      auto [o, ok] = a.route->getNode("r" + std::to_string(i));
      if (ok) s.insert(o);
    }
    return s;
  };
  a.route->add(5);
  EXPECT_TRUE(owners().empty());
  a.route->init();
  EXPECT_EQ(owners(), (std::set<int64_t>{101}));
  a.route->add(5);
  a.route->add(6);
  EXPECT_EQ(owners(), (std::set<int64_t>{5, 6, 101}));
  a.route->del(5);
  EXPECT_EQ(owners(), (std::set<int64_t>{6, 101}));
}

// A full delivery queue: while the keeper is slow, more than 256 grants pile
// up; every first holder's delivery then fails, and each forced free grants
// the second requester. Nothing of this may wait on the delivery task itself.
TEST_F(TokenTest, FullDeliveryQueueDrainsWithFailures) {
  Member& a = AddMember(101);
  a.route->init();
  Gate gate;
  a.keeper.script = [&](int64_t strId, const std::string&) -> Error {
    gate.Pass();
    return strId % 2 == 0 ? Error::Text("gone") : Error();
  };
  constexpr int kNames = 300;
  std::vector<std::thread> producers;
  for (int i = 0; i < kNames; i++) {
    producers.emplace_back([&, i] {
      const std::string n = "q" + std::to_string(i);
      a.route->getToken(2 * i, n);      // granted at once (delivery fails)
      a.route->getToken(2 * i + 1, n);  // waits, granted after the forced free
    });
  }
  // Let the queue fill, then open the keeper.
  EXPECT_TRUE(WaitFor([&] { return a.route->queued() == tokenRoute::kBroadCap; }));
  gate.Open();
  const bool drained = WaitFor([&] { return a.keeper.Count() == static_cast<size_t>(kNames); });
  EXPECT_TRUE(drained) << "the delivery task is stuck";
  if (!drained) a.route->Halt();  // releases producers waiting for room
  for (auto& t : producers) t.join();
  for (int i = 0; i < kNames; i++) EXPECT_TRUE(a.keeper.Has(2 * i + 1)) << i;
}

// A node that initialises its ring after its peer adopts the entries the
// peer lists for it: a held name stays held and its holder's token frees it.
TEST_F(TokenTest, RingInitAdoptsEntriesListedByPeers) {
  Member& b = AddMember(202);
  b.route->init();  // alone: B owns every name
  Member& a = AddMember(101);
  const std::string name = NameTheJoinerWillOwn(b, 101);
  // A requester on B holds it, as before A joined; then A enters B's ring
  // (the name still lives on B).
  b.route->getToken(1, name);
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(1); }));
  b.route->add(101);
  const std::string tok = b.keeper.Token(1);

  a.route->init();
  auto adopted = a.route->entry(name);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->status, 1);
  EXPECT_EQ(adopted->tokenFlag, FlagOf(tok));
  // The holder on B returns its token: it goes to the owner A now.
  a.route->getToken(2, name);
  EXPECT_FALSE(a.keeper.Has(2));
  EXPECT_TRUE(b.route->backToken(name, tok));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(2); }));
  EXPECT_EQ(FlagOf(a.keeper.Token(2)), FlagOf(tok));
}

// Requesters queued on a node that owned the name before another node
// joined are served once the holder there unlocks: they are queued with the
// new owner, which adopted the held name.
TEST_F(TokenTest, WaitersOnFormerOwnerAreServedAfterJoin) {
  Member& b = AddMember(202);
  b.route->init();
  Member& a = AddMember(101);
  const std::string name = NameTheJoinerWillOwn(b, 101);
  b.route->getToken(1, name);  // B's entry is an owner's
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(1); }));
  b.route->getToken(2, name);
  ASSERT_EQ(b.route->entry(name)->waitCount, 1);
  b.route->add(101);
  a.route->init();
  ASSERT_EQ(a.route->entry(name)->status, 1);

  EXPECT_TRUE(b.route->backToken(name, b.keeper.Token(1)));
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(2); })) << "the waiter on B was never served";
  const std::string t2 = b.keeper.Token(2);
  EXPECT_EQ(a.route->entry(name)->status, 1);
  // Another requester waits on the owner until 2 unlocks.
  a.route->getToken(3, name);
  EXPECT_FALSE(a.keeper.Has(3));
  EXPECT_TRUE(b.route->backToken(name, t2));
  ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(3); }));
}

// A grant for a node that is no longer linked is not sent (each attempt of a
// real exchange would stall the delivery task for its whole time-out): it is
// taken back at once and the next waiter is served.
TEST_F(TokenTest, GrantForUnlinkedPeerIsNotSent) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  a.route->init();
  b.route->init();
  const std::string name = NameOwnedBy(*b.route, 202);
  b.route->getToken(1, name);
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(1); }));
  a.route->getToken(10, name);  // queued on the owner for node A
  b.route->getToken(2, name);
  ASSERT_EQ(b.route->entry(name)->waitCount, 2);
  net.Remove(101);
  b.route->del(101);

  EXPECT_TRUE(b.route->backToken(name, b.keeper.Token(1)));
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(2); }));
  EXPECT_EQ(net.Requests(TOKEN_RESPUUID), 0);
  EXPECT_EQ(b.route->entry(name)->waitCount, 0);
}

// While a node initialises its ring it grants no try-lock: a name it owns
// may be held on a peer that has not yet listed it.
TEST_F(TokenTest, NoTryLockWhileRingInitialises) {
  Member& b = AddMember(202);
  b.route->init();
  Member& a = AddMember(101);
  const std::string name = NameTheJoinerWillOwn(b, 101);
  b.route->getToken(1, name);  // held on B, made while B owned every name
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(1); }));
  b.route->add(101);

  net.Hold(TOKEN_REQ_INIT, true);
  std::thread init([&] { a.route->init(); });
  ASSERT_TRUE(WaitFor([&] { return a.route->getNode(name).second; }));
  auto [tok, ok] = a.route->tryGetToken(name);
  EXPECT_FALSE(ok) << "granted a name still held on B";
  net.Hold(TOKEN_REQ_INIT, false);
  init.join();
  ASSERT_TRUE(a.route->isInit());
  EXPECT_EQ(a.route->entry(name)->status, 1);
  EXPECT_FALSE(a.route->tryGetToken(name).second);
  EXPECT_TRUE(b.route->backToken(name, b.keeper.Token(1)));
  EXPECT_TRUE(a.route->tryGetToken(name).second);
}

// A name adopted at ring initialisation keeps its holder's token: an older
// token of the same name (same flag) does not free it.
TEST_F(TokenTest, AdoptedNameRefusesOldToken) {
  Member& b = AddMember(202);
  b.route->init();
  Member& a = AddMember(101);
  const std::string name = NameTheJoinerWillOwn(b, 101);
  b.route->getToken(1, name);  // held on B, made while B owned every name
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(1); }));
  const std::string old = b.keeper.Token(1);
  b.route->getToken(2, name);
  ASSERT_TRUE(b.route->backToken(name, old));
  ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(2); }));
  const std::string cur = b.keeper.Token(2);
  b.route->add(101);
  a.route->init();
  ASSERT_EQ(a.route->entry(name)->status, 1);

  for (Member* via : {&a, &b}) {
    SCOPED_TRACE(via == &a ? "on the new owner" : "on the former owner");
    EXPECT_FALSE(via->route->backToken(name, old));
    EXPECT_EQ(a.route->entry(name)->status, 1);
  }
  EXPECT_TRUE(b.route->backToken(name, cur));
  EXPECT_EQ(a.route->entry(name)->status, 0);
}

// The owner of a name is lost while a requester on another node waits: once
// the ring drops it, the waiter is queued with (or granted by) the new owner.
TEST_F(TokenTest, WaiterIsServedAfterOwnerLeavesRing) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  Member& c = AddMember(303);
  for (Member* m : {&a, &b, &c}) m->route->init();
  container::Consistenthash without(tokenRoute::kReplicas);
  without.Add({101, 303});
  // One name whose next owner is the waiting node itself, one where it is
  // the third node.
  for (int64_t next : {101, 303}) {
    SCOPED_TRACE("next owner " + std::to_string(next));
    std::string name;
    for (int i = 0; name.empty(); i++) {
      std::string n = "lost" + std::to_string(next) + "_" + std::to_string(i);
      if (a.route->getNode(n).first == 202 &&
          without.Get(static_cast<int64_t>(util::CRC64(n))).first == next) {
        name = n;
      }
    }
    net.SetSilent(202, false);
    b.route->getToken(next + 9, name);
    ASSERT_TRUE(WaitFor([&] { return b.keeper.Has(next + 9); }));
    a.route->getToken(next, name);
    ASSERT_EQ(b.route->entry(name)->waitCount, 1);
    net.SetSilent(202, true);  // the owner is gone; C notices first
    c.route->del(202);
    a.route->del(202);
    ASSERT_TRUE(WaitFor([&] { return a.keeper.Has(next); }));
    EXPECT_EQ(a.route->getNode(name).first, next);
    // The holder's unlock frees the name with its new owner.
    EXPECT_TRUE(a.route->backToken(name, a.keeper.Token(next)));
    auto [tok, ok] = c.route->tryGetToken(name);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(c.route->backToken(name, tok));
    a.route->add(202);
    c.route->add(202);
  }
}

// Every request type is answered with the type the asker expects; an
// unknown type is answered with an acknowledgement.
TEST_F(TokenTest, EveryRequestTypeIsAnswered) {
  Member& a = AddMember(101);
  Member& b = AddMember(202);
  a.route->init();
  b.route->init();
  const std::string name = NameOwnedBy(*b.route, 202);
  tokenExchange ex = net.For(101);
  struct Case {
    int8_t type;
    int8_t answer;
  };
  for (Case c :
       {Case{TOKEN_REQ_NEW, TOKEN_REQ_NEW}, Case{TOKEN_TRYGET_TOKEN, TOKEN_TRYGET_TOKEN},
        Case{TOKEN_BACK, TOKEN_ACK}, Case{TOKEN_REQ_INIT, TOKEN_REQ_INIT}, Case{42, TOKEN_ACK}}) {
    TokenTrans tt;
    tt.ReqType = c.type;
    tt.Str = name;
    auto ans = ex.request(202, tt);
    ASSERT_TRUE(ans.has_value()) << int(c.type);
    EXPECT_EQ(ans->ReqType, c.answer) << int(c.type);
    EXPECT_EQ(ans->Str, c.type == TOKEN_REQ_INIT ? "" : name) << int(c.type);
    if (c.type == TOKEN_REQ_NEW) {
      EXPECT_EQ(ans->Status, 1);
      EXPECT_EQ(ans->TokenFlag, b.route->entry(name)->tokenFlag);
    }
    if (c.type == TOKEN_TRYGET_TOKEN) {
      EXPECT_EQ(FlagOf(ans->Token), b.route->entry(name)->tokenFlag);
    }
    if (c.type == TOKEN_BACK) {
      ASSERT_TRUE(ans->__isset.BackOk);
      EXPECT_FALSE(ans->BackOk);  // an empty, unforced return frees nothing
    }
  }
}

// Three nodes over loopback: locks through the hooks, across nodes.
TEST(TokenClusterTest, LocksAcrossThreeNodes) {
  testing::ClusterOpts o;
  o.attempt = milliseconds(300);
  testing::ClusterNode n0(o), n1(o), n2(o);
  std::vector<testing::ClusterNode*> nodes{&n0, &n1, &n2};
  std::vector<std::unique_ptr<Keeper>> keepers;
  for (auto* n : nodes) {
    n->node.EditOptions([](sys::Options& opt) { opt.ReadTimeout = std::chrono::seconds(1); });
    keepers.push_back(std::make_unique<Keeper>());
    Keeper* k = keepers.back().get();
    n->node.hooks.ReqToken = [k](int64_t s, const std::string& t) { return k->Deliver(s, t); };
    n->Start();
  }
  ASSERT_FALSE(n1.svc->client2Serve(n0.Addr()));
  ASSERT_FALSE(n2.svc->client2Serve(n0.Addr()));
  ASSERT_TRUE(testing::WaitMeshSettled(nodes));
  for (auto* n : nodes) n->svc->tokens().init();

  // A name owned by n2, used from n0 and n1.
  const std::string name = [&] {
    for (int i = 0;; i++) {
      std::string s = "lock" + std::to_string(i);
      if (n0.svc->tokens().getNode(s).first == n2.Id()) return s;
    }
  }();
  for (auto* n : nodes) ASSERT_EQ(n->svc->tokens().getNode(name).first, n2.Id());

  n0.node.hooks.Lock(1, name);
  ASSERT_TRUE(WaitFor([&] { return keepers[0]->Has(1); }));
  std::thread waiter([&] { n1.node.hooks.Lock(2, name); });
  waiter.join();
  // Try-lock of the held name returns at once, from any node.
  for (auto* n : nodes) EXPECT_FALSE(n->node.hooks.TryLock(name).second);
  EXPECT_FALSE(keepers[1]->Has(2));
  // A forged token is refused; the holder's frees the name for n1.
  const std::string t1 = keepers[0]->Token(1);
  std::string forged = t1;
  forged[15] = static_cast<char>(forged[15] + 1);
  EXPECT_FALSE(n0.node.hooks.UnLock(name, forged));
  EXPECT_FALSE(keepers[1]->Has(2));
  EXPECT_TRUE(n0.node.hooks.UnLock(name, t1));
  ASSERT_TRUE(WaitFor([&] { return keepers[1]->Has(2); }));
  EXPECT_EQ(FlagOf(keepers[1]->Token(2)), FlagOf(t1));
  // A forced unlock from another node frees it; a try-lock then succeeds.
  n0.node.hooks.ForceUnLock(name);
  auto [tok, ok] = n2.node.hooks.TryLock(name);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(n2.node.hooks.UnLock(name, tok));
}

}  // namespace
}  // namespace vask::level1
