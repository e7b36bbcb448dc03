// IvnetImpl: the sender of one link. Each operation encodes its message as one
// packet (codec.h) and queues it on the link's socket with the merged writer;
// the result is the encoding error (nothing sent) or the queueing result:
// success means queued, not arrived. A waiting sender (the default) returns
// once the frame carrying the packet is written and reports that frame's
// failure; a posting sender (post = true) returns once the packet is queued, so
// that a peer that stops reading holds no sender (LinkSocket::Post). PonMerge,
// CommitTx and CommitTx2 have no packet kind: they send nothing and succeed.
// The call context is not used.
//
// Thread safety: any thread may send on any link at any time.
#pragma once

#include <memory>

#include "level1/ivnet_api.h"

namespace vask::level1 {

class LinkSocket;

class IvnetImpl : public Ivnet {
 public:
  explicit IvnetImpl(std::shared_ptr<LinkSocket> socket, bool post = false)
      : socket_(std::move(socket)), post_(post) {}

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

 private:
  Error send(std::string packet);
  Error send(Result<std::string> packet);
  std::shared_ptr<LinkSocket> socket_;
  const bool post_;
};

}  // namespace vask::level1
