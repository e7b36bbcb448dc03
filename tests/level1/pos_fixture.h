// A cluster of in-process nodes with their counters and cluster reads bound
// (SyncPos), and node states set by the test (the state machine is not run).
//
//   PosCluster c(3);            // linked full mesh, every node READY
//   c.SetAll(sys::RUN);         // returns once every view agrees
//   Result<int64_t> v = c.pos(0).GetAndIncrKey("k");
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level1/core/syncpos.h"
#include "level1/node_choice.h"

namespace vask::level1::testing {

class PosCluster {
 public:
  // n nodes; clus is option clus of each (0: stand-alone, then n must be 1).
  explicit PosCluster(int n, int clus = 1,
                      std::chrono::milliseconds read = std::chrono::milliseconds(3000)) {
    for (int i = 0; i < n; ++i) {
      ClusterOpts o;
      o.clus = clus;
      o.attempt = std::chrono::milliseconds(500);
      auto c = std::make_unique<ClusterNode>(o);
      c->node.EditOptions([&](sys::Options& op) {
        op.ReadTimeout = read;
        op.WaitTimeout = read;
      });
      c->Start();
      auto p = std::make_unique<SyncPos>(c->node, *c->svc, &c->logs->Logger, &c->logs->LoggerError);
      BindSyncPos(*p, c->svc->core(), c->svc->handlers());
      nodes_.push_back(std::move(c));
      pos_.push_back(std::move(p));
    }
    for (int i = 1; i < n; ++i) (void)nodes_[i]->svc->client2Serve(nodes_[0]->Addr());
    std::vector<ClusterNode*> all;
    for (auto& c : nodes_) all.push_back(c.get());
    linked = WaitMeshSettled(all);
  }
  ~PosCluster() {
    for (auto& c : nodes_) c->Stop();  // nothing calls SyncPos afterwards
    pos_.clear();
    nodes_.clear();
  }

  int size() const { return static_cast<int>(nodes_.size()); }
  ClusterNode& node(int i) { return *nodes_[i]; }
  SyncPos& pos(int i) { return *pos_[i]; }
  int64_t id(int i) { return nodes_[i]->Id(); }
  int indexOf(int64_t uuid) {
    for (int i = 0; i < size(); ++i) {
      if (id(i) == uuid) return i;
    }
    return -1;
  }

  // Sets node i's state; with wait, returns once every node sees the states.
  bool Set(int i, sys::STATTYPE st, bool wait = true) {
    nodes_[i]->node.SYS_STAT.store(st);
    return !wait || Converged();
  }
  bool SetAll(sys::STATTYPE st) {
    for (int i = 0; i < size(); ++i) Set(i, st, false);
    return Converged();
  }
  // Every node's running set is the set of nodes in RUN.
  bool Converged() {
    return WaitFor([&] {
      std::set<int64_t> want;
      for (int i = 0; i < size(); ++i) {
        if (nodes_[i]->node.IsRUN()) want.insert(id(i));
      }
      for (int i = 0; i < size(); ++i) {
        std::vector<int64_t> r = nodes_[i]->svc->nodeWare().GetAllRunUUID();
        std::set<int64_t> got(r.begin(), r.end());
        std::set<int64_t> expect = want;
        if (!nodes_[i]->node.IsRUN()) expect.erase(id(i));
        if (got != expect) return false;
      }
      return true;
    });
  }

  // The executing node (index) of key over the nodes in RUN.
  int Executing(const std::string& key) {
    std::vector<int64_t> run;
    for (int i = 0; i < size(); ++i) {
      if (nodes_[i]->node.IsRUN()) run.push_back(id(i));
    }
    return indexOf(pon(nodes_[0]->node, run).ExcuNode(key));
  }

  // A key whose executing node over all nodes is node i.
  std::string KeyExecutedBy(int i, const std::string& prefix = "3_1_ctr") {
    std::vector<int64_t> all;
    for (int j = 0; j < size(); ++j) all.push_back(id(j));
    pon choice(nodes_[0]->node, all);
    for (int k = 0;; ++k) {
      std::string key = prefix + std::to_string(k);
      if (choice.ExcuNode(key) == id(i)) return key;
    }
  }

  bool linked = false;

 private:
  std::vector<std::unique_ptr<ClusterNode>> nodes_;
  std::vector<std::unique_ptr<SyncPos>> pos_;
};

}  // namespace vask::level1::testing
