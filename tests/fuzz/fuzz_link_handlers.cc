// The handlers of the link's messages on arbitrary bodies, through the node's
// own link layer, cluster core and message handlers on an authenticated link
// whose peer is scripted here. The first input byte picks what the bytes are:
//   0 a Pong's raw body (the receiver's reader side);
//   1 a Pon's message bytes (taken on the reader, else by the pool's handler);
//   2 a Pon3 request's message bytes (answered through the link; a read of a
//     local row decodes the stored value, here the request's own key);
//   3 a Pon3 answer's message bytes (delivered by the reader);
//   4 a PubMq payload (Snappy), the second byte its queue type;
//   5 a ProxyCall request's parameters, the second byte the operation;
//   6 the reply to this node's own ProxyCall (Snappy of the compact encoding);
//   7 the decrypted handshake key: the peer's id, then the cluster password.
// Checks: a proxy reply is taken exactly when it decodes; the reply this node
// sends for a ProxyCall decodes; a handshake key is accepted only with the
// password and a foreign, unlinked, positive id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "level1/core/core.h"
#include "level1/core/handlers.h"
#include "level1/core/nodeware.h"
#include "level1/link/ivnet_serv.h"
#include "level1/link/link.h"
#include "level1/link/vkcontext.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "pimo/util/bytes.h"
#include "stub/bean.h"
#include "sys/node.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace {

using namespace vask;
using namespace vask::level1;

constexpr int64_t kSelf = 1;
constexpr int64_t kPeer = 2;
constexpr char kPwd[] = "cluster password";

size_t Touch(std::string_view v) {
  size_t s = 0;
  for (char c : v) s += static_cast<unsigned char>(c);
  return s;
}

size_t TouchStub(const stub::TableStub& t) {
  size_t s = Touch(t.Tablename) + static_cast<size_t>(t.ID);
  for (const auto& [k, v] : t.Field) s += Touch(k) + Touch(v);
  for (const auto& [k, v] : t.Idx) s += Touch(k) + static_cast<size_t>(v);
  return s;
}

// The decoded proxy reply, as the node's own decoder must read it.
std::optional<stub::TableParam> ReplyOf(std::string_view bytes) {
  auto raw = util::SnappyDecode(bytes);
  if (!raw.ok()) return std::nullopt;
  stub::TableParam tp;
  if (util::TDecode(raw.value(), tp)) return std::nullopt;
  return tp;
}

struct World;

// The peer: acknowledges this node's answers at once, answers this node's
// ProxyCall with the input's bytes, and checks the replies this node sends.
class Peer : public Ivnet {
 public:
  explicit Peer(World& w) : w_(w) {}
  Error Auth(vkContext*, std::string_view) override { return Error(); }
  Error Auth2(vkContext*, std::string_view) override { return Error(); }
  Error BroadToken(vkContext*, int64_t, const TokenTrans&, bool) override { return Error(); }
  Error CommitTx(vkContext*, int64_t, int64_t) override { return Error(); }
  Error CommitTx2(vkContext*, int64_t, int64_t, bool) override { return Error(); }
  Error Ping(vkContext*, int64_t) override { return Error(); }
  Error Pon(vkContext*, std::string_view, int64_t) override { return Error(); }
  Error Pon2(vkContext*, const PonBean&, int64_t) override { return Error(); }
  Error Pon3(vkContext*, std::string_view bs, int64_t id, bool ack) override;
  Error PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) override { return Error(); }
  Error Pong(vkContext*, std::string_view) override { return Error(); }
  Error ProxyCall(vkContext* ctx, int64_t id, std::string_view p, int8_t pType,
                  int8_t ctype) override;
  Error PubMq(vkContext*, int64_t, int8_t, std::string_view) override { return Error(); }
  Error PullData(vkContext*, int64_t, const LogDataBean&) override { return Error(); }
  Error ReInit(vkContext*, int64_t, const SysBean&) override { return Error(); }
  Error SyncNode(vkContext*, const Node&, bool) override { return Error(); }
  Error SyncTx(vkContext*, int64_t, int8_t) override { return Error(); }
  Error SyncTxMerge(vkContext*, const std::map<int64_t, int8_t>&) override { return Error(); }
  Error Time(vkContext*, int64_t, int64_t, int16_t, bool) override { return Error(); }

 private:
  World& w_;
};

struct World {
  World()
      : core(node, nullptr, nullptr),
        link(node, core, core.timers(), core.pool(), Config()) {
    node.UUID.store(kSelf);
    node.EditOptions([](sys::Options& o) { o.PWD = kPwd; });
    peer = std::make_shared<Peer>(*this);
    vc = vkContext::NewWithConn(core.ids()._newTxId(), peer, &core, false);
    vc->SetRemoteUuid(kPeer);
    vc->SetRemoteAddr("127.0.0.1:7002");
    vc->SetStat(sys::RUN);
    vc->SetAuth();
    if (core.add(vc)) std::abort();
  }

  // Handlers of their own for each input: their sets of seen message ids grow
  // with every message, and an input whose memory is not given back makes the
  // fuzzer scan the whole heap for leaks (the core and the link stay).
  void NewHandlers() {
    link.SetHandlers(nullptr);
    hp = std::make_unique<Handlers>(node, core, nullptr, nullptr);
    Seams(*hp);
    link.SetHandlers(hp.get());
  }

  // The cluster key pair stands aside: the decrypted key is the input itself
  // (the RSA decryption has a target of its own).
  static LinkConfig Config() {
    LinkConfig c;
    c.decrypt = [](std::string_view k) -> Result<std::string> { return std::string(k); };
    return c;
  }

  void Seams(Handlers& h) {
    HandlerSeams& s = h.seams;
    s.inTrash = [](int64_t txid) { return txid == 500; };
    s.pubLiveTask = [this](const PonBean& pb, int64_t) -> std::optional<Error> {
      sum += static_cast<size_t>(pb.Txid);
      return std::nullopt;
    };
    s.pubUnconfirmedView = [](const PonBean&, int64_t) -> std::optional<Error> {
      return std::nullopt;
    };
    s.pas_ponBatch = [this](const PonBean& pb) {
      sum += Touch(pb.Key) + Touch(pb.Value);
      for (const auto& [k, v] : pb.Batch.Kvmap) sum += Touch(k) + Touch(v);
      for (const auto& k : pb.Batch.Dels) sum += Touch(k);
      return Error();
    };
    s.pas_ponBatchOnReader = [this](PonBean pb) -> std::optional<Error> {
      sum += Touch(pb.Key);
      return Error();
    };
    // Answered only to the linked peer: an answer to a node that is not linked
    // waits out its time-out.
    s.incrNetKeyExcu = [](const PonBean& req, const HandlerSeams::IncrAnswer& answer) {
      if (req.Fromuuid == kPeer) answer(req.SyncId, req.Key);
    };
    s.applyIncr = [this](const PonBean& pb) {
      sum += Touch(pb.Value);
      return Error();
    };
    // The stored value read for a Pon3 local read is the request's key.
    s.GetLocal = [](const std::string& key) -> Result<std::string> { return key; };
    s.ClusPub = [this](int8_t, const std::string& payload) { sum += Touch(payload); };
    ProxyOps& o = h.ops;
    o.Insert = [](int, const stub::TableStub& t) -> Result<int64_t> {
      return static_cast<int64_t>(TouchStub(t));
    };
    o.SelectById = [this](int, const stub::TableStub& t) -> Result<stub::TableStub> {
      sum += TouchStub(t);
      return t;
    };
    o.SelectsByIdxLimit = [](int, const std::string& table, const std::string& idx,
                             const std::vector<std::string>& values, int64_t,
                             int64_t) -> Result<std::vector<stub::TableStub>> {
      stub::TableStub t;
      t.Tablename = table;
      t.__set_Field({{idx, values.empty() ? "" : values.front()}});
      return std::vector<stub::TableStub>{t};
    };
    o.DeleteBatch = [this](int, const std::string& table, const std::vector<int64_t>& ids) {
      sum += Touch(table) + ids.size();
      return Error();
    };
  }

  sys::Node node;
  Core core;
  LinkLayer link;
  std::unique_ptr<Handlers> hp;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<vkContext> vc;
  size_t sum = 0;
  int64_t nextId = 1;
  std::string proxyReply;  // what the peer answers this node's ProxyCall with
};

Error Peer::Pon3(vkContext*, std::string_view bs, int64_t id, bool ack) {
  if (!ack) return Error();
  // This node's answer: it must be a message the node itself can read.
  if (!DecodePonBean(bs).ok()) std::abort();
  w_.core.nodeWare().OnAck(id, 0);
  return Error();
}

Error Peer::ProxyCall(vkContext* ctx, int64_t id, std::string_view p, int8_t pType,
                      int8_t ctype) {
  if (ctype == 2) {
    // This node's reply to a forwarded call decodes as a reply.
    if (!ReplyOf(p)) std::abort();
    return Error();
  }
  // This node's own call: answered with the input, through the receiver.
  (void)w_.link.receiver().ProxyCall(ctx, id, w_.proxyReply, pType, 2);
  // A reply that was not taken leaves the call waiting: end it with a marker.
  stub::TableParam fallback;
  fallback.__set_Err("fallback");
  (void)w_.core.nodeWare().OnProxyReply(id, util::SnappyEncode(util::TEncode(fallback).value()));
  return Error();
}

World& TheWorld() {
  static World* w = new World;  // lives as long as the process (threads inside)
  return *w;
}

void Handshake(World& w, std::string_view key) {
  auto v = vkContext::NewWithConn(w.core.ids()._newTxId(), w.peer, nullptr, true);
  const bool ok = w.link.authTc(*v, key);
  const bool could = key.size() >= 8 && key.substr(8) == kPwd;
  if (ok) {
    const int64_t id = pimo::BytesToInt64(key.substr(0, 8));
    if (!could || id <= 0 || id == kSelf || id == kPeer) std::abort();
    if (!v->isAuth() || v->RemoteUuid() != id) std::abort();
  } else if (v->isAuth()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int64_t id = w.nextId++;
  w.NewHandlers();
  Handlers& h = *w.hp;
  auto arg = [&] { return in.empty() ? int8_t{0} : static_cast<int8_t>(in[0]); };
  auto rest = [&] { return in.empty() ? in : in.substr(1); };
  switch (data[0] % 8) {
    case 0:
      (void)w.link.receiver().Pong(w.vc.get(), in);
      break;
    case 1:
      if (!h.PonOnReader(w.vc, in, id)) h.Pon(w.vc, in, id);
      break;
    case 2:
      h.Pon3(w.vc, in, id, false);
      break;
    case 3:
      (void)w.link.receiver().Pon3(w.vc.get(), in, id, true);
      break;
    case 4:
      h.PubMq(w.vc, id, arg(), rest());
      break;
    case 5:
      h.ProxyCall(w.vc, id, rest(), arg(), 1);
      break;
    case 6: {
      w.proxyReply.assign(in);
      auto [tp, ex] = w.core.nodeWare().broadcastRunNodeProxy("req", kPeer, 3, 1);
      const std::optional<stub::TableParam> want = ReplyOf(in);
      if (!tp) std::abort();  // answered at once either way
      if (want && !(*tp == *want)) std::abort();
      if (!want && tp->Err != "fallback") std::abort();
      break;
    }
    case 7:
      Handshake(w, in);
      break;
  }
  return 0;
}
