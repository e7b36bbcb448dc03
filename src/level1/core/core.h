// Core: the cluster core of one node as far as the link needs it: the fresh-id
// source, the one timer service, the elastic handler pool, the reply registries,
// the set of removed nodes' addresses (delNodeMap) and the peer registry
// (NodeWare). It is the LinkHost of the node's link layer: the handshake
// registers and removes links through it, and the link's readers deliver
// acknowledgements and answers into it.
//
//   Core core(node, logger, errLog);        // timers and pool start here
//   LinkLayer link(node, core, core.timers(), core.pool(), cfg);
//   ...
//   link.Shutdown(); core.Shutdown();       // links first, then timers and pool
//
// One Core per node (the cluster service owns it). Thread safety: every method
// may be called from any thread. The reply seams run on a link's reader and
// never block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/map.h"
#include "level1/core/nodeware.h"
#include "level1/core/responders.h"
#include "level1/core/task.h"
#include "level1/core/timers.h"
#include "level1/link/handler_pool.h"
#include "level1/link/link_host.h"
#include "level1/txid.h"
#include "sys/node.h"

namespace vask::level1 {

class Core : public LinkHost {
 public:
  // timers: the timer service to use (tests pass a manual one); null makes the
  // real one.
  Core(sys::Node& node, logging::Logging* logger, logging::Logging* errLog,
       std::unique_ptr<Timers> timers = nullptr, CoreTiming timing = {});
  ~Core() override;

  NodeWare& nodeWare() { return *ware_; }
  Timers& timers() { return *timers_; }
  HandlerPool& pool() { return *pool_; }
  TxIds& ids() { return *ids_; }
  ReplyRegistries& replies() { return replies_; }
  container::MapL<std::string, uint8_t>& delNodeMap() { return delNodeMap_; }
  // Transactions: the slots through which tasks and responders reach the log
  // administrator, the state machine and the counter cache (filled at start-up),
  // the task registry and the responders.
  TxSeams& txSeams() { return txSeams_; }
  TaskWare& taskWare() { return *taskWare_; }
  Responders& responders() { return *responders_; }

  // Seam of the node state machine (a later part): re-check the state after a
  // link loss. Empty: nothing.
  std::function<void()> onLinkLost;

  // Releases the callers that wait in the registry's primitives (NodeWare::
  // Shutdown), then stops the timer service and the handler pool (after the
  // link layer's Shutdown). Idempotent.
  void Shutdown();

  // ---- LinkHost ----
  Error add(const std::shared_ptr<vkContext>& vc) override;
  void del(const std::shared_ptr<vkContext>& vc) override;
  bool hasUUID(int64_t uuid) override;
  void setStat(int64_t uuid, int8_t stat) override;
  bool isRegistered(const std::shared_ptr<vkContext>& vc) override;
  Node GetUUIDNode() override;
  std::vector<int64_t> GetRemoteUUIDS() override;
  std::vector<std::shared_ptr<vkContext>> GetAllVkContext() override;
  void _SyncTx(int64_t syncId, int8_t result) override;
  void _ReplyPon3(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes,
                  int64_t id) override;
  void _ReplyPullData(const std::shared_ptr<vkContext>& vc, int64_t id,
                      const LogDataBean& ldb) override;
  void _ReplyProxy(const std::shared_ptr<vkContext>& vc, int64_t id,
                   std::string_view paramData) override;
  void _ReplyToken(const std::shared_ptr<vkContext>& vc, int64_t id, const TokenTrans& tt) override;
  bool inDelNodeMap(const std::string& addr) override;
  Error connectCheck(const std::string& addr) override;
  void checkAndResetStat() override;

 private:
  sys::Node& node_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<HandlerPool> pool_;
  std::unique_ptr<TxIds> ids_;
  ReplyRegistries replies_;
  container::MapL<std::string, uint8_t> delNodeMap_;
  std::unique_ptr<NodeWare> ware_;
  TxSeams txSeams_;
  std::unique_ptr<TxPeers> txPeers_;
  std::unique_ptr<TaskWare> taskWare_;
  std::unique_ptr<Responders> responders_;
  std::atomic<bool> down_{false};
};

}  // namespace vask::level1
