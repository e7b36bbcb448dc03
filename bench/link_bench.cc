// Round trips of an awaited request between two nodes of one process over a
// loopback cluster link: node A sends a Pon3 request to node B, whose handler
// answers it; A's caller waits for the answer (and B for the acknowledgement
// of its answer, merged). Measured at 1 and 64 concurrent callers.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "level1/cluster_fixture.h"
#include "level1/link/ivnet_serv.h"
#include "level1/txmessage.h"

namespace {

using vask::level1::testing::ClusterNode;

class Echo : public vask::level1::MessageHandlers {
 public:
  explicit Echo(vask::level1::VnetService& s) : s_(s) {}
  void Pon3(const std::shared_ptr<vask::level1::vkContext>& vc, std::string_view bytes, int64_t id,
            bool) override {
    auto pb = vask::level1::DecodePonBean(bytes);
    if (pb.ok()) s_.responeSingleTx(pb.value(), vc->RemoteUuid(), id);
  }

 private:
  vask::level1::VnetService& s_;
};

struct Pair {
  ClusterNode a, b;
  std::unique_ptr<Echo> echo;
  Pair() {
    a.Start();
    b.Start();
    echo = std::make_unique<Echo>(*b.svc);
    b.svc->link().SetHandlers(echo.get());
    (void)a.svc->client2Serve(b.Addr());
    vask::level1::testing::WaitFor([&] { return a.Peers() == 1 && b.Peers() == 1; });
  }
};

Pair& Nodes() {
  static Pair* p = new Pair();  // lives until the process ends
  return *p;
}

void BM_LinkRoundTrip(benchmark::State& state) {
  Pair& p = Nodes();
  vask::level1::PonBean pb;
  pb.Ptype = 7;
  pb.Txid = 1;
  const int64_t peer = p.b.Id();
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = p.a.svc->requestSingleTx(pb, peer);
    if (!r.first) failed++;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_LinkRoundTrip)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
