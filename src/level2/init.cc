#include "level2/init.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "level1/node_choice.h"
#include "level2/export.h"
#include "sys/errcode.h"

namespace vask::level2 {

namespace {

Error NoStore() { return Error::Code(sys::ERR_UNDEFINED); }

// A hook that calls into l2 while it lives, else answers `none`.
template <class R, class... A>
std::function<R(A...)> Weakly(std::weak_ptr<Level2> w, std::function<R(A...)> f, R none) {
  return [w = std::move(w), f = std::move(f), none = std::move(none)](A... a) -> R {
    std::shared_ptr<Level2> keep = w.lock();
    if (!keep) return none;
    return f(std::forward<A>(a)...);
  };
}

}  // namespace

ClusterApi MakeClusterApi(sys::Node& node, level1::VnetService& svc) {
  ClusterApi api;
  level1::Level1* l1 = &svc.level1();
  level1::VnetService* s = &svc;
  api.Batch = [l1](int16_t kind, db::KV puts, std::vector<std::string> dels) {
    return l1->Batch(kind, std::move(puts), std::move(dels));
  };
  api.GetAndIncrKey = [l1](const std::string& key) { return l1->GetAndIncrKey(key); };
  api.GetAndIncrKeys = [l1](const std::vector<std::string>& keys) {
    return l1->GetAndIncrKeys(keys);
  };
  api.GetLocal = [l1](const std::string& key) { return l1->GetLocal(key); };
  api.GetLocalLike = [l1](const std::string& prefix) { return l1->GetLocalLike(prefix); };
  api.GetLocalKeysLike = [l1](const std::string& prefix) { return l1->GetLocalKeysLike(prefix); };
  api.GetLocalKeysLikeLimit = [l1](const std::string& prefix, int64_t limit) {
    return l1->GetLocalKeysLikeLimit(prefix, limit);
  };
  api.GetValue = [l1](const std::string& key) { return l1->GetValue(key); };

  api.LocalBatch = [s](const db::KV& puts, const std::vector<std::string>& dels) -> Error {
    level0::Level0* l0 = s->level0();
    return l0 != nullptr ? l0->Batch(puts, dels) : NoStore();
  };
  api.Has = [s](const std::string& key) {
    level0::Level0* l0 = s->level0();
    return l0 != nullptr && l0->Has(key);
  };

  api.GetAllRunUUID = [s] { return s->nodeWare().GetAllRunUUID(); };
  api.remoteRunUUID = [s] { return s->nodeWare().remoteRunUUID(); };
  api.LB = [s] { return s->LB(); };
  api.ExcuNode = [s, &node](const std::string& key) {
    return level1::pon(node, s->nodeWare().GetAllRunUUID()).ExcuNode(key);
  };

  api.BroadcastProxy =
      [s](const stub::TableParam& tp, int64_t uuid, int8_t pType,
          int8_t ctype) -> std::pair<std::optional<stub::TableParam>, ErrCodeType> {
    auto [reply, ex] = s->BroadcastProxy(tp, uuid, pType, ctype);
    const ErrCodeType code = ex ? ex->Code.load() : ErrCodeType{sys::ERR_UNDEFINED};
    if (reply) return {std::move(reply), 0};
    return {std::nullopt, code};
  };
  api.BroadcastReinit = [s]() -> ErrCodeType {
    // This node's schema mode and storing-node count (null: the service's own).
    level1::ExPtr ex = s->BroadcastReinit(nullptr);
    return ex ? ex->Code.load() : ErrCodeType{sys::ERR_UNDEFINED};
  };

  api.addInject = [s](int64_t id, std::function<void()> fn) {
    s->syncTx().statAdmin.addInject(id, std::move(fn));
  };

  api.WriteBatchLogRecord =
      [s, &node](const db::KV& puts, const std::vector<std::string>& dels) -> Result<std::string> {
    level1::BatchPacket bp;
    bp.__set_Kvmap(puts);
    bp.__set_Dels(dels);
    Result<std::unique_ptr<pimo::ByteBuffer>> buf = s->WriteBatchLogBuffer(bp);
    if (!buf.ok()) return buf.error();
    // The record is copied at once and the buffer given back to the pool.
    std::string rec(buf.value()->Bytes());
    node.bufferPool.Put(std::move(buf).value());
    return rec;
  };
  return api;
}

std::shared_ptr<Level2> Init(sys::Node& node, level1::VnetService& svc, logging::Logging* errLog) {
  ClusterApi api = MakeClusterApi(node, svc);
  // The reload registered by Level2::Init runs as a job of the node's pool,
  // possibly after the Level2 is gone: it runs only while the Level2 lives.
  auto self = std::make_shared<std::weak_ptr<Level2>>();
  api.addInject = [inner = std::move(api.addInject), self](int64_t id, std::function<void()> fn) {
    inner(id, [self, fn = std::move(fn)] {
      if (std::shared_ptr<Level2> keep = self->lock()) fn();
    });
  };
  auto l2 = std::make_shared<Level2>(node, std::move(api), errLog);
  *self = l2;
  l2->Init();

  // The fill of added indexes runs after each round of the index cleanup, on
  // the cleanup's thread, which the service stops before it goes.
  std::weak_ptr<Level2> fw = l2;
  svc.syncTx().SetAfterClean([fw] {
    if (std::shared_ptr<Level2> keep = fw.lock()) keep->RunIndexFill();
  });

  // Hooks of sys: held weakly (the node may outlive the service).
  std::weak_ptr<Level2> w = l2;
  sys::Hooks own;
  l2->BindHooks(own);
  node.hooks.CcPut = Weakly<int64_t>(w, std::move(own.CcPut), 0);
  node.hooks.CcGet = Weakly<int64_t>(w, std::move(own.CcGet), 0);
  node.hooks.CountPut = Weakly<int64_t>(w, std::move(own.CountPut), 0);
  node.hooks.CountGet = Weakly<int64_t>(w, std::move(own.CountGet), 0);
  node.hooks.Export = [w](const std::string& table) -> Result<std::string> {
    std::shared_ptr<Level2> keep = w.lock();
    if (!keep) return Error::Code(sys::ERR_UNDEFINED);
    return Export(keep->api, table);
  };

  // The forwarded-operation slots own the Level2: it lives as long as the
  // handlers that run them.
  level1::ProxyOps& ops = svc.handlers().ops;
  BindProxyOps(*l2, ops);
  // BindProxyOps's slots refer to l2; one slot also holds it, so that the
  // handlers (and so every running forwarded request) keep it alive.
  ops.Insert = [l2, f = std::move(ops.Insert)](int call, const Stub& row) { return f(call, row); };
  return l2;
}

}  // namespace vask::level2
