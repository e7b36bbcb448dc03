#include "rell/process.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "stub/byteio.h"
#include "sys/errcode.h"

namespace vask::rell {

Error readStream(RellSocket& socket, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = socket.Read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) return Error::Text("EOF");
    got += std::min(*r, n - got);
  }
  return Error();
}

namespace {

// Memory for a frame body grows with the bytes that really arrive, so a peer
// that declares a large frame and sends little of it holds little memory.
constexpr size_t kFrameChunk = size_t{1} << 20;

// Reads one frame's length and body; false when the loop must end. The limit
// is taken once the length has arrived (*max), so it reflects what the peer
// could know when it sent the frame.
bool ReadFrame(RellSocket& s, size_t prefix, const std::function<int64_t()>& limit, int64_t* max,
               std::shared_ptr<std::string>* body) {
  char hdr[8];
  if (readStream(s, hdr, prefix)) return false;
  const std::string_view h(hdr, prefix);
  int64_t len = prefix == 8 ? pimo::BytesToInt64(h) : pimo::BytesToInt32(h);
  *max = limit();
  if (len <= 0 || len > *max) return false;  // refused before allocating
  const size_t want = static_cast<size_t>(len);
  auto b = std::make_shared<std::string>();
  size_t got = 0;
  while (got < want) {
    b->resize(std::min(want, std::max(got * 2, got + kFrameChunk)));
    if (readStream(s, b->data() + got, b->size() - got)) return false;
    got = b->size();
  }
  *body = std::move(b);
  return true;
}

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<RellSocket> s, Handler h, Executor ex)
      : s_(std::move(s)),
        h_(std::make_shared<Handler>(std::move(h))),
        ex_(std::move(ex)),
        sync_(s_->Cfg()->SyncProcess || !ex_) {}

  void HandOff(Packet p) {
    if (sync_) {
      Run(s_, *h_, std::move(p));
      return;
    }
    ex_([s = s_, h = h_, p = std::move(p)]() mutable { Run(s, *h, std::move(p)); });
  }

 private:
  static void Run(const std::shared_ptr<RellSocket>& s, const Handler& h, Packet p) {
    try {
      (void)h(s, std::move(p));
    } catch (...) {
      // A failing handler ends only its own job.
    }
  }

  std::shared_ptr<RellSocket> s_;
  std::shared_ptr<Handler> h_;
  Executor ex_;
  bool sync_;
};

// The read loop of both framings: reads frames with the socket's length prefix
// and size limit and hands each to onFrame(body, prefix, max, dispatcher) until
// the link or onFrame fails, then closes the socket.
template <class OnFrame>
Error FrameLoop(const std::shared_ptr<RellSocket>& socket, Handler handler, Executor executor,
                OnFrame onFrame, const FrameLimit& limit = nullptr) {
  const TConfiguration* cfg = socket->Cfg();
  const size_t prefix = cfg->Packet64Bits ? 8 : 4;
  const int64_t cfgMax = GetMaxMessageSize(cfg);
  Dispatcher d(socket, std::move(handler), std::move(executor));
  Error result = Error::Text("socket close");
  try {
    const std::function<int64_t()> frameMax = [&] {
      return limit ? std::min(limit(), cfgMax) : cfgMax;
    };
    while (socket->IsValid()) {
      int64_t max = cfgMax;
      std::shared_ptr<std::string> body;
      if (!ReadFrame(*socket, prefix, frameMax, &max, &body)) break;
      if (!onFrame(std::move(body), prefix, max, d)) break;
    }
  } catch (...) {
    result = Error::Code(sys::ERR_UNDEFINED);
  }
  socket->Close();
  return result;
}

}  // namespace

Error ProcessMerge(std::shared_ptr<RellSocket> socket, Handler handler, Executor executor,
                   FrameLimit limit, FrameScope scope) {
  const TConfiguration* cfg = socket->Cfg();
  auto onFrame = [cfg](std::shared_ptr<std::string> body, size_t prefix, int64_t max,
                       Dispatcher& d) -> bool {
    std::shared_ptr<const std::string> run = std::move(body);
    if (cfg->SnappyMergeData) {
      // A conforming writer keeps a frame's run within one largest packet.
      auto decoded = pimo::SnappyDecode(*run, static_cast<size_t>(max) + prefix);
      if (!decoded.ok() || decoded->empty()) return false;
      run = std::make_shared<const std::string>(std::move(*decoded));
    }
    stub::ByteReader r(*run);
    while (!r.empty()) {
      int64_t n;
      if (prefix == 8) {
        if (!r.I64(&n)) return false;
      } else {
        int32_t n32;
        if (!r.I32(&n32)) return false;
        n = n32;
      }
      if (n < 0 || static_cast<uint64_t>(n) > r.remaining()) return false;
      size_t off = r.pos();
      std::string_view skip;
      r.Bytes(static_cast<size_t>(n), &skip);
      d.HandOff(Packet(run, off, static_cast<size_t>(n)));
    }
    return true;
  };
  if (!scope) return FrameLoop(socket, std::move(handler), std::move(executor), onFrame, limit);
  auto scoped = [&onFrame, &scope](std::shared_ptr<std::string> body, size_t prefix, int64_t max,
                                   Dispatcher& d) -> bool {
    bool ok = false;
    scope([&] { ok = onFrame(std::move(body), prefix, max, d); });
    return ok;
  };
  return FrameLoop(socket, std::move(handler), std::move(executor), scoped, limit);
}

Error Process(std::shared_ptr<RellSocket> socket, Handler handler, Executor executor) {
  auto onFrame = [](std::shared_ptr<std::string> body, size_t, int64_t, Dispatcher& d) -> bool {
    size_t n = body->size();
    d.HandOff(Packet(std::move(body), 0, n));
    return true;
  };
  return FrameLoop(socket, std::move(handler), std::move(executor), onFrame);
}

namespace {
Handler Adapt(TSocket::PacketHandler h) {
  return
      [h = std::move(h)](const std::shared_ptr<RellSocket>&, Packet p) { return h(std::move(p)); };
}
}  // namespace

Error TSocket::ProcessMerge(PacketHandler handler, Executor executor) {
  return rell::ProcessMerge(shared_from_this(), Adapt(std::move(handler)), std::move(executor));
}

Error TSocket::Process(PacketHandler handler, Executor executor) {
  return rell::Process(shared_from_this(), Adapt(std::move(handler)), std::move(executor));
}

}  // namespace vask::rell
