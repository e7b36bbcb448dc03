// Named cluster locks ("tokens"). Any text names a lock; each name has one owner
// node on a consistent-hash ring of the cluster's node ids. The owner grants the
// name's token to one requester at a time and queues the others. A requester on
// another node is served through a mirror entry for the name on its own node,
// which queues that node's requesters and asks the owner once per waiter; when
// the owner's token arrives, the mirror lends its holder a token it mints itself
// and gives the owner's token back when that holder unlocks.
//
//   tokenRoute route(node, exchange, logger, errLog);
//   route.Start();              // delivery task and idle sweep
//   route.init();               // once the node is ready to run: fills the ring
//   route.getToken(7, "name");  // the token arrives through hook ReqToken(7, t)
//   route.backToken("name", t);
//   route.Stop();
//
// A token is 16 bytes: the name's 64-bit flag, then the minting node's Unix time
// in ns, both big-endian. Every node checks the tokens it minted by exact match:
// only the current holder's token frees a held entry.
//
// Between nodes every exchange is a TokenTrans request answered by the peer
// (tokenExchange: the peer registry's broadToken in the service, a fake in
// tests). No mutex is held while a remote exchange runs. A request that arrives
// again under the same message id from the same node (a resend after a lost
// answer) is applied once; a resend of a finished request gets the same answer.
//
// Lock order: the route's mux (ring changes only), then the name's stripe of
// strLock, then the entry's mux. Grants go onto the delivery queue (256) while
// the entry's mux is held; the delivery task never takes an entry's mux or the
// stripes: its failure paths run on tasks of their own.
//
// Thread safety: every public method may be called from any thread. The hooks'
// operations may block: getToken until the ring is initialised (bounded by
// tokenTiming::initWait) and for its remote exchanges, the others for theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/consistenthash.h"
#include "container/map.h"
#include "level1/internode_types.h"
#include "lock/numlock.h"
#include "logging/logging.h"
#include "sys/node.h"

namespace vask::level1 {

// ReqType of TokenTrans.
enum TokenReqType : int8_t {
  TOKEN_ACK = 0,
  TOKEN_BACK = 1,
  TOKEN_REQ_NEW = 2,
  TOKEN_RESPUUID = 3,
  TOKEN_REQ_TOKEN = 4,
  TOKEN_REQ_INIT = 5,
  TOKEN_TRYGET_TOKEN = 6,
};

// A lock request: the requesting node (0: a requester on this node) and the
// requester's id given to Lock.
struct tokenReq {
  int64_t uuid = 0;
  int64_t strId = 0;
};

// A grant on the delivery queue.
struct tokenResp {
  int64_t uuid = 0;
  int64_t strId = 0;
  std::string token;
  std::string str;
};

// The remote exchange of the route.
struct tokenExchange {
  // Sends request tt to peer uuid (all attempts under one message id) and
  // returns its answer, or none when no answer came.
  std::function<std::optional<TokenTrans>(int64_t uuid, const TokenTrans& tt)> request;
  // Answers request syncId of peer uuid with tt.
  std::function<void(int64_t uuid, int64_t syncId, const TokenTrans& tt)> answer;
  // The ids of the linked peers (ring initialisation).
  std::function<std::vector<int64_t>()> peers;
};

struct tokenTiming {
  // Unix time in ns of the local clock; empty: the system clock.
  std::function<int64_t()> nowNano;
  std::chrono::nanoseconds sweepEvery = std::chrono::seconds(60);
  // How long a lock request waits for the ring: as long as a peer's request
  // is resent (30 attempts of the default read time-out). A request still
  // waiting then is dropped and logged.
  std::chrono::nanoseconds initWait = std::chrono::seconds(300);
  // How long a received request's message id is remembered (resends).
  std::chrono::nanoseconds dedupSpan = std::chrono::seconds(900);
};

// The entry of one name on one node. Its fields are guarded by mux and used by
// the route only.
class strToken {
 public:
  strToken(std::string s, int64_t flag, int8_t st, int64_t nowSec)
      : str(std::move(s)), tokenFlag(flag), status(st), lastUseTime(nowSec) {}

  static constexpr size_t kWaitCap = 32768;

  const std::string str;

 private:
  friend class tokenRoute;
  // Mints a token of this entry's flag at nowNano; it becomes `token`.
  const std::string& newtoken(int64_t nowNano);

  std::mutex mux;
  std::deque<tokenReq> waitChan;
  std::atomic<int32_t> waitCount{0};
  const int64_t tokenFlag;
  std::string token;  // minted last here (empty before the first)
  int8_t status;      // 0 free, 1 held
  // Mirror entries: the token that node upFrom granted this node, lent to the
  // local holder of `token`; given back when that holder unlocks.
  std::string upToken;
  int64_t upFrom = 0;
  int64_t askedOwner = 0;  // mirror: the node its waiters were queued with
  std::atomic<int64_t> lastUseTime;
};

class tokenRoute {
 public:
  static constexpr int kReplicas = 8192;
  static constexpr size_t kBroadCap = 256;

  tokenRoute(sys::Node& node, tokenExchange ex, logging::Logging* logger, logging::Logging* errLog,
             tokenTiming timing = {});
  ~tokenRoute();  // Stop()
  tokenRoute(const tokenRoute&) = delete;
  tokenRoute& operator=(const tokenRoute&) = delete;

  // Starts the delivery task and the idle sweep.
  void Start();
  // Wakes every wait of the route (lock requests waiting for the ring,
  // producers of a full queue, the delivery task, the sweep), which give up;
  // returns at once. Idempotent.
  void Halt();
  // Halt, then waits for the delivery task, the sweep and the route's own
  // tasks. Remote exchanges in progress must be ended by the exchange (the
  // service shuts the peer registry down first). Idempotent.
  void Stop();

  // ---- ring ----
  // Once: puts the linked peers and this node on the ring and adopts the
  // entries peers list for this node; then lock requests proceed.
  void init();
  bool isInit() const { return isInit_.load(); }
  void add(int64_t id);  // a peer linked (only once the ring is initialised)
  void del(int64_t id);  // a peer was removed
  // The owner of a name; (0, false) while the ring is empty.
  std::pair<int64_t, bool> getNode(const std::string& name) const;

  // ---- hooks ----
  void getToken(int64_t strId, const std::string& name);              // Lock
  bool backToken(const std::string& name, const std::string& token);  // UnLock
  void forceRecvToken(const std::string& name);                       // ForceUnLock
  std::pair<std::string, bool> tryGetToken(const std::string& name);  // TryLock
  // A request of peer `from` under message id syncId (BroadToken handler).
  void processTokenTrans(const TokenTrans& tt, int64_t from, int64_t syncId);

  // Forgets the free names idle for longer than max(freelock, 60) seconds.
  void clearToken();

  // ---- inspection (tests, statistics) ----
  struct entryView {
    int8_t status = 0;
    int32_t waitCount = 0;
    int64_t tokenFlag = 0;
    std::string token;
  };
  std::optional<entryView> entry(const std::string& name) const;
  size_t size() const;
  size_t queued();    // grants on the delivery queue
  int initWaiters();  // requests waiting for the ring

 private:
  using EntryPtr = std::shared_ptr<strToken>;

  int64_t self() const { return node_.UUID.load(); }
  int64_t nowNano() const;
  int64_t nowSec() const { return nowNano() / 1000000000; }
  bool isOwner(const std::string& name) const;
  bool linked(int64_t peer) const;  // peer is a linked node
  // Sends n TOKEN_REQ_TOKEN for name to owner (stops at the first failure).
  void reqNetToken(int64_t owner, const std::string& name, size_t n);
  bool waitInit();

  void processReqToken(const std::string& name, tokenReq req);
  // The entry of name, made by mk under the name's stripe when missing (mk
  // may return null: no entry). fn runs under the stripe with the entry.
  template <class Fn>
  auto withEntry(const std::string& name, const std::function<EntryPtr()>& mk, Fn&& fn)
      -> decltype(fn(EntryPtr()));
  EntryPtr newEntry(const std::string& name, int64_t flag, int8_t status);
  // Under e.mux: grants or queues req; true when granted at once.
  bool registerReq(strToken& e, const tokenReq& req, bool owner);
  // Under e.mux: a free owner entry with waiters grants the next one.
  void grantNext(strToken& e);

  // The route's return (local when from == 0).
  bool recvToken(const std::string& name, int64_t flag, const std::string& token, int64_t from,
                 bool forced);
  // Sends TOKEN_BACK to node to; its BackOk, none without an answer.
  std::optional<bool> sendBack(int64_t to, const std::string& name, const std::string& token,
                               bool forced);
  // After node `gone` left the ring: the waiters of mirror entries queued with
  // it are queued again with the name's new owner (or granted here).
  void reaskAfterLoss(int64_t gone);
  // A token granted to this node by `from` (TOKEN_RESPUUID).
  void recvGrant(const std::string& name, const std::string& token, int64_t from);

  // Delivery queue.
  void putBroad(tokenResp r);  // waits while the queue is full
  void processBroadChan();
  void deliver(const tokenResp& r);
  void sweepLoop();
  // Runs fn on a task of the route's own (joined by Stop).
  void spawn(std::function<void()> fn);

  // Received requests by (peer, message id): in progress or answered.
  struct seenReq {
    bool done = false;
    std::optional<TokenTrans> answer;
    int64_t at = 0;  // steady ns
  };
  // False when the request was seen: a finished one is answered again.
  bool firstSeen(int64_t from, int64_t syncId);
  void finishSeen(int64_t from, int64_t syncId, const std::optional<TokenTrans>& ans);

  sys::Node& node_;
  tokenExchange ex_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  tokenTiming timing_;

  container::Map<std::string, EntryPtr> strMap;
  container::Consistenthash cmap{kReplicas};
  std::mutex mux;  // ring changes and initialisation
  bool initStarted_ = false;
  std::atomic<bool> isInit_{false};
  lock::Strlock strLock{8192};

  std::mutex initMu_;
  std::condition_variable initCv_;
  int initWaiters_ = 0;

  std::mutex broadMu_;
  std::condition_variable broadCv_;  // queue changed or stopping
  std::deque<tokenResp> broadChan;

  std::mutex seenMu_;
  std::unordered_map<int64_t, std::unordered_map<int64_t, seenReq>> seen_;
  std::deque<std::pair<int64_t, int64_t>> seenOrder_;  // (from, syncId), oldest first

  std::mutex stopMu_;  // one Stop joins
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> tasks_;         // the route's own tasks
  std::vector<std::thread::id> finished_;  // tasks that have ended
  std::thread broadThread_;
  std::thread sweepThread_;
};

}  // namespace vask::level1
