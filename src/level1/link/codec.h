// The packets of the 16 inter-node message kinds: one length byte (always 1),
// the kind character, then the body (integers big-endian, flags one byte read
// as true only when 1):
//
//   "1" Ping        int64 value (fewer than 8 bytes: the low bytes; more: ignored)
//   "2" Pong        bytes as they are          "3" Auth / "4" Auth2  bytes
//   "6" Pon         int64 id, PonBean (own layout, passed on as bytes)
//   "7" Pon2        int64 id, PonBean (self-describing)
//   "8" Pon3        int64 id, ack flag, PonBean (own layout, as bytes)
//   "9" Time        int64 pretimenano, int64 timenano, int16 num, ir flag (19)
//   "a" SyncNode    ir flag, Node (self-describing)
//   "b" SyncTx      int64 id, int8 result
//   "c" SyncTxMerge 9-byte entries (int64 id, int8 result), no count
//   "f" PubMq       int64 id, int8 type, Snappy payload (as bytes)
//   "g" PullData    int64 id, LogDataBean (self-describing)
//   "h" ReInit      int64 id, SysBean (self-describing)
//   "i" ProxyCall   int64 id, int8 pType, int8 ctype, TableParam (as bytes)
//   "j" BroadToken  int64 id, ack flag, TokenTrans (compact)
//
// DecodePacket checks every bound; byte fields of the result are views into the
// packet (keep it alive). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "level1/internode_types.h"
#include "level1/ivnet_api.h"
#include "sys/error.h"

namespace vask::level1 {

inline constexpr char _Ping = '1';
inline constexpr char _Pong = '2';
inline constexpr char _Auth = '3';
inline constexpr char _Auth2 = '4';
inline constexpr char _Pon = '6';
inline constexpr char _Pon2 = '7';
inline constexpr char _Pon3 = '8';
inline constexpr char _Time = '9';
inline constexpr char _SyncNode = 'a';
inline constexpr char _SyncTx = 'b';
inline constexpr char _SyncTxMerge = 'c';
inline constexpr char _PubMq = 'f';
inline constexpr char _PullData = 'g';
inline constexpr char _ReInit = 'h';
inline constexpr char _ProxyCall = 'i';
inline constexpr char _BroadToken = 'j';

namespace msg {
struct Ping {
  int64_t pingstr = 0;
};
struct Pong {
  std::string_view pongBs;
};
struct Auth {
  std::string_view authKey;
};
struct Auth2 {
  std::string_view authKey;
};
struct Pon {
  int64_t id = 0;
  std::string_view ponBeanBytes;
};
struct Pon2 {
  int64_t id = 0;
  PonBean pb;
};
struct Pon3 {
  int64_t id = 0;
  bool ack = false;
  std::string_view ponBeanBytes;
};
struct Time {
  int64_t pretimenano = 0, timenano = 0;
  int16_t num = 0;
  bool ir = false;
};
struct SyncNode {
  bool ir = false;
  Node node;
};
struct SyncTx {
  int64_t syncId = 0;
  int8_t result = 0;
};
struct SyncTxMerge {
  std::map<int64_t, int8_t> syncList;
};
struct PubMq {
  int64_t syncId = 0;
  int8_t mqType = 0;
  std::string_view bs;
};
struct PullData {
  int64_t syncId = 0;
  LogDataBean ldb;
};
struct ReInit {
  int64_t syncId = 0;
  SysBean sbean;
};
struct ProxyCall {
  int64_t syncId = 0;
  int8_t pType = 0, ctype = 0;
  std::string_view paramData;
};
struct BroadToken {
  int64_t syncId = 0;
  bool ack = false;
  TokenTrans tt;
};
}  // namespace msg

using Message =
    std::variant<msg::Ping, msg::Pong, msg::Auth, msg::Auth2, msg::Pon, msg::Pon2, msg::Pon3,
                 msg::Time, msg::SyncNode, msg::SyncTx, msg::SyncTxMerge, msg::PubMq, msg::PullData,
                 msg::ReInit, msg::ProxyCall, msg::BroadToken>;

struct Decoded {
  enum Outcome {
    kOk,         // msg holds the message
    kUnknown,    // a kind name that matches none (ignored)
    kMalformed,  // empty packet, name past the end, short body, bad merge length
    kBadBody,    // a structure that does not decode (err says why)
  };
  Outcome outcome = kMalformed;
  std::optional<Message> msg;
  Error err;
};

Decoded DecodePacket(std::string_view packet);
// The kind character of a decoded message.
char KindOf(const Message& m);
// Calls the receiver's operation of the message's kind with ctx.
Error Dispatch(const Message& m, Ivnet& receiver, vkContext* ctx);

// bytesToMap: a SyncTxMerge body (its length a multiple of 9; a repeated id keeps
// its last result).
std::map<int64_t, int8_t> bytesToMap(std::string_view body);

// Whole packets, as the senders queue them.
std::string EncodePing(int64_t pingstr);
std::string EncodeBytes(char kind, std::string_view bs);  // Pong, Auth, Auth2
std::string EncodePon(int64_t id, std::string_view ponBeanBytes);
Result<std::string> EncodePon2(int64_t id, const PonBean& pb);
std::string EncodePon3(int64_t id, bool ack, std::string_view ponBeanBytes);
std::string EncodeTime(int64_t pretimenano, int64_t timenano, int16_t num, bool ir);
Result<std::string> EncodeSyncNode(const Node& node, bool ir);
std::string EncodeSyncTx(int64_t syncId, int8_t result);
std::string EncodeSyncTxMerge(const std::map<int64_t, int8_t>& syncList);
std::string EncodePubMq(int64_t syncId, int8_t mqType, std::string_view bs);
Result<std::string> EncodePullData(int64_t syncId, const LogDataBean& ldb);
Result<std::string> EncodeReInit(int64_t syncId, const SysBean& sbean);
std::string EncodeProxyCall(int64_t syncId, std::string_view paramData, int8_t pType, int8_t ctype);
Result<std::string> EncodeBroadToken(int64_t syncId, const TokenTrans& tt, bool ack);

}  // namespace vask::level1
