// vkContext: the state of one cluster link, from a successful accept or dial to
// the end of its read loop. Made by the link layer (LinkLayer), filled by the
// handshake (IvnetServ), held by the peer registry and by the handlers, always
// through a std::shared_ptr: whoever holds one may use it after the link ended
// (sends then fail, the fields keep their last values).
//
// The sender `Conn()` queues packets on the link's socket. Close() acts once:
// it marks the state closed, shuts the socket down (the reader wakes, its loop
// ends, and only then is the descriptor released) and removes the link from the
// registry (LinkHost::del, which sees isClose() and does not close again).
//
// Acknowledgements to merge (the registry's syncTxAck / merge task) are queued
// on the link: PushAck/TryPopAck, mergeCount() and TryLockMerge/UnlockMerge.
//
// Thread safety: every method may be called from any thread at once. Text fields
// are guarded by a mutex, numbers and flags are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "level1/ivnet_api.h"

namespace vask::level1 {

class LinkSocket;
class LinkHost;
class IvnetImpl;

// One acknowledgement waiting to be merged (0 done, 1 failed).
struct syncBean {
  int64_t SyncId = 0;
  int8_t Result = 0;
};

class vkContext : public std::enable_shared_from_this<vkContext> {
 public:
  static constexpr size_t kMergeChanCap = 131072;

  // newVkContext2: id a fresh unique id; host may be null (nothing to remove
  // from on Close).
  static std::shared_ptr<vkContext> New(int64_t id, std::shared_ptr<LinkSocket> socket,
                                        LinkHost* host, bool isServer);
  // Tests: a link without a socket whose sender is conn (a scripted peer);
  // Close marks it closed and removes it from host.
  static std::shared_ptr<vkContext> NewWithConn(int64_t id, std::shared_ptr<Ivnet> conn,
                                                LinkHost* host, bool isServer);
  ~vkContext();

  int64_t Id() const { return id_.load(); }
  void SetId(int64_t id) { id_.store(id); }
  // This link's sender: returns once the frame carrying the packet is written
  // (or failed), so it waits while a peer that stops reading holds the writer.
  Ivnet& Conn();
  // The same sender in posting form: returns once the packet is queued. For
  // loops over several peers and for sends on behalf of timers, which must not
  // wait for one peer. (A scripted link has one sender for both.)
  Ivnet& Async();

  std::string RemoteAddr() const;
  void SetRemoteAddr(std::string a);
  std::string RemoteHost() const;
  void SetRemoteHost(std::string h);
  std::string RemoteAdminAddr() const;
  void SetRemoteAdminAddr(std::string a);
  std::string RemoteMqAddr() const;
  void SetRemoteMqAddr(std::string a);
  std::string RemoteCliAddr() const;
  void SetRemoteCliAddr(std::string a);

  int64_t RemoteUuid() const { return remoteUuid_.load(); }
  void SetRemoteUuid(int64_t u) { remoteUuid_.store(u); }
  int64_t CcPut() const { return ccPut_.load(); }
  int64_t CcGet() const { return ccGet_.load(); }
  void SetCc(int64_t put, int64_t get) {
    ccPut_.store(put);
    ccGet_.store(get);
  }
  int64_t pongFlag() const { return pongFlag_.load(); }
  void SetPongFlag(int64_t f) { pongFlag_.store(f); }
  int8_t stat() const { return stat_.load(); }
  void SetStat(int8_t s) { stat_.store(s); }

  bool isServer() const { return isServer_; }
  bool isClose() const { return isClose_.load(); }
  bool isAuth() const { return isAuth_.load(); }
  void SetAuth() { isAuth_.store(true); }
  // A link's key is checked once: true for the first Auth/Auth2 received, so
  // that a peer packing a frame with keys costs one check, not one per packet.
  bool TryBeginAuth() { return !authBegun_.exchange(true); }
  // The peer's key has arrived (it may still be under check).
  bool AuthBegun() const { return authBegun_.load(); }
  // An accepted link still counted among those waiting for Auth (link layer).
  void SetPending() { pending_.store(true); }
  bool ClearPending() { return pending_.exchange(false); }
  // pingNum: Pings sent minus Pongs received.
  int64_t AddPing() { return pingNum_.fetch_add(1) + 1; }
  int64_t SubPing() { return pingNum_.fetch_sub(1) - 1; }
  int64_t pingNum() const { return pingNum_.load(); }
  // _do_reconn: no (further) redial loop for this link. MarkReconn sets it and
  // tells whether it was clear before (the caller may start the loop).
  bool DoReconn() const { return doReconn_.load(); }
  void SetDoReconn() { doReconn_.store(true); }
  bool MarkReconn() { return !doReconn_.exchange(true); }

  // Closes the link once (see above). Safe from any thread, also from the
  // link's own reader and handlers.
  void Close();

  // ---- acknowledgements to merge ----
  // Waits while kMergeChanCap acknowledgements are queued; false when the link
  // is closed (the acknowledgement is dropped).
  bool PushAck(syncBean b);
  bool TryPopAck(syncBean* b);
  std::atomic<int64_t>& mergeCount() { return mergeCount_; }
  // mergemux: admits one merge task per link; a flag, not a mutex, because the
  // task may end on another thread than the one that took it.
  bool TryLockMerge() { return !mergeFlag_.exchange(true); }
  void UnlockMerge() { mergeFlag_.store(false); }

  // The link's socket (link layer only; null for NewWithConn).
  const std::shared_ptr<LinkSocket>& socket() const { return socket_; }

 private:
  vkContext(int64_t id, std::shared_ptr<LinkSocket> socket, std::shared_ptr<Ivnet> conn,
            std::shared_ptr<Ivnet> async, LinkHost* host, bool isServer);

  std::atomic<int64_t> id_;
  std::shared_ptr<LinkSocket> socket_;
  std::shared_ptr<Ivnet> conn_, async_;
  LinkHost* host_;
  const bool isServer_;

  mutable std::mutex textMu_;
  std::string remoteAddr_, remoteHost_, remoteAdminAddr_, remoteMqAddr_, remoteCliAddr_;

  std::atomic<int64_t> remoteUuid_{0}, ccPut_{0}, ccGet_{0}, pongFlag_{0}, pingNum_{0};
  std::atomic<int8_t> stat_{0};
  std::atomic<bool> isClose_{false}, isAuth_{false}, authBegun_{false}, pending_{false},
      doReconn_{false};
  std::mutex mux_;  // the closing steps

  std::mutex ackMu_;
  std::condition_variable ackNotFull_;
  std::deque<syncBean> mergeChan_;
  std::atomic<int64_t> mergeCount_{0};
  std::atomic<bool> mergeFlag_{false};
};

}  // namespace vask::level1
