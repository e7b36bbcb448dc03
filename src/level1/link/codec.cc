/*
 * Converts between the link's messages and their packets. DecodePacket reads the length byte and
 * the kind character, cuts the body up by fixed offsets and returns a Decoded; Dispatch then takes
 * its Message and calls the matching Ivnet operation. The Encode functions build the same layouts
 * for sending, so a change to the field order of a kind has to be made on both sides. Byte fields
 * of a decoded message still point into the packet, which therefore has to outlive Dispatch as
 * well.
 */
#include "level1/link/codec.h"

#include <exception>
#include <type_traits>
#include <utility>

#include "level1/internode_codec.h"
#include "pimo/util/bytes.h"

namespace vask::level1 {

namespace {

using pimo::BytesToInt16;
using pimo::BytesToInt64;
using pimo::Int16ToBytes;
using pimo::Int64ToBytes;

// The braces select the initializer-list constructor and give two characters. With parentheses the
// same arguments would mean one copy of kind, and the length byte would be lost.
std::string Head(char kind) { return std::string{'\x01', kind}; }
char Flag(bool b) { return b ? '\x01' : '\x00'; }
bool ReadFlag(char c) { return c == '\x01'; }

Decoded Malformed() {
  return Decoded{Decoded::kMalformed, std::nullopt, Error::Text("short packet")};
}

template <class M>
Decoded Ok(M m) {
  return Decoded{Decoded::kOk, Message(std::move(m)), Error()};
}

// Decodes a structured body into *out. The coding is fixed at compile time by T: TokenTrans is
// compact, the other types are self-describing. PonBean would pass the static checks of both
// codings; here it takes the self-describing one, as EncodePon2 does.
template <class T>
bool Body(std::string_view bs, T* out, Error* err) {
  Result<T> r = [&]() -> Result<T> {
    // This must be if constexpr: DecodeMessage<TokenTrans> would fail its static_assert if it were
    // instantiated.
    if constexpr (std::is_same_v<T, TokenTrans>) {
      return DecodeCompact<T>(bs);
    } else {
      return DecodeMessage<T>(bs);
    }
  }();
  // On failure only *err is written; *out keeps what it had.
  if (!r.ok()) {
    *err = r.error();
    return false;
  }
  *out = std::move(r.value());
  return true;
}

}  // namespace

// Steps through whole 9-byte entries. A shorter rest is left out: 20 bytes give the entries at 0
// and 9, and the last 2 bytes are not read. DecodePacket refuses such lengths before it calls
// this.
std::map<int64_t, int8_t> bytesToMap(std::string_view body) {
  std::map<int64_t, int8_t> m;
  for (size_t off = 0; off + 9 <= body.size(); off += 9) {
    m[BytesToInt64(body.substr(off, 8))] = static_cast<int8_t>(body[off + 8]);
  }
  return m;
}

Decoded DecodePacket(std::string_view p) {
  if (p.empty()) return Malformed();
  // The cast keeps a length byte of 0x80 or more positive where char is signed; sign-extended to
  // size_t it would upset the bound check below.
  const size_t n = static_cast<uint8_t>(p[0]);
  // The name has to lie inside the packet: a length byte of 3 in a packet of 3 bytes needs 4, so
  // it is malformed.
  if (1 + n > p.size()) return Malformed();
  // Names of other lengths are well formed but match no kind. Leaving here also covers length 0,
  // where p[1] may not exist.
  if (n != 1) return Decoded{Decoded::kUnknown, std::nullopt, Error()};
  const char kind = p[1];
  std::string_view b = p.substr(2);
  // Prepared for the kinds with a structured body: Body fills in err, and the case returns bad as
  // it stands.
  Decoded bad{Decoded::kBadBody, std::nullopt, Error()};
  switch (kind) {
    case _Ping: {
      // substr clamps to the bytes that are there, so a body of 3 bytes is passed on as 3 bytes
      // and not refused, unlike the fixed fields of the other kinds.
      return Ok(msg::Ping{BytesToInt64(b.substr(0, 8))});
    }
    case _Pong:
      return Ok(msg::Pong{b});
    case _Auth:
      return Ok(msg::Auth{b});
    case _Auth2:
      return Ok(msg::Auth2{b});
    case _Pon:
      // Has to come before substr(8), which throws when the start is past the end. A body of
      // exactly 8 bytes passes and leaves an empty ponBeanBytes.
      if (b.size() < 8) return Malformed();
      return Ok(msg::Pon{BytesToInt64(b.substr(0, 8)), b.substr(8)});
    case _Pon2: {
      if (b.size() < 8) return Malformed();
      msg::Pon2 m{BytesToInt64(b.substr(0, 8)), {}};
      if (!Body(b.substr(8), &m.pb, &bad.err)) return bad;
      return Ok(std::move(m));
    }
    case _Pon3:
      if (b.size() < 9) return Malformed();
      return Ok(msg::Pon3{BytesToInt64(b.substr(0, 8)), ReadFlag(b[8]), b.substr(9)});
    case _Time:
      // 8 + 8 + 2 + 1 bytes, with the flag at offset 18. Bytes after it are ignored.
      if (b.size() < 19) return Malformed();
      return Ok(msg::Time{BytesToInt64(b.substr(0, 8)), BytesToInt64(b.substr(8, 8)),
                          BytesToInt16(b.substr(16, 2)), ReadFlag(b[18])});
    case _SyncNode: {
      if (b.empty()) return Malformed();
      msg::SyncNode m{ReadFlag(b[0]), {}};
      if (!Body(b.substr(1), &m.node, &bad.err)) return bad;
      return Ok(std::move(m));
    }
    case _SyncTx:
      if (b.size() < 9) return Malformed();
      return Ok(msg::SyncTx{BytesToInt64(b.substr(0, 8)), static_cast<int8_t>(b[8])});
    case _SyncTxMerge:
      // An empty body passes, since 0 is a multiple of 9, and gives an empty map; 10 bytes are
      // refused as a whole rather than read as one entry.
      if (b.size() % 9 != 0) return Malformed();
      return Ok(msg::SyncTxMerge{bytesToMap(b)});
    case _PubMq:
      if (b.size() < 9) return Malformed();
      return Ok(msg::PubMq{BytesToInt64(b.substr(0, 8)), static_cast<int8_t>(b[8]), b.substr(9)});
    case _PullData: {
      if (b.size() < 8) return Malformed();
      msg::PullData m{BytesToInt64(b.substr(0, 8)), {}};
      if (!Body(b.substr(8), &m.ldb, &bad.err)) return bad;
      return Ok(std::move(m));
    }
    case _ReInit: {
      if (b.size() < 8) return Malformed();
      msg::ReInit m{BytesToInt64(b.substr(0, 8)), {}};
      if (!Body(b.substr(8), &m.sbean, &bad.err)) return bad;
      return Ok(std::move(m));
    }
    case _ProxyCall:
      // 8 bytes of id and one each for pType and ctype; paramData is the rest and may be empty.
      if (b.size() < 10) return Malformed();
      return Ok(msg::ProxyCall{BytesToInt64(b.substr(0, 8)), static_cast<int8_t>(b[8]),
                               static_cast<int8_t>(b[9]), b.substr(10)});
    case _BroadToken: {
      if (b.size() < 9) return Malformed();
      msg::BroadToken m{BytesToInt64(b.substr(0, 8)), ReadFlag(b[8]), {}};
      if (!Body(b.substr(9), &m.tt, &bad.err)) return bad;
      return Ok(std::move(m));
    }
    default:
      return Decoded{Decoded::kUnknown, std::nullopt, Error()};
  }
}

// Looks the character up by the variant's index, so kKinds has to keep the order of the
// alternatives in Message. For example msg::Pon is index 4, and entry 4 is _Pon.
char KindOf(const Message& m) {
  static constexpr char kKinds[] = {
      _Ping,     _Pong,   _Auth,        _Auth2, _Pon,      _Pon2,   _Pon3,      _Time,
      _SyncNode, _SyncTx, _SyncTxMerge, _PubMq, _PullData, _ReInit, _ProxyCall, _BroadToken};
  return kKinds[m.index()];
}

// Control goes through a single branch, chosen at compile time for the held type; its error is the
// result. Several operations take their arguments in another order than the packet holds them,
// such as Pon, with the bytes before the id.
Error Dispatch(const Message& m, Ivnet& r, vkContext* ctx) {
  return std::visit(
      [&](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::Ping>) return r.Ping(ctx, x.pingstr);
        if constexpr (std::is_same_v<T, msg::Pong>) return r.Pong(ctx, x.pongBs);
        if constexpr (std::is_same_v<T, msg::Auth>) return r.Auth(ctx, x.authKey);
        if constexpr (std::is_same_v<T, msg::Auth2>) return r.Auth2(ctx, x.authKey);
        if constexpr (std::is_same_v<T, msg::Pon>) return r.Pon(ctx, x.ponBeanBytes, x.id);
        if constexpr (std::is_same_v<T, msg::Pon2>) return r.Pon2(ctx, x.pb, x.id);
        if constexpr (std::is_same_v<T, msg::Pon3>) return r.Pon3(ctx, x.ponBeanBytes, x.id, x.ack);
        if constexpr (std::is_same_v<T, msg::Time>)
          return r.Time(ctx, x.pretimenano, x.timenano, x.num, x.ir);
        if constexpr (std::is_same_v<T, msg::SyncNode>) return r.SyncNode(ctx, x.node, x.ir);
        if constexpr (std::is_same_v<T, msg::SyncTx>) return r.SyncTx(ctx, x.syncId, x.result);
        if constexpr (std::is_same_v<T, msg::SyncTxMerge>) return r.SyncTxMerge(ctx, x.syncList);
        if constexpr (std::is_same_v<T, msg::PubMq>) return r.PubMq(ctx, x.syncId, x.mqType, x.bs);
        if constexpr (std::is_same_v<T, msg::PullData>) return r.PullData(ctx, x.syncId, x.ldb);
        if constexpr (std::is_same_v<T, msg::ReInit>) return r.ReInit(ctx, x.syncId, x.sbean);
        if constexpr (std::is_same_v<T, msg::ProxyCall>)
          return r.ProxyCall(ctx, x.syncId, x.paramData, x.pType, x.ctype);
        if constexpr (std::is_same_v<T, msg::BroadToken>)
          return r.BroadToken(ctx, x.syncId, x.tt, x.ack);
        // No present alternative gets here. One added to Message without a branch above would
        // compile, end here and count as handled.
        return Error();
      },
      m);
}

std::string EncodePing(int64_t pingstr) { return Head(_Ping) + Int64ToBytes(pingstr); }

// Does not check kind. It fits the kinds whose body is raw bytes with no id in front.
std::string EncodeBytes(char kind, std::string_view bs) {
  std::string p = Head(kind);
  p.append(bs);
  return p;
}

std::string EncodePon(int64_t id, std::string_view ponBeanBytes) {
  std::string p = Head(_Pon) + Int64ToBytes(id);
  p.append(ponBeanBytes);
  return p;
}

// The body is encoded first, so that a failure returns its error and no half-built packet.
Result<std::string> EncodePon2(int64_t id, const PonBean& pb) {
  Result<std::string> body = EncodeMessage(pb);
  if (!body.ok()) return body.error();
  return Head(_Pon2) + Int64ToBytes(id) + body.value();
}

std::string EncodePon3(int64_t id, bool ack, std::string_view ponBeanBytes) {
  std::string p = Head(_Pon3) + Int64ToBytes(id);
  p.push_back(Flag(ack));
  p.append(ponBeanBytes);
  return p;
}

// Gives 21 bytes: the 2 of the head and the 19 that DecodePacket requires.
std::string EncodeTime(int64_t pretimenano, int64_t timenano, int16_t num, bool ir) {
  std::string p =
      Head(_Time) + Int64ToBytes(pretimenano) + Int64ToBytes(timenano) + Int16ToBytes(num);
  p.push_back(Flag(ir));
  return p;
}

Result<std::string> EncodeSyncNode(const Node& node, bool ir) {
  Result<std::string> body = EncodeMessage(node);
  if (!body.ok()) return body.error();
  std::string p = Head(_SyncNode);
  // The flag follows the head directly, as this kind carries no id; DecodePacket reads it at b[0].
  p.push_back(Flag(ir));
  return p + body.value();
}

std::string EncodeSyncTx(int64_t syncId, int8_t result) {
  std::string p = Head(_SyncTx) + Int64ToBytes(syncId);
  p.push_back(static_cast<char>(result));
  return p;
}

// Entries go out in ascending id order, the order of the map. Three entries make 2 + 27 = 29
// bytes; an empty list makes just the head, which decodes to an empty map.
std::string EncodeSyncTxMerge(const std::map<int64_t, int8_t>& syncList) {
  std::string p = Head(_SyncTxMerge);
  p.reserve(2 + 9 * syncList.size());
  for (const auto& [id, res] : syncList) {
    p += Int64ToBytes(id);
    p.push_back(static_cast<char>(res));
  }
  return p;
}

std::string EncodePubMq(int64_t syncId, int8_t mqType, std::string_view bs) {
  std::string p = Head(_PubMq) + Int64ToBytes(syncId);
  p.push_back(static_cast<char>(mqType));
  p.append(bs);
  return p;
}

Result<std::string> EncodePullData(int64_t syncId, const LogDataBean& ldb) {
  Result<std::string> body = EncodeMessage(ldb);
  if (!body.ok()) return body.error();
  return Head(_PullData) + Int64ToBytes(syncId) + body.value();
}

Result<std::string> EncodeReInit(int64_t syncId, const SysBean& sbean) {
  Result<std::string> body = EncodeMessage(sbean);
  if (!body.ok()) return body.error();
  return Head(_ReInit) + Int64ToBytes(syncId) + body.value();
}

std::string EncodeProxyCall(int64_t syncId, std::string_view paramData, int8_t pType,
                            int8_t ctype) {
  std::string p = Head(_ProxyCall) + Int64ToBytes(syncId);
  // The two codes go before paramData although the parameters come in another order, because the
  // receiver takes everything after byte 10 of the body as paramData.
  p.push_back(static_cast<char>(pType));
  p.push_back(static_cast<char>(ctype));
  p.append(paramData);
  return p;
}

// The one sender here that uses the compact coding, matching the TokenTrans branch in Body.
Result<std::string> EncodeBroadToken(int64_t syncId, const TokenTrans& tt, bool ack) {
  Result<std::string> body = EncodeCompact(tt);
  if (!body.ok()) return body.error();
  std::string p = Head(_BroadToken) + Int64ToBytes(syncId);
  p.push_back(Flag(ack));
  return p + *body;
}

}  // namespace vask::level1
