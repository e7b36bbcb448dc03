// The benchmark program's main: Google Benchmark's, except that with
// kPeerModeArg first the program is one peer node of a multi-process
// benchmark (see peer_process.h).
#include <benchmark/benchmark.h>

#include <cstring>

#include "peer_process.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], vask::bench::kPeerModeArg) == 0) {
    return vask::bench::RunPeer(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
