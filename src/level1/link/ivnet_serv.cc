/*
 * Handles what a peer sends over a link. Apart from the handshake, operations act only on an
 * authenticated link. Work that may block or send goes to the pool as a job, which holds the
 * context by shared_ptr and owns copies of its data, because the views end with the call. Answers
 * to this node's own requests go straight to the host on the reader. Every operation returns an
 * empty Error, even when it drops the message or closes the link, so the result tells the caller
 * nothing about the outcome.
 */
#include "level1/link/ivnet_serv.h"

#include <string>
#include <utility>

#include "level1/link/link.h"
#include "level1/link/link_host.h"
#include "level1/link/vkcontext.h"
#include "level1/recover.h"
#include "pimo/util/bytes.h"

namespace vask::level1 {

// The default takes nothing, so IvnetServ::Pon goes on to queue the message for the pool.
bool MessageHandlers::PonOnReader(const std::shared_ptr<vkContext>&, std::string_view, int64_t) {
  return false;
}
// The defaults below do nothing: a request that is not overridden is consumed without an answer.
void MessageHandlers::Pon(const std::shared_ptr<vkContext>&, std::string_view, int64_t) {}
void MessageHandlers::Pon2(const std::shared_ptr<vkContext>&, const PonBean&, int64_t) {}
void MessageHandlers::Pon3(const std::shared_ptr<vkContext>&, std::string_view, int64_t, bool) {}
void MessageHandlers::PubMq(const std::shared_ptr<vkContext>&, int64_t, int8_t, std::string_view) {}
void MessageHandlers::PullData(const std::shared_ptr<vkContext>&, int64_t, const LogDataBean&) {}
void MessageHandlers::ReInit(const std::shared_ptr<vkContext>&, int64_t, const SysBean&) {}
void MessageHandlers::ProxyCall(const std::shared_ptr<vkContext>&, int64_t, std::string_view,
                                int8_t, int8_t) {}
void MessageHandlers::BroadToken(const std::shared_ptr<vkContext>&, int64_t, const TokenTrans&,
                                 bool) {}

namespace {
// Needs a context that a shared_ptr already owns, otherwise shared_from_this throws. The jobs hold
// the result, so the context outlives the reader's call.
std::shared_ptr<vkContext> Self(vkContext* ctx) { return ctx->shared_from_this(); }
}  // namespace

// ---- handshake ----

Error IvnetServ::Auth(vkContext* ctx, std::string_view authKey) {
  // Auth belongs to the accepting side, once per link.
  if (!ctx->isServer() || !ctx->TryBeginAuth()) return Error();
  // The side is tested before TryBeginAuth, so an Auth that arrives on a dialed link does not
  // reach it and cannot use up the turn that Auth2 needs there.
  std::shared_ptr<vkContext> vc = Self(ctx);
  // A stranger's key costs a private-key operation: a few at a time.
  link_.checkKeyInTurn(vc, [this, vc, key = std::string(authKey)] {
    errRecover(link_.cfg().log, "Auth", [&] {
      // The answer with this node's own key is sent only after the peer's key has been accepted; a
      // refused peer gets none, just the close.
      if (!link_.authTc(*vc, key)) {
        if (link_.cfg().errLog != nullptr) {
          link_.cfg().errLog->Error("auth refused, link closed:", vc->RemoteHost());
        }
        vc->Close();
        return;
      }
      link_.leavePending(*vc);
      Result<std::string> mine = link_.getAuth();
      if (!mine.ok()) {
        if (link_.cfg().log != nullptr) link_.cfg().log->Error(mine.error().text());
        return;
      }
      (void)vc->Conn().Auth2(vc.get(), mine.value());
    });
  });
  return Error();
}

// Ends the handshake on the dialing side and opens the membership exchange: once the key is
// accepted, this node sends its description with ir true, so that the peer answers with its own.
Error IvnetServ::Auth2(vkContext* ctx, std::string_view authKey) {
  // Auth2 answers this node's own Auth: only on a dialed link, once.
  if (ctx->isServer() || !ctx->TryBeginAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  link_.go([this, vc, key = std::string(authKey)] {
    errRecover(link_.cfg().log, "Auth2", [&] {
      if (!link_.authTc(*vc, key)) {
        if (link_.cfg().errLog != nullptr) {
          link_.cfg().errLog->Error("auth refused, link closed:", vc->RemoteAddr());
        }
        vc->Close();
        return;
      }
      Node me = link_.host().GetUUIDNode();
      (void)vc->Conn().SyncNode(vc.get(), me, true);
    });
  });
  return Error();
}

// ---- membership ----

Error IvnetServ::SyncNode(vkContext* ctx, const Node& node, bool ir) {
  if (!ctx->isAuth()) return Error();
  // Decided here on the reader, before the link's end can start a redial.
  if (node.Ns != link_.node().live.NAMESPACE()) ctx->SetDoReconn();
  std::shared_ptr<vkContext> vc = Self(ctx);
  // The job gets its own copy of node, as the reference is good only for this call.
  link_.go([this, vc, node, ir] { handleSyncNode(vc, node, ir); });
  return Error();
}

// Checks the description, stores it in the context, registers the link, answers if asked, and then
// dials the nodes that only the peer knows. The order matters: the context is filled before
// host.add, and a description that fails a check gets no further.
void IvnetServ::handleSyncNode(const std::shared_ptr<vkContext>& vc, const Node& n, bool ir) {
  errRecover(link_.cfg().log, "SyncNode", [&] {
    sys::Node& me = link_.node();
    LinkHost& host = link_.host();
    logging::Logging* errLog = link_.cfg().errLog;
    if (n.Ns != me.live.NAMESPACE()) {
      if (errLog != nullptr) errLog->Error("namespace mismatch:", n.Ns);
      // Another cluster: never redialed. The dialing side learns it from this
      // node's own description, sent (without asking for an answer) before
      // the link closes, so that it stops redialing too.
      vc->SetDoReconn();
      if (ir) (void)vc->Conn().SyncNode(vc.get(), host.GetUUIDNode(), false);
      host.del(vc);
      return;
    }
    // The UUID has to equal the non-zero one the context already holds, so a description cannot
    // give a link another identity. A mismatch is logged and dropped; the link is not closed here.
    if (vc->RemoteUuid() == 0 || n.UUID == 0 || n.Addr.empty() || n.UUID != vc->RemoteUuid()) {
      if (errLog != nullptr) errLog->Error("Information matching error:", n.UUID);
      return;
    }
    // For a registered link only the state and the admin and queue addresses are refreshed; UUID,
    // address and client address stay as they were at registration. The host is given the new
    // state as well.
    if (host.isRegistered(vc)) {
      vc->SetStat(n.Stat);
      vc->SetRemoteAdminAddr(n.AdminAddr);
      vc->SetRemoteMqAddr(n.MqAddr);
      host.setStat(vc->RemoteUuid(), n.Stat);
    } else {
      vc->SetRemoteUuid(n.UUID);
      vc->SetRemoteAddr(n.Addr);
      vc->SetStat(n.Stat);
      vc->SetRemoteAdminAddr(n.AdminAddr);
      vc->SetRemoteMqAddr(n.MqAddr);
      vc->SetRemoteCliAddr(n.CliAddr);
    }
    // The result of add is inverted: added is true when add returned false. It is used only for
    // the clock step at the end.
    const bool added = !host.add(vc);
    // The answer carries ir false, which ends the exchange after two descriptions. With true, each
    // side would answer the other for ever.
    if (ir) (void)vc->Conn().SyncNode(vc.get(), host.GetUUIDNode(), false);

    // Close the mesh: dial every node the peer knows and this one does not.
    const int64_t self = me.UUID.load();
    for (const auto& [id, addr] : n.Nodekv) {
      if (id == self || host.hasUUID(id) || link_.InClientLinkCache(addr)) continue;
      // The init-captures copy id and addr: the timer may fire after this job and its Node are
      // gone, and C++17 does not let a lambda capture structured bindings directly.
      link_.after(link_.pause(link_.cfg().timing.listedDialPause), [this, id = id, addr = addr] {
        // The delayed callback only queues the dial, so the timer is not held up while Connect
        // runs.
        link_.go([this, id, addr] {
          errRecover(link_.cfg().log, "dial listed node", [&] {
            LinkHost& h = link_.host();
            // Checked again because a link to that node may have come up during the pause.
            if (h.hasUUID(id) || link_.InClientLinkCache(addr)) return;
            if (h.connectCheck(addr)) return;
            (void)link_.Connect(addr, true);
          });
        });
      });
    }

    // The clock is measured only for a newly added link to a running peer, by a READY node whose
    // offset is still 0; an offset already found is not measured again from here.
    if (added && me.IsREADY() && vc->stat() == sys::RUN && me.TIME_DEVIATION.load() == 0) {
      link_.syncTime(vc);
    }
  });
}

// ---- keep-alive ----

Error IvnetServ::Ping(vkContext* ctx, int64_t pingstr) {
  // Unlike the other operations, which just drop the message, a Ping before authentication closes
  // the link.
  if (!ctx->isAuth()) {
    if (link_.cfg().errLog != nullptr) link_.cfg().errLog->Error("ping error:", ctx->RemoteUuid());
    ctx->Close();
    return Error();
  }
  std::shared_ptr<vkContext> vc = Self(ctx);
  link_.go([this, vc, pingstr] {
    errRecover(link_.cfg().log, "Ping", [&] {
      (void)vc->Conn().Pong(vc.get(), link_.pongBytes());
      // The Pong goes out in either case. A value that differs from this node's own pistr also
      // sends this node's description, with ir true to get the peer's in return.
      if (pingstr != link_.pistr()) {
        (void)vc->Conn().SyncNode(vc.get(), link_.host().GetUUIDNode(), true);
      }
    });
  });
  return Error();
}

Error IvnetServ::Pong(vkContext* ctx, std::string_view bs) {
  if (!ctx->isAuth()) return Error();
  // Time takes the same lock with the same key.
  lock::NumlockGuard g(mux_, ctx->Id());
  // Comes before the length check, so a Pong too short to be read still counts as an answer to a
  // Ping.
  ctx->SubPing();
  // Three 8-byte integers: the flag at 0 and the two values for SetCc at 8 and 16.
  if (bs.size() < 24) return Error();
  ctx->SetCc(pimo::BytesToInt64(bs.substr(8, 8)), pimo::BytesToInt64(bs.substr(16, 8)));
  const int64_t f = pimo::BytesToInt64(bs.substr(0, 8));
  const int64_t last = ctx->pongFlag();
  // The flag is compared with the last one received and with the one computed from the UUID and
  // state stored for the peer, so outdated stored data shows even while the flag stays the same.
  const bool changed = f != last || f != LinkLayer::pongs(ctx->RemoteUuid(), ctx->stat());
  // The first flag is only recorded. With last 0 and f 7 nothing is sent; a later 9 differs from 7
  // and asks for a new description.
  if (changed && last != 0) {
    std::shared_ptr<vkContext> vc = Self(ctx);
    link_.go([this, vc] {
      errRecover(link_.cfg().log, "Pong",
                 [&] { (void)vc->Conn().SyncNode(vc.get(), link_.host().GetUUIDNode(), true); });
    });
  }
  ctx->SetPongFlag(f);
  return Error();
}

// ---- clock offset ----

Error IvnetServ::Time(vkContext* ctx, int64_t pretimenano, int64_t timenano, int16_t num, bool ir) {
  if (!ctx->isAuth()) return Error();
  sys::Node& me = link_.node();
  {
    lock::NumlockGuard g(mux_, ctx->Id());
    // Taken after the lock of the link. The sample list and TIME_DEVIATION belong to the node, not
    // to one link, so the per-link lock would not be enough.
    std::lock_guard t(link_.timeMu_);
    const bool ready = me.IsREADY();
    // A sample only from an answer to this node's own message (ir): only
    // then is pretimenano this node's clock and timenano the peer's. A READY
    // node starts collecting; one that left READY while its chain runs goes on.
    // A message that opens a peer's chain (timenano 0) or continues it is never
    // a sample: taken, it moves this node's time by a whole clock reading.
    if (ir && timenano != 0 && (ready || !me.TimeDeviationList().empty())) {
      const int64_t t1 = me.localClock();
      const int64_t t2 = me.localClock();
      // Half the round trip is added to the peer's reading to bring it up to now, and this node's
      // clock is subtracted. With pretimenano 1000, timenano 5100 and both local readings 1200,
      // the sample is 5100 + 100 - 1200 = 4000.
      me.AddTimeDeviation(timenano + (t1 - pretimenano) / 2 - t2);
      // Starts the next round trip: the peer sends this value back unchanged. Where no sample was
      // taken, pretimenano is still the peer's own value and is echoed in the same way.
      pretimenano = me.localClock();
      // The last sample of a chain: the mean becomes the node's offset, for example 4000, 4100 and
      // 4200 give 4100, and the list is emptied for the next chain.
      if (num <= 1) {
        std::vector<int64_t> list = me.TimeDeviationList();
        // A few samples the size of a nanosecond wall clock already overflow 64 bits when added
        // up.
        __int128 sum = 0;
        for (int64_t v : list) sum += v;
        if (!list.empty()) {
          me.TIME_DEVIATION.store(static_cast<int64_t>(sum / static_cast<__int128>(list.size())));
        }
        me.ClearTimeDeviationList();
      }
    }
  }
  // Each answer lowers num by one and flips ir, so a chain ends by itself. A message with num 3
  // and ir false is answered by 2 and true, then 1 and false, then 0 and true, which gets no
  // answer. The side that receives the true ones takes the samples.
  if (num > 0) {
    std::shared_ptr<vkContext> vc = Self(ctx);
    const int64_t now = me.TimeNano();
    link_.go([vc, pretimenano, now, num, ir] {
      (void)vc->Conn().Time(vc.get(), pretimenano, now, static_cast<int16_t>(num - 1), !ir);
    });
  }
  return Error();
}

// ---- acknowledgements (on the reader) ----

Error IvnetServ::SyncTx(vkContext* ctx, int64_t syncId, int8_t result) {
  if (!ctx->isAuth()) return Error();
  link_.host()._SyncTx(syncId, result);
  return Error();
}

Error IvnetServ::SyncTxMerge(vkContext* ctx, const std::map<int64_t, int8_t>& syncList) {
  if (!ctx->isAuth()) return Error();
  // Each entry is passed on as a SyncTx of its own would be, in ascending id order.
  for (const auto& [id, r] : syncList) link_.host()._SyncTx(id, r);
  return Error();
}

// ---- the core's messages: answers on the reader, requests on the pool ----

Error IvnetServ::Pon(vkContext* ctx, std::string_view bs, int64_t id) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  if (MessageHandlers* h = link_.handlers()) {
    // Stays false if PonOnReader throws before it returns, so the assignment is not a sign of
    // failure. PonOnReader sees the view itself; the copy is made only when the message goes to
    // the pool.
    bool taken = false;
    errRecover(link_.cfg().log, "PonOnReader", [&] { taken = h->PonOnReader(vc, bs, id); });
    if (taken) return Error();
  }
  link_.go([this, vc, b = std::string(bs), id] {
    // The handlers are looked up when the job runs, not when it is queued; if there are none by
    // then, the message is dropped.
    if (MessageHandlers* h = link_.handlers()) h->Pon(vc, b, id);
  });
  return Error();
}

Error IvnetServ::Pon2(vkContext* ctx, const PonBean& pb, int64_t id) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  link_.go([this, vc, pb, id] {
    if (MessageHandlers* h = link_.handlers()) h->Pon2(vc, pb, id);
  });
  return Error();
}

Error IvnetServ::Pon3(vkContext* ctx, std::string_view bs, int64_t id, bool ack) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  // An answer is delivered here and not queued, so whoever waits for it does not depend on a pool
  // job. The host gets a view that ends with this call.
  if (ack) {
    link_.host()._ReplyPon3(vc, bs, id);
    return Error();
  }
  link_.go([this, vc, b = std::string(bs), id] {
    if (MessageHandlers* h = link_.handlers()) h->Pon3(vc, b, id, false);
  });
  return Error();
}

Error IvnetServ::PubMq(vkContext* ctx, int64_t syncId, int8_t mqType, std::string_view bs) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  link_.go([this, vc, syncId, mqType, b = std::string(bs)] {
    if (MessageHandlers* h = link_.handlers()) h->PubMq(vc, syncId, mqType, b);
  });
  return Error();
}

Error IvnetServ::PullData(vkContext* ctx, int64_t syncId, const LogDataBean& ldb) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  // Type 2 is the reply to a request of this node. It is passed on only with a positive syncId;
  // with 0 or less it is dropped.
  if (ldb.Type == 2) {
    if (syncId > 0) link_.host()._ReplyPullData(vc, syncId, ldb);
    return Error();
  }
  // Requests: type 1, and type 3 (the next piece of a file in transfer).
  if (ldb.Type != 1 && ldb.Type != 3) return Error();
  link_.go([this, vc, syncId, ldb] {
    if (MessageHandlers* h = link_.handlers()) h->PullData(vc, syncId, ldb);
  });
  return Error();
}

Error IvnetServ::ReInit(vkContext* ctx, int64_t syncId, const SysBean& sbean) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  link_.go([this, vc, syncId, sbean] {
    if (MessageHandlers* h = link_.handlers()) h->ReInit(vc, syncId, sbean);
  });
  return Error();
}

Error IvnetServ::ProxyCall(vkContext* ctx, int64_t syncId, std::string_view paramData, int8_t pType,
                           int8_t ctype) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  // ctype 2 marks an answer, for which pType is not used, and 1 a request; other values are
  // dropped without a reply.
  if (ctype == 2) {
    link_.host()._ReplyProxy(vc, syncId, paramData);
    return Error();
  }
  if (ctype != 1) return Error();
  link_.go([this, vc, syncId, p = std::string(paramData), pType, ctype] {
    if (MessageHandlers* h = link_.handlers()) h->ProxyCall(vc, syncId, p, pType, ctype);
  });
  return Error();
}

Error IvnetServ::BroadToken(vkContext* ctx, int64_t syncId, const TokenTrans& tt, bool ack) {
  if (!ctx->isAuth()) return Error();
  std::shared_ptr<vkContext> vc = Self(ctx);
  if (ack) {
    link_.host()._ReplyToken(vc, syncId, tt);
    return Error();
  }
  link_.go([this, vc, syncId, tt] {
    // ack is passed as a constant, since answers have already left through _ReplyToken above.
    if (MessageHandlers* h = link_.handlers()) h->BroadToken(vc, syncId, tt, false);
  });
  return Error();
}

// Declared only; no packet kind reaches them.
Error IvnetServ::CommitTx(vkContext*, int64_t, int64_t) { return Error(); }
Error IvnetServ::CommitTx2(vkContext*, int64_t, int64_t, bool) { return Error(); }
Error IvnetServ::PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) { return Error(); }

}  // namespace vask::level1
