#include "level1/core/token.h"

#include <algorithm>
#include <exception>

#include "util/bytes.h"
#include "util/checksum.h"
#include "util/id.h"

namespace vask::level1 {

namespace {

constexpr size_t kSeenCap = 65536;

// The flag part of a 16-byte token (0 for any other text).
int64_t FlagOf(const std::string& token) {
  if (token.size() != 16) return 0;
  return util::BytesToInt64(std::string_view(token).substr(0, 8));
}

// A token is a capability: traces name it by its flag only, never whole.
std::string Trace(const std::string& token) {
  if (token.empty()) return "(none)";
  if (token.size() != 16) return "(invalid)";
  return "flag:" + std::to_string(FlagOf(token));
}

std::string Trace(const tokenReq& r) {
  return "{uuid:" + std::to_string(r.uuid) + " strId:" + std::to_string(r.strId) + "}";
}

TokenTrans Trans(int8_t type, const std::string& str) {
  TokenTrans tt;
  tt.ReqType = type;
  tt.Str = str;
  tt.TokenFlag = 0;
  tt.Status = 0;
  return tt;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

#define TOKEN_INFO(...)                                 \
  do {                                                  \
    if (logger_ != nullptr) logger_->Info(__VA_ARGS__); \
  } while (0)
#define TOKEN_ERROR(...)             \
  do {                               \
    if (errLog_ != nullptr) {        \
      errLog_->Error(__VA_ARGS__);   \
    } else if (logger_ != nullptr) { \
      logger_->Error(__VA_ARGS__);   \
    }                                \
  } while (0)

const std::string& strToken::newtoken(int64_t nowNano) {
  token = util::Int64ToBytes(tokenFlag) + util::Int64ToBytes(nowNano);
  return token;
}

tokenRoute::tokenRoute(sys::Node& node, tokenExchange ex, logging::Logging* logger,
                       logging::Logging* errLog, tokenTiming timing)
    : node_(node),
      ex_(std::move(ex)),
      logger_(logger),
      errLog_(errLog),
      timing_(std::move(timing)) {}

tokenRoute::~tokenRoute() { Stop(); }

int64_t tokenRoute::nowNano() const {
  if (timing_.nowNano) return timing_.nowNano();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void tokenRoute::Start() {
  std::lock_guard l(runMu_);
  if (started_ || stopping_.load()) return;
  started_ = true;
  broadThread_ = std::thread([this] { processBroadChan(); });
  sweepThread_ = std::thread([this] { sweepLoop(); });
}

void tokenRoute::Halt() {
  {
    std::lock_guard l(runMu_);
    stopping_.store(true);
  }
  runCv_.notify_all();
  { std::lock_guard l(broadMu_); }
  broadCv_.notify_all();
  { std::lock_guard l(initMu_); }
  initCv_.notify_all();
}

void tokenRoute::Stop() {
  Halt();
  std::lock_guard once(stopMu_);
  if (broadThread_.joinable()) broadThread_.join();
  if (sweepThread_.joinable()) sweepThread_.join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard l(runMu_);
    tasks.swap(tasks_);
    finished_.clear();
  }
  for (std::thread& t : tasks) t.join();
}

void tokenRoute::spawn(std::function<void()> fn) {
  std::lock_guard l(runMu_);
  if (stopping_.load()) return;
  // Join the tasks that have ended (they only exit after saying so).
  for (std::thread::id id : finished_) {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        tasks_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
  tasks_.emplace_back([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      TOKEN_ERROR("token task:", e.what());
    } catch (...) {
      TOKEN_ERROR("token task failed");
    }
    std::lock_guard l(runMu_);
    finished_.push_back(std::this_thread::get_id());
  });
}

// ------------------------------------------------------------------ ring

bool tokenRoute::linked(int64_t peer) const {
  if (!ex_.peers) return false;
  std::vector<int64_t> ids = ex_.peers();
  return std::find(ids.begin(), ids.end(), peer) != ids.end();
}

std::pair<int64_t, bool> tokenRoute::getNode(const std::string& name) const {
  return cmap.Get(static_cast<int64_t>(util::CRC64(name)));
}

bool tokenRoute::isOwner(const std::string& name) const {
  auto [o, ok] = getNode(name);
  return ok && o == self();
}

void tokenRoute::init() {
  std::vector<int64_t> peers;
  {
    std::lock_guard l(mux);
    if (initStarted_) return;
    initStarted_ = true;
    // Peers that link from now on are added by add(); the ones linked before
    // are in this list.
    if (ex_.peers) peers = ex_.peers();
    std::vector<int64_t> ids = peers;
    ids.push_back(self());
    cmap.Add(ids);
  }
  for (int64_t p : peers) {
    if (stopping_.load()) break;
    std::optional<TokenTrans> ans = ex_.request(p, Trans(TOKEN_REQ_INIT, ""));
    if (!ans) {
      TOKEN_ERROR("TOKEN_REQ_INIT no answer from ", p);
      break;  // the remaining peers are not asked
    }
    if (!ans->__isset.List) continue;
    for (const TokenTrans& it : ans->List) {
      if (it.Str.empty()) continue;
      withEntry(
          it.Str,
          [&] {
            EntryPtr e = newEntry(it.Str, it.TokenFlag, it.Status != 0 ? 1 : 0);
            // The holder's token is kept: only it frees the adopted name (by
            // its flag alone, any older token of the name would).
            if (it.Token.size() == 16 && FlagOf(it.Token) == it.TokenFlag) e->token = it.Token;
            return e;
          },
          [](const EntryPtr&) { return 0; });
    }
  }
  {
    std::lock_guard l(initMu_);
    isInit_.store(true);
  }
  initCv_.notify_all();
}

void tokenRoute::add(int64_t id) {
  std::lock_guard l(mux);
  if (initStarted_) cmap.Add({id});
}

void tokenRoute::del(int64_t id) {
  {
    std::lock_guard l(mux);
    cmap.Del(id);
  }
  if (isInit_.load()) spawn([this, id] { reaskAfterLoss(id); });
}

void tokenRoute::reaskAfterLoss(int64_t gone) {
  std::vector<std::string> names;
  strMap.Range([&](const std::string& k, const EntryPtr&) {
    names.push_back(k);
    return true;
  });
  for (const std::string& name : names) {
    if (stopping_.load()) return;
    const auto whose = getNode(name);
    const int64_t owner = whose.first;
    const bool has = whose.second;
    if (!has) return;
    const bool isOwn = owner == self();
    size_t n = withEntry(name, nullptr, [&](const EntryPtr& e) -> size_t {
      if (!e) return 0;
      std::lock_guard l(e->mux);
      if (e->askedOwner != gone || e->waitChan.empty()) return 0;
      e->askedOwner = owner;
      // The token lent to a local holder can no longer go back to the node
      // that granted it; that holder keeps it until it unlocks.
      if (e->upFrom == gone) {
        e->upToken.clear();
        e->upFrom = 0;
      } else if (e->upToken.empty()) {
        e->status = isOwn ? 0 : e->status;  // nobody holds it here
      }
      if (isOwn) {
        grantNext(*e);
        return 0;
      }
      return e->waitChan.size();
    });
    reqNetToken(owner, name, n);
  }
}

bool tokenRoute::waitInit() {
  if (isInit_.load()) return true;
  std::unique_lock l(initMu_);
  initWaiters_++;
  initCv_.wait_for(l, timing_.initWait, [this] { return isInit_.load() || stopping_.load(); });
  initWaiters_--;
  return isInit_.load();
}

// --------------------------------------------------------------- entries

tokenRoute::EntryPtr tokenRoute::newEntry(const std::string& name, int64_t flag, int8_t status) {
  return std::make_shared<strToken>(name, flag, status, nowSec());
}

template <class Fn>
auto tokenRoute::withEntry(const std::string& name, const std::function<EntryPtr()>& mk, Fn&& fn)
    -> decltype(fn(EntryPtr())) {
  lock::StrlockGuard g(strLock, name);
  auto [e, ok] = strMap.Get(name);
  if (!ok) {
    e = mk ? mk() : nullptr;
    if (e) strMap.Put(name, e);
  }
  return fn(e);
}

std::optional<tokenRoute::entryView> tokenRoute::entry(const std::string& name) const {
  auto [e, ok] = strMap.Get(name);
  if (!ok) return std::nullopt;
  std::lock_guard l(e->mux);
  return entryView{e->status, e->waitCount.load(), e->tokenFlag, e->token};
}

int tokenRoute::initWaiters() {
  std::lock_guard l(initMu_);
  return initWaiters_;
}

size_t tokenRoute::queued() {
  std::lock_guard l(broadMu_);
  return broadChan.size();
}

size_t tokenRoute::size() const {
  size_t n = 0;
  strMap.Range([&n](const std::string&, const EntryPtr&) {
    n++;
    return true;
  });
  return n;
}

// ---------------------------------------------------------- lock requests

void tokenRoute::getToken(int64_t strId, const std::string& name) {
  TOKEN_INFO("getToken>>>>", strId);
  processReqToken(name, tokenReq{0, strId});
}

bool tokenRoute::registerReq(strToken& e, const tokenReq& req, bool owner) {
  TOKEN_INFO("register>>>", Trace(req));
  e.lastUseTime.store(nowSec());
  // Only the owner grants a free entry. A mirror entry always asks the owner:
  // it may hand out a token only while it holds the owner's.
  if (owner && e.status == 0) {
    e.status = 1;
    putBroad(tokenResp{req.uuid, req.strId, e.newtoken(nowNano()), e.str});
    return true;
  }
  if (e.waitChan.size() >= strToken::kWaitCap) {
    TOKEN_ERROR("lock queue full, request dropped:", e.str, " ", Trace(req));
    return false;
  }
  e.waitChan.push_back(req);
  e.waitCount.fetch_add(1);
  return false;
}

void tokenRoute::grantNext(strToken& e) {
  if (e.status != 0 || e.waitChan.empty()) return;
  tokenReq next = e.waitChan.front();
  e.waitChan.pop_front();
  e.waitCount.fetch_sub(1);
  e.status = 1;
  putBroad(tokenResp{next.uuid, next.strId, e.newtoken(nowNano()), e.str});
}

void tokenRoute::processReqToken(const std::string& name, tokenReq req) {
  TOKEN_INFO("processReqToken>>>", name, " ", Trace(req));
  if (!waitInit()) {
    TOKEN_ERROR("lock request dropped, lock ring not initialised:", name, " ", Trace(req));
    return;
  }
  const auto whose = getNode(name);
  const int64_t owner = whose.first;
  const bool has = whose.second;
  if (!has) return;
  const bool isOwn = owner == self();
  // 0 granted, 1 queued, 2 no entry here yet.
  size_t asks = 1;  // token requests to send to the owner when queued
  auto reg = [&](const EntryPtr& e) -> int {
    if (!e) return 2;
    std::lock_guard l(e->mux);
    const bool queuedAsOwner = !isOwn && e->askedOwner == 0;
    if (!isOwn) e->askedOwner = owner;
    if (registerReq(*e, req, isOwn)) return 0;
    // Waiters queued while this node owned the name were never asked for:
    // they are queued with the new owner too.
    asks = queuedAsOwner ? e->waitChan.size() : 1;
    return 1;
  };
  int r = withEntry(
      name,
      [&]() -> EntryPtr {
        if (!isOwn) return nullptr;
        TOKEN_INFO("_newStrToken>>>", name);
        return newEntry(name, util::NewTxId(node_), 0);
      },
      reg);
  if (r == 2) {
    // Not the owner and no entry: ask the owner for the name's flag, holding
    // no lock during the exchange.
    TOKEN_INFO("reqNewStrToken>>>", owner, " , ", name);
    std::optional<TokenTrans> ans = ex_.request(owner, Trans(TOKEN_REQ_NEW, name));
    if (!ans || ans->ReqType != TOKEN_REQ_NEW) {
      TOKEN_ERROR("lock request dropped, owner ", owner, " did not answer:", name);
      return;
    }
    TOKEN_INFO("newStrTokenSaft>>>", name);
    const int64_t flag = ans->TokenFlag;
    const int8_t st = ans->Status != 0 ? 1 : 0;
    r = withEntry(
        name, [&] { return newEntry(name, flag, st); }, reg);
  }
  if (r != 1 || isOwn) return;
  reqNetToken(owner, name, asks);
}

void tokenRoute::reqNetToken(int64_t owner, const std::string& name, size_t n) {
  for (size_t i = 0; i < n && !stopping_.load(); i++) {
    TOKEN_INFO("reqNetToken>>>", owner, " , ", name);
    std::optional<TokenTrans> ans = ex_.request(owner, Trans(TOKEN_REQ_TOKEN, name));
    if (!ans || ans->ReqType != TOKEN_ACK) {
      TOKEN_ERROR("TOKEN_REQ_TOKEN no answer from ", owner, ", request stays queued:", name);
      return;
    }
  }
}

// ----------------------------------------------------------------- return

std::optional<bool> tokenRoute::sendBack(int64_t to, const std::string& name,
                                         const std::string& token, bool forced) {
  TokenTrans tt = Trans(TOKEN_BACK, name);
  tt.Token = token;
  tt.__set_ForceBack(forced);
  std::optional<TokenTrans> ans = ex_.request(to, tt);
  TOKEN_INFO("TOKEN_BACK>>>>", to);
  if (!ans) return std::nullopt;
  return ans->__isset.BackOk && ans->BackOk;
}

bool tokenRoute::recvToken(const std::string& name, int64_t flag, const std::string& token,
                           int64_t from, bool forced) {
  TOKEN_INFO("recvToken>>>", name, ",token>>", Trace(token), " ,uuid>>", from);
  const auto whose = getNode(name);
  const int64_t owner = whose.first;
  const bool has = whose.second;
  const bool isOwn = has && owner == self();
  const bool local = from == 0;
  if (local && !has) return false;  // no owner before the ring has nodes
  // What to do once the entry's lock is released.
  struct Step {
    bool done = false;  // the result is `accepted`
    bool accepted = false;
    int64_t to = 0;  // else: send TOKEN_BACK {token, forced} to node `to`
    std::string token;
    bool forced = false;
    bool clearUp = false;  // on an answer, forget the mirror's upToken
    size_t reask = 0;      // token requests to send to the owner afterwards
  };
  const bool ownerSide = isOwn || (!local && !has);
  Step s = withEntry(
      name,
      [&]() -> EntryPtr {
        // Only the owner (or a node asked by another one) learns an unknown
        // name from a return: held, with the given flag or the token's.
        if (!ownerSide || forced) return nullptr;
        int64_t f = flag != 0 ? flag : FlagOf(token);
        if (token.size() != 16) return nullptr;
        return newEntry(name, f, 1);
      },
      [&](const EntryPtr& e) -> Step {
        Step st;
        if (!e) {
          if (ownerSide) {
            // Nothing held here: a forced free has nothing to do; any
            // other return finds the name free.
            st.done = true;
            st.accepted = forced;
            return st;
          }
          st.to = owner;
          st.token = token;
          st.forced = forced;
          return st;
        }
        std::lock_guard l(e->mux);
        e->lastUseTime.store(nowSec());
        const bool mine = token.size() == 16 && !e->token.empty() && token == e->token;
        if (ownerSide) {
          if (e->status == 1) {
            if (forced) {
              e->status = 0;
            } else if (token.size() == 16 && FlagOf(token) == e->tokenFlag &&
                       (e->token.empty() || mine)) {
              // A held entry that knows no token (learnt from a return, or
              // adopted without one) is freed by its flag.
              e->status = 0;
            }
          }
          st.done = true;
          st.accepted = e->status == 0;
          TOKEN_INFO("this.waitCount>>", e->waitCount.load());
          TOKEN_INFO("this.status>>", static_cast<int>(e->status));
          grantNext(*e);
          return st;
        }
        // Mirror entry: the token lent to the local holder frees it; the
        // owner's token goes back to the node that granted it.
        if (e->askedOwner == 0 && !e->waitChan.empty()) {
          // Waiters queued while this node owned the name (the ring has
          // changed since): nobody else knows of them; they are queued with
          // the owner once the name is given back.
          e->askedOwner = owner;
          st.reask = e->waitChan.size();
        }
        if (forced) {
          e->status = 0;
          st.to = e->upFrom != 0 ? e->upFrom : owner;
          e->upToken.clear();
          e->upFrom = 0;
          st.forced = true;
          return st;
        }
        if (mine && !e->upToken.empty()) {
          e->status = 0;
          st.to = e->upFrom != 0 ? e->upFrom : owner;
          st.token = e->upToken;
          st.clearUp = true;
          return st;
        }
        // A token minted here while this node owned the name (the ring has
        // changed since) is the owner's to check now.
        if (mine) e->status = 0;
        // Not minted here (a try-lock's token comes from the owner): the
        // owner decides.
        st.to = owner;
        st.token = token;
        return st;
      });
  if (s.done) return s.accepted;
  if (s.to == 0 || s.to == self() || (!local && s.to == from)) {
    return false;  // nobody else to ask (rings disagree): refused
  }
  std::optional<bool> ok = sendBack(s.to, name, s.token, s.forced);
  if (s.reask > 0) reqNetToken(owner, name, s.reask);
  if (s.clearUp && ok) {
    withEntry(name, nullptr, [&](const EntryPtr& e) {
      if (!e) return 0;
      std::lock_guard l(e->mux);
      // Answered: the granter has it back. Without an answer the token stays
      // so that a retried unlock can give it back (the sweep keeps the entry).
      if (e->upToken == s.token) {
        e->upToken.clear();
        e->upFrom = 0;
      }
      return 0;
    });
  }
  return ok.value_or(false);
}

bool tokenRoute::backToken(const std::string& name, const std::string& token) {
  TOKEN_INFO("backToken>>>>", Trace(token));
  if (name.empty() || token.size() != 16) return false;
  return recvToken(name, 0, token, 0, false);
}

void tokenRoute::forceRecvToken(const std::string& name) {
  TOKEN_INFO("forceRecvToken>>>", name);
  auto [e, ok] = strMap.Get(name);
  (void)recvToken(name, ok ? e->tokenFlag : 0, "", 0, true);
}

void tokenRoute::recvGrant(const std::string& name, const std::string& token, int64_t from) {
  TOKEN_INFO("recvToken>>>", name, ",token>>", Trace(token), " ,uuid>>", from);
  if (token.size() != 16) return;
  // The owner grants its own entry; a token granted to it by another node
  // (rings that disagreed) is given back rather than lent beside its own.
  const bool own = isOwner(name);
  bool giveBack = withEntry(name, nullptr, [&](const EntryPtr& e) {
    if (!e || own) return true;
    std::lock_guard l(e->mux);
    e->lastUseTime.store(nowSec());
    if (e->waitChan.empty()) return true;
    e->upToken = token;
    e->upFrom = from;
    e->status = 0;
    grantNext(*e);
    return false;
  });
  // Nobody waits here any more: the token goes back to its granter.
  if (giveBack) (void)sendBack(from, name, token, false);
}

// --------------------------------------------------------------- try-lock

std::pair<std::string, bool> tokenRoute::tryGetToken(const std::string& name) {
  const auto whose = getNode(name);
  const int64_t owner = whose.first;
  const bool has = whose.second;
  if (!has) return {"", false};
  if (owner == self()) {
    // Not before the ring's initialisation has adopted the entries peers
    // list: a name held on a peer would be granted a second time.
    if (!isInit_.load()) return {"", false};
    return withEntry(
        name, [&] { return newEntry(name, util::NewTxId(node_), 0); },
        [&](const EntryPtr& e) -> std::pair<std::string, bool> {
          std::lock_guard l(e->mux);
          e->lastUseTime.store(nowSec());
          if (e->status != 0) return {"", false};
          e->status = 1;
          return {e->newtoken(nowNano()), true};
        });
  }
  std::optional<TokenTrans> ans = ex_.request(owner, Trans(TOKEN_TRYGET_TOKEN, name));
  if (!ans || ans->Token.empty()) return {"", false};
  return {ans->Token, true};
}

// --------------------------------------------------------------- delivery

void tokenRoute::putBroad(tokenResp r) {
  std::unique_lock l(broadMu_);
  broadCv_.wait(l, [this] { return broadChan.size() < kBroadCap || stopping_.load(); });
  if (stopping_.load()) return;
  broadChan.push_back(std::move(r));
  broadCv_.notify_all();
}

void tokenRoute::processBroadChan() {
  for (;;) {
    tokenResp r;
    {
      std::unique_lock l(broadMu_);
      broadCv_.wait(l, [this] { return !broadChan.empty() || stopping_.load(); });
      if (stopping_.load()) return;
      r = std::move(broadChan.front());
      broadChan.pop_front();
    }
    broadCv_.notify_all();  // a producer may wait for room
    try {
      deliver(r);
    } catch (const std::exception& e) {
      TOKEN_ERROR("processBroadChan:", e.what());
    } catch (...) {
      TOKEN_ERROR("processBroadChan failed");
    }
  }
}

void tokenRoute::deliver(const tokenResp& r) {
  if (r.uuid < 1) {
    TOKEN_INFO("resp.token>>", Trace(r.token));
    Error err = node_.hooks.ReqToken ? node_.hooks.ReqToken(r.strId, r.token)
                                     : Error::Text("no lock-request keeper");
    if (err) {
      // The requester is gone: its grant is given back by its own token, so
      // the next waiter is served. Not a forced free: the name may have been
      // freed and granted again meanwhile, and that holder keeps it. Never
      // from this task, which would wait on itself when the queue is full.
      spawn([this, name = r.str, token = r.token] { (void)recvToken(name, 0, token, 0, false); });
    }
    return;
  }
  // A node that is not linked is not sent to: every attempt of the exchange
  // would wait for its whole time-out, and every other grant behind it.
  if (linked(r.uuid)) {
    TokenTrans tt = Trans(TOKEN_RESPUUID, r.str);
    tt.Token = r.token;
    std::optional<TokenTrans> ans = ex_.request(r.uuid, tt);
    if (ans && ans->ReqType == TOKEN_ACK) return;
  }
  if (stopping_.load()) return;
  TOKEN_ERROR("TOKEN_RESPUUID err:", r.str);
  const std::string name = r.str;
  const int64_t peer = r.uuid;
  spawn([this, name, peer, token = r.token] {
    // Taken back by its own token (see above), not by a forced free.
    (void)recvToken(name, 0, token, 0, false);
    // Ask again for the peer only while it is linked: a removed node would
    // otherwise be granted the name again and again.
    if (!linked(peer)) {
      TOKEN_ERROR("TOKEN_RESPUUID peer ", peer, " gone, request dropped:", name);
      return;
    }
    processReqToken(name, tokenReq{peer, 0});
  });
}

// ------------------------------------------------------ received requests

bool tokenRoute::firstSeen(int64_t from, int64_t syncId) {
  std::optional<TokenTrans> again;
  {
    std::lock_guard l(seenMu_);
    const int64_t now = SteadyNs();
    // Forget the oldest entries past their span or beyond the cap.
    while (!seenOrder_.empty()) {
      auto [f, id] = seenOrder_.front();
      auto pit = seen_.find(f);
      bool drop = pit == seen_.end();
      if (!drop) {
        auto it = pit->second.find(id);
        drop = it == pit->second.end() ||
               (it->second.done &&
                (now - it->second.at > timing_.dedupSpan.count() || seenOrder_.size() > kSeenCap));
        if (drop && it != pit->second.end()) pit->second.erase(it);
        if (pit->second.empty()) seen_.erase(pit);
      }
      if (!drop) break;
      seenOrder_.pop_front();
    }
    auto& m = seen_[from];
    auto it = m.find(syncId);
    if (it == m.end()) {
      m.emplace(syncId, seenReq{false, std::nullopt, now});
      seenOrder_.emplace_back(from, syncId);
      return true;
    }
    if (!it->second.done) return false;  // the first copy answers
    again = it->second.answer;
  }
  if (again && ex_.answer) ex_.answer(from, syncId, *again);
  return false;
}

void tokenRoute::finishSeen(int64_t from, int64_t syncId, const std::optional<TokenTrans>& ans) {
  std::lock_guard l(seenMu_);
  auto pit = seen_.find(from);
  if (pit == seen_.end()) return;
  auto it = pit->second.find(syncId);
  if (it == pit->second.end()) return;
  it->second.done = true;
  it->second.answer = ans;
  it->second.at = SteadyNs();
}

void tokenRoute::processTokenTrans(const TokenTrans& tt, int64_t from, int64_t syncId) {
  if (syncId != 0 && !firstSeen(from, syncId)) return;
  std::optional<TokenTrans> ans;
  auto reply = [&](TokenTrans a) {
    ans = std::move(a);
    if (ex_.answer) ex_.answer(from, syncId, *ans);
    // Copies that arrive while the answer is on its way are dropped; later
    // ones get it again (never two sends of one id at once).
    if (syncId != 0) finishSeen(from, syncId, ans);
  };
  try {
    switch (tt.ReqType) {
      case TOKEN_BACK: {
        TOKEN_INFO("TOKEN_BACK>>>", from);
        const bool forced = tt.__isset.ForceBack && tt.ForceBack;
        bool ok = recvToken(tt.Str, tt.TokenFlag, tt.Token, from, forced);
        TokenTrans a = Trans(TOKEN_ACK, tt.Str);
        a.__set_BackOk(ok);
        reply(a);
        break;
      }
      case TOKEN_REQ_NEW: {
        if (!waitInit()) break;
        const auto whose = getNode(tt.Str);
        const int64_t owner = whose.first;
        const bool has = whose.second;
        if (!has) break;
        int64_t flag = 0;
        if (owner == self()) {
          flag = withEntry(
              tt.Str, [&] { return newEntry(tt.Str, util::NewTxId(node_), 0); },
              [](const EntryPtr& e) { return e->tokenFlag; });
        } else if (owner != from) {
          std::optional<TokenTrans> up = ex_.request(owner, Trans(TOKEN_REQ_NEW, tt.Str));
          if (!up || up->ReqType != TOKEN_REQ_NEW) break;
          flag = up->TokenFlag;
        } else {
          break;  // the asker is the owner by this ring: nobody to ask
        }
        TokenTrans a = Trans(TOKEN_REQ_NEW, tt.Str);
        a.Status = 1;
        a.TokenFlag = flag;
        reply(a);
        break;
      }
      case TOKEN_RESPUUID: {
        TOKEN_INFO("TOKEN_RESPUUID>>>", from);
        // Answer first: the granter's delivery task waits for it.
        reply(Trans(TOKEN_ACK, tt.Str));
        recvGrant(tt.Str, tt.Token, from);
        break;
      }
      case TOKEN_REQ_TOKEN: {
        TOKEN_INFO("TOKEN_REQ_TOKEN>>>", from);
        processReqToken(tt.Str, tokenReq{from, 0});
        reply(Trans(TOKEN_ACK, tt.Str));
        break;
      }
      case TOKEN_REQ_INIT: {
        TokenTrans a = Trans(TOKEN_REQ_INIT, "");
        std::vector<TokenTrans> list;
        std::vector<EntryPtr> entries;
        strMap.Range([&](const std::string&, const EntryPtr& e) {
          entries.push_back(e);
          return true;
        });
        for (const EntryPtr& e : entries) {
          const auto whose = getNode(e->str);
          const int64_t owner = whose.first;
          const bool has = whose.second;
          if (!has || owner != from) continue;
          TokenTrans it = Trans(TOKEN_REQ_INIT, e->str);
          std::lock_guard l(e->mux);
          it.Status = e->status;
          it.TokenFlag = e->tokenFlag;
          it.Token = e->token;
          list.push_back(std::move(it));
        }
        a.__set_List(std::move(list));
        reply(a);
        break;
      }
      case TOKEN_TRYGET_TOKEN: {
        auto [tok, ok] = tryGetToken(tt.Str);
        TokenTrans a = Trans(TOKEN_TRYGET_TOKEN, tt.Str);
        a.Token = ok ? tok : "";
        reply(a);
        break;
      }
      default:
        reply(Trans(TOKEN_ACK, tt.Str));
        break;
    }
  } catch (const std::exception& e) {
    TOKEN_ERROR("processTokenTrans:", e.what());
  }
  // Not answered (no owner answer, no ring): a resend is handled anew.
  if (!ans && syncId != 0) {
    std::lock_guard l(seenMu_);
    auto pit = seen_.find(from);
    if (pit != seen_.end()) pit->second.erase(syncId);
  }
}

// ------------------------------------------------------------- idle sweep

void tokenRoute::sweepLoop() {
  for (;;) {
    {
      std::unique_lock l(runMu_);
      runCv_.wait_for(l, timing_.sweepEvery, [this] { return stopping_.load(); });
      if (stopping_.load()) return;
    }
    clearToken();
  }
}

void tokenRoute::clearToken() {
  try {
    const int64_t now = nowSec();
    const int64_t idle = std::max<int64_t>(node_.opt.FREELOCKTIME, 60);
    std::vector<std::string> names;
    strMap.Range([&](const std::string& k, const EntryPtr& e) {
      const int64_t last = e->lastUseTime.load();
      if (last > 0 && now - last > idle) names.push_back(k);
      return true;
    });
    for (const std::string& name : names) {
      lock::StrlockGuard g(strLock, name);
      auto [e, ok] = strMap.Get(name);
      if (!ok) continue;
      std::lock_guard l(e->mux);
      const int64_t last = e->lastUseTime.load();
      if (e->status == 0 && e->waitChan.empty() && e->upToken.empty() && last > 0 &&
          now - last > idle) {
        strMap.Del(name);
      }
    }
  } catch (const std::exception& e) {
    TOKEN_ERROR("clearToken:", e.what());
  }
}

}  // namespace vask::level1
