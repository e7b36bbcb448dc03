// The table layer on a stand-alone node (cluster core, binary log and local
// store as the node runs them, bound by level2::Init) against raw LevelDB doing
// the same store work in the same run:
//   Insert of a row of three columns and two indexes  vs  one WriteBatch per
//     row of the same keys and values: the row (in its envelope), the two index
//     entries, the index stub and the three counters;
//   SelectById of a stored row  vs  a Get of the row's key.
// Each at 1 and 50 concurrent callers (real time; items per second is the
// figure to compare). Run: make bench
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level1/row_envelope.h"
#include "level2/init.h"
#include "level2/level2.h"
#include "raw_leveldb.h"
#include "stub/serialize.h"
#include "util/thrift_codec.h"

namespace {

using vask::level2::Level2;
using vask::level2::Stub;

constexpr int64_t kPreload = 100000;  // rows read by the SelectById benchmarks
const std::string kTable = "bench";

using vask::bench::TempDir;

std::string KeyName() {
  return std::to_string(::crc32(0, reinterpret_cast<const Bytef*>(kTable.data()), kTable.size()));
}
std::string BE8(int64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

Stub Row(int64_t k, int64_t id = 0) {
  Stub s;
  s.Tablename = kTable;
  s.ID = id;
  s.__set_Field({{"item", "item" + std::to_string(k)},
                 {"shop", "shop" + std::to_string(k % 100)},
                 {"qty", std::to_string(k * 7)}});
  return s;
}

// A stand-alone running node with the table defined.
struct Node {
  vask::level1::testing::ClusterNode n{[] {
    vask::level1::testing::ClusterOpts o;
    o.clus = 0;
    return o;
  }()};
  std::shared_ptr<Level2> l2;
  Node() {
    // The store's own settings, which Raw below mirrors (32 MiB block cache,
    // 16 MiB write buffer), not the test fixture's small store.
    n.node.EditOptions([](vask::sys::Options& o) { o.DBBUFFER = 64 * vask::sys::MB; });
    n.Start();
    l2 = vask::level2::Init(n.node, *n.svc, &n.logs->LoggerError);
    n.node.SYS_STAT.store(vask::sys::RUN);
    Stub def;
    def.Tablename = kTable;
    def.__set_Field({{"item", ""}, {"shop", ""}, {"qty", ""}});
    def.__set_Idx({{"item", 0}, {"shop", 0}});
    if (l2->CreateTable(def)) abort();
  }
  ~Node() {
    l2.reset();
    n.Stop();
  }
};

// Raw LevelDB with the store's settings (bloom filter 10 bits, 1024 open
// files, 32 MiB block cache, 16 MiB write buffer, no sync).
struct Raw : vask::bench::RawLevelDB {
  std::atomic<int64_t> ids{0};
  Raw() : RawLevelDB(16 << 20) {}
  // The keys and values an insert of row k with id `id` writes.
  void Insert(int64_t k) {
    const int64_t id = ++ids;
    const std::string c = KeyName();
    Stub r = Row(k, id);
    vask::stub::DataBeen env;
    env.IsLocal = true;
    env.Value = vask::stub::EncodeTableStub(r).value();
    const std::string item = r.Field["item"], shop = r.Field["shop"];
    const std::string itemEntry = "2_1_" + c + "_item_" + item + "_1";
    const std::string shopEntry = "2_1_" + c + "_shop_" + shop + "_" + std::to_string(id / 100 + 1);
    vask::stub::IdxStub st;
    st.__set_IdxMap({{"item", itemEntry}, {"shop", shopEntry}});
    leveldb::WriteBatch b;
    b.Put("2_2_" + c + "_id", BE8(id));
    b.Put("2_2_" + c + "_item_" + item, BE8(1));
    b.Put("2_2_" + c + "_shop_" + shop, BE8(id / 100 + 1));
    b.Put("2_0_" + c + "_id_" + std::to_string(id), vask::level1::EncodeDataBean(env).value());
    b.Put(itemEntry, BE8(id));
    b.Put(shopEntry, BE8(id));
    b.Put("2_3_" + c + "_id_" + std::to_string(id), vask::util::TEncode(st).value());
    if (!db->Write(leveldb::WriteOptions(), &b).ok()) abort();
  }
};

// One environment per benchmark run, made by thread 0 before the timing loop
// (the loop's start is a barrier for all threads) and dropped after it.
template <class Env>
struct Shared {
  static inline Env* env = nullptr;
  static inline std::atomic<int64_t> next{0};
};

void BM_TableInsert(benchmark::State& st) {
  using S = Shared<Node>;
  if (st.thread_index() == 0) {
    S::env = new Node();
    S::next = 0;
  }
  int64_t failed = 0;
  for (auto _ : st) {
    if (!S::env->l2->Insert(0, Row(S::next++)).ok()) failed++;
  }
  if (failed > 0) st.SkipWithError("insert failed");
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    delete S::env;
    S::env = nullptr;
  }
}

void BM_RawLevelDBInsertKeys(benchmark::State& st) {
  using S = Shared<Raw>;
  if (st.thread_index() == 0) {
    S::env = new Raw();
    S::next = 0;
  }
  for (auto _ : st) S::env->Insert(S::next++);
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    delete S::env;
    S::env = nullptr;
  }
}

// The SelectById environments keep their preloaded stores across runs.
Node* ReadNode() {
  static Node* n = [] {
    auto* x = new Node();
    std::vector<std::thread> ts;
    std::atomic<int64_t> k{0};
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&] {
        for (int64_t i = k++; i < kPreload; i = k++) {
          if (!x->l2->Insert(0, Row(i)).ok()) abort();
        }
      });
    }
    for (auto& t : ts) t.join();
    return x;
  }();
  return n;
}
Raw* ReadRaw() {
  static Raw* r = [] {
    auto* x = new Raw();
    for (int64_t i = 0; i < kPreload; i++) x->Insert(i);
    return x;
  }();
  return r;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

void BM_TableSelectById(benchmark::State& st) {
  static Node* n = nullptr;
  if (st.thread_index() == 0) n = ReadNode();
  uint64_t i = Mix(st.thread_index() + 1);
  int64_t failed = 0;
  for (auto _ : st) {
    const int64_t id = static_cast<int64_t>(Mix(++i) % kPreload) + 1;
    Stub q;
    q.Tablename = kTable;
    q.ID = id;
    vask::Result<Stub> r = n->l2->SelectById(0, q);
    if (!r.ok()) failed++;
    benchmark::DoNotOptimize(r);
  }
  if (failed > 0) st.SkipWithError("select failed");
  st.SetItemsProcessed(st.iterations());
}

void BM_RawLevelDBGetRow(benchmark::State& st) {
  static Raw* r = nullptr;
  if (st.thread_index() == 0) r = ReadRaw();
  const std::string prefix = "2_0_" + KeyName() + "_id_";
  uint64_t i = Mix(st.thread_index() + 1);
  std::string out;
  int64_t failed = 0;
  for (auto _ : st) {
    const int64_t id = static_cast<int64_t>(Mix(++i) % kPreload) + 1;
    if (!r->db->Get(leveldb::ReadOptions(), prefix + std::to_string(id), &out).ok()) failed++;
    benchmark::DoNotOptimize(out);
  }
  if (failed > 0) st.SkipWithError("get failed");
  st.SetItemsProcessed(st.iterations());
}

// The store's own share of a read: a Get of the same row keys straight from
// the node's local store (the one SelectById reads), below the table layer and
// the cluster core. SelectById's time minus this one is what those layers
// add; this one against BM_RawLevelDBGetRow is the difference of the two
// stores' contents (the node's holds the counters' rewrites and its own keys).
void BM_NodeStoreGetRow(benchmark::State& st) {
  static Node* n = nullptr;
  if (st.thread_index() == 0) n = ReadNode();
  const std::string prefix = "2_0_" + KeyName() + "_id_";
  uint64_t i = Mix(st.thread_index() + 1);
  int64_t failed = 0;
  for (auto _ : st) {
    const int64_t id = static_cast<int64_t>(Mix(++i) % kPreload) + 1;
    vask::Result<std::string> v = n->n.svc->level0()->Get(prefix + std::to_string(id));
    if (!v.ok()) failed++;
    benchmark::DoNotOptimize(v);
  }
  if (failed > 0) st.SkipWithError("get failed");
  st.SetItemsProcessed(st.iterations());
}

// Where an insert's time goes: the cluster core's parts of it on the same node
// (one counter step, and one Batch of the row's four keys), one caller.
void BM_NodeCounterStep(benchmark::State& st) {
  Node x;
  vask::level1::Level1& l1 = x.n.svc->level1();
  int64_t k = 0;
  for (auto _ : st) {
    if (!l1.GetAndIncrKey("2_2_" + KeyName() + "_shop_shop" + std::to_string(k++ % 100)).ok()) {
      st.SkipWithError("counter failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_NodeBatchOfARow(benchmark::State& st) {
  Node x;
  vask::level1::Level1& l1 = x.n.svc->level1();
  Raw shape;  // only for the values' shapes
  const std::string c = KeyName();
  const std::string row = vask::stub::EncodeTableStub(Row(1, 1)).value();
  int64_t id = 1000000;
  for (auto _ : st) {
    ++id;
    const std::string ids = std::to_string(id);
    if (l1.Batch(1,
                 {{"2_0_" + c + "_id_" + ids, row},
                  {"2_1_" + c + "_item_item" + ids + "_1", BE8(id)},
                  {"2_1_" + c + "_shop_shop1_" + ids, BE8(id)},
                  {"2_3_" + c + "_id_" + ids, std::string(60, 'x')}},
                 {})) {
      st.SkipWithError("batch failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_TableInsert)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_RawLevelDBInsertKeys)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_TableSelectById)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_RawLevelDBGetRow)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_NodeStoreGetRow)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_NodeCounterStep)->UseRealTime();
BENCHMARK(BM_NodeBatchOfARow)->UseRealTime();
