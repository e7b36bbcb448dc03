// LinkHost: what the link layer and the handshake need from the node's cluster
// core (the peer registry and the cluster service, in level1/core). The link
// layer calls it; the core implements it. Tests implement it with a fake.
//
// Thread safety: every method may be called from any thread at once (readers,
// handler-pool jobs, timers). Implementations must not call back into the link
// layer while holding a lock that a link thread may want, and must never block a
// caller for long: del and add may close a link (that only shuts its socket
// down), every other method only reads or updates state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "level1/internode_types.h"
#include "sys/error.h"

namespace vask::level1 {

class vkContext;

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  // ---- peer registry ----
  // Registers an authenticated link whose peer fields the handshake filled.
  // "515" when it is registered already, when it is closed, or when its peer id
  // is this node's own or linked through another link (that link is then
  // closed, DoReconn set).
  virtual Error add(const std::shared_ptr<vkContext>& vc) = 0;
  // Forgets a link; closes it first when it is not closed yet (vc->isClose()).
  virtual void del(const std::shared_ptr<vkContext>& vc) = 0;
  // True when some registered link has this peer id.
  virtual bool hasUUID(int64_t uuid) = 0;
  // Records a peer's announced state on its registered links (rebuilds the
  // list of running peers).
  virtual void setStat(int64_t uuid, int8_t stat) = 0;
  // True when this very link state is registered.
  virtual bool isRegistered(const std::shared_ptr<vkContext>& vc) = 0;
  // This node's description (id, addresses, state, namespace, linked peers).
  virtual Node GetUUIDNode() = 0;
  // Ids of all registered peers, each once.
  virtual std::vector<int64_t> GetRemoteUUIDS() = 0;
  // Every registered link.
  virtual std::vector<std::shared_ptr<vkContext>> GetAllVkContext() = 0;
  // ---- replies, called on the link's reader: deliver and never wait ----
  // One received acknowledgement (SyncTx / SyncTxMerge entry).
  virtual void _SyncTx(int64_t syncId, int8_t result) = 0;
  // A Pon3 answer (ack set): the PonBean in the own layout, not yet decoded.
  virtual void _ReplyPon3(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes,
                          int64_t id) = 0;
  // A PullData answer (type 2).
  virtual void _ReplyPullData(const std::shared_ptr<vkContext>& vc, int64_t id,
                              const LogDataBean& ldb) = 0;
  // A ProxyCall reply (ctype 2): Snappy of the compact TableParam.
  virtual void _ReplyProxy(const std::shared_ptr<vkContext>& vc, int64_t id,
                           std::string_view paramData) = 0;
  // A BroadToken answer (ack set).
  virtual void _ReplyToken(const std::shared_ptr<vkContext>& vc, int64_t id,
                           const TokenTrans& tt) = 0;

  // ---- cluster service ----
  // True when the address belongs to a node removed from the cluster.
  virtual bool inDelNodeMap(const std::string& addr) = 0;
  // The validations of the cluster service's Connect, in its order ("addr:" a
  // " already existed", "addr:" a " is local addr", "addr is bad"); none when
  // the address may be dialed. The link layer dials after it (the redial loop
  // and the dials of listed nodes); the cluster service's own Connect is this
  // check followed by LinkLayer::Connect.
  virtual Error connectCheck(const std::string& addr) = 0;
  // Lets the node state machine re-check this node's state after a link loss.
  virtual void checkAndResetStat() = 0;
};

}  // namespace vask::level1
