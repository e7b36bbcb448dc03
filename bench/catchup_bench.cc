// Catch-up between two nodes of one process over a loopback cluster link: node
// A holds N committed batches in its binary log; node B pulls and applies them
// (pullData: transfer, gunzip, re-log, store). Beside it, the same batches put
// into raw LevelDB as one WriteBatch each. Counter "records" = batches per second.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level1/core/vklog.h"
#include "level1/link/ivnet_serv.h"

namespace {

using namespace vask::level1;
using vask::level1::testing::ClusterNode;
using vask::level1::testing::WaitFor;

constexpr int kRows = 10;      // puts per batch
constexpr int kValue = 200;    // bytes per value

// Data depends only on rec, so both benchmarks write identical batches. Keys never repeat between
// batches: rec 3 gives rows 30 to 39.
std::map<std::string, std::string> Puts(int64_t rec) {
  std::map<std::string, std::string> m;
  for (int r = 0; r < kRows; r++) {
    std::string v(kValue, static_cast<char>('a' + (rec + r) % 26));
    // Eight letters make way for at most eight digits, so a shorter number shortens the value: rec
    // 1, r 0 puts in "100" and leaves 195 bytes.
    v.replace(0, 8, std::to_string(rec * 100 + r).substr(0, 8));
    m["2_0_bench_id_" + std::to_string(rec * kRows + r)] = v;
  }
  return m;
}

class Serve : public MessageHandlers {
 public:
  explicit Serve(LogAdmin& vk) : vk_(vk) {}
  void PullData(const std::shared_ptr<vkContext>& vc, int64_t id, const LogDataBean& l) override {
    // Requests of Type 2 are dropped here; the others are answered to the node that sent them.
    if (l.Type != 2) vk_.ServePullData(vc->RemoteUuid(), id, l);
  }

 private:
  LogAdmin& vk_;
};

// Member order matters: vk is built on the node, files, store and link, so it is declared after
// them and destroyed before them.
struct Side {
  ClusterNode n;
  std::unique_ptr<LogFiles> files;
  std::unique_ptr<KVStore> store;
  std::unique_ptr<PeerLink> link;
  std::unique_ptr<LogAdmin> vk;
  std::unique_ptr<Serve> serve;
  Side() {
    n.node.EditOptions([](vask::sys::Options& o) { o.BINLOGSIZE = 16; });
    n.Start();
    files = NewLogFiles(*n.logs);
    store = NewLevel0Store(*n.l0);
    link = NewPeerLink(n.svc->nodeWare());
    vk = std::make_unique<LogAdmin>(n.node, *files, *store, link.get(), nullptr, nullptr);
    serve = std::make_unique<Serve>(*vk);
    n.svc->link().SetHandlers(serve.get());
  }
};

void BM_CatchUpPullAndApply(benchmark::State& st) {
  const int64_t N = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    auto a = std::make_unique<Side>();
    auto b = std::make_unique<Side>();
    // The log is filled while the nodes are still unlinked, so B can get these batches only once
    // the link is up.
    for (int64_t i = 1; i <= N; i++) {
      PonBean pb;
      pb.Txid = i;
      pb.Batch.__set_Kvmap(Puts(i));
      // Setting Kvmap marks only the inner field; Thrift's flag for Batch itself has to be raised
      // by hand.
      pb.__isset.Batch = true;
      if (a->vk->writePonBean(a->n.node.TimeNano(), pb)) abort();
    }
    if (b->n.svc->client2Serve(a->n.Addr())) abort();
    if (!WaitFor([&] { return a->n.Peers() == 1 && b->n.Peers() == 1; })) abort();
    st.ResumeTiming();
    // The only timed step. False means failure here, the reverse of the calls above.
    if (!b->vk->pullData(a->n.Id())) abort();
    st.PauseTiming();
    // A pull that brought fewer batches would inflate the rate, since the counter assumes N per
    // iteration.
    if (b->vk->SyncCount() != N) abort();
    b.reset();
    a.reset();
    st.ResumeTiming();
  }
  st.counters["records"] =
      benchmark::Counter(static_cast<double>(N * st.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawLevelDBSameBatches(benchmark::State& st) {
  const int64_t N = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    // mkdtemp overwrites the X's in place, so each iteration needs a fresh, writable template.
    char tmpl[] = "/tmp/vask-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    leveldb::Options o;
    o.create_if_missing = true;
    leveldb::DB* p = nullptr;
    if (!leveldb::DB::Open(o, dir, &p).ok()) abort();
    std::unique_ptr<leveldb::DB> db(p);
    // Batches are built before the clock starts, leaving only the writes timed; Puts(1) lands in
    // slot 0.
    std::vector<leveldb::WriteBatch> batches(static_cast<size_t>(N));
    for (int64_t i = 1; i <= N; i++) {
      for (const auto& [k, v] : Puts(i)) batches[static_cast<size_t>(i - 1)].Put(k, v);
    }
    st.ResumeTiming();
    for (auto& wb : batches) db->Write(leveldb::WriteOptions(), &wb);
    st.PauseTiming();
    // The database must be closed before its directory is removed.
    db.reset();
    std::filesystem::remove_all(dir);
    st.ResumeTiming();
  }
  st.counters["records"] =
      benchmark::Counter(static_cast<double>(N * st.iterations()), benchmark::Counter::kIsRate);
}

// 20000 batches make 200000 rows; the millisecond unit affects the printed times, while "records"
// stays per second.
BENCHMARK(BM_CatchUpPullAndApply)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLevelDBSameBatches)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
