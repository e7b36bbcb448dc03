// Cluster-wide counters on nodes of one process linked over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "level1/core/syncpos.h"
#include "level1/core/vstat.h"
#include "level1/link/vkcontext.h"
#include "level1/pos_fixture.h"
#include "pimo/util/bytes.h"
#include "sys/errcode.h"
#include "sys/failpoint.h"

namespace vask::level1 {
namespace {

using testing::ClusterNode;
using testing::CutOff;
using testing::PosCluster;
using testing::WaitFor;

std::string BE(int64_t v) { return pimo::Int64ToBytes(v); }

int64_t Stored(PosCluster& c, int i, const std::string& key) {
  Result<std::string> v = c.node(i).l0->Get(key);
  return v.ok() ? pimo::BytesToInt64(v.value()) : -1;
}

// Calls GetAndIncrKey until it gives a value (bounded); -1 when it never did.
int64_t Incr(SyncPos& p, const std::string& key) {
  for (int i = 0; i < 200; ++i) {
    Result<int64_t> v = p.GetAndIncrKey(key);
    if (v.ok()) return v.value();
    std::this_thread::yield();
  }
  return -1;
}

// The largest of vs, 0 when empty.
int64_t Largest(const std::set<int64_t>& vs) { return vs.empty() ? 0 : *vs.rbegin(); }

std::vector<int64_t> OneTo(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// What callers were handed, per key (-1 for a call that failed).
using Drawn = std::map<std::string, std::vector<int64_t>>;
using Record = std::function<void(const std::string& key, int64_t v)>;

// Runs `perNode` callers on every node of `c`, each making `rounds` calls of
// draw(node, record), and returns what they recorded.
Drawn DrawOnEveryNode(PosCluster& c, int perNode, int rounds,
                      const std::function<void(int node, const Record&)>& draw) {
  std::mutex mu;
  Drawn got;
  const Record record = [&](const std::string& k, int64_t v) {
    std::lock_guard l(mu);
    got[k].push_back(v);
  };
  std::vector<std::thread> ts;
  for (int n = 0; n < c.size(); ++n) {
    for (int t = 0; t < perNode; ++t) {
      ts.emplace_back([&, n] {
        for (int r = 0; r < rounds; ++r) draw(n, record);
      });
    }
  }
  for (auto& t : ts) t.join();
  return got;
}

// Every key was handed out exactly as 1..n, and every node stores n.
void ExpectOneToNEverywhere(PosCluster& c, Drawn& got, const std::vector<std::string>& keys,
                            int64_t n) {
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    std::vector<int64_t>& v = got[k];
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, OneTo(n));
    for (int i = 0; i < c.size(); ++i) EXPECT_EQ(Stored(c, i, k), n) << "node " << i;
  }
}

// A stand-alone node is its own executing node and counts on from its store
// (a shorter stored value reads zero-padded); it serves nothing outside RUN.
TEST(Counters, StandAloneCountsFromItsStore) {
  PosCluster c(1, 0);
  SyncPos& p = c.pos(0);
  EXPECT_EQ(p.GetAndIncrKey("ctr_new").error().text(), "502");  // READY
  ASSERT_TRUE(c.Set(0, sys::RUN));
  ASSERT_FALSE(c.node(0).l0->Put("ctr_41", BE(41)));
  ASSERT_FALSE(c.node(0).l0->Put("ctr_short", std::string("\x05", 1)));
  struct Case {
    std::string key;
    std::vector<int64_t> want;
  } cases[] = {{"ctr_new", {1, 2, 3}}, {"ctr_41", {42, 43}}, {"ctr_short", {6}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    for (int64_t w : k.want) {
      Result<int64_t> v = p.GetAndIncrKey(k.key);
      ASSERT_TRUE(v.ok()) << v.error().text();
      EXPECT_EQ(v.value(), w);
    }
    EXPECT_EQ(Stored(c, 0, k.key), k.want.back()) << "written before it is handed out";
  }
  EXPECT_EQ(p.SyncCount(), 3) << "one synchronisation per key, then the cache";
  ASSERT_TRUE(c.Set(0, sys::PROXY));
  EXPECT_EQ(p.GetAndIncrKey("ctr_new").error().text(), "502");
}

// A counter at its largest value issues nothing more and never wraps round to
// a value it issued before, from a fresh synchronisation or from its cell.
TEST(Counters, LargestValueIsTheLast) {
  constexpr int64_t kMax = INT64_MAX;
  PosCluster c(1, 0);
  ASSERT_TRUE(c.Set(0, sys::RUN));
  SyncPos& p = c.pos(0);
  ASSERT_FALSE(c.node(0).l0->Put("at_max", BE(kMax)));
  ASSERT_FALSE(c.node(0).l0->Put("below_max", BE(kMax - 1)));
  ASSERT_EQ(p.GetAndIncrKey("below_max").value(), kMax);  // the cell now holds the largest
  for (const std::string key : {"at_max", "below_max"}) {
    SCOPED_TRACE(key);
    for (int i = 0; i < 3; ++i) {
      Result<int64_t> v = p.GetAndIncrKey(key);
      EXPECT_FALSE(v.ok()) << "issued " << v.value();
      if (!v.ok()) EXPECT_EQ(v.error().text(), "503");
    }
    EXPECT_EQ(Stored(c, 0, key), kMax);
  }
}

// A cell is drawn from only while nothing newer is stored and the node has not
// left RUN since it was built; otherwise the next value starts from the store.
TEST(Counters, StaleCellIsNotDrawnFrom) {
  PosCluster c(1, 0);
  ASSERT_TRUE(c.Set(0, sys::RUN));
  SyncPos& p = c.pos(0);
  ASSERT_EQ(p.GetAndIncrKey("ctr").value(), 1);
  // Something newer arrived in the store (for example by catch-up).
  ASSERT_FALSE(c.node(0).l0->Put("ctr", BE(20)));
  EXPECT_EQ(p.GetAndIncrKey("ctr").value(), 21);
  EXPECT_EQ(p.SyncCount(), 2);
  // Left RUN and came back: the cells are rebuilt.
  p.DropCounters();
  EXPECT_EQ(p.GetAndIncrKey("ctr").value(), 22);
  EXPECT_EQ(p.SyncCount(), 3);
  EXPECT_EQ(p.GetAndIncrKey("ctr").value(), 23);
  EXPECT_EQ(p.SyncCount(), 3);
}

// N increments of several keys from threads on every node give exactly 1..N
// per key, and every node stores N once the last caller has its value.
TEST(Counters, MixedNodesGiveExactlyOneToN) {
  PosCluster c(3);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  std::vector<std::string> keys;
  for (int i = 0; i < c.size(); ++i) keys.push_back(c.KeyExecutedBy(i));
  constexpr int kThreadsPerNode = 2, kRounds = 15;
  Drawn got = DrawOnEveryNode(c, kThreadsPerNode, kRounds, [&](int n, const Record& record) {
    for (const std::string& k : keys) {
      Result<int64_t> v = c.pos(n).GetAndIncrKey(k);
      record(k, v.ok() ? v.value() : -1);
    }
  });
  ExpectOneToNEverywhere(c, got, keys, int64_t{kThreadsPerNode} * kRounds * c.size());
}

// Values drawn while a counter write is under way are written together: one
// binary-log record and one store batch with the largest value of each key,
// and every caller gets its own value (held back until that write returned).
TEST(Counters, ConcurrentStepsShareOneWrite) {
  PosCluster c(1, 0);
  ASSERT_TRUE(c.Set(0, sys::RUN));
  SyncPos& p = c.pos(0);
  const std::vector<std::string> keys = {"3_1_ga", "3_1_gb", "3_1_gc"};
  for (const std::string& k : keys) ASSERT_EQ(p.GetAndIncrKey(k).value(), 1);  // cells built
  TxSeams& ts = c.node(0).svc->core().txSeams();
  const auto writeKV = ts.writeKV;
  const auto writePonBean = ts.writePonBean;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::map<std::string, std::string>> writes;
  ts.writeKV = [&](const std::string& k, int64_t txid, std::string_view v) {
    {
      std::unique_lock l(mu);
      writes.push_back({{k, std::string(v)}});
      cv.wait(l, [&] { return open; });  // the first write waits for the test
    }
    return writeKV(k, txid, v);
  };
  ts.writePonBean = [&](int64_t t, const PonBean& pb) {
    {
      std::lock_guard l(mu);
      writes.push_back(pb.Batch.Kvmap);
    }
    return writePonBean(t, pb);
  };
  constexpr int kCallers = 12;  // four per key
  std::vector<int64_t> got(kCallers, -1);
  std::vector<std::thread> ts2;
  for (int i = 0; i < kCallers; ++i) {
    ts2.emplace_back([&, i] {
      Result<int64_t> v = p.GetAndIncrKey(keys[i % 3]);
      if (v.ok()) got[i] = v.value();
    });
  }
  // The first caller writes alone and is held; the others queue behind it.
  ASSERT_TRUE(WaitFor([&] { return p.QueuedWrites() == kCallers; }));
  for (int64_t v : got) EXPECT_EQ(v, -1) << "handed out before its write";
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : ts2) t.join();
  ts.writeKV = writeKV;
  ts.writePonBean = writePonBean;
  ASSERT_EQ(writes.size(), 2u) << "one write held, then one for all queued meanwhile";
  EXPECT_EQ(writes[1].size(), 3u) << "the queued values of three keys in one batch";
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(keys[k]);
    std::vector<int64_t> v;
    for (int i = k; i < kCallers; i += 3) v.push_back(got[i]);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(Stored(c, 0, keys[k]), 5);
    EXPECT_EQ(writes[1][keys[k]], BE(5)) << "the largest value of the key";
  }
  EXPECT_EQ(p.SyncCount(), 3) << "no synchronisation after the first values";
}

// Many threads stepping a few keys at once, unhindered (groups of any size
// and mix): exactly 1..N per key, and the store holds N.
TEST(Counters, ManyConcurrentStepsGiveExactlyOneToN) {
  struct Case {
    const char* name;
    int threads, keys;
    bool drops;  // one thread keeps dropping the cells (rebuilt under the
                 // key's exclusive stripe while values of the old cell are
                 // still queued)
  } cases[] = {{"two keys", 24, 2, false}, {"many threads and keys, cells dropped", 64, 8, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    std::vector<std::string> keys;
    for (int k = 0; k < tc.keys; ++k) keys.push_back("3_1_m" + std::to_string(k));
    constexpr int kSteps = 100;
    std::mutex mu;
    std::map<std::string, std::vector<int64_t>> got;
    std::atomic<int> running{tc.threads};
    std::vector<std::thread> ts;
    for (int t = 0; t < tc.threads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kSteps; ++i) {
          const std::string& k = keys[(t + i) % keys.size()];
          Result<int64_t> v = p.GetAndIncrKey(k);
          std::lock_guard l(mu);
          got[k].push_back(v.ok() ? v.value() : -1);
        }
        running.fetch_sub(1);
      });
    }
    if (tc.drops) {
      ts.emplace_back([&] {
        while (running.load() > 0) {
          p.DropCounters();
          std::this_thread::yield();
        }
      });
    }
    for (auto& t : ts) t.join();
    const int64_t n = int64_t{tc.threads} * kSteps / static_cast<int64_t>(keys.size());
    for (const std::string& k : keys) {
      SCOPED_TRACE(k);
      std::vector<int64_t> v = got[k];
      std::sort(v.begin(), v.end());
      EXPECT_EQ(v, OneTo(n));
      EXPECT_EQ(Stored(c, 0, k), n);
    }
  }
}

// A group write that fails (an error, or an exception of the writer) gives
// every caller of the group an error and none a value, whoever leads it; the
// queue goes on, and later values lie above everything stored or handed out.
TEST(Counters, FailedGroupWriteGivesEveryCallerAnError) {
  struct Case {
    const char* name;
    int keys;     // 1: the group writes one key (writeKV), 3: a batch
    bool throws;  // the writer throws instead of returning an error
  } cases[] = {{"batch fails", 3, false},
               {"batch throws", 3, true},
               {"one key fails", 1, false},
               {"one key throws", 1, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    std::vector<std::string> keys;
    for (int k = 0; k < tc.keys; ++k) keys.push_back("3_1_f" + std::to_string(k));
    for (const std::string& k : keys) ASSERT_EQ(p.GetAndIncrKey(k).value(), 1);
    TxSeams& ts = c.node(0).svc->core().txSeams();
    std::atomic<int> fatals{0};
    ts.fatalError = [&](const Error&) { fatals.fetch_add(1); };
    const auto writeKV = ts.writeKV;
    const auto writePonBean = ts.writePonBean;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
    auto fail = [&]() -> Error {
      if (tc.throws) throw std::runtime_error("disk gone");
      return Error::Text("disk full");
    };
    ts.writeKV = [&](const std::string& k, int64_t txid, std::string_view v) {
      int n;
      {
        std::unique_lock l(mu);
        n = ++calls;
        if (n == 1) cv.wait(l, [&] { return open; });  // the first write waits
      }
      if (n > 1) return fail();
      return writeKV(k, txid, v);
    };
    ts.writePonBean = [&](int64_t, const PonBean&) -> Error {
      {
        std::lock_guard l(mu);
        ++calls;
      }
      return fail();
    };
    constexpr int kCallers = 12;
    std::vector<Result<int64_t>> got(kCallers, Error::Text("not run"));
    std::vector<std::thread> th;
    for (int i = 0; i < kCallers; ++i) {
      th.emplace_back([&, i] { got[i] = p.GetAndIncrKey(keys[i % keys.size()]); });
    }
    ASSERT_TRUE(WaitFor([&] { return p.QueuedWrites() == kCallers; }));
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
    for (auto& t : th) t.join();
    ts.writeKV = writeKV;
    ts.writePonBean = writePonBean;
    EXPECT_EQ(calls, 2) << "the held write, then one group for all queued meanwhile";
    std::map<std::string, std::set<int64_t>> handed;
    int values = 0;
    for (int i = 0; i < kCallers; ++i) {
      if (!got[i].ok()) {
        EXPECT_EQ(got[i].error().text(), "503");
        continue;
      }
      ++values;
      handed[keys[i % keys.size()]].insert(got[i].value());
    }
    EXPECT_EQ(values, 1) << "only the held caller's write returned";
    // One write failed: the state machine is told once, not by each of the
    // group's callers (each change of state is announced to every peer, one
    // after the other).
    EXPECT_EQ(fatals.load(), 1);
    EXPECT_EQ(p.QueuedWrites(), 0u);
    // The queue serves again, above the store and every value handed out.
    for (const std::string& k : keys) {
      SCOPED_TRACE(k);
      const int64_t stored = Stored(c, 0, k);
      Result<int64_t> next = p.GetAndIncrKey(k);
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_GT(next.value(), stored);
      for (int64_t v : handed[k]) EXPECT_GT(next.value(), v);
      EXPECT_LE(Largest(handed[k]), stored) << "a value handed out is stored";
      EXPECT_EQ(Stored(c, 0, k), next.value());
    }
  }
}

// Concurrent first calls on the executing node: consecutive values, one
// synchronisation.
TEST(Counters, ConcurrentFirstCallsSyncOnce) {
  PosCluster c(3);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const std::string key = c.KeyExecutedBy(0);
  constexpr int kCallers = 8;
  std::atomic<int> ready{0};
  std::vector<int64_t> got(kCallers, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      Result<int64_t> v = c.pos(0).GetAndIncrKey(key);
      if (v.ok()) got[i] = v.value();
    });
  }
  for (auto& t : ts) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, OneTo(kCallers));
  EXPECT_EQ(c.pos(0).SyncCount(), 1);
  for (int i = 1; i < c.size(); ++i) EXPECT_EQ(c.pos(i).SyncCount(), 0);
}

// The executing node leaves RUN and comes back: the values go on one by one in
// the order of the calls, whichever node issues them; a node outside RUN gets
// "502".
TEST(Counters, ExecutingNodeChangeContinuesInOrder) {
  PosCluster c(3);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const int e = 1;
  const std::string key = c.KeyExecutedBy(e);
  int64_t next = 1;
  auto round = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      for (int n = 0; n < c.size(); ++n) {
        if (!c.node(n).node.IsRUN()) continue;
        Result<int64_t> v = c.pos(n).GetAndIncrKey(key);
        ASSERT_TRUE(v.ok()) << "node " << n << ": " << v.error().text();
        ASSERT_EQ(v.value(), next) << "node " << n;
        ++next;
      }
    }
  };
  round(5);
  ASSERT_TRUE(c.Set(e, sys::PROXY));
  EXPECT_EQ(c.pos(e).GetAndIncrKey(key).error().text(), "502");
  const int e2 = c.Executing(key);
  ASSERT_NE(e2, e);
  round(5);
  EXPECT_GE(c.pos(e2).SyncCount(), 1);
  ASSERT_TRUE(c.Set(e, sys::RUN));  // the key's executing node again
  round(5);
  // A second change: the other node in place of the first.
  ASSERT_TRUE(c.Set(e2 == 0 ? 2 : 0, sys::PROXY));
  round(5);
  EXPECT_EQ(next - 1, Stored(c, e, key));
}

// Callers on every node keep counting while nodes leave and rejoin RUN without
// waiting for the views to agree: no value is ever handed out twice, and each
// caller sees its values grow.
TEST(Counters, NoRepeatWhileMembershipChanges) {
  PosCluster c(3);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const std::string key = c.KeyExecutedBy(2);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> count{0};
  std::vector<std::vector<int64_t>> per(6);
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      SyncPos& p = c.pos(t % 3);
      while (!stop.load()) {
        Result<int64_t> v = p.GetAndIncrKey(key);
        if (v.ok()) {
          per[t].push_back(v.value());
          count.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  auto progress = [&](int64_t more) {
    const int64_t want = count.load() + more;
    return WaitFor([&] { return count.load() >= want; });
  };
  EXPECT_TRUE(progress(30));
  const struct {
    int node;
    sys::STATTYPE st;
  } steps[] = {{2, sys::PROXY}, {2, sys::RUN}, {0, sys::PROXY}, {2, sys::PROXY},
               {0, sys::RUN},   {2, sys::RUN}, {1, sys::READY}, {1, sys::RUN}};
  for (const auto& s : steps) {
    // What the catch-up before RUN does for a node that dropped broadcasts
    // while it was out: its store takes the running nodes' largest value.
    if (s.st == sys::RUN) {
      int64_t best = 0;
      for (int i = 0; i < c.size(); ++i) {
        if (c.node(i).node.IsRUN()) best = std::max(best, Stored(c, i, key));
      }
      if (best > Stored(c, s.node, key)) ASSERT_FALSE(c.node(s.node).l0->Put(key, BE(best)));
    }
    c.Set(s.node, s.st, false);
    EXPECT_TRUE(progress(20)) << "node " << s.node << " to " << s.st;
  }
  stop.store(true);
  for (auto& t : ts) t.join();
  std::vector<int64_t> all;
  for (const auto& v : per) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  auto dup = std::adjacent_find(all.begin(), all.end());
  EXPECT_EQ(dup, all.end()) << "handed out twice: " << *dup;
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE(c.Converged());
  for (int i = 0; i < c.size(); ++i) EXPECT_GE(Stored(c, i, key), all.back()) << "node " << i;
}

// A counter request is answered with a value only by the RUN executing node of
// the key over its own running set; any other node answers without one.
TEST(Counters, OnlyTheExecutingNodeAnswersWithAValue) {
  PosCluster c(3);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const std::string key = c.KeyExecutedBy(0);
  auto ask = [&](int to) -> std::optional<std::string> {
    const int from = to == 1 ? 2 : 1;
    PonBean req;
    req.Txid = c.node(from).svc->core().ids()._newTxId();
    req.Ptype = 1;
    req.OpType = 1;
    req.Fromuuid = c.id(from);
    req.IsPass = true;
    req.IsFirst = true;
    req.IsExcu = false;
    req.IsVerify = false;
    req.DoCommit = true;
    req.Mode = 0;
    req.__set_ExecNode({c.id(to)});
    req.__set_Key(key);
    auto [ans, err] = c.node(from).svc->requestSingleTx(req, c.id(to));
    EXPECT_FALSE(err) << err.text();
    if (!ans || !ans->__isset.Value) return std::nullopt;
    return ans->Value;
  };
  EXPECT_EQ(ask(0), BE(1));
  EXPECT_EQ(ask(2), std::nullopt) << "not the executing node";
  ASSERT_TRUE(c.Set(0, sys::READY));
  EXPECT_EQ(ask(0), std::nullopt) << "not RUN";
  // The key's new executing node takes over from the largest stored value.
  const int e2 = c.Executing(key);
  EXPECT_EQ(ask(e2), BE(2));
}

// Failures read "503": a synchronisation that times out on the executing node
// (which then re-checks its state), and an executing node that never answers.
TEST(Counters, UnansweredStepsGive503) {
  PosCluster c(2, 1, std::chrono::milliseconds(400));
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  std::atomic<int> rechecks{0};
  c.pos(0).checkAndResetStat = [&] { rechecks.fetch_add(1); };
  // Node 1 no longer answers synchronisations.
  c.node(1).svc->handlers().seams.pas_ponSyncKey = [](const PonBean&) {};
  const std::string mine = c.KeyExecutedBy(0);
  EXPECT_EQ(c.pos(0).GetAndIncrKey(mine).error().text(), "503");
  EXPECT_EQ(rechecks.load(), 1);
  EXPECT_EQ(c.pos(1).GetAndIncrKey(mine).error().text(), "503") << "answered with zeros";
  // Node 0 no longer answers counter requests.
  c.node(0).svc->handlers().seams.incrNetKeyExcu = nullptr;
  const std::string theirs = c.KeyExecutedBy(0, "other");
  EXPECT_EQ(c.pos(1).GetAndIncrKey(theirs).error().text(), "503");
  EXPECT_EQ(Stored(c, 0, theirs), -1) << "no value was drawn";
}

// A counter step slower than one request attempt (a peer slow to answer the
// synchronisation): the requester's resends of the same request draw no
// further values; the step's value reaches the attempt still waiting for it.
TEST(Counters, ResentRequestDrawsOnce) {
  std::atomic<bool> slow{true};  // outlives the nodes: their handlers read it
  PosCluster c(3);               // attempts of 500 ms within a read time-out of 3 s
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const std::string key = c.KeyExecutedBy(0);
  auto& answerSync = c.node(2).svc->handlers().seams.pas_ponSyncKey;
  answerSync = [&slow, answer = answerSync](const PonBean& pb) {
    // Answered after more than two attempts of the requester.
    if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    answer(pb);
  };
  Result<int64_t> v = c.pos(1).GetAndIncrKey(key);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v.value(), 1);
  EXPECT_EQ(Stored(c, 0, key), 1) << "values drawn for the resends";
  slow.store(false);
  EXPECT_EQ(c.pos(1).GetAndIncrKey(key).value(), 2);
}

// A resend that arrives once its request was answered gets the same answer;
// another request draws the next value.
TEST(Counters, ResendAfterTheAnswerGetsTheSameValue) {
  PosCluster c(1, 0);
  ASSERT_TRUE(c.Set(0, sys::RUN));
  PonBean req;
  req.Txid = 9001;
  req.Ptype = 1;
  req.OpType = 1;
  req.Fromuuid = 55;
  req.IsPass = true;
  req.IsFirst = true;
  req.IsExcu = false;
  req.IsVerify = false;
  req.DoCommit = true;
  req.Mode = 0;
  req.__set_ExecNode({c.id(0)});
  req.__set_Key("r");
  std::vector<std::pair<int64_t, std::optional<std::string>>> answers;
  auto serve = [&](int64_t txid, int64_t syncId) {
    PonBean r = req;
    r.Txid = txid;
    r.__set_SyncId(syncId);
    c.pos(0).serveIncrOnce(r, [&](int64_t id, std::optional<std::string> v) {
      answers.emplace_back(id, std::move(v));
    });
  };
  serve(9001, 5);
  serve(9001, 6);  // the requester's next attempt
  serve(9002, 7);
  using A = std::pair<int64_t, std::optional<std::string>>;
  EXPECT_EQ(answers, (std::vector<A>{{5, BE(1)}, {6, BE(1)}, {7, BE(2)}}));
}

// Callers queued behind a synchronisation that times out (a silent peer) share
// its failure instead of each waiting out the time-out again in turn.
TEST(Counters, QueuedCallersShareAFailedSync) {
  std::atomic<bool> silent{true};  // outlives the nodes: their handlers read it
  PosCluster c(2, 1, std::chrono::milliseconds(1000));
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  std::atomic<int> rechecks{0};
  c.pos(0).checkAndResetStat = [&] { rechecks.fetch_add(1); };
  auto& answerSync = c.node(1).svc->handlers().seams.pas_ponSyncKey;
  answerSync = [&silent, answer = answerSync](const PonBean& pb) {
    if (!silent.load()) answer(pb);
  };
  const std::string key = c.KeyExecutedBy(0);
  constexpr int kCallers = 6;
  std::atomic<int> ready{0};
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      Result<int64_t> v = c.pos(0).GetAndIncrKey(key);
      got[i] = v.ok() ? std::to_string(v.value()) : v.error().text();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, std::vector<std::string>(kCallers, "503"));
  EXPECT_EQ(c.pos(0).SyncCount(), 1);
  EXPECT_EQ(rechecks.load(), 1);
  // The peer answers again: the next caller synchronises and counts from 1.
  silent.store(false);
  EXPECT_EQ(c.pos(0).GetAndIncrKey(key).value(), 1);
}

// A failed store write (a full disk) goes to the state machine and its value is
// never handed out: on the executing node, and on a peer applying a broadcast.
TEST(Counters, WriteFailuresAreFatalAndGiveNoValue) {
  PosCluster c(2);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  std::vector<std::atomic<int>> fatals(2);
  std::vector<std::function<Error(const std::string&, int64_t, std::string_view)>> writes;
  for (int i = 0; i < 2; ++i) {
    TxSeams& ts = c.node(i).svc->core().txSeams();
    ts.fatalError = [&fatals, i](const Error&) { fatals[i].fetch_add(1); };
    writes.push_back(ts.writeKV);
  }
  auto failWrites = [&](int i, bool fail) {
    c.node(i).svc->core().txSeams().writeKV =
        fail
            ? [](const std::string&, int64_t, std::string_view) { return Error::Text("disk full"); }
            : writes[i];
  };
  const std::string key = c.KeyExecutedBy(0);
  ASSERT_EQ(c.pos(0).GetAndIncrKey(key).value(), 1);
  // The executing node cannot write: no value, the state machine is told.
  failWrites(0, true);
  EXPECT_EQ(c.pos(1).GetAndIncrKey(key).error().text(), "503");
  EXPECT_EQ(fatals[0].load(), 1);
  failWrites(0, false);
  // The peer cannot write the broadcast: it refuses, so nobody gets the value.
  failWrites(1, true);
  EXPECT_EQ(c.pos(0).GetAndIncrKey(key).error().text(), "503");
  EXPECT_EQ(fatals[1].load(), 1);
  failWrites(1, false);
  Result<int64_t> next = c.pos(1).GetAndIncrKey(key);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_GT(next.value(), 1);
  EXPECT_EQ(Stored(c, 1, key), next.value());
}

// A counter broadcast of value v for key, issued by node `issuer` (sent by
// node 424242).
PonBean CounterBroadcast(int64_t txid, const std::string& key, int64_t v, int64_t issuer) {
  PonBean pb;
  pb.Txid = txid;
  pb.Ptype = 1;
  pb.OpType = 1;
  pb.Fromuuid = 424242;
  pb.IsPass = true;
  pb.IsFirst = true;
  pb.IsExcu = true;
  pb.IsVerify = false;
  pb.DoCommit = true;
  pb.Mode = 0;
  pb.__set_ExecNode({issuer});
  pb.__set_Key(key);
  pb.__set_Value(pimo::Int64ToBytes(v));
  return pb;
}

// How a node applies a counter broadcast: a larger value is kept by state; a
// value at or below the stored one is acknowledged without effect only when
// it comes late from the stored value's own issuer, and refused otherwise (two
// nodes issued it).
TEST(Counters, BroadcastApplication) {
  auto broadcast = [](const std::string& key, int64_t v, int64_t issuer) {
    return CounterBroadcast(77, key, v, issuer);
  };
  {
    PosCluster c(1, 0);  // a stand-alone node issues every key
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    ASSERT_EQ(p.GetAndIncrKey("k").value(), 1);
    EXPECT_TRUE(p.applyIncr(broadcast("k", 1, 5))) << "issued here already";
    EXPECT_FALSE(p.applyIncr(broadcast("k", 5, 5)));
    EXPECT_EQ(Stored(c, 0, "k"), 5);
    EXPECT_EQ(p.GetAndIncrKey("k").value(), 6) << "the cell went stale";
  }
  PosCluster c(2);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const std::string key = c.KeyExecutedBy(0);
  SyncPos& b = c.pos(1);
  const struct {
    sys::STATTYPE st;
    int64_t value, issuer;
    bool refused;
    bool cellKept;   // a cell goes when a newer value is taken
    int64_t stored;  // after
  } cases[] = {
      {sys::RUN, 9, 100, false, false, 9},
      {sys::RUN, 5, 100, false, true, 9},  // late, same issuer
      {sys::RUN, 9, 200, true, true, 9},
      {sys::RUN, 12, 200, false, false, 12},
      {sys::RUN, 8, 100, true, true, 12},
      {sys::RUN, 11, 200, false, true, 12},
      {sys::RUN, 9, 200, true, true, 12},  // not above where 200 took over
      {sys::PROXY, 20, 200, false, false, 12},
      {sys::READY, 21, 200, false, false, 12},
      {sys::PROXY, 3, 300, true, true, 12},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.value) + " from " + std::to_string(k.issuer));
    c.node(1).node.SYS_STAT.store(k.st);
    b.incrExcuPool.pool.Add(key, std::make_shared<SyncPos::Cell>(7, std::vector<int64_t>{}, 0, 7));
    EXPECT_EQ(bool(b.applyIncr(broadcast(key, k.value, k.issuer))), k.refused);
    EXPECT_EQ(b.counterCacheGet(key).has_value(), k.cellKept);
    EXPECT_EQ(Stored(c, 1, key), k.stored);
  }
  // The store changed under the mark (a catch-up wrote it): nothing at or
  // below it is taken on trust any more.
  c.node(1).node.SYS_STAT.store(sys::RUN);
  ASSERT_FALSE(c.node(1).l0->Put(key, BE(25)));
  EXPECT_TRUE(b.applyIncr(broadcast(key, 23, 200)));
  EXPECT_FALSE(b.applyIncr(broadcast(key, 26, 200)));
  EXPECT_TRUE(b.applyIncr(broadcast(key, 24, 200)));
  EXPECT_FALSE(b.applyIncr(broadcast(key, 26, 200))) << "late";
  // A value that is not a counter value is refused, never acknowledged unread.
  for (const std::string& bad : {std::string(), std::string(7, '\x7f'), std::string(9, '\x01'),
                                 BE(0), BE(-1), BE(INT64_MIN)}) {
    SCOPED_TRACE(bad.size());
    PonBean pb = broadcast(key + "_bad", 1, 200);
    pb.__set_Value(bad);
    EXPECT_TRUE(b.applyIncr(pb));
    pb.__isset.Value = false;
    EXPECT_TRUE(b.applyIncr(pb));
  }
  EXPECT_FALSE(c.node(1).l0->Get(key + "_bad").ok()) << "nothing written";
}

// A peer outside RUN keeps no value in its store but still referees: a value
// it acknowledged from one issuer is refused from another, also once it runs
// again before its cache log is replayed, and its own next value lies above it.
TEST(Counters, PeerOutsideRunRefereesToo) {
  auto broadcast = [](const std::string& key, int64_t v, int64_t issuer) {
    return CounterBroadcast(78, key, v, issuer);
  };
  PosCluster c(1, 0);
  SyncPos& p = c.pos(0);
  ASSERT_FALSE(c.node(0).l0->Put("k", BE(10)));
  const struct {
    sys::STATTYPE st;
    int64_t value, issuer;
    bool refused;
  } cases[] = {
      {sys::READY, 11, 100, false}, {sys::READY, 11, 200, true},  // two issuers of 11
      {sys::READY, 12, 200, false}, {sys::READY, 11, 100, true},  // 100 is not the issuer now
      {sys::PROXY, 13, 100, false}, {sys::PROXY, 13, 200, true},  //
      {sys::RUN, 13, 300, true},    {sys::RUN, 14, 300, false},   // written
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.value) + " from " + std::to_string(k.issuer));
    c.node(0).node.SYS_STAT.store(k.st);
    EXPECT_EQ(bool(p.applyIncr(broadcast("k", k.value, k.issuer))), k.refused);
  }
  EXPECT_EQ(Stored(c, 0, "k"), 14);
  // Acknowledged while READY, not yet in the store: the next value is above it.
  c.node(0).node.SYS_STAT.store(sys::READY);
  ASSERT_FALSE(p.applyIncr(broadcast("k2", 40, 100)));
  c.node(0).node.SYS_STAT.store(sys::RUN);
  EXPECT_EQ(p.GetAndIncrKey("k2").value(), 41);
}

// A synchronisation answer is the larger of the cached and stored values; the
// cell is handed over to another node (sealed: nothing more is drawn from it),
// kept for this node's own request.
TEST(Counters, SyncAnswerHandsTheCellOver) {
  PosCluster c(1, 0);
  SyncPos& p = c.pos(0);
  auto cell = [&](const std::string& k, int64_t v) {
    auto cp = std::make_shared<SyncPos::Cell>(v, std::vector<int64_t>{}, 0, v);
    p.incrExcuPool.pool.Add(k, cp);
    return cp;
  };
  ASSERT_FALSE(c.node(0).l0->Put("s", BE(10)));
  EXPECT_EQ(p.syncValue("none", 5), std::nullopt);
  EXPECT_EQ(p.syncValue("s", 5), 10);
  auto big = cell("s", 12);
  EXPECT_EQ(p.syncValue("s", c.id(0)), 12);
  EXPECT_EQ(p.counterCacheGet("s"), 12) << "kept for this node";
  EXPECT_EQ(p.syncValue("s", 5), 12);
  EXPECT_EQ(p.counterCacheGet("s"), std::nullopt);
  EXPECT_EQ(big->Incr(), std::nullopt) << "sealed";
  cell("s", 4);
  EXPECT_EQ(p.syncValue("s", 5), 10);
}

// ---- the multi-key step (GetAndIncrKeys) ----

// n keys (prefix + digits) that fall on one netLock stripe.
std::vector<std::string> KeysOnOneStripe(SyncPos& p, const std::string& prefix, int n) {
  std::vector<std::string> out{prefix + "0"};
  const size_t stripe = p.netLock.Stripe(out[0]);
  for (int i = 1; static_cast<int>(out.size()) < n; ++i) {
    std::string k = prefix + std::to_string(i);
    if (p.netLock.Stripe(k) == stripe) out.push_back(k);
  }
  return out;
}

// One call gives every key its next values in the order asked (a key named
// n times gets n ascending values), from a built cell, from the store, or
// from nothing, with one counter write for the whole call; the cells it
// leaves count on from there.
TEST(Counters, MultiKeyStepGivesEveryKeyItsValuesInOneWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> before;        // stepped once each first
    std::map<std::string, int64_t> stored;  // in the store first
    std::vector<std::string> keys;
    std::vector<int64_t> want;
  };
  PosCluster probe(1, 0);
  const std::vector<std::string> s = KeysOnOneStripe(probe.pos(0), "3_1_st", 3);
  const std::vector<Case> cases = {
      {"new keys on several stripes", {}, {}, {"3_1_a", "3_1_b", "3_1_c"}, {1, 1, 1}},
      {"new keys on one stripe", {}, {}, s, {1, 1, 1}},
      {"built cells", {"3_1_a", "3_1_b"}, {}, {"3_1_b", "3_1_a"}, {2, 2}},
      {"built and new on one stripe", {s[1]}, {}, {s[0], s[1], s[2]}, {1, 2, 1}},
      {"repeated new key", {}, {}, {"3_1_r", "3_1_r", "3_1_r"}, {1, 2, 3}},
      {"repeated key with a cell, among others",
       {"3_1_r"},
       {},
       {"3_1_r", "3_1_q", "3_1_r"},
       {2, 1, 3}},
      {"from the store", {}, {{"3_1_s41", 41}}, {"3_1_s41", "3_1_n", "3_1_s41"}, {42, 1, 43}},
      {"nothing asked", {}, {}, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    for (const auto& [key, v] : k.stored) ASSERT_FALSE(c.node(0).l0->Put(key, BE(v)));
    for (const std::string& key : k.before) ASSERT_EQ(p.GetAndIncrKey(key).value(), 1);
    const int64_t writes = p.WriteCount();
    Result<std::vector<int64_t>> got = p.GetAndIncrKeys(k.keys);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), k.want);
    EXPECT_EQ(p.WriteCount() - writes, k.keys.empty() ? 0 : 1) << "one write for the call";
    std::map<std::string, int64_t> last;
    for (size_t i = 0; i < k.keys.size(); ++i) {
      last[k.keys[i]] = std::max(last[k.keys[i]], k.want[i]);
    }
    for (const auto& [key, v] : last) {
      SCOPED_TRACE(key);
      EXPECT_EQ(Stored(c, 0, key), v) << "written before it is handed out";
      EXPECT_EQ(p.GetAndIncrKey(key).value(), v + 1);
    }
  }
  PosCluster c(1, 0);
  EXPECT_EQ(c.pos(0).GetAndIncrKeys({"3_1_a"}).error().text(), "502");  // READY
}

// Callers mixing multi-key steps (a key named twice among them) and single
// steps on one node, unhindered, also while the cells keep being dropped:
// exactly 1..N per key.
TEST(Counters, ConcurrentMultiKeyStepsGiveExactlyOneToN) {
  for (bool drops : {false, true}) {
    SCOPED_TRACE(drops ? "cells dropped" : "cells kept");
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    const std::vector<std::string> keys = {"3_1_id", "3_1_x0", "3_1_x1", "3_1_x2"};
    constexpr int kThreads = 32, kSteps = 60;
    std::mutex mu;
    std::map<std::string, std::vector<int64_t>> got;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kSteps; ++i) {
          std::vector<std::string> ask;
          if ((t + i) % 4 == 0) {
            ask = {keys[(t + i) % keys.size()]};  // a single step
            Result<int64_t> v = p.GetAndIncrKey(ask[0]);
            std::lock_guard l(mu);
            got[ask[0]].push_back(v.ok() ? v.value() : -1);
            continue;
          }
          ask = {keys[0], keys[1 + (t + i) % 3], keys[0]};
          Result<std::vector<int64_t>> v = p.GetAndIncrKeys(ask);
          std::lock_guard l(mu);
          for (size_t j = 0; j < ask.size(); ++j) got[ask[j]].push_back(v.ok() ? v.value()[j] : -1);
        }
        running.fetch_sub(1);
      });
    }
    if (drops) {
      ts.emplace_back([&] {
        while (running.load() > 0) {
          p.DropCounters();
          std::this_thread::yield();
        }
      });
    }
    for (auto& t : ts) t.join();
    for (const std::string& k : keys) {
      SCOPED_TRACE(k);
      std::vector<int64_t> v = got[k];
      std::sort(v.begin(), v.end());
      EXPECT_EQ(v, OneTo(static_cast<int64_t>(v.size())));
      EXPECT_EQ(Stored(c, 0, k), static_cast<int64_t>(v.size()));
    }
  }
}

// A multi-key step whose write fails (an error or an exception) hands out no
// value of any of its keys, tells the state machine, and builds no cell: the
// next values come after what the store holds.
TEST(Counters, FailedMultiKeyWriteHandsOutNoValue) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // "3_1_old" has a cell before the call
    bool throws;
  } cases[] = {{"batch of keys fails", {"3_1_old", "3_1_new", "3_1_old"}, false},
               {"batch of keys throws", {"3_1_new", "3_1_old"}, true},
               {"one key fails", {"3_1_new", "3_1_new"}, false},
               {"one key with a cell throws", {"3_1_old"}, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    ASSERT_EQ(p.GetAndIncrKey("3_1_old").value(), 1);
    TxSeams& ts = c.node(0).svc->core().txSeams();
    std::atomic<int> fatals{0};
    ts.fatalError = [&](const Error&) { fatals.fetch_add(1); };
    const auto writeKV = ts.writeKV;
    const auto writePonBean = ts.writePonBean;
    auto fail = [&]() -> Error {
      if (k.throws) throw std::runtime_error("disk gone");
      return Error::Text("disk full");
    };
    ts.writeKV = [&](const std::string&, int64_t, std::string_view) { return fail(); };
    ts.writePonBean = [&](int64_t, const PonBean&) { return fail(); };
    Result<std::vector<int64_t>> got = p.GetAndIncrKeys(k.keys);
    ts.writeKV = writeKV;
    ts.writePonBean = writePonBean;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "503");
    EXPECT_EQ(fatals.load(), 1);
    EXPECT_EQ(p.QueuedWrites(), 0u);
    for (const std::string& key : {"3_1_old", "3_1_new"}) {
      SCOPED_TRACE(key);
      const int64_t stored = std::max<int64_t>(Stored(c, 0, key), 0);
      EXPECT_EQ(stored, key == std::string("3_1_old") ? 1 : 0) << "nothing more written";
      EXPECT_EQ(p.GetAndIncrKey(key).value(), stored + 1);
    }
  }
}

// A leader that fails after taking the lead and before its group is written
// (here memory runs out while it forms the group) leaves no caller waiting:
// it alone gets an error and no value (nothing was written: the node stays in
// RUN), the callers queued behind it are written by the next leader, and
// whoever queues next leads. Steps from many threads afterwards give exactly
// the values after what the store holds.
TEST(Counters, LeaderFailingToFormItsGroupLeavesNoCallerWaiting) {
  struct Case {
    const char* name;
    bool multi;   // the failing leader runs a multi-key step (else one key)
    bool queued;  // callers queue behind a held write; the next group fails
  } cases[] = {{"one key, alone", false, false},
               {"multi-key step, alone", true, false},
               {"callers queued behind a held write", false, true}};
  const std::vector<std::string> keys = {"3_1_g", "3_1_h"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    ASSERT_EQ(p.GetAndIncrKey(keys[0]).value(), 1);  // a cell to draw from
    TxSeams& ts = c.node(0).svc->core().txSeams();
    std::atomic<int> fatals{0};
    ts.fatalError = [&](const Error&) { fatals.fetch_add(1); };
    const std::function<void()> outOfMemory = [] { throw std::bad_alloc(); };
    if (!k.queued) {
      sys::failpoint::Arm("counter-group-forming", 1, outOfMemory);
      const Error e = k.multi ? p.GetAndIncrKeys({keys[0], keys[1], keys[0]}).error()
                              : p.GetAndIncrKey(keys[0]).error();
      EXPECT_EQ(e.text(), "503");
    } else {
      const auto writeKV = ts.writeKV;
      std::mutex mu;
      std::condition_variable cv;
      bool held = false, open = false;
      ts.writeKV = [&](const std::string& key, int64_t txid, std::string_view v) {
        {
          std::unique_lock l(mu);
          if (!held) {
            held = true;  // the first group's write waits for the test
            cv.wait(l, [&] { return open; });
          }
        }
        return writeKV(key, txid, v);
      };
      constexpr int kCallers = 8;
      std::vector<Result<int64_t>> got(kCallers, Error::Text("not run"));
      std::atomic<int> finished{0};
      std::vector<std::thread> th;
      auto start = [&](int i) {
        th.emplace_back([&, i] {
          got[i] = p.GetAndIncrKey(keys[0]);
          finished.fetch_add(1);
        });
      };
      // The first caller's write is held with it alone in its group; the
      // others queue behind it and form the next group.
      start(0);
      bool full = WaitFor([&] {
        std::lock_guard l(mu);
        return held;
      });
      for (int i = 1; i < kCallers; ++i) start(i);
      full = full && WaitFor([&] { return p.QueuedWrites() == kCallers; });
      EXPECT_TRUE(full);
      if (full) sys::failpoint::Arm("counter-group-forming", 1, outOfMemory);
      {
        std::lock_guard l(mu);
        open = true;
      }
      cv.notify_all();
      if (!WaitFor([&] { return finished.load() == kCallers; })) {
        // Left waiting for ever: they never touch this frame again.
        for (auto& t : th) t.detach();
        sys::failpoint::DisarmAll();
        FAIL() << "callers left waiting in the write queue";
      }
      for (auto& t : th) t.join();
      ts.writeKV = writeKV;
      std::set<int64_t> handed;
      int failed = 0;
      for (const Result<int64_t>& r : got) {
        if (r.ok()) {
          EXPECT_TRUE(handed.insert(r.value()).second) << "handed out twice: " << r.value();
        } else {
          EXPECT_EQ(r.error().text(), "503");
          ++failed;
        }
      }
      EXPECT_EQ(failed, 1) << "only the caller whose own step failed";
      EXPECT_EQ(handed.size(), static_cast<size_t>(kCallers - 1));
      EXPECT_TRUE(handed.count(2) == 1) << "the held group was written";
      EXPECT_GE(*handed.begin(), 2);
      EXPECT_LE(Largest(handed), kCallers + 1) << "values drawn from the one cell";
      EXPECT_EQ(Stored(c, 0, keys[0]), Largest(handed)) << "what was handed out is stored";
    }
    EXPECT_EQ(fatals.load(), 0) << "nothing failed to be written: the node stays in RUN";
    sys::failpoint::DisarmAll();
    ASSERT_EQ(p.QueuedWrites(), 0u) << "the failed group is still queued: later steps would wait";
    std::map<std::string, int64_t> base;
    for (const std::string& key : keys) base[key] = std::max<int64_t>(Stored(c, 0, key), 0);
    Drawn got = DrawOnEveryNode(c, 6, 20, [&](int, const Record& record) {
      thread_local int step = 0;
      if (++step % 2 == 0) {
        Result<std::vector<int64_t>> v = p.GetAndIncrKeys(keys);
        for (size_t j = 0; j < keys.size(); ++j) record(keys[j], v.ok() ? v.value()[j] : -1);
      } else {
        const std::string& key = keys[(step / 2) % keys.size()];
        Result<int64_t> v = p.GetAndIncrKey(key);
        record(key, v.ok() ? v.value() : -1);
      }
    });
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      std::vector<int64_t>& v = got[key];
      std::sort(v.begin(), v.end());
      std::vector<int64_t> want;
      for (size_t i = 1; i <= v.size(); ++i) want.push_back(base[key] + static_cast<int64_t>(i));
      EXPECT_EQ(v, want) << "the values right after the store's, each once";
      EXPECT_EQ(Stored(c, 0, key), base[key] + static_cast<int64_t>(v.size()));
    }
    EXPECT_EQ(p.QueuedWrites(), 0u);
  }
}

// Leaders that fail while forming their groups under load (50 callers, single
// and multi-key steps): each failure fails its own caller's step alone, no
// caller is left waiting, no value is handed out twice, every value handed
// out is stored, and the node stays in RUN.
TEST(Counters, LeadersFailingUnderLoadFailOnlyTheirOwnSteps) {
  PosCluster c(1, 0);
  ASSERT_TRUE(c.Set(0, sys::RUN));
  SyncPos& p = c.pos(0);
  TxSeams& ts = c.node(0).svc->core().txSeams();
  std::atomic<int> fatals{0};
  ts.fatalError = [&](const Error&) { fatals.fetch_add(1); };
  const std::vector<std::string> keys = {"3_1_l", "3_1_m"};
  // Every 2nd group formed fails, 20 times in all.
  constexpr int kFailures = 20;
  std::atomic<int> fired{0};
  std::function<void()> outOfMemory;
  outOfMemory = [&] {
    if (fired.fetch_add(1) + 1 < kFailures) {
      sys::failpoint::Arm("counter-group-forming", 2, outOfMemory);
    }
    throw std::bad_alloc();
  };
  sys::failpoint::Arm("counter-group-forming", 2, outOfMemory);
  const auto step = [&](const std::vector<std::string>& ks) -> Result<std::vector<int64_t>> {
    if (ks.size() > 1) return p.GetAndIncrKeys(ks);
    Result<int64_t> one = p.GetAndIncrKey(ks[0]);
    if (!one.ok()) return one.error();
    return std::vector<int64_t>{one.value()};
  };
  constexpr int kCallers = 50, kRounds = 20;
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> handed;
  std::atomic<int> failed{0}, finished{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kCallers; ++t) {
    th.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::string> ks;
        if ((t + r) % 3 == 0) {
          ks = {keys[0], keys[1], keys[t % 2]};  // a multi-key step, one key twice
        } else {
          ks = {keys[(t + r) % 2]};
        }
        Result<std::vector<int64_t>> v = step(ks);
        if (!v.ok()) {
          EXPECT_EQ(v.error().text(), "503");
          failed.fetch_add(1);
          continue;
        }
        std::lock_guard l(mu);
        for (size_t j = 0; j < ks.size(); ++j) handed[ks[j]].push_back(v.value()[j]);
      }
      finished.fetch_add(1);
    });
  }
  if (!WaitFor([&] { return finished.load() == kCallers; }, std::chrono::seconds(60))) {
    for (auto& t : th) t.detach();  // left waiting for ever: they never touch this frame again
    sys::failpoint::DisarmAll();
    FAIL() << "callers left waiting in the write queue";
  }
  for (auto& t : th) t.join();
  sys::failpoint::DisarmAll();
  EXPECT_EQ(fired.load(), kFailures);
  EXPECT_EQ(failed.load(), fired.load()) << "each failure fails its own caller's step alone";
  EXPECT_EQ(fatals.load(), 0) << "nothing failed to be written";
  EXPECT_EQ(p.QueuedWrites(), 0u);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::vector<int64_t>& v = handed[key];
    std::sort(v.begin(), v.end());
    EXPECT_TRUE(std::adjacent_find(v.begin(), v.end()) == v.end()) << "a value handed out twice";
    ASSERT_FALSE(v.empty());
    EXPECT_GE(v.front(), 1);
    EXPECT_LE(v.back(), Stored(c, 0, key)) << "a value handed out is stored";
    Result<int64_t> next = p.GetAndIncrKey(key);
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_GT(next.value(), v.back());
  }
}

// A counter group whose write fails: when the failure comes before the store
// write (memory runs out while the write is planned) nothing was written, so
// the group's callers get "503" and the node stays in RUN; when the write
// itself failed or threw, the store may hold it: the callers get "503" and the
// node leaves RUN, also when memory runs out while that failure is handled.
// Either way no caller is left waiting and the next value follows the stored one.
TEST(Counters, AFailedGroupWriteLeavesRunOnlyWhenTheStoreMayHoldIt) {
  enum Write { kWrites, kFails, kThrows };
  struct Case {
    const char* name;
    bool planFails;     // memory runs out before the store write
    Write write;        // how the store write goes
    const char* oomAt;  // where memory runs out while the failure is handled
    int callers;        // >1: the first caller's write is held, the rest queue
    bool leavesRun;
  } cases[] = {
      {"before the write, alone", true, kWrites, nullptr, 1, false},
      {"before the write, queued callers", true, kWrites, nullptr, 8, false},
      {"the write fails, queued callers", false, kFails, nullptr, 8, true},
      {"the write throws, queued callers", false, kThrows, nullptr, 8, true},
      {"the write fails, its handling runs out of memory", false, kFails, "counter-write-failed", 1,
       true},
      {"the write throws, its handling runs out of memory", false, kThrows, "counter-write-failed",
       1, true},
      {"the write fails, the state change's log line runs out of memory", false, kFails,
       "fatal-error-log", 1, true},
  };
  const std::string key = "3_1_w";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PosCluster c(1, 0);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    SyncPos& p = c.pos(0);
    ASSERT_EQ(p.GetAndIncrKey(key).value(), 1);
    TxSeams& ts = c.node(0).svc->core().txSeams();
    const auto writeKV = ts.writeKV;
    std::mutex mu;
    std::condition_variable cv;
    bool hold = k.callers > 1, held = false, open = false;
    std::atomic<int> mode{kWrites};
    ts.writeKV = [&](const std::string& kk, int64_t txid, std::string_view v) -> Error {
      {
        std::unique_lock l(mu);
        if (hold && !held) {
          held = true;  // the first group's write waits for the test, then writes
          cv.wait(l, [&] { return open; });
          return writeKV(kk, txid, v);
        }
      }
      if (mode == kFails) return Error::Text("disk full");
      if (mode == kThrows) throw std::runtime_error("disk gone");
      return writeKV(kk, txid, v);
    };
    auto arm = [&] {
      const std::function<void()> outOfMemory = [] { throw std::bad_alloc(); };
      if (k.planFails) sys::failpoint::Arm("counter-group-planned", 1, outOfMemory);
      if (k.oomAt != nullptr) sys::failpoint::Arm(k.oomAt, 1, outOfMemory);
      mode = k.write;
    };
    std::vector<Result<int64_t>> got(k.callers, Error::Text("not run"));
    auto finished = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> th;
    auto start = [&](int i) {
      th.emplace_back([&, i, finished] {
        got[i] = p.GetAndIncrKey(key);
        finished->fetch_add(1);
      });
    };
    if (k.callers == 1) {
      arm();
      start(0);
    } else {
      start(0);
      bool queued = WaitFor([&] {
        std::lock_guard l(mu);
        return held;
      });
      for (int i = 1; i < k.callers; ++i) start(i);
      queued =
          queued && WaitFor([&] { return p.QueuedWrites() == static_cast<size_t>(k.callers); });
      EXPECT_TRUE(queued);
      if (queued) arm();
      {
        std::lock_guard l(mu);
        open = true;
      }
      cv.notify_all();
    }
    if (!WaitFor([&] { return finished->load() == k.callers; })) {
      for (auto& t : th) t.detach();  // left waiting for ever: they never touch this frame again
      sys::failpoint::DisarmAll();
      FAIL() << "callers left waiting in the write queue";
    }
    for (auto& t : th) t.join();
    sys::failpoint::DisarmAll();
    ts.writeKV = writeKV;
    const int64_t stored = k.callers > 1 ? 2 : 1;  // the held group was written
    if (k.callers > 1) {
      ASSERT_TRUE(got[0].ok()) << got[0].error().text();
      EXPECT_EQ(got[0].value(), 2);
    }
    for (int i = k.callers > 1 ? 1 : 0; i < k.callers; ++i) {
      ASSERT_FALSE(got[i].ok()) << "handed out " << got[i].value();
      EXPECT_EQ(got[i].error().text(), "503");
    }
    EXPECT_EQ(Stored(c, 0, key), stored) << "nothing more written";
    EXPECT_EQ(p.QueuedWrites(), 0u);
    // The state change is announced in the background and applied to this
    // node once more at its end: set by hand before, RUN would be undone.
    EXPECT_TRUE(WaitFor([&] { return !c.node(0).svc->syncTx().Announcing(); }));
    EXPECT_EQ(c.node(0).node.IsRUN(), !k.leavesRun);
    ASSERT_TRUE(c.Set(0, sys::RUN));
    Result<int64_t> next = p.GetAndIncrKey(key);
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next.value(), stored + 1);
  }
}

// Several keys go to the store in one batch: memory that runs out while that
// batch is still being built has written nothing, so the call gets "503", the
// state machine is not told (the node stays in RUN), and the values not handed
// out are the next ones.
TEST(Counters, AMultiKeyWriteFailingWhileItIsBuiltLeavesRun) {
  PosCluster c(1, 0);
  ASSERT_TRUE(c.Set(0, sys::RUN));
  SyncPos& p = c.pos(0);
  TxSeams& ts = c.node(0).svc->core().txSeams();
  ASSERT_TRUE(ts.writePonBean) << "several keys are written as one batch";
  std::atomic<int> fatals{0};
  ts.fatalError = [&](const Error&) { fatals.fetch_add(1); };
  const std::vector<std::string> keys = {"3_1_a", "3_1_b"};
  Result<std::vector<int64_t>> first = p.GetAndIncrKeys(keys);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first.value(), (std::vector<int64_t>{1, 1}));
  sys::failpoint::Arm("counter-batch-building", 2, [] { throw std::bad_alloc(); });
  Result<std::vector<int64_t>> failed = p.GetAndIncrKeys(keys);
  sys::failpoint::DisarmAll();
  ASSERT_FALSE(failed.ok()) << "handed out " << failed.value().size() << " values";
  EXPECT_EQ(failed.error().text(), "503");
  EXPECT_EQ(fatals.load(), 0) << "nothing was written: the state machine is not told";
  EXPECT_TRUE(c.node(0).node.IsRUN());
  for (const std::string& k : keys) EXPECT_EQ(Stored(c, 0, k), 1) << k;
  Result<std::vector<int64_t>> next = p.GetAndIncrKeys(keys);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next.value(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(fatals.load(), 0);
}

// On three nodes one call's keys execute on different nodes: callers on every
// node, each asking for every key (one twice), get exactly 1..N per key, and
// every node stores N; a node outside RUN gets "502".
TEST(Counters, MultiKeyStepAcrossExecutingNodes) {
  PosCluster c(3);
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  std::vector<std::string> keys;
  for (int i = 0; i < c.size(); ++i) keys.push_back(c.KeyExecutedBy(i));
  constexpr int kThreadsPerNode = 2, kRounds = 10;
  Drawn got = DrawOnEveryNode(c, kThreadsPerNode, kRounds, [&](int n, const Record& record) {
    std::vector<std::string> ask = keys;
    ask.push_back(keys[n]);  // the key this node executes, twice
    Result<std::vector<int64_t>> v = c.pos(n).GetAndIncrKeys(ask);
    for (size_t j = 0; j < ask.size(); ++j) record(ask[j], v.ok() ? v.value()[j] : -1);
  });
  // Each node's callers ask every key once and their own key twice.
  ExpectOneToNEverywhere(c, got, keys, int64_t{kThreadsPerNode} * kRounds * (c.size() + 1));
  ASSERT_TRUE(c.Set(1, sys::PROXY));
  EXPECT_EQ(c.pos(1).GetAndIncrKeys(keys).error().text(), "502");
}

// A node cut off from every peer after writing a value and before handing it
// out hands out nothing: its peers, still a running quorum without it, go on
// from the last value they were told and issue that value themselves.
TEST(Counters, NodeCutOffBeforeHandingOutGivesNoValue) {
  struct Case {
    const char* name;
    bool multi;  // GetAndIncrKeys, else GetAndIncrKey
  };
  for (const Case& k : {Case{"one key", false}, Case{"multi-key step", true}}) {
    SCOPED_TRACE(k.name);
    PosCluster c(3, 2);
    ASSERT_TRUE(c.linked);
    ASSERT_TRUE(c.SetAll(sys::RUN));
    const std::string key = c.KeyExecutedBy(0);
    for (int64_t i = 1; i <= 3; ++i) ASSERT_EQ(c.pos(0).GetAndIncrKey(key).value(), i);
    int64_t theirs = -1;
    bool cut = false;
    sys::failpoint::Arm("counter-group-written", 1, [&] {
      // Node 0 wrote 4 and is about to hand it out: every link of it goes.
      std::vector<ClusterNode*> others;
      for (int i = 1; i < c.size(); ++i) others.push_back(&c.node(i));
      CutOff(c.node(0), others);
      cut = WaitFor([&] {
        for (int i = 1; i < c.size(); ++i) {
          if (c.node(i).Peers() != 1 || c.node(i).svc->nodeWare().GetAllRunUUID().size() != 2) {
            return false;
          }
        }
        return c.node(0).Peers() == 0;
      });
      if (cut) theirs = Incr(c.pos(1), key);
    });
    std::optional<int64_t> mine;
    if (k.multi) {
      Result<std::vector<int64_t>> v = c.pos(0).GetAndIncrKeys({key});
      if (v.ok()) mine = v.value().at(0);
    } else {
      Result<int64_t> v = c.pos(0).GetAndIncrKey(key);
      if (v.ok()) mine = v.value();
    }
    sys::failpoint::DisarmAll();
    ASSERT_TRUE(cut);
    EXPECT_EQ(theirs, 4) << "the others go on from the last value they were told";
    EXPECT_EQ(mine, std::nullopt) << "handed out with no peer holding it";
  }
}

}  // namespace
}  // namespace vask::level1
