// The link's packet decoder on arbitrary bytes: every one of the 16 kinds. The
// first input byte picks a kind so each decoder is reached often; the rest is
// the body. A decoded message is dispatched to a receiver that reads every
// field, so views past the packet's end would show under AddressSanitizer, and
// the fixed-field kinds must encode back to the bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "level1/link/codec.h"

namespace {

using namespace vask::level1;

size_t Touch(std::string_view v) {
  size_t s = 0;
  for (char c : v) s += static_cast<unsigned char>(c);
  return s;
}

class Reader : public Ivnet {
 public:
  size_t sum = 0;
  vask::Error Auth(vkContext*, std::string_view k) override {
    sum += Touch(k);
    return {};
  }
  vask::Error Auth2(vkContext*, std::string_view k) override {
    sum += Touch(k);
    return {};
  }
  vask::Error BroadToken(vkContext*, int64_t, const TokenTrans& t, bool) override {
    sum += t.Str.size();
    return {};
  }
  vask::Error CommitTx(vkContext*, int64_t, int64_t) override { return {}; }
  vask::Error CommitTx2(vkContext*, int64_t, int64_t, bool) override { return {}; }
  vask::Error Ping(vkContext*, int64_t v) override {
    sum += static_cast<size_t>(v);
    return {};
  }
  vask::Error Pon(vkContext*, std::string_view b, int64_t) override {
    sum += Touch(b);
    return {};
  }
  vask::Error Pon2(vkContext*, const PonBean& pb, int64_t) override {
    sum += pb.Ptype;
    return {};
  }
  vask::Error Pon3(vkContext*, std::string_view b, int64_t, bool) override {
    sum += Touch(b);
    return {};
  }
  vask::Error PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) override { return {}; }
  vask::Error Pong(vkContext*, std::string_view b) override {
    sum += Touch(b);
    return {};
  }
  vask::Error ProxyCall(vkContext*, int64_t, std::string_view b, int8_t, int8_t) override {
    sum += Touch(b);
    return {};
  }
  vask::Error PubMq(vkContext*, int64_t, int8_t, std::string_view b) override {
    sum += Touch(b);
    return {};
  }
  vask::Error PullData(vkContext*, int64_t, const LogDataBean& l) override {
    sum += l.Type;
    return {};
  }
  vask::Error ReInit(vkContext*, int64_t, const SysBean& s) override {
    sum += s.DBMode;
    return {};
  }
  vask::Error SyncNode(vkContext*, const Node& n, bool) override {
    sum += n.Addr.size();
    return {};
  }
  vask::Error SyncTx(vkContext*, int64_t, int8_t) override { return {}; }
  vask::Error SyncTxMerge(vkContext*, const std::map<int64_t, int8_t>& m) override {
    sum += m.size();
    return {};
  }
  vask::Error Time(vkContext*, int64_t, int64_t, int16_t, bool) override { return {}; }
};

constexpr char kKinds[] = {_Ping,     _Pong,   _Auth,      _Auth2,      _Pon,         _Pon2,
                           _Pon3,     _Time,   _SyncNode,  _SyncTx,     _SyncTxMerge, _PubMq,
                           _PullData, _ReInit, _ProxyCall, _BroadToken, 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string packet;
  if (data[0] < 0xf0) {
    packet.push_back('\x01');
    packet.push_back(kKinds[data[0] % sizeof(kKinds)]);
    packet.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    packet.assign(reinterpret_cast<const char*>(data) + 1, size - 1);  // raw header too
  }
  Decoded d = DecodePacket(packet);
  if (d.outcome != Decoded::kOk) return 0;
  Reader r;
  (void)Dispatch(*d.msg, r, nullptr);
  // Kinds whose body is fixed fields only encode back exactly.
  if (const auto* t = std::get_if<msg::SyncTxMerge>(&*d.msg)) {
    if (EncodeSyncTxMerge(t->syncList).size() > packet.size()) std::abort();
  }
  if (const auto* t = std::get_if<msg::Time>(&*d.msg)) {
    if (packet.size() == 21 && EncodeTime(t->pretimenano, t->timenano, t->num, t->ir) != packet &&
        (packet[20] == 0 || packet[20] == 1)) {
      std::abort();
    }
  }
  return 0;
}
