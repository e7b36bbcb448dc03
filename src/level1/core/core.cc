/*
 * Builds the cluster core of one node and passes the link layer's calls on to the peer registry.
 * Construction goes from the timers, pool and id source to the registry, then to the adapter
 * through which transaction tasks reach it, and last to the task registry and the responders, each
 * handed what was built before. Answers from a link go straight to the registry on the reader, and
 * for two kinds of answer a pool job then queues the acknowledgement.
 */
#include "level1/core/core.h"

#include "level1/addr.h"
#include "level1/link/vkcontext.h"
#include "level1/recover.h"
#include "level1/txmessage.h"

namespace vask::level1 {

namespace {
// The tasks' view of the peer registry and the send API.
class NodeWarePeers : public TxPeers {
 public:
  explicit NodeWarePeers(NodeWare& w) : w_(w) {}
  std::vector<int64_t> GetAllRunUUID() override { return w_.GetAllRunUUID(); }
  std::vector<int64_t> remoteRunUUID() override { return w_.remoteRunUUID(); }
  std::vector<int64_t> GetRemoteUUIDS() override { return w_.GetRemoteUUIDS(); }
  void setStat(int64_t uuid, sys::STATTYPE stat, int64_t timenano) override {
    w_.setStat(uuid, stat, timenano);
  }
  Error pubSingleTx(const PonBean& pb, int64_t uuid) override {
    return w_.singleBroad(pb, uuid, PON, w_.WaitTimeout(), false);
  }
  void pubSingleTxAsync(const PonBean& pb, int64_t uuid) override {
    w_.sendAsync(pb, PON, uuid, w_.WaitTimeout());
  }
  Error pub2SingleTx(const PonBean& pb, int64_t uuid) override {
    // A failure can come back in two ways: a positive code in ex wins and replaces e, and
    // otherwise e is returned as it is.
    sys::Exception ex;
    Error e = w_.sendPb(ex, pb, PON2, uuid, w_.WaitTimeout(), false);
    if (ex.Code.load() > 0) return Error::Code(ex.Code.load());
    return e;
  }

 private:
  NodeWare& w_;
};
}  // namespace

Core::Core(sys::Node& node, logging::Logging* logger, logging::Logging* errLog,
           std::unique_ptr<Timers> timers, CoreTiming timing)
    : node_(node),
      logger_(logger),
      errLog_(errLog),
      timers_(timers ? std::move(timers) : NewTimers(2)),
      pool_(std::make_unique<HandlerPool>()),
      ids_(std::make_unique<TxIds>(node)),
      ware_(std::make_unique<NodeWare>(node, *ids_, *timers_, replies_, delNodeMap_, logger, errLog,
                                       timing)) {
  ware_->blockingExec = [this](std::function<void()> fn) {
    // fn is not moved into Go, so it is still whole when Go refuses it.
    if (!pool_->Go(fn)) fn();  // pool closing: run here rather than lose it
  };
  // Every syncTxAck of this node runs on a job of the pool (handlers, answers).
  ware_->mergeOnCaller = true;
  txPeers_ = std::make_unique<NodeWarePeers>(*ware_);
  // Until the log administrator binds its own reader, local reads use the hook.
  txSeams_.GetLocal = [&node](const std::string& key) -> Result<std::string> {
    // The hook is looked up at each read, so one set on the node after construction still takes
    // effect.
    if (!node.hooks.Level0Get) return Error::Text("no local store");
    return node.hooks.Level0Get(key);
  };
  taskWare_ = std::make_unique<TaskWare>(node, *timers_, *txPeers_, txSeams_, logger, errLog);
  responders_ = std::make_unique<Responders>(*taskWare_);
}

Core::~Core() { Shutdown(); }

void Core::Shutdown() {
  // The exchange lets one call through, so the destructor after an explicit Shutdown stops nothing
  // twice. A second caller returns at once, without waiting for the first to finish.
  if (down_.exchange(true)) return;
  ware_->Shutdown();  // callers that wait for a timer or a reply are released first
  taskWare_->Shutdown();
  timers_->Shutdown();
  pool_->Close();
}

Error Core::add(const std::shared_ptr<vkContext>& vc) { return ware_->add(vc); }
void Core::del(const std::shared_ptr<vkContext>& vc) { ware_->del(vc); }
bool Core::hasUUID(int64_t uuid) { return ware_->hasUUID(uuid); }
void Core::setStat(int64_t uuid, int8_t stat) { ware_->setStat(uuid, stat, 0); }
bool Core::isRegistered(const std::shared_ptr<vkContext>& vc) { return ware_->isRegistered(vc); }
Node Core::GetUUIDNode() { return ware_->GetUUIDNode(); }
std::vector<int64_t> Core::GetRemoteUUIDS() { return ware_->GetRemoteUUIDS(); }
std::vector<std::shared_ptr<vkContext>> Core::GetAllVkContext() { return ware_->GetAllVkContext(); }

void Core::_SyncTx(int64_t syncId, int8_t result) { ware_->OnAck(syncId, result); }

// Answers are delivered here on the reader; their acknowledgement is queued on
// the pool, since the acknowledgement queue may make its caller wait.
void Core::_ReplyPon3(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes,
                      int64_t id) {
  Result<PonBean> pb = DecodePonBean(ponBeanBytes);
  // An answer that does not decode is logged and gets neither delivered nor acknowledged.
  if (!pb.ok()) {
    if (logger_) logger_->Error(pb.error().text());
    return;
  }
  ware_->OnPon3Answer(id, std::move(pb).value());
  // The job holds its own reference to vc, which keeps the link object alive until the
  // acknowledgement is queued. When the pool refuses the job it is dropped, not run here, because
  // it could block the reader.
  pool_->Go([this, vc, id] { ware_->syncTxAck(vc, vc->RemoteUuid(), id, 0); });
}

void Core::_ReplyPullData(const std::shared_ptr<vkContext>&, int64_t id, const LogDataBean& ldb) {
  ware_->OnPullDataAnswer(id, ldb);
}

void Core::_ReplyProxy(const std::shared_ptr<vkContext>&, int64_t id, std::string_view paramData) {
  if (Error e = ware_->OnProxyReply(id, paramData)) {
    if (logger_) logger_->Error(e.text());
  }
}

void Core::_ReplyToken(const std::shared_ptr<vkContext>& vc, int64_t id, const TokenTrans& tt) {
  ware_->OnTokenAnswer(id, tt);
  pool_->Go([this, vc, id] { ware_->syncTxAck(vc, vc->RemoteUuid(), id, 0); });
}

bool Core::inDelNodeMap(const std::string& addr) { return delNodeMap_.Has(addr); }

// Later checks overwrite the error of earlier ones, so an address of spaces only ends as "addr is
// bad" whatever the first two found.
Error Core::connectCheck(const std::string& addr) {
  Error err;
  if (ware_->LenByAddr(addr) > 0) err = Error::Text("addr:" + addr + " already existed");
  if (addr == node_.live.ADDR()) {
    err = Error::Text("addr:" + addr + " is local addr");
  }
  if (TrimSpaces(addr).empty()) err = Error::Text("addr is bad");
  return err;
}

void Core::checkAndResetStat() {
  if (onLinkLost) onLinkLost();
}

}  // namespace vask::level1
