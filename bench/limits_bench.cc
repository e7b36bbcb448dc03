// The client service's login throttle with its table of addresses full: each
// failed login from a new address (IPv6 hosts with many networks) pushes out
// the oldest one; a check from an address it remembers is a lookup.
// Run: build-bench/bench/vask_bench --benchmark_filter=LoginThrottle
//
//   BM_LoginThrottleNewAddrFull/N   a failure from a new address, N remembered
//   BM_LoginThrottleReserveFull/N   a login check of a remembered address
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vkcli/limits.h"

namespace {

using vask::vkcli::LoginThrottle;
using vask::vkcli::TimePoint;

std::string Addr(int64_t i) { return "2001:db8:" + std::to_string(i) + "::/64"; }

LoginThrottle::Config Full(int64_t n) {
  LoginThrottle::Config c;
  c.maxAddrs = static_cast<size_t>(n);
  return c;
}

void BM_LoginThrottleNewAddrFull(benchmark::State& state) {
  const int64_t n = state.range(0);
  LoginThrottle t(Full(n));
  TimePoint now{};
  int64_t i = 0;
  for (; i < n; ++i) t.Failed(Addr(i), now);
  std::vector<std::string> fresh;
  for (int64_t j = 0; j < 4096; ++j) fresh.push_back(Addr(n + j));
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Failed(fresh[static_cast<size_t>(i++ % 4096)], now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginThrottleNewAddrFull)->Arg(1024)->Arg(65536);

void BM_LoginThrottleReserveFull(benchmark::State& state) {
  const int64_t n = state.range(0);
  LoginThrottle t(Full(n));
  TimePoint now{};
  for (int64_t i = 0; i < n; ++i) t.Failed(Addr(i), now);
  const std::string probe = Addr(n / 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Reserve(probe, now).ok);
    now += std::chrono::seconds(3);  // past the probe's gap: never refused
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginThrottleReserveFull)->Arg(1024)->Arg(65536);

}  // namespace
