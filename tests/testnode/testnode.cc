// vask-testnode: a test-only program. It takes the options of vask followed by
// any number of "-join ADDR", starts the node exactly as vask does, and then
// joins each address with the hook Client2Serve, retrying until the address is
// linked or the process ends. Tests run nodes as separate processes with it.
// "-timescale N" divides the cluster link's heartbeat and pauses by N.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main_run.h"
#include "rell/socket.h"
#include "sys/node.h"

namespace {

// True once a registered peer has the address (the handshake went through).
bool Registered(vask::sys::Node& node, const std::string& addr) {
  if (!node.hooks.GetRemoteNode) return false;
  for (const auto& r : node.hooks.GetRemoteNode()) {
    if (r.Addr == addr) return true;
  }
  return false;
}

// True once the node's own cluster listener takes a connection: the cluster
// service starts last, after the local store has loaded the node id and the
// cluster keys that a join uses.
bool Serving(vask::sys::Node& node) {
  vask::rell::TConfiguration c;
  c.ConnectTimeout = std::chrono::seconds(1);
  vask::rell::TSocket s(vask::rell::tcpAddr(node.live.ADDR()), c);
  if (s.Open()) return false;
  (void)s.Close();
  return true;
}

void JoinAll(vask::sys::Node& node, std::vector<std::string> addrs) {
  // Joining is an operator action on a started node: wait for the start.
  while (!Serving(node)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const std::string& addr : addrs) {
    // Until the cluster service listens the hook answers with an error; so
    // does a peer that is not up yet. An open socket is not yet a link: the
    // peer may refuse the handshake for a while (it still holds the link of
    // this node's previous run), so the join is repeated until registered.
    while (!Registered(node, addr)) {
      if (node.hooks.Client2Serve) (void)node.hooks.Client2Serve(addr);
      for (int i = 0; i < 20 && !Registered(node, addr); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::vector<std::string> joins;
  long scale = 1;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && (std::strcmp(argv[i], "-join") == 0 || std::strcmp(argv[i], "--join") == 0) &&
        i + 1 < argc) {
      joins.push_back(argv[++i]);
      continue;
    }
    if (i > 0 && std::strcmp(argv[i], "-timescale") == 0 && i + 1 < argc) {
      scale = std::max(1L, std::strtol(argv[++i], nullptr, 10));
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  vask::RunHooks hooks;
  hooks.cluster = [scale](vask::level1::ServiceConfig& cfg) {
    cfg.linkTiming.heartbeat /= scale;
    cfg.linkTiming.pauseUnit /= scale;
  };
  hooks.started = [joins](vask::sys::Node& node) {
    if (joins.empty()) return;
    std::thread([&node, joins] { JoinAll(node, joins); }).detach();
  };
  return vask::RunNode(static_cast<int>(args.size()) - 1, args.data(), hooks);
}
