#include "level1/link/link.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "level1/link/codec.h"
#include "level1/link/ivnet_serv.h"
#include "level1/link/link_socket.h"
#include "level1/recover.h"
#include "pimo/util/bytes.h"
#include "pimo/util/checksum.h"

namespace vask::level1 {

namespace {

bool IsBarePort(const std::string& a) {
  if (a.size() < 4 || a.size() > 5) return false;
  return std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of "host:port" or "[v6]:port" (the source address of a link).
std::string HostOf(const std::string& remote) {
  const size_t c = remote.rfind(':');
  if (c == std::string::npos) return remote;
  std::string h = remote.substr(0, c);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// remoteHost2: the host of "host:port"; empty when the text does not split in two.
std::string RemoteHost2(const std::string& remote) {
  size_t c = remote.find(':');
  if (c == std::string::npos || remote.find(':', c + 1) != std::string::npos) return "";
  return remote.substr(0, c);
}

// A packet of the handshake this side expects (Auth when accepted, Auth2 when
// dialed) or a Ping, whose refusal the receiver logs: the only kinds read
// before the peer's key is accepted. Their bodies are not decoded.
bool HandshakeKind(std::string_view p, bool isServer) {
  if (p.size() < 2 || p[0] != '\x01') return false;
  return p[1] == (isServer ? _Auth : _Auth2) || p[1] == _Ping;
}

std::string Digest(std::string_view bs) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bs.data()), bs.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof(md));
}

int64_t DefaultRand(int64_t n) {
  if (n <= 0) return 0;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n)(gen);
}

}  // namespace

bool LinkLayer::Life::enter() {
  std::lock_guard l(mu);
  if (!alive) return false;
  ++active;
  return true;
}

void LinkLayer::Life::leave() {
  std::lock_guard l(mu);
  if (--active == 0) cv.notify_all();
}

void LinkLayer::GoWhileAlive(const std::shared_ptr<Life>& life, HandlerPool& pool,
                             std::function<void()> fn) {
  pool.Go([life, fn = std::move(fn)] {
    if (!life->enter()) return;
    try {
      fn();
    } catch (...) {
      // errRecover inside fn logs; a failure here only ends this job.
    }
    life->leave();
  });
}

void LinkLayer::go(std::function<void()> fn) { GoWhileAlive(life_, pool_, std::move(fn)); }

void LinkLayer::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::shared_ptr<Life> life = life_;
  timers_.After(d, [life, fn = std::move(fn)] {
    if (!life->enter()) return;
    try {
      fn();
    } catch (...) {
    }
    life->leave();
  });
}

LinkLayer::LinkLayer(sys::Node& node, LinkHost& host, Timers& timers, HandlerPool& pool,
                     LinkConfig cfg)
    : node_(node), host_(host), cfg_(std::move(cfg)), timers_(timers), pool_(pool) {
  if (!cfg_.timing.rand) cfg_.timing.rand = DefaultRand;
  serv_ = std::make_unique<IvnetServ>(*this);
}

LinkLayer::~LinkLayer() { Shutdown(); }

void LinkLayer::SetHandlers(MessageHandlers* h) { handlers_.store(h); }

std::chrono::nanoseconds LinkLayer::pause(int64_t n) {
  return cfg_.timing.pauseUnit * cfg_.timing.rand(n);
}

bool LinkLayer::refuseWithoutPassword(const char* what) {
  if (!node_.opt.PWD.empty()) return false;
  // Without a shared password any process that can reach the port could join.
  const char* why = "cluster password not set (option pwd): cluster links refused, not ";
  node_.FmtLog(why, what);
  if (cfg_.errLog != nullptr) cfg_.errLog->Error(why, what);
  return true;
}

Error LinkLayer::Serve(const std::string& addrIn) {
  if (down_.load()) return Error::Text("link layer closed");
  if (refuseWithoutPassword("listening")) return Error::Text("cluster password not set");
  std::string addr = addrIn;
  if (addr.find(':') == std::string::npos) {
    if (!IsBarePort(addr)) {
      node_.FmtLog("address error:", addr);
      return Error::Text("address format error:" + addr + "| e.g. :4646 | localhost:4646 | 4646");
    }
    addr = ":" + addr;
  }
  Result<std::unique_ptr<LinkListener>> l = LinkListener::Listen(addr, cfg_.log);
  LinkListener* ln = nullptr;
  {
    std::lock_guard g(mu_);
    if (listenerClosed_) return Error::Text("listener closed");
    if (l.ok()) {
      listener_ = std::move(l.value());
      ln = listener_.get();
      listenAddr_ = ln->Addr();
    }
  }
  if (ln == nullptr) {
    node_.FmtLog("Server init failed:", l.error().text());
    if (cfg_.errLog != nullptr) cfg_.errLog->Error("Server init failed:", l.error().text());
    if (node_.exitProcess) node_.exitProcess(1);
    return l.error();
  }
  // Option cs names the address peers dial; with port 0 the bound one.
  std::string cs = addr;
  if (cs.size() >= 2 && cs.compare(cs.size() - 2, 2, ":0") == 0) {
    const std::string bound = ln->Addr();
    cs = cs.substr(0, cs.size() - 1) + bound.substr(bound.rfind(':') + 1);
  }
  node_.live.SetADDR(cs);
  acceptLoop(*ln);
  return Error();
}

void LinkLayer::acceptLoop(LinkListener& ln) {
  for (;;) {
    Result<std::shared_ptr<LinkSocket>> s = ln.Accept();
    if (!s.ok()) {
      {
        std::lock_guard g(mu_);
        if (listenerClosed_) return;
      }
      // Retried; a short pause keeps a lack of descriptors from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (down_.load()) {
      s.value()->Close();
      continue;
    }
    const std::string host = HostOf(s.value()->RemoteAddr());
    std::shared_ptr<vkContext> vc = work(s.value(), "", true);
    enterPending(vc, host);
    runReader(vc, nullptr);
  }
}

int LinkLayer::PendingLinks() const {
  std::lock_guard g(waitMu_);
  return static_cast<int>(waiting_.size());
}

void LinkLayer::enterPending(const std::shared_ptr<vkContext>& vc, const std::string& host) {
  // Every accepted link costs a reader until its key is accepted: bounded, so
  // that connections which never authenticate cannot pile up threads. The
  // newest is always taken (a real peer speaks at once); an old waiting one of
  // the busiest address makes room.
  std::shared_ptr<vkContext> victim;
  bool perHost = false;
  {
    std::lock_guard g(waitMu_);
    int fromHost = 0;
    for (const Waiting& w : waiting_) fromHost += w.host == host ? 1 : 0;
    perHost = fromHost >= cfg_.maxPendingPerHost;
    if (perHost || static_cast<int>(waiting_.size()) >= cfg_.maxPendingLinks) {
      // From the address holding the most waiting links (so that many links
      // from a few addresses cannot push out a real peer's one), the oldest
      // whose peer has sent nothing, else the oldest.
      std::string from = host;
      if (!perHost) {
        std::map<std::string, int> per;
        int most = 0;
        for (const Waiting& w : waiting_) most = std::max(most, ++per[w.host]);
        for (const Waiting& w : waiting_) {
          if (per[w.host] == most) {
            from = w.host;  // ties: the address of the oldest link
            break;
          }
        }
      }
      auto pick = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->host != from) continue;
        std::shared_ptr<vkContext> v = it->vc.lock();
        if (!v || !v->AuthBegun()) {
          pick = it;
          break;
        }
        if (pick == waiting_.end()) pick = it;
      }
      if (pick != waiting_.end()) {
        victim = pick->vc.lock();
        waiting_.erase(pick);
        if (victim && !victim->ClearPending()) victim.reset();  // it left meanwhile
      }
    }
    vc->SetPending();
    waiting_.push_back(Waiting{vc.get(), vc, host});
  }
  if (!victim) return;
  if (cfg_.errLog != nullptr) {
    cfg_.errLog->Error(perHost ? "too many links waiting for authentication from one address, "
                                 "the oldest closed:"
                               : "too many links waiting for authentication, the oldest of the busiest address closed:",
                       victim->RemoteHost());
  }
  victim->Close();
}

std::string LinkLayer::ListenAddr() const {
  std::lock_guard g(mu_);
  return listenAddr_;
}

void LinkLayer::close() {
  std::lock_guard g(mu_);
  listenerClosed_ = true;
  if (listener_) listener_->Close();
}

bool LinkLayer::InClientLinkCache(const std::string& addr) const {
  std::lock_guard g(mu_);
  return clientLinkCache_.count(addr) > 0;
}

Error LinkLayer::Connect(const std::string& addrIn, bool async,
                         std::function<void(const std::shared_ptr<vkContext>&)> onEnd) {
  if (down_.load()) return Error::Text("link layer closed");
  if (refuseWithoutPassword("dialing")) return Error::Text("cluster password not set");
  const std::string addr = IsBarePort(addrIn) ? ":" + addrIn : addrIn;
  {
    std::lock_guard g(mu_);
    ++clientLinkCache_[addr];
  }
  auto release = [this, addr] {
    std::lock_guard g(mu_);
    auto it = clientLinkCache_.find(addr);
    if (it != clientLinkCache_.end() && --it->second <= 0) clientLinkCache_.erase(it);
  };
  Result<std::shared_ptr<LinkSocket>> s =
      LinkSocket::Dial(addr, node_.opt.ConnectTimeout, cfg_.log);
  if (!s.ok()) {
    if (cfg_.log != nullptr) {
      cfg_.log->Error("serverClient to [", addr, "] Error:", s.error().text());
    }
    release();
    return s.error();
  }
  std::shared_ptr<vkContext> vc = work(s.value(), addr, false);
  if (async) {
    runReader(vc, std::move(onEnd));
    release();
    return Error();
  }
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> f = ended->get_future();
  runReader(vc, [ended, onEnd = std::move(onEnd)](const std::shared_ptr<vkContext>& v) {
    if (onEnd) onEnd(v);
    ended->set_value();
  });
  // The reader job never starts once the layer is shut down.
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (down_.load() && !vc->socket()->IsOpen()) break;
  }
  release();
  return Error();
}

void LinkLayer::track(const std::shared_ptr<vkContext>& vc) {
  std::lock_guard g(mu_);
  links_.erase(std::remove_if(links_.begin(), links_.end(),
                              [](const std::weak_ptr<vkContext>& w) { return w.expired(); }),
               links_.end());
  links_.push_back(vc);
  if (down_.load()) {
    // Made while Shutdown collected the links: close it here instead.
    vc->SetDoReconn();
    vc->Close();
  }
}

std::shared_ptr<vkContext> LinkLayer::work(const std::shared_ptr<LinkSocket>& s,
                                           const std::string& addr, bool isServer) {
  // Posted packets are written by a drain job: a peer that stops reading holds
  // that job, never the thread that sent.
  // The socket may outlive this layer (held by the registry): the executor
  // holds the life guard and the core's pool, not the layer.
  s->SetDrainExecutor([life = life_, pool = &pool_](std::function<void()> fn) {
    GoWhileAlive(life, *pool, std::move(fn));
  });
  int64_t id = cfg_.newId ? cfg_.newId() : 0;
  std::shared_ptr<vkContext> vc = vkContext::New(id, s, &host_, isServer);
  vc->SetRemoteAddr(addr);
  vc->SetRemoteHost(RemoteHost2(s->RemoteAddr()));
  track(vc);
  // A link that has not passed Auth within option connect is closed; so is one
  // whose peer passed Auth but fell silent before its Node registered the link
  // (stopped, or gone without closing): it would hold a reader for ever and, on
  // the dialing side, never end and so never be redialed.
  std::weak_ptr<vkContext> w = vc;
  // Option connect 0 (or less) means no dial time-out; the handshake still
  // gets a deadline, the option's default.
  const std::chrono::nanoseconds deadline =
      node_.opt.ConnectTimeout > std::chrono::nanoseconds(0)
          ? std::chrono::nanoseconds(node_.opt.ConnectTimeout)
          : std::chrono::nanoseconds(sys::Options().ConnectTimeout);
  if (isServer) {
    // Waiting for a stranger's key is cheap to ask for and costs a reader:
    // the accepting side gives it less time than the whole handshake.
    after(std::min(deadline, cfg_.preAuthDeadline), [this, w] {
      std::shared_ptr<vkContext> v = w.lock();
      if (!v || v->isClose() || v->isAuth()) return;
      if (cfg_.errLog != nullptr) {
        cfg_.errLog->Error("link not authenticated in time, closed:", v->RemoteHost());
      }
      v->Close();
    });
  }
  after(deadline, [this, w] {
    std::shared_ptr<vkContext> v = w.lock();
    if (!v || v->isClose() || host_.isRegistered(v)) return;
    if (cfg_.errLog != nullptr) {
      cfg_.errLog->Error(v->isAuth() ? "link not registered in time, closed:"
                                     : "link not authenticated in time, closed:",
                         v->RemoteHost());
    }
    v->Close();
  });
  if (!isServer) {
    // The dialing side speaks first.
    go([this, vc] {
      errRecover(cfg_.log, "myClient2ServerHandler", [&] {
        Result<std::string> key = getAuth();
        if (!key.ok()) {
          if (cfg_.log != nullptr) cfg_.log->Error(key.error().text());
          return;
        }
        if (vc->isClose()) return;
        if (Error e = vc->Conn().Auth(vc.get(), key.value())) {
          if (cfg_.log != nullptr) cfg_.log->Error(e.text());
        }
      });
    });
  }
  return vc;
}

void LinkLayer::runReader(std::shared_ptr<vkContext> vc,
                          std::function<void(const std::shared_ptr<vkContext>&)> onEnd) {
  go([this, vc, onEnd = std::move(onEnd)] {
    vc->socket()->ReadLoop(
        [this, &vc](rell::Packet p) {
          if (!vc->isAuth()) {
            if (vc->isClose()) return;  // the rest of a refused peer's frame
            // Nothing of a stranger is decoded but its own handshake packet, whose
            // body is taken as it is: the kind is checked first. Anything else
            // ends its link and changes nothing.
            if (!HandshakeKind(p.ToBytes(), vc->isServer())) {
              if (cfg_.errLog != nullptr) {
                cfg_.errLog->Error("packet before authentication, link closed:", vc->RemoteHost());
              }
              vc->Close();
              return;
            }
          }
          Decoded d = DecodePacket(p.ToBytes());
          if (!vc->isAuth()) {
            if (d.outcome != Decoded::kOk) {
              if (cfg_.errLog != nullptr) {
                cfg_.errLog->Error("bad packet before authentication, link closed:",
                                   vc->RemoteHost());
              }
              vc->Close();
              return;
            }
          }
          switch (d.outcome) {
            case Decoded::kUnknown:
              return;
            case Decoded::kMalformed:
              if (cfg_.log != nullptr) cfg_.log->Error("dropped packet: ", d.err.text());
              return;
            case Decoded::kBadBody:
              if (cfg_.log != nullptr) cfg_.log->Error(d.err.text());
              return;
            case Decoded::kOk:
              break;
          }
          errRecover(cfg_.log, "processRequests",
                     [&] { return Dispatch(*d.msg, *serv_, vc.get()); });
        },
        [vc, limit = cfg_.preAuthFrameLimit]() -> int64_t {
          // Until the peer's key is accepted its frames are handshake-sized.
          return vc->isAuth() ? INT64_MAX : limit;
        });
    final(vc);
    if (onEnd) onEnd(vc);
  });
}

void LinkLayer::leavePending(vkContext& vc) {
  if (!vc.ClearPending()) return;
  std::lock_guard g(waitMu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->key == &vc) {
      waiting_.erase(it);
      return;
    }
  }
}

void LinkLayer::final(const std::shared_ptr<vkContext>& vc) {
  errRecover(cfg_.log, "final", [&] {
    leavePending(*vc);
    vc->Close();
    if (down_.load()) return;
    go([this, vc] { reconn(vc); });
  });
}

void LinkLayer::StartHeartbeat() {
  if (heartbeatOn_.exchange(true)) return;
  after(cfg_.timing.heartbeat, [this] { heartbeatTick(); });
}

void LinkLayer::heartbeatTick() {
  if (down_.load()) return;
  after(cfg_.timing.heartbeat, [this] { heartbeatTick(); });
  after(pause(cfg_.timing.heartbeatJitter),
        [this] { go([this] { _heardbeat(host_.GetAllVkContext()); }); });
}

void LinkLayer::_heardbeat(const std::vector<std::shared_ptr<vkContext>>& links) {
  errRecover(cfg_.log, "_heardbeat", [&] {
    const int64_t fp = pistr();
    for (const std::shared_ptr<vkContext>& vc : links) {
      // Posted: a peer that stops reading must not hold the round for the others.
      (void)vc->Async().Ping(vc.get(), fp);
      int64_t n = vc->AddPing();
      if (n > cfg_.timing.maxUnansweredPings) {
        if (cfg_.errLog != nullptr) {
          cfg_.errLog->Error("ping failed:[", vc->RemoteUuid(), "][", vc->RemoteAddr(),
                             "] ping number:", n);
        }
        go([this, vc] { reconn(vc); });
      }
    }
  });
}

void LinkLayer::reconn(const std::shared_ptr<vkContext>& vc) {
  errRecover(cfg_.log, "reconn", [&] {
    const std::string addr = vc->RemoteAddr();
    const int64_t uuid = vc->RemoteUuid();
    if (addr.empty() || uuid == 0) return;
    if (cfg_.log != nullptr) cfg_.log->Warn("reconn[", uuid, "][", addr, "]");
    host_.del(vc);
    host_.checkAndResetStat();
    if (vc->isServer() || !vc->MarkReconn() || down_.load()) return;
    reconnStep(vc, 0);
  });
}

void LinkLayer::reconnStep(std::shared_ptr<vkContext> vc, int fails) {
  errRecover(cfg_.log, "reconn", [&] {
    if (down_.load()) return;
    const std::string addr = vc->RemoteAddr();
    if (host_.inDelNodeMap(addr) || host_.hasUUID(vc->RemoteUuid())) return;
    if (InClientLinkCache(addr)) {
      after(pause(cfg_.timing.reconnBusyPause),
            [this, vc, fails] { go([this, vc, fails] { reconnStep(vc, fails); }); });
      return;
    }
    if (Error e = host_.connectCheck(addr)) return;  // refused: the loop ends
    auto retry = [this, vc](int f) {
      f = std::min(f, cfg_.timing.reconnFailCap);
      after(pause(f + cfg_.timing.reconnFailBase),
            [this, vc, f] { go([this, vc, f] { reconnStep(vc, f); }); });
    };
    Error e = Connect(addr, true, [this, vc, fails, retry](const std::shared_ptr<vkContext>& nv) {
      // A link that passed the handshake has its own redial loop; one that
      // never did counts as a failed dial.
      if (nv->RemoteUuid() != 0 || down_.load()) return;
      retry(fails + 1);
    });
    if (e) retry(fails + 1);
  });
}

void LinkLayer::syncTime(const std::shared_ptr<vkContext>& vc) {
  (void)vc->Conn().Time(vc.get(), node_.localClock(), 0, cfg_.timing.timeChainNum, false);
}

Result<std::string> LinkLayer::getAuth() {
  if (!cfg_.encrypt) return Error::Text("no cluster key pair");
  std::string plain = pimo::Int64ToBytes(node_.UUID.load());
  plain += node_.opt.PWD;
  Result<std::string> c = cfg_.encrypt(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return c;
}

bool LinkLayer::authTc(vkContext& vc, std::string_view key) {
  if (key.empty() || !cfg_.decrypt || node_.opt.PWD.empty()) return false;
  Result<std::string> plain = cfg_.decrypt(key);
  if (!plain.ok() || plain.value().size() < 8) return false;
  std::string& p = plain.value();
  const int64_t id = pimo::BytesToInt64(std::string_view(p).substr(0, 8));
  // Digests of equal length, compared in constant time: neither the content
  // nor the length of the password shows in the time taken.
  const std::string got = Digest(std::string_view(p).substr(8));
  const std::string want = Digest(node_.opt.PWD);
  const bool pwdOk = CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
  OPENSSL_cleanse(p.data(), p.size());
  OPENSSL_cleanse(const_cast<char*>(want.data()), want.size());
  if (!pwdOk) return false;
  {
    // Every key is made with fresh random padding: one seen before is a
    // replay. Only keys that carry the password are remembered, so a stranger
    // cannot push a captured key out of the memory with garbage.
    std::string d = Digest(key);
    std::lock_guard g(seenMu_);
    if (!seenSet_.insert(d).second) return false;
    seenOrder_.push_back(std::move(d));
    if (seenOrder_.size() > cfg_.seenAuthKeys) {
      seenSet_.erase(seenOrder_.front());
      seenOrder_.pop_front();
    }
  }
  if (id <= 0 || id == node_.UUID.load() || host_.hasUUID(id)) return false;
  vc.SetRemoteUuid(id);
  vc.SetAuth();
  return true;
}

void LinkLayer::checkKeyInTurn(const std::shared_ptr<vkContext>& vc, std::function<void()> check) {
  {
    std::lock_guard g(checkMu_);
    // Keys of closed links go first: what waits is then bounded by the
    // links waiting for Auth, each of which sends one key.
    std::erase_if(checks_, [](const KeyCheck& k) { return k.vc->isClose(); });
    checks_.push_back(KeyCheck{vc, std::move(check)});
    if (checking_ >= std::max(cfg_.maxKeyChecks, 1)) return;
    ++checking_;
  }
  go([this] { runKeyChecks(); });
}

void LinkLayer::runKeyChecks() {
  for (;;) {
    KeyCheck k;
    {
      std::lock_guard g(checkMu_);
      if (checks_.empty()) {
        --checking_;
        return;
      }
      k = std::move(checks_.front());
      checks_.pop_front();
    }
    if (k.vc->isClose()) continue;
    try {
      k.check();
    } catch (...) {
      // The check logs its own failures; the turn goes on.
    }
  }
}

int64_t LinkLayer::pistr() {
  std::vector<int64_t> ids = host_.GetRemoteUUIDS();
  ids.push_back(node_.UUID.load());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string bs;
  for (int64_t id : ids) bs += pimo::Int64ToBytes(id);
  return static_cast<int64_t>(pimo::CRC64(bs));
}

int64_t LinkLayer::pongs(int64_t uuid, int8_t stat) {
  return static_cast<int64_t>(
      pimo::CRC64(pimo::Int64ToBytes(uuid) + pimo::Int32ToBytes(static_cast<int32_t>(stat))));
}

std::string LinkLayer::pongBytes() {
  const int64_t put = node_.hooks.CcPut ? node_.hooks.CcPut() : 0;
  const int64_t get = node_.hooks.CcGet ? node_.hooks.CcGet() : 0;
  return pimo::Int64ToBytes(pongs(node_.UUID.load(), node_.SYS_STAT.load())) +
         pimo::Int64ToBytes(put) + pimo::Int64ToBytes(get);
}

void LinkLayer::Shutdown() {
  if (down_.exchange(true)) {
    // A second call still waits for the first one's end below.
  }
  close();
  std::vector<std::shared_ptr<vkContext>> links;
  {
    std::lock_guard g(mu_);
    for (const std::weak_ptr<vkContext>& w : links_) {
      if (std::shared_ptr<vkContext> v = w.lock()) links.push_back(std::move(v));
    }
  }
  for (const std::shared_ptr<vkContext>& v : links) {
    v->SetDoReconn();
    v->Close();
  }
  std::unique_lock l(life_->mu);
  life_->alive = false;
  life_->cv.wait(l, [this] { return life_->active == 0; });
}

}  // namespace vask::level1
