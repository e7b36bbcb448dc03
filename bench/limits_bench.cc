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
  // Twice as many addresses as the table holds, in turn: each one comes back
  // only after n others pushed it out, so every failure is a new address.
  std::vector<std::string> addrs;
  for (int64_t j = 0; j < 2 * n; ++j) addrs.push_back(Addr(j));
  size_t i = 0;
  for (; i < static_cast<size_t>(n); ++i) t.Failed(addrs[i], now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Failed(addrs[i++ % addrs.size()], now));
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
