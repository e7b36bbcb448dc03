// Ivnet: the 19 inter-node operations (the service of internode.thrift). The
// service is never served as a Thrift service: the sender IvnetImpl turns each
// call into one packet of the link, and the receiver IvnetServ handles each
// received one. Every operation takes the call context (the link's state)
// first and returns only an error; the answers of request-response pairs
// travel as operations of their own. Operations in the interface's order.
//
// Byte arguments are views: the caller keeps the bytes alive for the call.
// Implementations say how they may be shared between threads (the sender may be
// called from any task at once).
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "level1/internode_types.h"
#include "sys/error.h"

namespace vask::level1 {

class vkContext;  // the state of one link (link layer)

class Ivnet {
 public:
  virtual ~Ivnet() = default;

  // Authentication of a dialed link and the accepting side's answer.
  virtual Error Auth(vkContext* ctx, std::string_view authKey) = 0;
  virtual Error Auth2(vkContext* ctx, std::string_view authKey) = 0;
  // A named-lock request (ack false) or its answer (ack true).
  virtual Error BroadToken(vkContext* ctx, int64_t syncId, const TokenTrans& tt, bool ack) = 0;
  // Declared only; never carried.
  virtual Error CommitTx(vkContext* ctx, int64_t syncId, int64_t txid) = 0;
  virtual Error CommitTx2(vkContext* ctx, int64_t syncId, int64_t txid, bool commit) = 0;
  // Keep-alive probe (Pong answers it).
  virtual Error Ping(vkContext* ctx, int64_t pingstr) = 0;
  // A PonBean in the own layout, acknowledged by id.
  virtual Error Pon(vkContext* ctx, std::string_view ponBeanBytes, int64_t id) = 0;
  // A PonBean in the self-describing serialisation, acknowledged by id.
  virtual Error Pon2(vkContext* ctx, const PonBean& pb, int64_t id) = 0;
  // A single request (ack false) or its answer (ack true), own layout.
  virtual Error Pon3(vkContext* ctx, std::string_view ponBeanBytes, int64_t id, bool ack) = 0;
  // Declared only; never carried.
  virtual Error PonMerge(vkContext* ctx, const std::vector<PonBean>& pblist, int64_t id) = 0;
  // The answer to Ping.
  virtual Error Pong(vkContext* ctx, std::string_view pongBs) = 0;
  // A forwarded table operation or its answer.
  virtual Error ProxyCall(vkContext* ctx, int64_t syncId, std::string_view paramData, int8_t pType,
                          int8_t ctype) = 0;
  // A queue publication for the peer's subscribers.
  virtual Error PubMq(vkContext* ctx, int64_t syncId, int8_t mqType, std::string_view bs) = 0;
  // Binary-log transfer request or reply.
  virtual Error PullData(vkContext* ctx, int64_t syncId, const LogDataBean& ldb) = 0;
  // Cluster-wide settings.
  virtual Error ReInit(vkContext* ctx, int64_t syncId, const SysBean& sbean) = 0;
  // A node description; with ir the receiver answers with its own.
  virtual Error SyncNode(vkContext* ctx, const Node& node, bool ir) = 0;
  // Acknowledgement of one request, and several at once.
  virtual Error SyncTx(vkContext* ctx, int64_t syncId, int8_t result) = 0;
  virtual Error SyncTxMerge(vkContext* ctx, const std::map<int64_t, int8_t>& syncList) = 0;
  // One step of the clock-offset exchange.
  virtual Error Time(vkContext* ctx, int64_t pretimenano, int64_t timenano, int16_t num,
                     bool ir) = 0;
};

}  // namespace vask::level1
