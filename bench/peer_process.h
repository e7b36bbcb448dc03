// Cluster nodes of a benchmark run as separate processes, as deployed: the
// benchmark's own node (the coordinator, on which the writers call Level1)
// lives in the benchmark process, and each peer is the benchmark binary run
// again in peer mode (bench_main.cc), its own process with its own malloc,
// LevelDB background thread and threads, linked to the coordinator over
// 127.0.0.1.
//
//   PeerProcesses& p = ...;          // once, kept for the whole run
//   if (Error e = p.Start(2)) ...;   // coordinator up, two peers linked, all RUN
//   p.Coordinator().svc->level1().Batch(...);
//   p.Stop();                        // also done by the destructor
//
// The cluster password is drawn at random for the run and handed to each peer
// on its standard input (never on its command line or in a file); the key
// pair is the one the test fixtures generate at run time, written into each
// peer's data directory before it starts. Every peer's files live in one
// temporary directory of the run, removed by Stop. A peer ends when its
// standard input closes: at Stop, or when the benchmark process ends in any
// way (its pipe's write end goes with it); the peer then removes its own
// directory before it exits.
//
// Not thread-safe: one thread starts and stops it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "level1/cluster_fixture.h"
#include "sys/error.h"

namespace vask::bench {

// The argument that makes the benchmark binary a peer:
//   vask_bench --vask-bench-peer <coordinator address> <peer directory> <nodes>
inline constexpr const char* kPeerModeArg = "--vask-bench-peer";

// Group commit knobs from the environment (VASK_BENCH_GROUP_LEADERS,
// VASK_BENCH_GROUP_MAX), applied to one node; the peers inherit them.
void ApplyGroupEnv(level1::testing::ClusterNode& n);

// The peer mode's main: runs one node until its standard input closes.
int RunPeer(int argc, char** argv);

class PeerProcesses {
 public:
  PeerProcesses() = default;
  ~PeerProcesses() { Stop(); }
  PeerProcesses(const PeerProcesses&) = delete;
  PeerProcesses& operator=(const PeerProcesses&) = delete;

  // Starts the coordinator and `peers` peer processes joined to it; returns
  // once every node is RUN with all the others linked (bounded). On an error
  // everything started is stopped again.
  Error Start(int peers);
  // Stops the coordinator, ends the peers (bounded, then kill -9), reaps them
  // and removes the run's directory. Idempotent.
  void Stop();

  level1::testing::ClusterNode& Coordinator() { return *coord_; }
  // The peers' store directories (each holds LevelDB's own LOG).
  std::vector<std::string> PeerStoreDirs() const;

 private:
  struct Peer {
    pid_t pid = -1;
    int toPeer = -1;  // write end of the peer's standard input
    std::string dir;
  };
  Error startPeer(int i, int nodes, const std::string& password);
  bool peersAlive();

  std::string runDir_;
  std::unique_ptr<level1::testing::ClusterNode> coord_;
  std::vector<Peer> peers_;
};

}  // namespace vask::bench
