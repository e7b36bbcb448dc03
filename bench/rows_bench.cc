// Row updates and inserts on three nodes of this process (linked over
// 127.0.0.1, each with its table layer bound by level2::Init), with and
// without the ordering of one key's writes in the same run:
//   ordered:   Level2 as the node runs it: an update runs on its row key's
//              executing node (forwarded there from the other nodes);
//   unordered: a second Level2 over the same node and cluster core whose
//              ClusterApi has no executing-node choice, so every node runs
//              its own callers' updates (the table layer before the ordering;
//              it still makes the update's re-read of its row).
// BM_UpdateOneNode: 50 writers through node 0; BM_UpdateSpread: writer t
// through node t % 3; BM_InsertSpread: inserts spread the same way. Each
// writer updates rows of its own (no two writers on one row), changing an
// indexed column, so the figures are the cost of the routing alone. Real
// time; items per second is the figure to compare.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level2/init.h"
#include "level2/level2.h"

namespace {

using vask::level1::testing::ClusterNode;
using vask::level1::testing::ClusterOpts;
using vask::level1::testing::WaitFor;
using vask::level2::Level2;
using vask::level2::Stub;

const std::string kTable = "rowsbench";
constexpr int kRowsPerWriter = 20;
constexpr int kWriters = 50;

Stub Row(std::map<std::string, std::string> f, int64_t id = 0) {
  Stub s;
  s.Tablename = kTable;
  s.ID = id;
  s.__set_Field(std::move(f));
  s.__set_Idx({{"k", 0}});
  return s;
}

struct Member {
  std::unique_ptr<ClusterNode> n;
  std::shared_ptr<Level2> ordered;
  std::unique_ptr<Level2> unordered;
};

struct Three {
  std::vector<std::unique_ptr<Member>> m;
  std::vector<int64_t> ids;  // kWriters * kRowsPerWriter rows, writer-major
  Three() {
    for (int i = 0; i < 3; i++) {
      auto mem = std::make_unique<Member>();
      Member* raw = mem.get();
      ClusterOpts o;
      o.stateDriver = true;
      o.stateTick = std::chrono::milliseconds(100);
      o.beforeServe = [raw](vask::level1::VnetService& svc) {
        raw->ordered = vask::level2::Init(raw->n->node, svc, nullptr);
      };
      mem->n = std::make_unique<ClusterNode>(o);
      mem->n->Start();
      m.push_back(std::move(mem));
    }
    (void)m[1]->n->svc->client2Serve(m[0]->n->Addr());
    (void)m[2]->n->svc->client2Serve(m[0]->n->Addr());
    if (!WaitFor(
            [&] {
              for (auto& x : m) {
                if (x->n->Peers() != 2 || !x->n->node.IsRUN()) return false;
                if (x->n->svc->nodeWare().GetAllRunUUID().size() != 3) return false;
              }
              return true;
            },
            std::chrono::seconds(60))) {
      abort();
    }
    Stub def;
    def.Tablename = kTable;
    def.__set_Field({{"k", ""}, {"a", ""}, {"b", ""}});
    def.__set_Idx({{"k", 0}});
    if (m[0]->ordered->CreateTable(def)) abort();
    for (auto& x : m) {
      vask::level2::ClusterApi api = x->ordered->api;
      api.ExcuNode = nullptr;
      x->unordered = std::make_unique<Level2>(x->n->node, std::move(api), nullptr);
    }
    if (!WaitFor(
            [&] {
              for (auto& x : m) {
                x->unordered->loadtableInfo();
                if (!x->ordered->Vask.GetTable(kTable) || !x->unordered->Vask.GetTable(kTable)) {
                  return false;
                }
              }
              return true;
            },
            std::chrono::seconds(30))) {
      abort();
    }
    for (int i = 0; i < kWriters * kRowsPerWriter; i++) {
      vask::Result<int64_t> id = m[0]->ordered->Insert(0, Row({{"k", "x"}, {"a", "0"}}));
      if (!id.ok()) abort();
      ids.push_back(id.value());
    }
  }
  Level2& L(int node, bool ordered) { return ordered ? *m[node]->ordered : *m[node]->unordered; }
};

Three& Nodes() {
  static Three* t = new Three();  // lives until the process ends
  return *t;
}

void Updates(benchmark::State& st, bool spread, bool ordered) {
  Three& t = Nodes();
  const int w = st.thread_index() % kWriters;
  Level2& l2 = t.L(spread ? w % 3 : 0, ordered);
  int64_t i = 0;
  for (auto _ : st) {
    const int64_t id = t.ids[w * kRowsPerWriter + i % kRowsPerWriter];
    const std::string v = std::to_string(i++);
    if (l2.Update(0, Row({{"a", v}, {"k", i % 2 ? "x" : "y"}}, id))) {
      st.SkipWithError("update failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void Inserts(benchmark::State& st, bool ordered) {
  Three& t = Nodes();
  Level2& l2 = t.L(st.thread_index() % 3, ordered);
  for (auto _ : st) {
    if (!l2.Insert(0, Row({{"k", "z"}, {"a", "1"}})).ok()) {
      st.SkipWithError("insert failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_UpdateOneNode_Unordered(benchmark::State& st) { Updates(st, false, false); }
void BM_UpdateOneNode_Ordered(benchmark::State& st) { Updates(st, false, true); }
void BM_UpdateSpread_Unordered(benchmark::State& st) { Updates(st, true, false); }
void BM_UpdateSpread_Ordered(benchmark::State& st) { Updates(st, true, true); }
void BM_InsertSpread_Unordered(benchmark::State& st) { Inserts(st, false); }
void BM_InsertSpread_Ordered(benchmark::State& st) { Inserts(st, true); }

}  // namespace

BENCHMARK(BM_UpdateOneNode_Unordered)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_UpdateOneNode_Ordered)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_UpdateSpread_Unordered)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_UpdateSpread_Ordered)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_InsertSpread_Unordered)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_InsertSpread_Ordered)->Threads(kWriters)->UseRealTime();
