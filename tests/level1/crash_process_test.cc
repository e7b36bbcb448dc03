// Crash tests of the cluster write with nodes as separate processes
// (vask-testnode): a coordinator killed between its own write and any
// confirmation, and a three-node cluster whose nodes are killed -9 one at a
// time under a steady stream of batches. Afterwards no acknowledged batch is
// missing anywhere and the stores of all nodes hold the same replicated keys.
//
// The nodes' writers record every batch in a load log (see testnode.cc); the
// stores are compared once the nodes are stopped, through their files.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level1/node_proc.h"
#include "sys/node.h"

namespace vask::level1 {
namespace {

using testing::NodeProc;
using testing::NodeStatus;
using testing::WaitFor;

// Separate processes start, link and reach RUN within seconds; the bounds are
// generous for a loaded two-core machine.
constexpr std::chrono::seconds kBound{90};
constexpr std::chrono::seconds kStopBound{20};

// The point after the coordinator's own write of a batch and before it sends
// any confirmation.
constexpr const char* kAfterLocalWrite = "batch-after-local-write";

// Options every node of these tests runs with: scaled timings, short read and
// wait time-outs, and a fixed quorum of two: the two nodes left while the third
// is down go on committing (an adapted quorum would rise to three).
std::vector<std::string> NodeOptions(std::vector<std::string> more = {}) {
  std::vector<std::string> o = {"-clus", "2", "-clus_final", "-timescale", "20",
                                "-read", "2", "-wait",       "2"};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

std::string Describe(const NodeProc& n) {
  NodeStatus s = n.Status();
  return n.Addr() + " stat " + std::to_string(s.stat) + " peers " + std::to_string(s.peers) +
         " keys " + std::to_string(s.keys) + " digest " + s.digest + " clock deviation " +
         std::to_string(s.deviation) + " ns";
}

// The last lines of text, without the redial failures that a killed peer
// fills the log with.
std::string Tail(const std::string& all, size_t lines) {
  std::vector<std::string> kept;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    if (l.find("Connection refused") == std::string::npos) kept.push_back(l);
  }
  std::string out;
  for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); i++) {
    out += kept[i] + "\n";
  }
  return out;
}

// Each node's status and the end of its logs, for failure messages.
std::string DescribeAll(const std::vector<NodeProc*>& nodes) {
  std::string out;
  for (NodeProc* n : nodes) out += Describe(*n) + "\n";
  for (NodeProc* n : nodes) {
    out += "--- " + n->Addr() + " log\n" + Tail(n->Log(), 40) + "--- error log\n" +
           Tail(n->ErrLog(), 10);
  }
  return out;
}

// Every node RUN with every other node linked.
bool AllRunLinked(const std::vector<NodeProc*>& nodes) {
  for (NodeProc* n : nodes) {
    NodeStatus s = n->Status();
    if (s.stat != sys::RUN || s.peers != static_cast<int>(nodes.size()) - 1) return false;
  }
  return true;
}

// All RUN, linked, and the same replicated keys, unchanged over a few status
// periods (no batch still on its way).
bool Quiet(const std::vector<NodeProc*>& nodes) {
  auto same = [&](std::string* digest) {
    if (!AllRunLinked(nodes)) return false;
    NodeStatus first = nodes[0]->Status();
    for (NodeProc* n : nodes) {
      NodeStatus s = n->Status();
      if (s.digest.empty() || s.digest != first.digest || s.keys != first.keys) return false;
    }
    *digest = first.digest;
    return true;
  };
  std::string before, after;
  if (!same(&before)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // status period x5
  return same(&after) && before == after;
}

// Stops every node and reads its replicated keys; the keys of the first node
// are compared with every other node's (a readable difference on failure).
std::vector<testnode::ReplicatedRows> StopAndRead(const std::vector<NodeProc*>& nodes) {
  std::vector<testnode::ReplicatedRows> all;
  for (NodeProc* n : nodes) EXPECT_TRUE(n->Stop(kStopBound)) << n->Addr() << n->Stderr();
  for (NodeProc* n : nodes) {
    Result<testnode::ReplicatedRows> rows = n->Rows();
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().Describe());
    all.push_back(rows.ok() ? rows.value() : testnode::ReplicatedRows{});
  }
  for (size_t i = 1; i < all.size(); i++) {
    std::vector<std::string> diff;
    for (const auto& [k, v] : all[0]) {
      auto it = all[i].find(k);
      if (it == all[i].end())
        diff.push_back("only on node 0: " + k);
      else if (it->second != v)
        diff.push_back("value differs: " + k);
    }
    for (const auto& [k, v] : all[i]) {
      if (!all[0].count(k)) diff.push_back("only on node " + std::to_string(i) + ": " + k);
    }
    std::string first;
    for (size_t d = 0; d < diff.size() && d < 5; d++) first += "\n  " + diff[d];
    EXPECT_TRUE(diff.empty()) << diff.size() << " differences with node " << i << ":" << first;
  }
  return all;
}

// A batch of the load driver, by id: its row key and its plain key.
std::string RowKey(const std::string& id) { return "2_0_ld_" + id; }
std::string PlainKey(const std::string& id) { return "2_9_ld_" + id; }

TEST(ClusterCrash, CoordinatorKilledAfterLocalWriteCommitsEverywhere) {
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = "pw-" + std::to_string(::getpid());
  NodeProc a(pw, NodeOptions()), b(pw, NodeOptions()), c(pw, NodeOptions());
  std::vector<NodeProc*> all = {&a, &b, &c};
  a.Start();
  b.Start({a.Addr()});
  c.Start({a.Addr()});
  ASSERT_TRUE(WaitFor([&] { return AllRunLinked(all); }, kBound)) << DescribeAll(all);

  // a coordinates one batch and dies at the point; its load log names it.
  a.Kill();
  const std::vector<std::string> withLoad = NodeOptions({"-load", "1", "-loadpeers", "2"});
  a.Start({b.Addr()}, {std::string("VASK_FAILPOINT=") + kAfterLocalWrite}, &withLoad);
  int status = 0;
  ASSERT_TRUE(a.WaitExit(kBound, &status)) << "the failure point was not reached\n"
                                           << DescribeAll(all) << a.ErrLog();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  testing::LoadLog load = a.Load();
  ASSERT_EQ(load.begun.size(), 1u);
  ASSERT_TRUE(load.acked.empty());
  const std::string id = load.begun.front();
  // No confirmation went out: once the peers noticed the loss, neither holds it.
  ASSERT_TRUE(WaitFor([&] { return b.Status().peers == 1 && c.Status().peers == 1; }, kBound))
      << DescribeAll(all);
  EXPECT_EQ(b.Status().keys, 0) << DescribeAll(all);
  EXPECT_EQ(c.Status().keys, 0) << DescribeAll(all);

  // Restarted without the point and without writers: the batch reaches every node.
  a.Start({b.Addr()});
  EXPECT_TRUE(WaitFor([&] { return Quiet(all) && a.Status().keys >= 2; }, kBound))
      << DescribeAll(all) << a.ErrLog();
  std::vector<testnode::ReplicatedRows> rows = StopAndRead(all);
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_TRUE(rows[i].count(RowKey(id))) << "node " << i;
    EXPECT_TRUE(rows[i].count(PlainKey(id))) << "node " << i;
  }
}

// Counter values handed out before a kill -9 are never handed out again: a
// lone node whose threads step two counters at once (their values
// written in groups) is killed at random moments and restarted over its files.
TEST(ClusterCrash, CounterValuesNeverRepeatAfterKills) {
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = "pw-" + std::to_string(::getpid());
  NodeProc a(pw, {"-clus", "1", "-clus_final", "-timescale", "20", "-read", "2", "-wait", "2",
                  "-counters", "8"});
  auto handedOut = [&] {
    size_t n = 0;
    for (const auto& [k, vs] : a.Load().counters) n += vs.size();
    return n;
  };
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    a.Start();
    const size_t before = handedOut();
    // Killed after a random number of further values, mid-stream.
    const size_t more = 50 + rng() % 400;
    ASSERT_TRUE(WaitFor([&] { return handedOut() >= before + more; }, kBound))
        << Describe(a) << Tail(a.Log(), 20) << Tail(a.ErrLog(), 10);
    a.Kill();
  }
  testing::LoadLog load = a.Load();
  ASSERT_EQ(load.counters.size(), 2u);
  for (const auto& [key, values] : load.counters) {
    SCOPED_TRACE(key);
    std::set<int64_t> seen;
    for (int64_t v : values) {
      EXPECT_GT(v, 0);
      EXPECT_TRUE(seen.insert(v).second) << "value " << v << " handed out twice";
    }
  }
}

// Killed between the steps of a grouped counter write (its binary-log record
// appended, the store not yet written; or both written, no value handed out):
// after the restart the counters go on above every value handed out before.
TEST(ClusterCrash, CounterGroupKilledBetweenStepsRepeatsNothing) {
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = "pw-" + std::to_string(::getpid());
  std::mt19937 rng(std::random_device{}());
  for (const char* point : {"write-after-binlog", "counter-group-written"}) {
    SCOPED_TRACE(point);
    NodeProc a(pw, {"-clus", "1", "-clus_final", "-timescale", "20", "-read", "2", "-wait", "2",
                    "-counters", "8"});
    auto values = [&] { return a.Load().counters; };
    const int hit = 20 + static_cast<int>(rng() % 200);
    a.Start({}, {std::string("VASK_FAILPOINT=") + point + ":" + std::to_string(hit)});
    int status = 0;
    ASSERT_TRUE(a.WaitExit(kBound, &status)) << "the failure point was not reached\n"
                                             << Describe(a) << a.ErrLog();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    size_t before = 0;
    for (const auto& [k, vs] : values()) before += vs.size();
    a.Start();
    ASSERT_TRUE(WaitFor(
        [&] {
          size_t n = 0;
          for (const auto& [k, vs] : values()) n += vs.size();
          return n >= before + 100;
        },
        kBound))
        << Describe(a) << Tail(a.Log(), 20) << Tail(a.ErrLog(), 10);
    a.Kill();
    for (const auto& [key, vs] : values()) {
      SCOPED_TRACE(key);
      std::set<int64_t> seen;
      for (int64_t v : vs)
        EXPECT_TRUE(seen.insert(v).second) << "value " << v << " handed out twice";
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ClusterCrash, TwentyKillsUnderLoadLoseNoAcknowledgedBatch) {
  // Twenty restarts of instrumented processes on two cores take several
  // minutes; the sanitizer builds run the single crash above instead.
  if (kSanitized) GTEST_SKIP() << "process kill rounds are not run under sanitizers";
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = "pw-" + std::to_string(::getpid());
  const std::vector<std::string> opts = NodeOptions({"-load", "2", "-loadpause", "20"});
  NodeProc a(pw, opts), b(pw, opts), c(pw, opts);
  std::vector<NodeProc*> all = {&a, &b, &c};
  a.Start();
  b.Start({a.Addr()});
  c.Start({a.Addr()});
  ASSERT_TRUE(WaitFor([&] { return AllRunLinked(all); }, kBound)) << DescribeAll(all);

  auto acked = [](NodeProc* n) { return n->Load().acked.size(); };
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t victim = rng() % all.size();
    NodeProc* v = all[victim];
    // Killed at a random moment of the stream: up to a few batches in.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    v->Kill();
    // The others go on committing while it is down.
    std::vector<size_t> before;
    for (NodeProc* n : all) before.push_back(n == v ? 0 : acked(n));
    ASSERT_TRUE(WaitFor(
        [&] {
          for (size_t i = 0; i < all.size(); i++) {
            if (all[i] != v && acked(all[i]) < before[i] + 3) return false;
          }
          return true;
        },
        kBound))
        << DescribeAll(all);
    const NodeProc* other = all[(victim + 1) % all.size()];
    v->Start({other->Addr()});
    ASSERT_TRUE(WaitFor([&] { return AllRunLinked(all); }, kBound)) << DescribeAll(all);
  }

  for (NodeProc* n : all) n->StopLoad();
  // Not quiet in time: the stores are compared all the same, to show how they differ.
  EXPECT_TRUE(WaitFor([&] { return Quiet(all); }, kBound)) << DescribeAll(all);
  std::vector<testnode::ReplicatedRows> rows = StopAndRead(all);

  // Every acknowledged batch is on every node; the plain key of a writer's
  // previous acknowledged batch was deleted by the next one everywhere; a batch
  // that failed is nowhere.
  size_t total = 0;
  for (NodeProc* n : all) {
    testing::LoadLog load = n->Load();
    total += load.acked.size();
    std::map<std::string, std::string> lastOfWriter;  // writer tag -> last acked id
    for (const std::string& id : load.acked) {
      const std::string writer = id.substr(0, id.rfind('_'));
      for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_TRUE(rows[i].count(RowKey(id))) << "acknowledged " << id << " missing on node " << i;
        auto prev = lastOfWriter.find(writer);
        if (prev != lastOfWriter.end()) {
          EXPECT_FALSE(rows[i].count(PlainKey(prev->second)))
              << "deleted by " << id << " but present on node " << i;
        }
      }
      lastOfWriter[writer] = id;
    }
    for (const auto& [id, code] : load.failed) {
      for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_FALSE(rows[i].count(RowKey(id)))
            << "failed with " << code << " but " << id << " is on node " << i;
      }
    }
  }
  EXPECT_GT(total, 100u);
}

// A third node joins two running nodes while both write. It reaches RUN soon
// after its catch-up, and the running nodes stay RUN throughout: a join is
// no reason for a running node to stop taking writes. The quorum adapts
// (the joiner's RUN raises it to two). Every state change is in the nodes'
// system logs.
TEST(ClusterJoin, ThirdNodeJoiningUnderLoadRunsWhileTheOthersKeepRunning) {
  const std::string pw = "pw-" + std::to_string(::getpid());
  const std::vector<std::string> base = {"-clus", "1", "-timescale", "20", "-read", "2", "-wait",
                                         "2"};
  std::vector<std::string> withLoad = base;
  for (const char* o : {"-load", "8", "-loadpause", "0", "-loadpeers", "1"}) withLoad.push_back(o);
  NodeProc a(pw, withLoad), b(pw, withLoad), c(pw, base);
  a.Start();
  b.Start({a.Addr()});
  const std::vector<NodeProc*> two = {&a, &b}, all = {&a, &b, &c};
  ASSERT_TRUE(WaitFor([&] { return AllRunLinked(two); }, kBound)) << DescribeAll(two);
  ASSERT_TRUE(WaitFor([&] { return a.Load().acked.size() > 300 && b.Load().acked.size() > 300; },
                      kBound))
      << DescribeAll(two);
  auto sysLog = [](const NodeProc& n) {
    return vask::testing::Slurp(n.Dir() + "/logs/vask_sys.log");
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  };
  const size_t refusedBefore = a.Load().failed.size() + b.Load().failed.size();

  c.Start({a.Addr()});
  // The state driver ticks every 400 ms here; the catch-up of a few thousand
  // batches takes a few ticks.
  const bool ran = WaitFor([&] { return AllRunLinked(all); }, std::chrono::seconds(30));
  const size_t refused = a.Load().failed.size() + b.Load().failed.size() - refusedBefore;
  a.StopLoad();
  b.StopLoad();
  EXPECT_TRUE(ran) << "the joiner did not run with the others\n" << DescribeAll(all);
  // Read before any node stops (a stop is a lost link for the others).
  for (NodeProc* n : two) {
    const std::string log = sysLog(*n);
    EXPECT_EQ(count(log, "node state RUN -> "), 0u)
        << n->Addr() << " left RUN while a node joined:\n" << log;
  }
  EXPECT_EQ(count(sysLog(c), "node state READY -> RUN: "), 1u) << sysLog(c);
  EXPECT_LT(refused, 50u) << "writers refused while the node joined";
}

}  // namespace
}  // namespace vask::level1
