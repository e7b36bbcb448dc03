/*
 * Sends the operations of one link as packets. Each carried operation calls its encoder and gives
 * the result to one of two send overloads: the one for Result stops at an encoding error, and
 * otherwise passes the bytes to the one for strings, which hands them to the socket. The only
 * state is the socket and the posting mode, both set at construction.
 */
#include "level1/link/ivnet_impl.h"

#include "level1/link/codec.h"
#include "level1/link/link_socket.h"

namespace vask::level1 {

// The last step of every carried operation. Without a socket it answers with an error; otherwise
// post_ decides between Post and Send for the whole life of the sender.
Error IvnetImpl::send(std::string packet) {
  if (!socket_) return Error::Text("Connection not open");
  return post_ ? socket_->Post(std::move(packet)) : socket_->Send(std::move(packet));
}

// Chosen by overload for the encoders that can fail, such as EncodePon2. Their error is returned
// before the socket is looked at.
Error IvnetImpl::send(Result<std::string> packet) {
  if (!packet.ok()) return packet.error();
  return send(std::move(packet.value()));
}

Error IvnetImpl::Auth(vkContext*, std::string_view k) { return send(EncodeBytes(_Auth, k)); }
Error IvnetImpl::Auth2(vkContext*, std::string_view k) { return send(EncodeBytes(_Auth2, k)); }
Error IvnetImpl::BroadToken(vkContext*, int64_t syncId, const TokenTrans& tt, bool ack) {
  return send(EncodeBroadToken(syncId, tt, ack));
}
// Succeeds even when there is no socket, since send is not called.
Error IvnetImpl::CommitTx(vkContext*, int64_t, int64_t) { return Error(); }
Error IvnetImpl::CommitTx2(vkContext*, int64_t, int64_t, bool) { return Error(); }
Error IvnetImpl::Ping(vkContext*, int64_t pingstr) { return send(EncodePing(pingstr)); }
Error IvnetImpl::Pon(vkContext*, std::string_view bs, int64_t id) {
  return send(EncodePon(id, bs));
}
Error IvnetImpl::Pon2(vkContext*, const PonBean& pb, int64_t id) {
  return send(EncodePon2(id, pb));
}
Error IvnetImpl::Pon3(vkContext*, std::string_view bs, int64_t id, bool ack) {
  // The encoder takes ack before the bytes, the order of the packet, not that of this operation.
  return send(EncodePon3(id, ack, bs));
}
Error IvnetImpl::PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) { return Error(); }
Error IvnetImpl::Pong(vkContext*, std::string_view bs) { return send(EncodeBytes(_Pong, bs)); }
Error IvnetImpl::ProxyCall(vkContext*, int64_t syncId, std::string_view paramData, int8_t pType,
                           int8_t ctype) {
  return send(EncodeProxyCall(syncId, paramData, pType, ctype));
}
Error IvnetImpl::PubMq(vkContext*, int64_t syncId, int8_t mqType, std::string_view bs) {
  return send(EncodePubMq(syncId, mqType, bs));
}
Error IvnetImpl::PullData(vkContext*, int64_t syncId, const LogDataBean& ldb) {
  return send(EncodePullData(syncId, ldb));
}
Error IvnetImpl::ReInit(vkContext*, int64_t syncId, const SysBean& sbean) {
  return send(EncodeReInit(syncId, sbean));
}
Error IvnetImpl::SyncNode(vkContext*, const Node& node, bool ir) {
  return send(EncodeSyncNode(node, ir));
}
Error IvnetImpl::SyncTx(vkContext*, int64_t syncId, int8_t result) {
  return send(EncodeSyncTx(syncId, result));
}
Error IvnetImpl::SyncTxMerge(vkContext*, const std::map<int64_t, int8_t>& syncList) {
  return send(EncodeSyncTxMerge(syncList));
}
Error IvnetImpl::Time(vkContext*, int64_t pretimenano, int64_t timenano, int16_t num, bool ir) {
  return send(EncodeTime(pretimenano, timenano, num, ir));
}

}  // namespace vask::level1
