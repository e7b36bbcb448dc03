// LinkLayer: the cluster links of one node. It listens on the cluster address
// (option cs; a bare 4- or 5-digit port means every interface), dials peers,
// keeps one vkContext per link, decodes every received packet and hands it to
// the receiver (IvnetServ), and runs the keep-alive and the redial loop.
//
//   LinkLayer link(node, host, cfg);     // host: the peer registry + service
//   link.SetHandlers(&handlers);         // the message handlers (optional)
//   std::thread([&] { link.Serve(node.opt.ADDR); });   // accept loop
//   link.StartHeartbeat();
//   link.Connect("127.0.0.1:7001", true);              // join a peer
//   ...
//   link.Shutdown();                     // before the host goes away
//
// Threads (see docs/ARCHITECTURE.md): the caller of Serve runs the accept loop;
// every link has one reader, a job of the elastic HandlerPool, which decodes each
// packet inline and delivers acknowledgements and replies inline (never waiting
// on a queue or a pool); received requests, the handshake's replies, pings and
// dials run as HandlerPool jobs; the heartbeat, the handshake deadline and
// every pause run on the node's one timer service (Timers). No lock of this layer is held while
// sending or dialing.
//
// A node with option clus above 0 and no cluster password refuses to listen and
// to dial, and logs why.
//
// Thread safety: every method may be called from any thread. Shutdown must not be
// called from a job of the pool or the timer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "level1/core/timers.h"
#include "level1/link/handler_pool.h"
#include "level1/link/link_host.h"
#include "level1/link/vkcontext.h"
#include "logging/logging.h"
#include "sys/node.h"

namespace vask::level1 {

class IvnetServ;
class MessageHandlers;
class LinkListener;

// The link's timing profile: the system's values by default; tests scale them.
struct LinkTiming {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(5);  // ping round period
  // Unit of every random pause "of 0 to N whole seconds" below.
  std::chrono::nanoseconds pauseUnit = std::chrono::seconds(1);
  int heartbeatJitter = 4;     // 0..4 units after each tick
  int maxUnansweredPings = 5;  // lost when more are unanswered
  int listedDialPause = 5;     // 0..5 units before dialing a node a peer lists
  int reconnBusyPause = 5;     // 0..5 units while another dial to the address runs
  int reconnFailBase = 5;      // 0..i+5 units after the i-th failed dial
  int reconnFailCap = 100;     // i stays at most this
  int16_t timeChainNum = 200;  // messages of a clock exchange
  // A uniform whole number in 0..n; default: a random source.
  std::function<int64_t(int64_t n)> rand;
};

struct LinkConfig {
  LinkTiming timing;
  logging::Logging* log = nullptr;     // general log (core logger)
  logging::Logging* errLog = nullptr;  // error log
  // The cluster key pair: encrypt with the public key, decrypt with the private
  // one (RSA PKCS #1 v1.5). Missing: every key is refused and none can be made.
  std::function<Result<std::string>(std::string_view)> encrypt, decrypt;
  // Fresh unique 64-bit ids (_newTxId) for link ids.
  std::function<int64_t()> newId;
  // Accepted links that have not passed Auth yet, at most in all and at most
  // from one source address. Each holds a reader until its key is accepted or
  // its deadline ends it. A new link over either bound makes room by closing
  // the oldest waiting link (of that address, or of all), one whose peer has
  // sent nothing yet before one whose key is being checked: connections that
  // never authenticate cannot shut the port to a real peer, which is always
  // taken and speaks at once.
  int maxPendingLinks = 64;
  int maxPendingPerHost = 8;
  // Keys of strangers checked at once (each check is a private-key
  // operation); the others wait their turn in arrival order, and a key whose
  // link has closed meanwhile is not checked.
  int maxKeyChecks = 2;
  // An accepted link whose peer's key has not been accepted within this time
  // (or option connect, when shorter) is closed.
  std::chrono::nanoseconds preAuthDeadline = std::chrono::seconds(3);
  // Auth keys remembered for the replay check (a key seen before is refused).
  size_t seenAuthKeys = 65536;
  // Largest frame read from a peer whose key is not accepted yet (a handshake
  // frame holds one key); a larger one ends the link before it is read.
  int64_t preAuthFrameLimit = 64 * 1024;
};

class LinkLayer {
 public:
  // timers and pool belong to the cluster core (one each per node) and must
  // outlive this object.
  LinkLayer(sys::Node& node, LinkHost& host, Timers& timers, HandlerPool& pool, LinkConfig cfg);
  ~LinkLayer();  // Shutdown()
  LinkLayer(const LinkLayer&) = delete;
  LinkLayer& operator=(const LinkLayer&) = delete;

  // The handlers of the kinds the handshake does not handle; set before links
  // exist. Without them those messages are dropped.
  void SetHandlers(MessageHandlers* h);

  // Listens on addr and accepts links until close(); returns then. A bare port
  // becomes ":" + port; other text without ":" is refused ("address format
  // error:..."). Once listening, option cs (ADDR) is set to the address (with the
  // bound port when port 0 was asked). A listener that cannot listen logs
  // "Server init failed:..." and ends the process (exitProcess(1)) unless close()
  // came first. Refused without a cluster password.
  Error Serve(const std::string& addr);
  // The bound listen address once listening, else empty.
  std::string ListenAddr() const;
  // Accepted links waiting for their peer's Auth.
  int PendingLinks() const;
  // Closes the listener (its accept loop ends; accepted links stay).
  void close();

  // Dials addr (bare-port rule applied). On success the link runs on its own
  // reader; with async false the call returns only when the link has ended.
  // onEnd, when given, runs once the link has ended. The address is in
  // clientLinkCache while the dial runs. Returns the dial error ("serverClient
  // to [...] Error:..." is logged).
  Error Connect(const std::string& addr, bool async,
                std::function<void(const std::shared_ptr<vkContext>&)> onEnd = nullptr);
  bool InClientLinkCache(const std::string& addr) const;

  // The heartbeat: every tick (plus a random pause) one round of Pings over the
  // registered links. Started once; ends with Shutdown.
  void StartHeartbeat();
  void _heardbeat(const std::vector<std::shared_ptr<vkContext>>& links);

  // Drops a lost link and, on the dialing side, redials it (once per link).
  void reconn(const std::shared_ptr<vkContext>& vc);
  // Starts a clock-offset exchange on the link.
  void syncTime(const std::shared_ptr<vkContext>& vc);

  // Handshake pieces (IvnetServ uses them; tests too).
  Result<std::string> getAuth();
  // Checks a peer's key; on success sets the link's RemoteUuid and isAuth.
  bool authTc(vkContext& vc, std::string_view key);
  // Runs check (of the key a stranger sent on vc) as a job, at most
  // cfg().maxKeyChecks at once, in arrival order; skipped when vc has closed
  // before its turn.
  void checkKeyInTurn(const std::shared_ptr<vkContext>& vc, std::function<void()> check);
  int64_t pistr();
  static int64_t pongs(int64_t uuid, int8_t stat);
  std::string pongBytes();

  // Ends everything of this layer: listener, heartbeat, every link it made
  // (closed, no redial); waits until their readers have ended. The pool and the
  // timers are the core's and stay running.
  void Shutdown();
  bool ShuttingDown() const { return down_.load(); }

  sys::Node& node() { return node_; }
  LinkHost& host() { return host_; }
  const LinkConfig& cfg() const { return cfg_; }
  HandlerPool& pool() { return pool_; }
  Timers& timers() { return timers_; }
  IvnetServ& receiver() { return *serv_; }
  MessageHandlers* handlers() const { return handlers_.load(); }

  // A random pause of 0..n units of the timing profile.
  std::chrono::nanoseconds pause(int64_t n);

 private:
  friend class IvnetServ;
  bool refuseWithoutPassword(const char* what);
  void acceptLoop(LinkListener& l);
  std::shared_ptr<vkContext> work(const std::shared_ptr<LinkSocket>& s, const std::string& addr,
                                  bool isServer);
  void runReader(std::shared_ptr<vkContext> vc,
                 std::function<void(const std::shared_ptr<vkContext>&)> onEnd);
  void final(const std::shared_ptr<vkContext>& vc);
  void heartbeatTick();
  void reconnStep(std::shared_ptr<vkContext> vc, int fails);
  void track(const std::shared_ptr<vkContext>& vc);
  // The link no longer waits for Auth (it passed it, or it ended).
  void leavePending(vkContext& vc);
  // Counts an accepted link among those waiting for Auth; closes the older
  // waiting link it displaces, if any.
  void enterPending(const std::shared_ptr<vkContext>& vc, const std::string& host);

  sys::Node& node_;
  LinkHost& host_;
  LinkConfig cfg_;
  std::atomic<MessageHandlers*> handlers_{nullptr};
  std::unique_ptr<IvnetServ> serv_;

  mutable std::mutex mu_;  // listener_, listenAddr_, clientLinkCache_, links_
  std::unique_ptr<LinkListener> listener_;
  std::string listenAddr_;
  bool listenerClosed_ = false;
  std::map<std::string, int> clientLinkCache_;   // address -> dials running
  std::vector<std::weak_ptr<vkContext>> links_;  // every link made, for Shutdown

  std::mutex seenMu_;                  // Auth ciphertexts already accepted (replay refusal)
  std::deque<std::string> seenOrder_;  // digests, oldest first (bounded)
  std::unordered_set<std::string> seenSet_;

  std::mutex timeMu_;  // a clock sample, the mean and the emptying of the list
  // Accepted links waiting for Auth, oldest first.
  struct Waiting {
    const vkContext* key;
    std::weak_ptr<vkContext> vc;
    std::string host;
  };
  mutable std::mutex waitMu_;
  std::list<Waiting> waiting_;
  // Keys of strangers waiting for their check, and the checks running.
  struct KeyCheck {
    std::shared_ptr<vkContext> vc;
    std::function<void()> check;
  };
  std::mutex checkMu_;
  std::deque<KeyCheck> checks_;
  int checking_ = 0;
  void runKeyChecks();
  std::atomic<bool> heartbeatOn_{false};
  std::atomic<bool> down_{false};

  Timers& timers_;
  HandlerPool& pool_;

  // Jobs and timer callbacks of this layer run only while it is alive;
  // Shutdown waits until none runs any more.
  struct Life {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    bool alive = true;
    bool enter();
    void leave();
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  void go(std::function<void()> fn);
  static void GoWhileAlive(const std::shared_ptr<Life>& life, HandlerPool& pool,
                           std::function<void()> fn);
  void after(std::chrono::nanoseconds d, std::function<void()> fn);
};

}  // namespace vask::level1
