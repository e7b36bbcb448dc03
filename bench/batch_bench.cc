// Cluster writes and counters through the cluster facade (Level1), beside raw
// LevelDB writing the same keys and values in the same run:
//   BM_RawLevelDBBatch      one WriteBatch per batch (same keys and values);
//   BM_BatchStandAlone      Level1::Batch on a stand-alone node (option clus 0);
//   BM_BatchThreeNodes      Level1::Batch on one of three nodes of this process,
//                           linked over 127.0.0.1 (option clus 1);
//   BM_BatchThreeProcesses  the same with each node its own process, as
//                           deployed: the writers on the node of this process,
//                           the two peers this program run again in peer mode
//                           (peer_process.h);
//   BM_RawLevelDBCounter    one 8-byte put per increment (what a counter step
//                           writes to the store);
//   BM_CounterStandAlone / BM_CounterThreeNodes / BM_CounterThreeProcesses
//                           Level1::GetAndIncrKey.
// Each at 1 and 50 concurrent writers, real time. A batch is one row insert:
// a row key with a 100-byte value (wrapped in its envelope by the node) and one
// index key. No sync, as the nodes' default.
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level1/core/level1.h"
#include "peer_process.h"
#include "raw_leveldb.h"
#include "sys/node.h"

namespace {

using vask::level1::testing::ClusterNode;
using vask::level1::testing::ClusterOpts;
using vask::level1::testing::WaitFor;

using vask::bench::TempDir;

// The keys and values of one batch; unique per (run, thread, iteration).
struct RowBatch {
  std::map<std::string, std::string> kv;
  RowBatch(const std::string& run, int thread, int64_t i) {
    const std::string id = run + "_" + std::to_string(thread) + "_" + std::to_string(i);
    kv.emplace("2_0_bench_id_" + id, std::string(100, 'v'));
    kv.emplace("2_1_bench_name_" + id + "_", id);
  }
};

std::string CounterKey(int thread) { return "2_2_bench_c" + std::to_string(thread); }

// Raw LevelDB with the node store's settings for these nodes (bloom filter 10
// bits, 1024 open files, block cache 32 MiB, write buffer 2 MiB as a quarter of
// the fixture's 8 MiB buffer option).
struct Raw : vask::bench::RawLevelDB {
  Raw() : RawLevelDB(2 << 20) {}
};

// Nodes live until the process ends (benchmark threads share them).
Raw& RawDB() {
  static Raw* r = new Raw();
  return *r;
}

ClusterNode& StandAlone() {
  static ClusterNode* n = [] {
    ClusterOpts o;
    o.clus = 0;
    o.stateDriver = true;
    o.stateTick = std::chrono::milliseconds(100);
    auto* node = new ClusterNode(o);
    node->Start();
    // A stand-alone node turns RUN at the state driver's first tick.
    if (!WaitFor([&] { return node->node.IsRUN(); }, std::chrono::seconds(30))) abort();
    return node;
  }();
  return *n;
}

struct Three {
  std::vector<std::unique_ptr<ClusterNode>> n;
  Three() {
    for (int i = 0; i < 3; i++) {
      ClusterOpts o;
      o.stateDriver = true;
      o.stateTick = std::chrono::milliseconds(100);
      n.push_back(std::make_unique<ClusterNode>(o));
      n.back()->Start();
    }
    (void)n[1]->svc->client2Serve(n[0]->Addr());
    (void)n[2]->svc->client2Serve(n[0]->Addr());
    bool ok = WaitFor(
        [&] {
          for (auto& x : n) {
            if (x->Peers() != 2 || !x->node.IsRUN()) return false;
            if (!x->node.hooks.GetRunUUID || x->node.hooks.GetRunUUID().size() != 3) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
    if (!ok) abort();
  }
};

Three& ThreeNodes() {
  static Three* t = [] {
    auto* three = new Three();
    // Group commit knobs from the environment (see ApplyGroupEnv).
    for (auto& x : three->n) vask::bench::ApplyGroupEnv(*x);
    return three;
  }();
  return *t;
}

// The coordinator of three nodes in three processes; the peers are stopped
// and the run's files removed when the program ends (and go by themselves
// when it dies, see peer_process.h).
vask::bench::PeerProcesses& ThreeProcesses() {
  static vask::bench::PeerProcesses* p = [] {
    auto* procs = new vask::bench::PeerProcesses();
    if (vask::Error e = procs->Start(2)) {
      std::fprintf(stderr, "three processes: %s\n", e.text().c_str());
      abort();
    }
    // Registered after everything the start made: runs before their
    // destructors.
    std::atexit([] { ThreeProcesses().Stop(); });
    return procs;
  }();
  return *p;
}

std::atomic<int64_t> runSeq{0};

void Report(benchmark::State& st, int64_t failed) {
  st.SetItemsProcessed(st.iterations());
  st.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}

void BM_RawLevelDBBatch(benchmark::State& st) {
  Raw& raw = RawDB();
  const std::string run = "raw" + std::to_string(runSeq++);
  int64_t i = 0, failed = 0;
  for (auto _ : st) {
    RowBatch b(run, st.thread_index(), i++);
    leveldb::WriteBatch wb;
    for (const auto& [k, v] : b.kv) wb.Put(k, v);
    if (!raw.db->Write(leveldb::WriteOptions(), &wb).ok()) failed++;
  }
  Report(st, failed);
}

void RunBatches(benchmark::State& st, ClusterNode& node, const char* name) {
  vask::level1::Level1& l1 = node.svc->level1();
  const std::string run = name + std::to_string(runSeq++);
  int64_t i = 0, failed = 0;
  const auto before = l1.GroupCounts();
  for (auto _ : st) {
    RowBatch b(run, st.thread_index(), i++);
    if (l1.Batch(1, b.kv, {})) failed++;
  }
  Report(st, failed);
  // Batches per group commit (1 where nothing is grouped, e.g. stand-alone).
  const auto after = l1.GroupCounts();
  if (st.thread_index() == 0 && after.first > before.first) {
    st.counters["per_group"] = static_cast<double>(after.second - before.second) /
                               static_cast<double>(after.first - before.first);
  }
}

void BM_BatchStandAlone(benchmark::State& st) { RunBatches(st, StandAlone(), "sa"); }
void BM_BatchThreeNodes(benchmark::State& st) { RunBatches(st, *ThreeNodes().n[0], "three"); }
void BM_BatchThreeProcesses(benchmark::State& st) {
  RunBatches(st, ThreeProcesses().Coordinator(), "procs");
}

void BM_RawLevelDBCounter(benchmark::State& st) {
  Raw& raw = RawDB();
  const std::string key = CounterKey(st.thread_index()) + "raw" + std::to_string(runSeq++);
  int64_t n = 0, failed = 0;
  for (auto _ : st) {
    n++;
    char v[8];
    for (int b = 0; b < 8; b++) v[b] = static_cast<char>(n >> (56 - 8 * b));
    leveldb::WriteBatch wb;
    wb.Put(key, leveldb::Slice(v, 8));
    if (!raw.db->Write(leveldb::WriteOptions(), &wb).ok()) failed++;
  }
  Report(st, failed);
}

void RunCounter(benchmark::State& st, ClusterNode& node) {
  vask::level1::Level1& l1 = node.svc->level1();
  // Every thread its own counter: the cached path after the first step.
  const std::string key = CounterKey(st.thread_index()) + "n" + std::to_string(runSeq++);
  int64_t failed = 0;
  for (auto _ : st) {
    if (!l1.GetAndIncrKey(key).ok()) failed++;
  }
  Report(st, failed);
}

void BM_CounterStandAlone(benchmark::State& st) { RunCounter(st, StandAlone()); }
void BM_CounterThreeNodes(benchmark::State& st) { RunCounter(st, *ThreeNodes().n[0]); }
void BM_CounterThreeProcesses(benchmark::State& st) {
  RunCounter(st, ThreeProcesses().Coordinator());
}

BENCHMARK(BM_RawLevelDBBatch)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_BatchStandAlone)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_BatchThreeNodes)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_BatchThreeProcesses)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_RawLevelDBCounter)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_CounterStandAlone)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_CounterThreeNodes)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_CounterThreeProcesses)->Threads(1)->Threads(50)->UseRealTime();

}  // namespace
