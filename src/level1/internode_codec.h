// The codings of the inter-node structures outside the own layouts:
//  - the self-describing serialisation (util::Encode/Decode, MessagePack: a map
//    keyed by member name, absent optional fields left out) for the four
//    messages Pon2 (PonBean), SyncNode (Node), PullData (LogDataBean) and
//    ReInit (SysBean);
//  - the Thrift compact protocol (util::TEncode/TDecode) for TokenTrans
//    (BroadToken) and for PonBean in the back log.
// One rule for a missing field in both codings: reading a structure without
// one of its required fields fails with "Required field X is not set", X the
// member name (Ptype, UUID, Ns, STORENODENUM, ...); unknown fields are skipped.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "level1/internode_types.h"
#include "sys/error.h"
#include "util/msgpack_codec.h"
#include "util/thrift_codec.h"

namespace vask::level1 {

template <class T>
inline constexpr bool kSelfDescribing =
    std::is_same_v<T, PonBean> || std::is_same_v<T, Node> || std::is_same_v<T, LogDataBean> ||
    std::is_same_v<T, SysBean>;

template <class T>
inline constexpr bool kCompact = std::is_same_v<T, TokenTrans> || std::is_same_v<T, PonBean>;

// Body of Pon2, SyncNode, PullData or ReInit.
template <class T>
Result<std::string> EncodeMessage(const T& v) {
  static_assert(kSelfDescribing<T>, "not a self-describing message");
  return util::Encode(v);
}

template <class T>
Result<T> DecodeMessage(std::string_view bs) {
  static_assert(kSelfDescribing<T>, "not a self-describing message");
  T v;
  if (Error e = util::Decode(bs, v)) return e;
  return v;
}

// TokenTrans of BroadToken, PonBean of the back log. Fails (with no bytes) when
// the protocol refuses the structure, e.g. one nested too deeply.
template <class T>
Result<std::string> EncodeCompact(const T& v) {
  static_assert(kCompact<T>, "not a compact structure");
  return util::TEncode(v);
}

template <class T>
Result<T> DecodeCompact(std::string_view bs) {
  static_assert(kCompact<T>, "not a compact structure");
  T v;
  if (Error e = util::TDecode(bs, v)) return e;
  return v;
}

}  // namespace vask::level1
