// IvnetServ: the receiver of a node's links. The decoder (LinkLayer) calls one
// operation per received packet with the link's state. This class handles the
// handshake (Auth, Auth2), membership (SyncNode), keep-alive (Ping, Pong), the
// clock offset (Time) and the acknowledgements (SyncTx, SyncTxMerge: delivered
// to their waiters through LinkHost::_SyncTx); every other kind goes to the
// MessageHandlers (the cluster core's message handlers).
//
// Rules of the receiving side:
//  - On a link that has not passed Auth/Auth2 only those two are handled, and
//    only the first of them (one key check per link); a Ping closes the link;
//    anything else is dropped unanswered. A link that has not passed Auth, or
//    has not been registered, within option connect is closed.
//  - Operations return at once. Acknowledgements and replies (SyncTx,
//    SyncTxMerge, Pong, Pon3/BroadToken answers, ProxyCall ctype 2, PullData
//    type 2) are handled on the reader and never wait (replies go to
//    LinkHost::_Reply*); so is a Pon that the handlers take without blocking
//    (MessageHandlers::PonOnReader); everything that sends or can block runs
//    as a job of the HandlerPool.
//  - A failure inside a handler is caught and logged; the link stays as it is.
//
// Thread safety: all operations may run at once, on any links. Pong and Time of
// one link are serialised by a 64-stripe lock keyed by the link id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "level1/ivnet_api.h"
#include "lock/numlock.h"

namespace vask::level1 {

class LinkLayer;

// The handlers of the requests that the handshake does not handle: Pon, Pon2,
// Pon3 (ack clear), PubMq, PullData (types 1 and 3), ReInit, ProxyCall (ctype 1),
// BroadToken (ack clear). Each is called on the HandlerPool (it may block) with
// the authenticated link and the decoded fields; byte views are valid for the
// call only. Answers (Pon3/BroadToken with ack, ProxyCall ctype 2, PullData
// type 2) do not come here: they go to LinkHost::_Reply* on the reader. The
// defaults drop the message (the handlers are filled by the cluster core).
class MessageHandlers {
 public:
  virtual ~MessageHandlers() = default;
  // Called on the link's reader for every Pon before it goes to the pool: a
  // message that can be taken without blocking (its answers only posted) is
  // taken here and true returned, sparing the hand-off; false sends it to Pon
  // on the pool. Default: false.
  virtual bool PonOnReader(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes,
                           int64_t id);
  virtual void Pon(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes, int64_t id);
  virtual void Pon2(const std::shared_ptr<vkContext>& vc, const PonBean& pb, int64_t id);
  virtual void Pon3(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes, int64_t id,
                    bool ack);
  virtual void PubMq(const std::shared_ptr<vkContext>& vc, int64_t syncId, int8_t mqType,
                     std::string_view bs);
  virtual void PullData(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                        const LogDataBean& ldb);
  virtual void ReInit(const std::shared_ptr<vkContext>& vc, int64_t syncId, const SysBean& sbean);
  virtual void ProxyCall(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                         std::string_view paramData, int8_t pType, int8_t ctype);
  virtual void BroadToken(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                          const TokenTrans& tt, bool ack);
};

class IvnetServ : public Ivnet {
 public:
  static constexpr int kStripes = 64;
  explicit IvnetServ(LinkLayer& link) : link_(link), mux_(kStripes) {}

  Error Auth(vkContext* ctx, std::string_view authKey) override;
  Error Auth2(vkContext* ctx, std::string_view authKey) override;
  Error BroadToken(vkContext* ctx, int64_t syncId, const TokenTrans& tt, bool ack) override;
  Error CommitTx(vkContext* ctx, int64_t syncId, int64_t txid) override;
  Error CommitTx2(vkContext* ctx, int64_t syncId, int64_t txid, bool commit) override;
  Error Ping(vkContext* ctx, int64_t pingstr) override;
  Error Pon(vkContext* ctx, std::string_view ponBeanBytes, int64_t id) override;
  Error Pon2(vkContext* ctx, const PonBean& pb, int64_t id) override;
  Error Pon3(vkContext* ctx, std::string_view ponBeanBytes, int64_t id, bool ack) override;
  Error PonMerge(vkContext* ctx, const std::vector<PonBean>& pblist, int64_t id) override;
  Error Pong(vkContext* ctx, std::string_view pongBs) override;
  Error ProxyCall(vkContext* ctx, int64_t syncId, std::string_view paramData, int8_t pType,
                  int8_t ctype) override;
  Error PubMq(vkContext* ctx, int64_t syncId, int8_t mqType, std::string_view bs) override;
  Error PullData(vkContext* ctx, int64_t syncId, const LogDataBean& ldb) override;
  Error ReInit(vkContext* ctx, int64_t syncId, const SysBean& sbean) override;
  Error SyncNode(vkContext* ctx, const Node& node, bool ir) override;
  Error SyncTx(vkContext* ctx, int64_t syncId, int8_t result) override;
  Error SyncTxMerge(vkContext* ctx, const std::map<int64_t, int8_t>& syncList) override;
  Error Time(vkContext* ctx, int64_t pretimenano, int64_t timenano, int16_t num, bool ir) override;

  // The membership handler's body (runs on the pool).
  void handleSyncNode(const std::shared_ptr<vkContext>& vc, const Node& n, bool ir);

 private:
  LinkLayer& link_;
  lock::Numlock mux_;
};

}  // namespace vask::level1
