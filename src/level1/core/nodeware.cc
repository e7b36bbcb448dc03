#include "level1/core/nodeware.h"

#include <future>
#include <set>
#include <unordered_map>
#include <utility>

#include "level1/internode_codec.h"
#include "level1/link/vkcontext.h"
#include "level1/recover.h"
#include "level1/txmessage.h"
#include "pimo/sync/rwmutex.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::level1 {

namespace {

Error CodeErr(ErrCodeType c) { return Error::Code(c); }

// A fan-out whose body failed (recovered) has failed as a whole: its code must
// not stay 0, which reads as acknowledged by every peer. A code set already is
// a failure and stays.
void FailOnRecovered(const Error& recovered, sys::Exception& ex) {
  if (!recovered) return;
  ErrCodeType none = 0;
  ex.Code.compare_exchange_strong(none, sys::ERR_UNDEFINED);
}

// The outcome slot of one awaited attempt: the reply callback and the attempt
// timer race for it; whichever takes the registration out of the Replies map
// first decides, and the reply side disarms the timer.
struct Slot {
  std::mutex mu;
  std::shared_ptr<TimerHandle> timer;
  bool replied = false;

  void Disarm() {
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard l(mu);
      replied = true;
      t = std::move(timer);
    }
    if (t) t->Cancel();
  }
  void Arm(Timers& timers, Nanos d, Timers::Fn fn) {
    std::lock_guard l(mu);
    if (replied) return;
    timer = timers.After(d, std::move(fn));
  }
};

// One awaited exchange: registers id in reg BEFORE send runs, then waits up to
// d. done runs exactly once, on the timer service: (kValue|kDone, reply) or
// (kTimeout, {}). With replyInline a reply runs done on the delivering thread
// (a link's reader) instead: only for a done that never blocks on a reply
// (one that hands the outcome to a waiting caller: a hop to the timer service
// would add a thread wake-up to every exchange).
template <class T>
void AwaitOnce(Timers& timers, Replies<T>& reg, int64_t id, Nanos d,
               const std::function<void()>& send, std::function<void(ReplyKind, T)> done,
               bool replyInline = false) {
  auto slot = std::make_shared<Slot>();
  auto fin = std::make_shared<std::function<void(ReplyKind, T)>>(std::move(done));
  reg.Register(id, [&timers, slot, fin, replyInline](ReplyKind k, T v) {
    slot->Disarm();
    if (replyInline) return (*fin)(k, std::move(v));
    timers.Post([fin, k, v = std::move(v)]() mutable { (*fin)(k, std::move(v)); });
  });
  send();
  slot->Arm(timers, d, [&reg, id, fin] {
    if (reg.Cancel(id)) (*fin)(ReplyKind::kTimeout, T{});
  });
}

// Blocks the calling thread until the operation reports its outcome (or the
// registry shuts down, see NodeWare::Impl::Wait). The first outcome counts.
template <class R>
struct Waiter {
  std::shared_ptr<std::promise<R>> p = std::make_shared<std::promise<R>>();
  std::shared_ptr<std::atomic<bool>> set = std::make_shared<std::atomic<bool>>(false);
  std::future<R> f = p->get_future();
  std::function<void(R)> Setter() {
    return [p = p, set = set](R r) {
      if (!set->exchange(true)) p->set_value(std::move(r));
    };
  }
};

std::string HostOf(const std::string& addr) {
  size_t c = addr.find(':');
  if (c == std::string::npos || addr.find(':', c + 1) != std::string::npos) return "";
  return addr.substr(0, c);
}

}  // namespace

struct NodeWare::Impl {
  mutable pimo::RwMutex mu;
  std::unordered_map<vkContext*, VkPtr> vkMap;
  // vkMap's size, set under mu after each change: Len reads it without the
  // lock, so a check for "no peer at all" on every read costs one load.
  std::atomic<int64_t> size{0};
  // The RUN peers, rebuilt on every registry change; null: unset. Behind a
  // lock of its own rather than std::atomic<std::shared_ptr>, whose libstdc++
  // 12 form ThreadSanitizer reports as racing.
  mutable pimo::RwMutex runMu;
  std::shared_ptr<const std::vector<int64_t>> runCache;
  // Held while a set is computed and stored: without it a set computed
  // before another thread's change could replace the one computed after it
  // (links are added and re-stated on several threads at once).
  std::mutex rebuildMu;
  void SetRun(std::shared_ptr<const std::vector<int64_t>> c) {
    std::unique_lock l(runMu);
    runCache = std::move(c);
  }
  std::shared_ptr<const std::vector<int64_t>> Run() const {
    std::shared_lock l(runMu);
    return runCache;
  }

  // Callers blocked in a synchronous entry point. Their outcome comes from a
  // timer or a reply; once the node shuts down neither may come (the timer
  // service drops what is pending), so Shutdown hands each the result it would
  // get at its time-out.
  std::mutex waitMu;
  bool down = false;
  uint64_t nextWait = 0;
  std::unordered_map<uint64_t, std::function<void()>> waiting;

  template <class R>
  R Wait(Waiter<R>& w, R atShutdown) {
    uint64_t key;
    {
      std::lock_guard l(waitMu);
      if (down) return atShutdown;
      key = nextWait++;
      waiting.emplace(key, [set = w.Setter(), r = atShutdown]() mutable { set(std::move(r)); });
    }
    R r = w.f.get();
    std::lock_guard l(waitMu);
    waiting.erase(key);
    return r;
  }
  bool IsDown() {
    std::lock_guard l(waitMu);
    return down;
  }
  void Shutdown() {
    std::vector<std::function<void()>> release;
    {
      std::lock_guard l(waitMu);
      down = true;
      for (auto& [k, fn] : waiting) release.push_back(std::move(fn));
      waiting.clear();
    }
    for (auto& fn : release) fn();
  }
};

// ---------------------------------------------------------------- registry

NodeWare::NodeWare(sys::Node& node, TxIds& ids, Timers& timers, ReplyRegistries& replies,
                   container::MapL<std::string, uint8_t>& delNodeMap, logging::Logging* logger,
                   logging::Logging* errLog, CoreTiming timing)
    : impl_(std::make_unique<Impl>()),
      node_(node),
      ids_(ids),
      timers_(timers),
      replies_(replies),
      delNodeMap_(delNodeMap),
      logger_(logger),
      errLog_(errLog),
      timing_(timing) {}

NodeWare::~NodeWare() = default;

void NodeWare::Shutdown() { impl_->Shutdown(); }

Nanos NodeWare::ReadTimeout() const {
  return std::chrono::duration_cast<Nanos>(node_.opt.ReadTimeout);
}
Nanos NodeWare::WaitTimeout() const {
  return std::chrono::duration_cast<Nanos>(node_.opt.WaitTimeout);
}

void NodeWare::runBlocking(std::function<void()> fn) {
  if (blockingExec) {
    blockingExec(std::move(fn));
  } else {
    fn();
  }
}

Error NodeWare::add(const VkPtr& vc) {
  if (!vc) return CodeErr(sys::ERR_UUID_REUSE);
  const int64_t uuid = vc->RemoteUuid();
  if (logger_) logger_->Warn("add vc:", uuid);
  bool refused = false;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->vkMap.count(vc.get()) > 0) return CodeErr(sys::ERR_UUID_REUSE);
    // A link closed meanwhile (its peer went away during the handshake) is not
    // registered. Checked under the lock: Close sets the flag before its del,
    // which takes this lock, so a Close after this check removes the entry.
    if (vc->isClose()) return CodeErr(sys::ERR_UUID_REUSE);
    if (uuid == node_.UUID.load()) {
      refused = true;
    } else {
      for (auto& [p, other] : impl_->vkMap) {
        if (other->RemoteUuid() == uuid) {
          refused = true;
          break;
        }
      }
    }
    // The check and the insert are one step, so two links racing for one peer
    // id cannot both be registered.
    if (!refused) {
      impl_->vkMap.emplace(vc.get(), vc);
      impl_->size.store(static_cast<int64_t>(impl_->vkMap.size()));
    }
  }
  if (refused) {
    if (errLog_) errLog_->Error("AddNode and Close :", uuid, " ", vc->RemoteAddr());
    vc->SetDoReconn();
    vc->Close();
    return CodeErr(sys::ERR_UUID_REUSE);
  }
  const std::string addr = vc->RemoteAddr();
  delNodeMap_.Del(addr);
  std::string host = HostOf(addr);
  if (!host.empty()) vc->SetRemoteHost(host);
  rebuildRun();
  if (seams.TokenRouteAdd) seams.TokenRouteAdd(uuid);
  return Error();
}

void NodeWare::del(const VkPtr& vc) {
  if (!vc) return;
  // Closing removes the link through del again (isClose is then set).
  if (!vc->isClose()) vc->Close();
  bool removed;
  {
    std::lock_guard l(impl_->mu);
    removed = impl_->vkMap.erase(vc.get()) > 0;
    impl_->size.store(static_cast<int64_t>(impl_->vkMap.size()));
  }
  rebuildRun();
  if (removed && seams.TokenRouteDel && !hasUUID(vc->RemoteUuid())) {
    seams.TokenRouteDel(vc->RemoteUuid());
  }
}

bool NodeWare::hasUUID(int64_t uuid) const {
  std::shared_lock l(impl_->mu);
  for (auto& [p, vc] : impl_->vkMap) {
    if (vc->RemoteUuid() == uuid) return true;
  }
  return false;
}

bool NodeWare::isRegistered(const VkPtr& vc) const {
  std::shared_lock l(impl_->mu);
  return impl_->vkMap.count(vc.get()) > 0;
}

void NodeWare::setStat(int64_t uuid, sys::STATTYPE stat, int64_t /*timenano*/) {
  for (const VkPtr& vc : GetAllVkContext()) {
    if (vc->RemoteUuid() == uuid) vc->SetStat(stat);
  }
  rebuildRun();
}

int NodeWare::LenByAddr(const std::string& addr) const {
  int n = 0;
  std::shared_lock l(impl_->mu);
  for (auto& [p, vc] : impl_->vkMap) {
    if (vc->RemoteAddr() == addr) n++;
  }
  return n;
}

std::vector<int64_t> NodeWare::remoteRunUUID() const {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const VkPtr& vc : GetAllVkContext()) {
    if (vc->stat() == sys::RUN && seen.insert(vc->RemoteUuid()).second) {
      out.push_back(vc->RemoteUuid());
    }
  }
  return out;
}

void NodeWare::rebuildRun() {
  std::lock_guard l(impl_->rebuildMu);
  impl_->SetRun(std::make_shared<const std::vector<int64_t>>(remoteRunUUID()));
}

std::vector<int64_t> NodeWare::GetAllRunUUID() {
  std::shared_ptr<const std::vector<int64_t>> c = impl_->Run();
  if (!c) {
    rebuildRun();
    c = impl_->Run();
  }
  std::vector<int64_t> out(*c);
  if (node_.IsRUN()) out.push_back(node_.UUID.load());
  return out;
}

std::vector<int64_t> NodeWare::GetRemoteUUIDS() const {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const VkPtr& vc : GetAllVkContext()) {
    if (seen.insert(vc->RemoteUuid()).second) out.push_back(vc->RemoteUuid());
  }
  return out;
}

Node NodeWare::GetUUIDNode() const {
  Node n;
  n.UUID = node_.UUID.load();
  n.Addr = node_.live.ADDR();
  n.Stat = node_.SYS_STAT.load();
  n.MqAddr = node_.live.MQADDR();
  n.AdminAddr = node_.live.WEBADMINADDR();
  n.CliAddr = node_.live.CLIADDR();
  n.Ns = node_.live.NAMESPACE();  // in effect: restored from the store when option ns is empty
  std::map<int64_t, std::string> kv;
  for (const VkPtr& vc : GetAllVkContext()) kv[vc->RemoteUuid()] = vc->RemoteAddr();
  n.__set_Nodekv(kv);
  return n;
}

std::vector<VkPtr> NodeWare::GetAllVkContext() const {
  std::vector<VkPtr> out;
  std::shared_lock l(impl_->mu);
  out.reserve(impl_->vkMap.size());
  for (auto& [p, vc] : impl_->vkMap) out.push_back(vc);
  return out;
}

VkPtr NodeWare::GetVkContext(int64_t uuid) const {
  std::shared_lock l(impl_->mu);
  for (auto& [p, vc] : impl_->vkMap) {
    if (vc->RemoteUuid() == uuid) return vc;
  }
  return nullptr;
}

int64_t NodeWare::Len() const { return impl_->size.load(); }

void NodeWare::close() {
  for (const VkPtr& vc : GetAllVkContext()) {
    vc->SetDoReconn();
    del(vc);
  }
}

std::vector<stub::RemoteNode> NodeWare::getRemoteNodes() const {
  std::vector<stub::RemoteNode> out;
  for (const VkPtr& vc : GetAllVkContext()) {
    stub::RemoteNode r;
    r.Addr = vc->RemoteAddr();
    r.UUID = vc->RemoteUuid();
    r.Host = vc->RemoteHost();
    r.AdminAddr = vc->RemoteAdminAddr();
    r.MQAddr = vc->RemoteMqAddr();
    r.CliAddr = vc->RemoteCliAddr();
    r.Stat = vc->stat();
    out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------- PonBean sends

// The outcome of acknowledged sends: the last failure code and the peers that
// failed. Small on purpose: one is made per send or fan-out, where a
// sys::Exception (a sharded map) would cost more than the send.
struct SendOutcome {
  std::atomic<ErrCodeType> Code{0};
  std::mutex mu;
  std::vector<int64_t> failed;
  void Fail(ErrCodeType c, int64_t uuid) {
    Code.store(c);
    std::lock_guard l(mu);
    failed.push_back(uuid);
  }
  // Into ex: the code when set, every failed peer.
  void CopyTo(sys::Exception& ex) {
    if (const ErrCodeType c = Code.load(); c > 0) ex.Code.store(c);
    std::lock_guard l(mu);
    for (int64_t id : failed) ex.Put(id);
  }
};

// The acknowledged send of one PonBean to one peer (sendPb) and the background
// resend (sendPbAlltime): a chain of attempts, each a new message id.
// A PonBean to send with acknowledgements, and its Pon encoding, made once by
// the first attempt that needs it and shared by every peer and attempt (the
// message id travels beside the bytes).
struct SharedPb {
  explicit SharedPb(PonBean b) : pb(std::move(b)) {}
  const PonBean pb;
  std::once_flag once;
  Result<std::string> enc = Error();
  const Result<std::string>& Encoded() {
    std::call_once(once, [this] { enc = EncodePonBean(pb); });
    return enc;
  }
};

struct PbSend : std::enable_shared_from_this<PbSend> {
  NodeWare* nw;
  std::shared_ptr<SendOutcome> ex;
  std::shared_ptr<SharedPb> pb;
  PONTYPE kind;
  int64_t uuid;
  Nanos remaining;
  bool resend = false;   // sendPb: start the background resend after a time-out
  bool alltime = false;  // this is the background resend
  bool isBack = false;   // background resend with the back-log flag
  bool fanout = false;   // one of several peers of a fan-out: every transmission posts
  int failures = 0;      // failed acknowledgements counted by the back-log resend
  std::function<void(Error)> finish;

  void Attempt(bool first) {
    const Nanos slice = nw->timing().attempt;
    if (alltime ? remaining <= Nanos::zero() : remaining < Nanos(1)) return TimedOut();
    const int64_t id = nw->ids_._newTxId();
    VkPtr vc = nw->GetVkContext(uuid);
    if (!vc) {
      nw->replies_.await.Register(id, [](ReplyKind, int8_t) {});
      auto self = shared_from_this();
      nw->timers_.After(slice, [self, id] {
        self->nw->replies_.await.Cancel(id);
        self->remaining -= self->nw->timing().attempt;
        self->Attempt(false);
      });
      return;
    }
    auto self = shared_from_this();
    AwaitOnce<int8_t>(
        nw->timers_, nw->replies_.await, id, slice,
        [self, id, first] {
          // Only a lone caller's first transmission waits for its frame; a
          // fan-out's and every retry (on the timer service) are posted.
          const bool post = !first || self->fanout;
          self->transmit(id, post);
        },
        [self](ReplyKind k, int8_t v) {
          if (k == ReplyKind::kTimeout) {
            self->remaining -= self->nw->timing().attempt;
            self->Attempt(false);
            return;
          }
          const int8_t ack = k == ReplyKind::kDone ? 0 : v;
          self->Acked(ack);
        },
        // An acknowledgement of a send that is not the background resend only
        // records the outcome and wakes the caller: done on the reader, no
        // hand-off. The resend's may write the back log and send again.
        !alltime);
  }

  // One transmission under message id: the shared encoding for Pon.
  void transmit(int64_t id, bool post) {
    if (kind != PON) {
      (void)nw->_sendPb(pb->pb, kind, uuid, id, post);
      return;
    }
    const Result<std::string>& enc = pb->Encoded();
    if (!enc.ok()) return;  // nothing can be sent: the attempt times out
    VkPtr vc = nw->GetVkContext(uuid);
    if (!vc) {
      if (nw->errLog_) nw->errLog_->Error("send, uuid:", uuid, " not found");
      return;
    }
    (void)(post ? vc->Async() : vc->Conn()).Pon(vc.get(), enc.value(), id);
  }

  void Acked(int8_t ack) {
    if (!alltime) {
      if (ack == 1) {
        ex->Fail(sys::ERR_BATCHFAIL, uuid);
      }
      return Finish(Error());
    }
    if (!isBack) return Finish(Error());
    if (ack != 0) {
      failures++;
      if (failures <= 3) return Attempt(false);  // again at once, span unchanged
    }
    if (nw->seams.RemoveBackLogUUid) nw->seams.RemoveBackLogUUid(pb->pb.Txid, uuid);
    Finish(Error());
  }

  void TimedOut() {
    if (alltime) return Finish(Error());  // the back log keeps the peer
    ex->Fail(sys::ERR_TIMEOUT, uuid);
    if (resend) nw->sendPbAlltime(pb->pb, kind, uuid, nw->timing().resendSpan, true);
    Finish(CodeErr(sys::ERR_TIMEOUT));
  }

  void Finish(Error e) {
    if (finish) {
      auto f = std::move(finish);
      finish = nullptr;
      f(std::move(e));
    }
  }
};

struct Ops {
  static std::shared_ptr<PbSend> NewSend(NodeWare* nw, std::shared_ptr<SendOutcome> ex,
                                         std::shared_ptr<SharedPb> pb, PONTYPE kind, int64_t uuid,
                                         Nanos timeout, bool resend,
                                         std::function<void(Error)> finish) {
    auto s = std::make_shared<PbSend>();
    s->nw = nw;
    s->ex = std::move(ex);
    s->pb = std::move(pb);
    s->kind = kind;
    s->uuid = uuid;
    s->remaining = timeout;
    s->resend = resend;
    s->finish = std::move(finish);
    return s;
  }
};

Error NodeWare::_sendPb(const PonBean& pb, PONTYPE kind, int64_t uuid, int64_t id, bool post) {
  VkPtr vc = GetVkContext(uuid);
  if (!vc) {
    if (errLog_) errLog_->Error("send, uuid:", uuid, " not found");
    return CodeErr(sys::ERR_NODE_NOFOUND);
  }
  if (kind == PON) {
    Result<std::string> enc = EncodePonBean(pb);
    if (!enc.ok()) return enc.error();
    return (post ? vc->Async() : vc->Conn()).Pon(vc.get(), enc.value(), id);
  }
  if (kind == PON2) return (post ? vc->Async() : vc->Conn()).Pon2(vc.get(), pb, id);
  return Error();
}

Error NodeWare::sendPb(sys::Exception& ex, const PonBean& pb, PONTYPE kind, int64_t uuid,
                       Nanos timeout, bool resend) {
  return errRecover(logger_, "sendPb", [&]() -> Error {
    // The caller's Exception outlives the wait below; the attempts write into
    // a shared one that is copied back.
    auto shared = std::make_shared<SendOutcome>();
    Waiter<Error> w;
    auto s = Ops::NewSend(this, shared, std::make_shared<SharedPb>(pb), kind, uuid, timeout, resend,
                          w.Setter());
    s->Attempt(true);
    Error e = impl_->Wait(w, CodeErr(sys::ERR_TIMEOUT));
    if (e && shared->Code.load() == 0)
      shared->Fail(sys::ERR_TIMEOUT, uuid);  // released at shutdown
    shared->CopyTo(ex);
    return e;
  });
}

std::shared_ptr<sys::Exception> NodeWare::broadcastSync(PonBean pb, PONTYPE kind, Nanos timeout,
                                                        bool resend) {
  auto ex = std::make_shared<sys::Exception>();
  Error recovered = errRecover(logger_, "broadcastSync", [&] {
    std::vector<int64_t> peers = GetRemoteUUIDS();
    if (peers.empty()) return;
    auto left = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(peers.size()));
    Waiter<bool> w;
    auto done = w.Setter();
    auto shared = std::make_shared<SharedPb>(std::move(pb));
    auto out = std::make_shared<SendOutcome>();
    for (int64_t uuid : peers) {
      auto s = Ops::NewSend(this, out, shared, kind, uuid, timeout, resend, [left, done](Error) {
        if (left->fetch_sub(1) == 1) done(true);
      });
      s->fanout = true;
      s->Attempt(true);
    }
    if (!impl_->Wait(w, false)) {  // released at shutdown: nobody is known to have acknowledged
      ex->Code.store(sys::ERR_TIMEOUT);
      for (int64_t uuid : peers) ex->Put(uuid);
      return;
    }
    out->CopyTo(*ex);
  });
  FailOnRecovered(recovered, *ex);
  return ex;
}

std::map<int64_t, ErrCodeType> NodeWare::broadcastSyncTo(const PonBean& pb, PONTYPE kind,
                                                         const std::vector<int64_t>& peers,
                                                         Nanos timeout) {
  std::map<int64_t, ErrCodeType> failed;
  std::vector<std::shared_ptr<SendOutcome>> outcomes;
  Error recovered = errRecover(logger_, "broadcastSyncTo", [&] {
    if (peers.empty()) return;
    auto left = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(peers.size()));
    Waiter<bool> w;
    auto done = w.Setter();
    auto shared = std::make_shared<SharedPb>(pb);
    for (int64_t uuid : peers) {
      outcomes.push_back(std::make_shared<SendOutcome>());
      auto s = Ops::NewSend(this, outcomes.back(), shared, kind, uuid, timeout, false,
                            [left, done](Error) {
                              if (left->fetch_sub(1) == 1) done(true);
                            });
      s->fanout = true;
      s->Attempt(true);
    }
    if (!impl_->Wait(w, false)) outcomes.clear();  // released at shutdown: none is known
  });
  for (size_t i = 0; i < peers.size(); i++) {
    ErrCodeType c = sys::ERR_TIMEOUT;
    if (!recovered && i < outcomes.size()) c = outcomes[i]->Code.load();
    if (c > 0) failed[peers[i]] = c;
  }
  return failed;
}

void NodeWare::broadcast(const PonBean& pb, PONTYPE kind, Nanos timeout, bool runOnly) {
  errRecover(logger_, "broadcast", [&] {
    std::set<int64_t> seen;
    auto shared = std::make_shared<SharedPb>(pb);
    for (const VkPtr& vc : GetAllVkContext()) {
      if (runOnly && vc->stat() != sys::RUN) continue;
      if (!seen.insert(vc->RemoteUuid()).second) continue;
      auto s = Ops::NewSend(this, std::make_shared<SendOutcome>(), shared, kind, vc->RemoteUuid(),
                            timeout, false, [](Error) {});
      s->fanout = true;
      s->Attempt(true);
    }
  });
}

Error NodeWare::singleBroad(const PonBean& pb, int64_t uuid, PONTYPE kind, Nanos timeout,
                            bool resend) {
  return errRecover(logger_, "singleBroad", [&]() -> Error {
    if (!GetVkContext(uuid)) return Error();
    sys::Exception ex;
    sendPb(ex, pb, kind, uuid, timeout, resend);
    return ex.Code.load() > 0 ? CodeErr(ex.Code.load()) : Error();
  });
}

void NodeWare::sendAsync(const PonBean& pb, PONTYPE kind, int64_t uuid, Nanos timeout) {
  errRecover(logger_, "sendAsync", [&] {
    if (!GetVkContext(uuid)) return;
    auto s = Ops::NewSend(this, std::make_shared<SendOutcome>(), std::make_shared<SharedPb>(pb),
                          kind, uuid, timeout, false, [](Error) {});
    s->fanout = true;  // posted: the caller never waits for the frame
    s->Attempt(true);
  });
}

void NodeWare::sendPbAlltime(const PonBean& pb, PONTYPE kind, int64_t uuid, Nanos span,
                             bool isBack) {
  errRecover(logger_, "sendPbAlltime", [&] {
    auto s = Ops::NewSend(this, std::make_shared<SendOutcome>(), std::make_shared<SharedPb>(pb),
                          kind, uuid, span, false, [](Error) {});
    s->alltime = true;
    s->isBack = isBack;
    // Started from the timer service: the caller never waits for it.
    timers_.Post([s] { s->Attempt(false); });
  });
}

// ------------------------------------------------------ queue publications

// An exchange that keeps one message id over all of its attempts (PubMq,
// ReInit): registered once, each attempt waits `perAttempt`.
struct SameIdLoop : std::enable_shared_from_this<SameIdLoop> {
  NodeWare* nw;
  int64_t id;
  int64_t uuid;
  int attemptsLeft;
  Nanos perAttempt;
  bool noLinkIs504 = false;  // PubMq: result 504 while the peer is not linked
  bool fanout = false;       // one of several peers: every transmission posts
  // Sends on the link; post: return once queued (see vkContext::Async).
  std::function<Error(const VkPtr&, bool post)> transmit;
  std::function<void(Error)> finish;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::shared_ptr<TimerHandle> timer;
  Error last;

  void Start() {
    auto self = shared_from_this();
    nw->replies_.await.Register(id, [self](ReplyKind, int8_t) {
      if (self->done.exchange(true)) return;
      std::shared_ptr<TimerHandle> t;
      {
        std::lock_guard l(self->mu);
        t = std::move(self->timer);
      }
      if (t) t->Cancel();
      self->nw->timers_.Post([self] { self->finish(Error()); });
    });
    Attempt(true);
  }

  void Attempt(bool first) {
    if (done.load()) return;
    if (attemptsLeft-- <= 0) {
      if (nw->replies_.await.Cancel(id) && !done.exchange(true)) finish(last);
      return;
    }
    VkPtr vc = nw->GetVkContext(uuid);
    if (vc) {
      last = CodeErr(sys::ERR_TIMEOUT);
      // A retry runs on the timer service and a fan-out must not wait for one
      // peer: both post. A lone caller's first transmission waits for its frame.
      transmit(vc, !first || fanout);
    } else if (noLinkIs504) {
      last = CodeErr(sys::ERR_NODE_NOFOUND);
    }
    auto self = shared_from_this();
    std::lock_guard l(mu);
    if (done.load()) return;
    timer = nw->timers_.After(perAttempt, [self] { self->Attempt(false); });
  }
};

void NodeWare::broadcastMQ(int8_t mqType, std::string snappyPayload) {
  errRecover(logger_, "broadcastMQ", [&] {
    if (Len() == 0) return;
    auto payload = std::make_shared<const std::string>(std::move(snappyPayload));
    for (int64_t uuid : GetRemoteUUIDS()) {
      auto l = std::make_shared<SameIdLoop>();
      l->nw = this;
      l->id = ids_._newTxId();
      l->uuid = uuid;
      l->attemptsLeft = 10;
      l->perAttempt = ReadTimeout();
      l->noLinkIs504 = true;
      l->fanout = true;
      l->transmit = [id = l->id, mqType, payload](const VkPtr& vc, bool post) {
        return (post ? vc->Async() : vc->Conn()).PubMq(vc.get(), id, mqType, *payload);
      };
      l->finish = [](Error) {};
      l->Start();
    }
  });
}

Error NodeWare::pubMq(int64_t uuid, int64_t id, int8_t mqType, const std::string& payload,
                      Nanos timeout) {
  return errRecover(logger_, "pubMq", [&]() -> Error {
    auto l = std::make_shared<SameIdLoop>();
    l->nw = this;
    l->id = id == 0 ? ids_._newTxId() : id;
    l->uuid = uuid;
    l->attemptsLeft = 10;
    l->perAttempt = timeout;
    l->noLinkIs504 = true;
    auto body = std::make_shared<const std::string>(payload);
    l->transmit = [id = l->id, mqType, body](const VkPtr& vc, bool post) {
      return (post ? vc->Async() : vc->Conn()).PubMq(vc.get(), id, mqType, *body);
    };
    Waiter<Error> w;
    l->finish = w.Setter();
    l->Start();
    return impl_->Wait(w, CodeErr(sys::ERR_TIMEOUT));
  });
}

std::shared_ptr<sys::Exception> NodeWare::broadcastReinit(const SysBean& sb) {
  auto ex = std::make_shared<sys::Exception>();
  Error recovered = errRecover(logger_, "broadcastReinit", [&] {
    std::vector<int64_t> peers = GetRemoteUUIDS();
    if (peers.empty()) return;
    auto left = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(peers.size()));
    Waiter<bool> w;
    auto done = w.Setter();
    auto bean = std::make_shared<const SysBean>(sb);
    for (int64_t uuid : peers) {
      auto l = std::make_shared<SameIdLoop>();
      l->nw = this;
      l->id = ids_._newTxId();
      l->uuid = uuid;
      l->attemptsLeft = 30;
      l->perAttempt = ReadTimeout();
      l->fanout = true;
      l->transmit = [id = l->id, bean](const VkPtr& vc, bool post) {
        return (post ? vc->Async() : vc->Conn()).ReInit(vc.get(), id, *bean);
      };
      l->finish = [ex, uuid, left, done](Error e) {
        if (e) {
          ex->Code.store(sys::ERR_TIMEOUT);
          ex->Put(uuid);
        }
        if (left->fetch_sub(1) == 1) done(true);
      };
      l->Start();
    }
    if (!impl_->Wait(w, false)) {  // released at shutdown
      ex->Code.store(sys::ERR_TIMEOUT);
      for (int64_t uuid : peers) ex->Put(uuid);
    }
  });
  FailOnRecovered(recovered, *ex);
  return ex;
}

// ------------------------------------------------- single request / answer

std::pair<std::optional<LogDataBean>, Error> NodeWare::pullData(int64_t uuid, int64_t id,
                                                                const LogDataBean& ldb,
                                                                Nanos timeout, bool noWait) {
  using R = std::pair<std::optional<LogDataBean>, Error>;
  Result<R> r = errRecover(logger_, "pullData", [&]() -> R {
    VkPtr vc = GetVkContext(uuid);
    if (!vc) return {std::nullopt, CodeErr(sys::ERR_NODE_NOFOUND)};
    if (noWait) {
      vc->Conn().PullData(vc.get(), id, ldb);
      return {std::nullopt, Error()};
    }
    const int64_t mid = id == 0 ? ids_._newTxId() : id;
    Waiter<R> w;
    auto set = w.Setter();
    AwaitOnce<LogDataBean>(
        timers_, replies_.awaitLog, mid, timeout, [&] { vc->Conn().PullData(vc.get(), mid, ldb); },
        [set](ReplyKind k, LogDataBean v) {
          if (k == ReplyKind::kValue) {
            set({std::move(v), Error()});
          } else {
            set({std::nullopt, CodeErr(sys::ERR_TIMEOUT)});
          }
        },
        /*replyInline=*/true);
    return impl_->Wait(w, R{std::nullopt, CodeErr(sys::ERR_TIMEOUT)});
  });
  if (!r.ok()) return {std::nullopt, r.error()};  // never an empty success
  return std::move(r).value();
}

struct Pon3Op : std::enable_shared_from_this<Pon3Op> {
  using R = std::pair<std::optional<PonBean>, Error>;
  NodeWare* nw;
  int64_t uuid;
  int64_t id;
  bool ack;
  PonBean pb;
  Nanos remaining;
  std::function<void(R)> finish;

  void Attempt(bool first) {
    if (remaining <= Nanos::zero()) return finish({std::nullopt, CodeErr(sys::ERR_TIMEOUT)});
    auto self = shared_from_this();
    VkPtr vc = nw->GetVkContext(uuid);
    if (!vc) {
      const Nanos pause = nw->timing().noLinkPause;
      nw->timers_.After(pause, [self, pause] {
        self->remaining -= pause;
        self->Attempt(false);
      });
      return;
    }
    if (id == 0 || !ack) id = nw->ids_._newTxId();
    pb.__set_SyncId(id);
    Result<std::string> enc = EncodePonBean(pb);
    if (!enc.ok()) return finish({std::nullopt, enc.error()});
    auto bytes = std::make_shared<const std::string>(std::move(enc).value());
    const int64_t mid = id;
    auto send = [vc, bytes, mid, first, ack = ack] {
      // Retries run on the timer service: posted.
      (first ? vc->Conn() : vc->Async()).Pon3(vc.get(), *bytes, mid, ack);
    };
    const Nanos slice = nw->timing().attempt;
    auto onTimeout = [self, slice] {
      self->remaining -= slice;
      self->Attempt(false);
    };
    if (!ack) {
      // A reply only hands the answer to the waiting caller: on the reader.
      AwaitOnce<PonBean>(
          nw->timers_, nw->replies_.awaitPB, mid, slice, send,
          [self, onTimeout](ReplyKind k, PonBean v) {
            if (k == ReplyKind::kValue) return self->finish({std::move(v), Error()});
            if (k == ReplyKind::kDone) return self->finish({std::nullopt, Error()});
            onTimeout();
          },
          /*replyInline=*/true);
    } else {
      AwaitOnce<int8_t>(
          nw->timers_, nw->replies_.await, mid, slice, send,
          [self, onTimeout](ReplyKind k, int8_t) {
            if (k != ReplyKind::kTimeout) return self->finish({std::nullopt, Error()});
            onTimeout();
          },
          /*replyInline=*/true);
    }
  }
};

std::pair<std::optional<PonBean>, Error> NodeWare::pon3(int64_t uuid, int64_t id, bool ack,
                                                        PonBean pb, Nanos timeout) {
  using R = Pon3Op::R;
  Result<R> r = errRecover(logger_, "pon3", [&]() -> R {
    auto op = std::make_shared<Pon3Op>();
    op->nw = this;
    op->uuid = uuid;
    op->id = id;
    op->ack = ack;
    op->pb = std::move(pb);
    op->remaining = timeout;
    Waiter<R> w;
    op->finish = w.Setter();
    op->Attempt(true);
    return impl_->Wait(w, R{std::nullopt, CodeErr(sys::ERR_TIMEOUT)});
  });
  if (!r.ok()) return {std::nullopt, r.error()};  // never an empty success
  return std::move(r).value();
}

// ------------------------------------------------------------- forwarding

std::pair<std::optional<stub::TableParam>, std::shared_ptr<sys::Exception>>
NodeWare::broadcastRunNodeProxy(const std::string& tpBytes, int64_t uuid, int8_t pType,
                                int8_t ctype) {
  auto ex = std::make_shared<sys::Exception>();
  std::optional<stub::TableParam> reply;
  Error recovered = errRecover(logger_, "broadcastRunNodeProxy", [&] {
    std::vector<int64_t> candidates;
    for (const VkPtr& vc : GetAllVkContext()) {
      if (vc->stat() != sys::RUN) continue;
      if (uuid > 0 && vc->RemoteUuid() != uuid) continue;
      candidates.push_back(vc->RemoteUuid());
    }
    for (int64_t c : candidates) {
      // proxyCall on one candidate.
      VkPtr vc = GetVkContext(c);
      if (!vc) {
        ex->Code.store(sys::ERR_NODE_NOFOUND);
        continue;
      }
      const int64_t id = ids_._newTxId();
      using R = std::pair<std::optional<stub::TableParam>, ErrCodeType>;
      Waiter<R> w;
      auto set = w.Setter();
      Error sendErr;
      AwaitOnce<stub::TableParam>(
          timers_, replies_.awaitProxy, id, WaitTimeout(),
          [&] {
            sendErr = vc->Conn().ProxyCall(vc.get(), id, tpBytes, pType, ctype);
            // A send that failed is not waited for.
            if (sendErr && replies_.awaitProxy.Cancel(id)) set({std::nullopt, sys::ERR_BROADCAST});
          },
          [set](ReplyKind k, stub::TableParam v) {
            if (k == ReplyKind::kValue) {
              set({std::move(v), 0});
            } else {
              set({std::nullopt, sys::ERR_TIMEOUT});
            }
          },
          /*replyInline=*/true);
      R r = impl_->Wait(w, R{std::nullopt, sys::ERR_TIMEOUT});
      if (!r.first && impl_->IsDown()) {
        ex->Code.store(sys::ERR_TIMEOUT);
        return;
      }
      if (r.first) {
        reply = std::move(r.first);
        ex->Code.store(0);
        return;
      }
      ex->Code.store(r.second);
    }
  });
  FailOnRecovered(recovered, *ex);
  return {std::move(reply), ex};
}

// ------------------------------------------------------------ named locks

std::optional<TokenTrans> NodeWare::broadToken(int64_t id, int64_t uuid, TokenTrans tt, bool ack) {
  Result<std::optional<TokenTrans>> r =
      errRecover(logger_, "broadToken", [&]() -> std::optional<TokenTrans> {
        if (uuid == node_.UUID.load()) return std::nullopt;
        // One message id for every attempt: the receiver recognises a resent
        // request by it and applies it once.
        if (id == 0) id = ids_._newTxId();
        for (int attempt = 0; attempt < 30; attempt++) {
          tt.__set_SyncId(id);
          VkPtr vc = GetVkContext(uuid);
          auto send = [&] {
            if (vc) vc->Conn().BroadToken(vc.get(), id, tt, ack);
          };
          using R = std::pair<bool, std::optional<TokenTrans>>;  // replied, answer
          Waiter<R> w;
          auto set = w.Setter();
          if (!ack) {
            AwaitOnce<TokenTrans>(
                timers_, replies_.awaitToken, id, ReadTimeout(), send,
                [set](ReplyKind k, TokenTrans v) {
                  if (k == ReplyKind::kValue) return set({true, std::move(v)});
                  set({k == ReplyKind::kDone, std::nullopt});
                },
                /*replyInline=*/true);
          } else {
            AwaitOnce<int8_t>(
                timers_, replies_.await, id, ReadTimeout(), send,
                [set](ReplyKind k, int8_t) {
                  set({k != ReplyKind::kTimeout, std::nullopt});
                },
                /*replyInline=*/true);
          }
          R res = impl_->Wait(w, R{false, std::nullopt});
          if (res.first) return res.second;
          if (impl_->IsDown()) return std::nullopt;
        }
        return std::nullopt;
      });
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// ---------------------------------------------------------- acknowledgements

Error NodeWare::syncTxAck(const VkPtr& vc, int64_t uuid, int64_t syncId, int8_t result) {
  (void)uuid;
  errRecover(logger_, "syncTxAck", [&] {
    if (!vc->PushAck(syncBean{syncId, result})) return;  // link closed: dropped
    vc->mergeCount().fetch_add(1);
    if (!vc->TryLockMerge()) return;  // the running merge takes it
    if (mergeOnCaller) {
      mergeHere(vc);
    } else {
      startMerge(vc);
    }
  });
  return Error();
}

// The merge on the thread that took the link's merge lock: drains and sends
// while acknowledgements keep coming, for a bounded number of rounds (so that
// one handler is not kept for ever by a busy link); what is left, a send that
// failed and a peer not linked go on through the timer-service loop below.
void NodeWare::mergeHere(const VkPtr& vc) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; round++) {
    if (vc->mergeCount().load() <= 0) {
      vc->UnlockMerge();
      // One queued between the test and the release finds the lock taken and
      // leaves it to this merge: take it back.
      if (vc->mergeCount().load() > 0 && vc->TryLockMerge()) continue;
      return;
    }
    std::map<int64_t, int8_t> m;
    syncBean b;
    while (vc->mergeCount().load() > 0 && vc->TryPopAck(&b)) {
      m[b.SyncId] = b.Result;
      vc->mergeCount().fetch_sub(1);
    }
    if (m.empty()) break;  // counted but not yet visible: the loop looks again
    const int64_t uuid = vc->RemoteUuid();
    VkPtr cur = GetVkContext(uuid);
    if (!cur || cur->Conn().SyncTxMerge(cur.get(), m)) {
      syncTxMerge(std::move(m), uuid, cur ? 9 : 10, [this, vc] { mergeLoop(vc); });
      return;
    }
  }
  startMerge(vc);
}

void NodeWare::startMerge(const VkPtr& vc) {
  timers_.Post([this, vc] { mergeLoop(vc); });
}

// One drain of the link's queue into one map, sent with syncTxMerge; repeated
// while acknowledgements are counted; the lock is released at the end and
// taken again when one was queued meanwhile.
void NodeWare::mergeLoop(VkPtr vc) {
  if (vc->mergeCount().load() <= 0) {
    vc->UnlockMerge();
    if (vc->mergeCount().load() > 0 && vc->TryLockMerge()) startMerge(vc);
    return;
  }
  std::map<int64_t, int8_t> m;
  syncBean b;
  while (vc->mergeCount().load() > 0 && vc->TryPopAck(&b)) {
    m[b.SyncId] = b.Result;
    vc->mergeCount().fetch_sub(1);
  }
  if (m.empty()) {
    // Counted but not yet visible in the queue: look again shortly.
    timers_.Post([this, vc] { mergeLoop(vc); });
    return;
  }
  syncTxMerge(std::move(m), vc->RemoteUuid(), 10, [this, vc] { mergeLoop(vc); });
}

void NodeWare::syncTxMerge(std::map<int64_t, int8_t> m, int64_t uuid, int tries,
                           std::function<void()> then) {
  if (tries <= 0) return then();  // dropped
  VkPtr vc = GetVkContext(uuid);
  if (!vc) {
    auto mp = std::make_shared<std::map<int64_t, int8_t>>(std::move(m));
    timers_.After(timing_.mergeRetryPause, [this, mp, uuid, tries, then] {
      syncTxMerge(std::move(*mp), uuid, tries - 1, then);
    });
    return;
  }
  auto mp = std::make_shared<std::map<int64_t, int8_t>>(std::move(m));
  runBlocking([this, vc, mp, uuid, tries, then] {
    Error e = vc->Conn().SyncTxMerge(vc.get(), *mp);
    if (e) {
      timers_.Post(
          [this, mp, uuid, tries, then] { syncTxMerge(std::move(*mp), uuid, tries - 1, then); });
      return;
    }
    timers_.Post(then);
  });
}

void NodeWare::OnAck(int64_t syncId, int8_t result) {
  if (result == 0) {
    replies_.await.Done(syncId);
  } else {
    replies_.await.Deliver(syncId, result);
  }
}

void NodeWare::OnAcks(const std::map<int64_t, int8_t>& acks) {
  for (auto& [id, r] : acks) OnAck(id, r);
}

void NodeWare::OnPon3Answer(int64_t id, PonBean pb) { replies_.awaitPB.Deliver(id, std::move(pb)); }

void NodeWare::OnPullDataAnswer(int64_t id, LogDataBean ldb) {
  replies_.awaitLog.Deliver(id, std::move(ldb));
}

Error NodeWare::OnProxyReply(int64_t id, std::string_view snappyCompact) {
  if (!replies_.awaitProxy.Registered(id)) return Error();
  Result<std::string> raw = util::SnappyDecode(snappyCompact);
  if (!raw.ok()) return raw.error();
  stub::TableParam tp;
  if (Error e = util::TDecode(raw.value(), tp)) return e;
  replies_.awaitProxy.Deliver(id, std::move(tp));
  return Error();
}

void NodeWare::OnTokenAnswer(int64_t id, TokenTrans tt) {
  replies_.awaitToken.Deliver(id, std::move(tt));
}

}  // namespace vask::level1
