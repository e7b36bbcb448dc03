// Links between in-process nodes on 127.0.0.1: the handshake, membership until
// the mesh is full, refusals, what an unauthenticated peer can and cannot do,
// keep-alive bookkeeping, the clock offset and redialing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "level1/link/codec.h"
#include "level1/link/ivnet_serv.h"
#include "level1/link_fixture.h"
#include "pimo/util/bytes.h"
#include "pimo/util/checksum.h"
#include "pimo/util/snappy.h"
#include "rell/socket.h"

namespace vask::level1 {
namespace {

using testing::LinkNode;
using testing::LinkNodeOpts;
using testing::WaitFor;

LinkNodeOpts Opts(const std::string& pwd) {
  LinkNodeOpts o;
  o.pwd = pwd;
  return o;
}

std::unique_ptr<LinkNode> Started(int64_t id, const LinkNodeOpts& o) {
  auto n = std::make_unique<LinkNode>(id, o);
  n->Start();
  return n;
}

// A raw TCP peer that speaks frames by hand.
class RawPeer {
 public:
  explicit RawPeer(const std::string& addr) {
    rell::TConfiguration c;
    c.SocketTimeout = std::chrono::seconds(10);  // bounds every read of the test
    s_ = std::make_shared<rell::TSocket>(rell::tcpAddr(addr), c);
    EXPECT_TRUE(s_->Open().ok());
  }
  void SendRaw(const std::string& bytes) { EXPECT_TRUE(s_->writebytes(bytes).ok()); }
  // One merged frame holding the packets.
  void SendPackets(const std::vector<std::string>& packets) {
    std::string run;
    for (const std::string& p : packets) run += pimo::Int32ToBytes(p.size()) + p;
    std::string body = pimo::SnappyEncode(run);
    SendRaw(pimo::Int32ToBytes(body.size()) + body);
  }
  // Reads until the peer closes; true when it closed within the socket
  // time-out. Everything read is kept.
  bool ClosedByPeer() {
    char buf[4096];
    for (;;) {
      Result<size_t> r = s_->Read(buf, sizeof(buf));
      if (r.ok()) {
        got_.append(buf, *r);
        continue;
      }
      return r.error().text() != std::error_code(ETIMEDOUT, std::generic_category()).message();
    }
  }
  // Reads one merged frame and returns its packets.
  std::vector<std::string> ReadFrame() {
    std::string len = readN(4);
    std::string body = readN(static_cast<size_t>(pimo::BytesToInt32(len)));
    std::string run = pimo::SnappyDecode(body).value();
    std::vector<std::string> out;
    for (size_t off = 0; off + 4 <= run.size();) {
      size_t n = static_cast<uint32_t>(pimo::BytesToInt32(run.substr(off, 4)));
      out.push_back(run.substr(off + 4, n));
      off += 4 + n;
    }
    return out;
  }
  const std::string& got() const { return got_; }
  // Bytes that arrived and were not read yet.
  int Unread() const {
    int n = 0;
    std::shared_ptr<rell::socketConn> c = s_->Conn();
    if (!c || ioctl(c->fd(), FIONREAD, &n) != 0) return -1;
    return n;
  }

 private:
  std::string readN(size_t n) {
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
      Result<size_t> r = s_->Read(out.data() + have, n - have);
      if (!r.ok()) return std::string();
      have += *r;
    }
    return out;
  }
  std::shared_ptr<rell::TSocket> s_;
  std::string got_;
};

bool LinkedTo(LinkNode& n, int64_t id) { return n.core->hasUUID(id); }

TEST(Link, JoiningByAddressGivesAFullMesh) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(101, Opts(pwd));
  auto b = Started(102, Opts(pwd));
  auto c = Started(103, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*a, 102) && LinkedTo(*b, 101); }));
  ASSERT_TRUE(c->link->Connect(a->Addr(), true).ok());
  // c learns of b from a and dials it; b and c never named each other.
  ASSERT_TRUE(WaitFor([&] { return a->Peers() == 2 && b->Peers() == 2 && c->Peers() == 2; }));
  EXPECT_TRUE(LinkedTo(*b, 103));
  EXPECT_TRUE(LinkedTo(*c, 102));
  // Each end knows the other's cluster address.
  std::shared_ptr<vkContext> ab;
  for (auto& vc : a->core->GetAllVkContext()) {
    if (vc->RemoteUuid() == 102) ab = vc;
  }
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->RemoteAddr(), b->Addr());
  EXPECT_TRUE(ab->isAuth());
  EXPECT_TRUE(a->log.Has("add vc:"));
}

TEST(Link, RefusedKeysCloseTheLinkWithoutRedial) {
  const std::string pwd = testing::RandomPassword();
  struct Case {
    const char* name;
    std::string pwd;
    const keystore::KeyPair* keys;
  } cases[] = {
      {"wrong password", pwd + "x", &testing::PairA()},
      {"password prefix", pwd.substr(0, pwd.size() - 1), &testing::PairA()},
      {"other key pair", pwd, &testing::PairB()},
  };
  auto a = Started(201, Opts(pwd));
  int64_t id = 210;
  for (const Case& c : cases) {
    LinkNodeOpts o = Opts(c.pwd);
    o.keys = c.keys;
    auto b = Started(++id, o);
    std::atomic<bool> ended{false};
    std::shared_ptr<vkContext> link;
    std::mutex mu;
    ASSERT_TRUE(b->link
                    ->Connect(a->Addr(), true,
                              [&](const std::shared_ptr<vkContext>& vc) {
                                std::lock_guard g(mu);
                                link = vc;
                                ended = true;
                              })
                    .ok())
        << c.name;
    ASSERT_TRUE(WaitFor([&] { return ended.load(); })) << c.name;
    EXPECT_EQ(a->Peers(), 0u) << c.name;
    EXPECT_EQ(b->Peers(), 0u) << c.name;
    std::lock_guard g(mu);
    // The peer id was never set, so the end of the link starts no redial.
    EXPECT_EQ(link->RemoteUuid(), 0) << c.name;
    EXPECT_FALSE(link->isAuth()) << c.name;
  }
  EXPECT_EQ(a->errLog.Count("auth refused"), 3);
}

TEST(Link, OwnIdAndLinkedIdAreRefused) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(301, Opts(pwd));
  auto b = Started(302, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*a, 302) && LinkedTo(*b, 301); }));
  // A second node claiming b's id, and a node claiming a's own id.
  for (int64_t claimed : {int64_t{302}, int64_t{301}}) {
    auto imp = Started(claimed, Opts(pwd));
    std::atomic<bool> ended{false};
    ASSERT_TRUE(
        imp->link
            ->Connect(a->Addr(), true, [&](const std::shared_ptr<vkContext>&) { ended = true; })
            .ok());
    ASSERT_TRUE(WaitFor([&] { return ended.load(); }));
    EXPECT_EQ(a->Peers(), 1u);
  }
  EXPECT_TRUE(LinkedTo(*a, 302));
}

TEST(Link, OtherNamespaceIsRefusedOnBothSides) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(401, Opts(pwd));
  LinkNodeOpts o = Opts(pwd);
  o.ns = "other";
  auto b = Started(402, o);
  std::atomic<bool> ended{false};
  std::shared_ptr<vkContext> link;
  ASSERT_TRUE(b->link
                  ->Connect(a->Addr(), true,
                            [&](const std::shared_ptr<vkContext>& vc) {
                              link = vc;
                              ended = true;
                            })
                  .ok());
  ASSERT_TRUE(WaitFor([&] { return ended.load(); }));
  EXPECT_TRUE(a->errLog.Has("namespace mismatch:other"));
  EXPECT_EQ(a->Peers(), 0u);
  EXPECT_EQ(b->Peers(), 0u);
  // The dialing side was told and does not redial another cluster.
  EXPECT_TRUE(link->DoReconn());
}

// The namespace compared is the one in effect: with option ns empty it comes
// from the data directory (restored by the local store), not the empty option.
TEST(Link, NamespaceInEffectIsCompared) {
  const std::string pwd = testing::RandomPassword();
  LinkNodeOpts o = Opts(pwd);
  o.ns = "";
  auto a = std::make_unique<LinkNode>(411, o);
  auto b = std::make_unique<LinkNode>(412, o);
  a->node.live.SetNAMESPACE("one");
  b->node.live.SetNAMESPACE("two");
  a->Start();
  b->Start();
  std::atomic<bool> ended{false};
  ASSERT_TRUE(
      b->link->Connect(a->Addr(), true, [&](const std::shared_ptr<vkContext>&) { ended = true; })
          .ok());
  ASSERT_TRUE(WaitFor([&] { return ended.load(); }));
  EXPECT_TRUE(a->errLog.Has("namespace mismatch:two"));
  EXPECT_EQ(a->Peers(), 0u);
  EXPECT_EQ(b->Peers(), 0u);
}

TEST(Link, ReplayedAuthIsRefused) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(501, Opts(pwd));
  LinkNode b(502, Opts(pwd));  // not started: only makes its key
  std::string key = b.link->getAuth().value();

  RawPeer first(a->Addr());
  first.SendPackets({EncodeBytes(_Auth, key)});
  std::vector<std::string> answer = first.ReadFrame();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].substr(0, 2), std::string("\x01") + _Auth2);

  RawPeer replay(a->Addr());
  replay.SendPackets({EncodeBytes(_Auth, key)});
  EXPECT_TRUE(replay.ClosedByPeer());
  EXPECT_TRUE(replay.got().empty());  // no Auth2 for the replay
}

// Before its key is accepted a peer gets small frames only (a handshake frame
// holds one small packet): a large one closes the link before it is read, so
// links that never authenticate cannot hold frame-sized memory.
TEST(Link, LargeFrameBeforeAuthClosesTheLink) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(521, Opts(pwd));
  LinkNode b(522, Opts(pwd));
  // Well-formed packets that an unauthenticated link drops silently, then the
  // key in a frame of its own.
  std::vector<std::string> filler(20000, EncodeSyncTx(1, 0));
  RawPeer p(a->Addr());
  p.SendPackets(filler);
  p.SendPackets({EncodeBytes(_Auth, b.link->getAuth().value())});
  EXPECT_TRUE(p.ClosedByPeer());
  EXPECT_TRUE(p.got().empty());  // no Auth2
  // The same key in a small frame of its own is accepted.
  RawPeer q(a->Addr());
  q.SendPackets({EncodeBytes(_Auth, b.link->getAuth().value())});
  EXPECT_EQ(q.ReadFrame().size(), 1u);
}

// Only keys that carry the cluster password are remembered: a stranger's
// garbage cannot push a captured key out of the replay memory.
TEST(Link, GarbageKeysDoNotMakeRoomForAReplay) {
  const std::string pwd = testing::RandomPassword();
  LinkNodeOpts o = Opts(pwd);
  o.seenAuthKeys = 2;
  auto a = Started(511, o);
  LinkNode b(512, Opts(pwd));
  const std::string key = b.link->getAuth().value();
  {
    RawPeer first(a->Addr());
    first.SendPackets({EncodeBytes(_Auth, key)});
    ASSERT_EQ(first.ReadFrame().size(), 1u);  // Auth2
  }
  for (int i = 0; i < 3; ++i) {
    RawPeer g(a->Addr());
    g.SendPackets({EncodeBytes(_Auth, "garbage " + std::to_string(i))});
    EXPECT_TRUE(g.ClosedByPeer());
  }
  RawPeer replay(a->Addr());
  replay.SendPackets({EncodeBytes(_Auth, key)});
  EXPECT_TRUE(replay.ClosedByPeer());
  EXPECT_TRUE(replay.got().empty());
}

TEST(Link, UnauthenticatedPeerCannotChangeAnything) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(601, Opts(pwd));
  Node fake;
  fake.Addr = "127.0.0.1:1";
  fake.UUID = 666;
  fake.Ns = "vask";
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
  } cases[] = {
      {"garbage packet", [](RawPeer& p) { p.SendPackets({"\x07garbage"}); }},
      {"unknown kind", [](RawPeer& p) { p.SendPackets({std::string("\x01z", 2)}); }},
      {"truncated time",
       [](RawPeer& p) { p.SendPackets({EncodeTime(1, 2, 3, false).substr(0, 9)}); }},
      {"empty packet", [](RawPeer& p) { p.SendPackets({""}); }},
      {"ping", [](RawPeer& p) { p.SendPackets({EncodePing(1)}); }},
      {"bad snappy body", [](RawPeer& p) { p.SendRaw(pimo::Int32ToBytes(3) + "\xff\xff\xff"); }},
      {"oversized frame", [](RawPeer& p) { p.SendRaw(pimo::Int32ToBytes(0x7ffffff0) + "abcd"); }},
      {"negative frame length",
       [](RawPeer& p) { p.SendRaw("\xff\xff\xff\xff" + std::string("x")); }},
      {"packet past its run",
       [](RawPeer& p) {
         std::string body = pimo::SnappyEncode(pimo::Int32ToBytes(50) + "ab");
         p.SendRaw(pimo::Int32ToBytes(body.size()) + body);
       }},
      {"node without auth",
       [&](RawPeer& p) {
         p.SendPackets({EncodeSyncNode(fake, true).value()});
         p.SendPackets({"\x07garbage"});
       }},
      // Nothing but the handshake's own packet is read before the key.
      {"well-formed messages before auth",
       [&](RawPeer& p) {
         p.SendPackets({EncodeSyncTx(1, 0), EncodeSyncNode(fake, true).value()});
       }},
      {"the dialing side's Auth2 on an accepted link",
       [&](RawPeer& p) { p.SendPackets({EncodeBytes(_Auth2, "key")}); }},
  };
  for (const auto& c : cases) {
    RawPeer p(a->Addr());
    c.send(p);
    EXPECT_TRUE(p.ClosedByPeer()) << c.name;
    EXPECT_TRUE(p.got().empty()) << c.name;
    EXPECT_EQ(a->Peers(), 0u) << c.name;
  }
  EXPECT_EQ(a->errLog.Count("packet before authentication"),
            7);  // each case whose packet is neither a key nor a Ping
  // The listener still links a proper node afterwards.
  auto b = Started(602, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*a, 602); }));
  EXPECT_FALSE(LinkedTo(*a, 666));
}

// Auth is checked once per link: a frame packed with keys costs one check (one
// RSA decryption on one handler job), not one job per packet.
TEST(Link, OneAuthPerLink) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(651, Opts(pwd));
  LinkNode b(652, Opts(pwd));  // not started: only makes its key
  const std::string good = b.link->getAuth().value();
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    bool linked;  // an Auth2 comes back
  } cases[] = {
      {"garbage keys", std::vector<std::string>(64, EncodeBytes(_Auth, "not a key")), false},
      {"a good key after a bad one", {EncodeBytes(_Auth, "bad"), EncodeBytes(_Auth, good)}, false},
  };
  for (const Case& c : cases) {
    RawPeer p(a->Addr());
    p.SendPackets(c.packets);
    EXPECT_TRUE(p.ClosedByPeer()) << c.name;
    EXPECT_EQ(!p.got().empty(), c.linked) << c.name;
  }
  a->Stop();  // every handler job has ended
  EXPECT_EQ(a->errLog.Count("auth refused"), 2);
}

// A TCP connection to the node's port from the loopback address src
// (127.0.0.x) that sends nothing; -1 when it cannot be made.
int SilentFrom(const char* src, const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has closed fd, waiting up to bound for it.
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Accepted links that have not passed Auth are bounded, from one source
// address and in all. A new link is always taken: the oldest waiting one (of
// its address, or of all) is closed instead, so that silent connections
// cannot shut the port to a real peer. A link that authenticates or ends gives
// its place back.
TEST(Link, WaitingLinksAreBoundedByClosingTheOldest) {
  const std::string pwd = testing::RandomPassword();
  LinkNodeOpts o = Opts(pwd);
  o.connect = std::chrono::seconds(60);  // longer than any wait of this test
  o.preAuthDeadline = std::chrono::seconds(60);
  o.maxPendingLinks = 3;
  o.maxPendingPerHost = 2;
  auto a = Started(661, o);
  struct Step {
    const char* src;
    int closes;   // the earlier connection this one displaces, or -1
    int waiting;  // links waiting afterwards
  } steps[] = {
      {"127.0.0.2", -1, 1}, {"127.0.0.2", -1, 2},
      {"127.0.0.2", 0, 2},   // a third from one address: its oldest goes
      {"127.0.0.3", -1, 3},  // three in all
      {"127.0.0.3", 1, 3},   // a fourth in all: the busiest address (.2) loses its oldest
      {"127.0.0.4", 3, 3},   // now .3 holds the most: its oldest goes, not .2's older one
  };
  std::vector<int> fds;
  std::set<int> closed;
  for (const Step& st : steps) {
    fds.push_back(SilentFrom(st.src, a->Addr()));
    ASSERT_GE(fds.back(), 0) << st.src;
    if (st.closes >= 0) {
      EXPECT_TRUE(ClosedWithin(fds[st.closes], std::chrono::seconds(10))) << fds.size();
      closed.insert(st.closes);
    }
    EXPECT_TRUE(WaitFor([&] { return a->link->PendingLinks() == st.waiting; })) << fds.size();
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!closed.count(static_cast<int>(i))) {
      EXPECT_FALSE(ClosedWithin(fds[i], std::chrono::milliseconds(0))) << i;
    }
  }
  EXPECT_EQ(a->errLog.Count("too many links waiting for authentication"), 3);
  // A real peer gets in while the places are taken.
  auto b = Started(665, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  EXPECT_TRUE(WaitFor([&] { return LinkedTo(*a, 665) && LinkedTo(*b, 661); }));
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return a->link->PendingLinks() == 0; }));
  // More nodes than places join one after another.
  std::vector<std::unique_ptr<LinkNode>> joined;
  for (int64_t id : {662, 663, 664}) {
    joined.push_back(Started(id, Opts(pwd)));
    ASSERT_TRUE(joined.back()->link->Connect(a->Addr(), true).ok());
    ASSERT_TRUE(WaitFor([&] { return LinkedTo(*a, id); })) << id;
  }
  EXPECT_EQ(a->link->PendingLinks(), 0);
}

// A stranger's key is waited for a shorter time than the whole handshake.
TEST(Link, SilentPeerIsClosedAtThePreAuthDeadline) {
  LinkNodeOpts o = Opts(testing::RandomPassword());
  o.connect = std::chrono::seconds(60);
  o.preAuthDeadline = std::chrono::milliseconds(200);
  auto a = Started(702, o);
  RawPeer p(a->Addr());
  EXPECT_TRUE(p.ClosedByPeer());  // within the peer's read time-out of 10 s
  EXPECT_TRUE(a->errLog.Has("not authenticated in time"));
}

// Checking a stranger's key costs a private-key operation: a flood of bogus
// keys gets a few checks at a time in arrival order, not a thread and a
// decrypt each, and a key whose link has closed before its turn is not checked.
TEST(Link, StrangersKeysAreCheckedAFewAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, most = 0, calls = 0;
  LinkNodeOpts o = Opts(testing::RandomPassword());
  o.connect = std::chrono::seconds(60);
  o.preAuthDeadline = std::chrono::seconds(60);
  o.maxPendingPerHost = 64;
  o.onDecrypt = [&] {
    std::unique_lock l(mu);
    ++calls;
    most = std::max(most, ++inFlight);
    cv.wait(l, [&] { return open; });
    --inFlight;
  };
  auto a = Started(703, o);
  auto release = [&] {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  };
  // Whatever fails below, the held checks end before the node does.
  std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { release(); });
  auto inside = [&] {
    std::lock_guard l(mu);
    return inFlight;
  };
  // The first checks hold; ten keys come on links that close at once, ten
  // on links that stay.
  std::vector<std::unique_ptr<RawPeer>> stay, gone;
  auto bogus = [&](std::vector<std::unique_ptr<RawPeer>>& into, int i) {
    into.push_back(std::make_unique<RawPeer>(a->Addr()));
    into.back()->SendPackets({EncodeBytes(_Auth, "bogus key " + std::to_string(i))});
  };
  const int kChecks = LinkConfig().maxKeyChecks;
  for (int i = 0; i < kChecks; ++i) bogus(stay, i);
  ASSERT_TRUE(WaitFor([&] { return inside() == kChecks; }));
  for (int i = 0; i < 10; ++i) bogus(gone, 100 + i);
  for (int i = 0; i < 10; ++i) bogus(stay, 200 + i);
  gone.clear();
  ASSERT_TRUE(WaitFor([&] { return a->link->PendingLinks() == kChecks + 10; }))
      << a->link->PendingLinks();
  release();
  for (auto& p : stay) EXPECT_TRUE(p->ClosedByPeer());
  ASSERT_TRUE(WaitFor([&] { return a->link->PendingLinks() == 0; }));
  std::lock_guard l(mu);
  EXPECT_EQ(most, kChecks) << "checks at once";
  EXPECT_EQ(calls, kChecks + 10) << "keys checked: those of open links only";
}

TEST(Link, SilentPeerIsClosedAfterTheConnectTimeout) {
  LinkNodeOpts o = Opts(testing::RandomPassword());
  o.connect = std::chrono::milliseconds(200);
  auto a = Started(701, o);
  RawPeer p(a->Addr());
  EXPECT_TRUE(p.ClosedByPeer());
  EXPECT_TRUE(a->errLog.Has("not authenticated in time"));
}

// A peer that passes Auth and then falls silent before its Node (stopped, or
// its host gone without closing) is closed at the same deadline, instead of
// holding an unregistered link and its reader for ever.
TEST(Link, PeerSilentAfterAuthIsClosedAfterTheConnectTimeout) {
  const std::string pwd = testing::RandomPassword();
  LinkNodeOpts o = Opts(pwd);
  o.connect = std::chrono::milliseconds(300);
  auto a = Started(711, o);
  LinkNode b(712, Opts(pwd));
  RawPeer p(a->Addr());
  p.SendPackets({EncodeBytes(_Auth, b.link->getAuth().value())});
  ASSERT_EQ(p.ReadFrame().size(), 1u);  // Auth2; then nothing more is sent
  EXPECT_TRUE(p.ClosedByPeer());
  EXPECT_EQ(a->Peers(), 0u);
}

// Option connect 0 means no dial time-out; the handshake deadline then keeps
// its default instead of closing every link at once.
TEST(Link, ConnectOptionZeroStillLinks) {
  const std::string pwd = testing::RandomPassword();
  LinkNodeOpts o = Opts(pwd);
  o.connect = std::chrono::milliseconds(0);
  auto a = Started(721, o);
  auto b = Started(722, o);
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  EXPECT_TRUE(WaitFor([&] { return LinkedTo(*a, 722) && LinkedTo(*b, 721); }));
}

TEST(Link, NoPasswordRefusesToListenAndDial) {
  LinkNode a(801, Opts(""));
  Error e = a.link->Serve("127.0.0.1:0");
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(a.link->ListenAddr().empty());
  EXPECT_FALSE(a.link->Connect("127.0.0.1:1", true).ok());
  EXPECT_TRUE(a.errLog.Has("cluster password not set"));
}

TEST(Link, ListenAddressForms) {
  LinkNode a(901, Opts(testing::RandomPassword()));
  for (const char* bad : {"12", "localhost", "123456"}) {
    Error e = a.link->Serve(bad);
    EXPECT_EQ(e.text(),
              std::string("address format error:") + bad + "| e.g. :4646 | localhost:4646 | 4646");
  }
  // A dial to a closed port fails with the dial error and is logged.
  LinkNode b(902, Opts(testing::RandomPassword()));
  b.Start();
  const std::string dead = b.Addr();
  b.Stop();
  EXPECT_FALSE(a.link->Connect(dead, true).ok());
  EXPECT_TRUE(a.log.Has("serverClient to [" + dead + "] Error:"));
  EXPECT_FALSE(a.link->InClientLinkCache(dead));
}

// A sender that records what a scripted link would send.
class Recorder : public Ivnet {
 public:
  std::atomic<int> pings{0}, pongs{0}, syncNodes{0}, times{0};
  std::atomic<int16_t> lastNum{-1};
  std::atomic<bool> lastIr{false};
  Error Auth(vkContext*, std::string_view) override { return {}; }
  Error Auth2(vkContext*, std::string_view) override { return {}; }
  Error BroadToken(vkContext*, int64_t, const TokenTrans&, bool) override { return {}; }
  Error CommitTx(vkContext*, int64_t, int64_t) override { return {}; }
  Error CommitTx2(vkContext*, int64_t, int64_t, bool) override { return {}; }
  Error Ping(vkContext*, int64_t) override {
    ++pings;
    return {};
  }
  Error Pon(vkContext*, std::string_view, int64_t) override { return {}; }
  Error Pon2(vkContext*, const PonBean&, int64_t) override { return {}; }
  Error Pon3(vkContext*, std::string_view, int64_t, bool) override { return {}; }
  Error PonMerge(vkContext*, const std::vector<PonBean>&, int64_t) override { return {}; }
  Error Pong(vkContext*, std::string_view) override {
    ++pongs;
    return {};
  }
  Error ProxyCall(vkContext*, int64_t, std::string_view, int8_t, int8_t) override { return {}; }
  Error PubMq(vkContext*, int64_t, int8_t, std::string_view) override { return {}; }
  Error PullData(vkContext*, int64_t, const LogDataBean&) override { return {}; }
  Error ReInit(vkContext*, int64_t, const SysBean&) override { return {}; }
  Error SyncNode(vkContext*, const Node&, bool) override {
    ++syncNodes;
    return {};
  }
  Error SyncTx(vkContext*, int64_t, int8_t) override { return {}; }
  Error SyncTxMerge(vkContext*, const std::map<int64_t, int8_t>&) override { return {}; }
  Error Time(vkContext*, int64_t, int64_t, int16_t num, bool ir) override {
    lastNum = num;
    lastIr = ir;
    ++times;
    return {};
  }
};

// A registered, authenticated link to a scripted peer.
std::shared_ptr<vkContext> Scripted(LinkNode& n, const std::shared_ptr<Recorder>& rec,
                                    int64_t peer) {
  auto vc = vkContext::NewWithConn(peer * 10, rec, n.core.get(), /*isServer=*/true);
  vc->SetRemoteUuid(peer);
  vc->SetRemoteAddr("127.0.0.1:9");
  vc->SetAuth();
  EXPECT_TRUE(n.core->add(vc).ok());
  return vc;
}

// The peer went away (its link closed) while its SyncNode was being handled:
// the closed link must not be registered, or the peer id stays taken and the
// peer's next join is refused until the keep-alive gives the dead link up.
TEST(Link, LinkClosedDuringTheHandshakeIsNotRegistered) {
  LinkNode a(1051, Opts(testing::RandomPassword()));
  auto rec = std::make_shared<Recorder>();
  auto vc = vkContext::NewWithConn(1052, rec, a.core.get(), /*isServer=*/true);
  vc->SetRemoteUuid(88);
  vc->SetAuth();
  vc->Close();
  Node n;
  n.UUID = 88;
  n.Addr = "127.0.0.1:9";
  n.Ns = a.node.opt.NAMESPACE;
  a.link->receiver().handleSyncNode(vc, n, true);
  EXPECT_FALSE(a.core->hasUUID(88));
  EXPECT_FALSE(a.core->isRegistered(vc));
}

// A peer that completes the handshake and then stops reading (a stopped
// process, a full receive window): the link's writes stall. Neither the
// keep-alive round nor a fan-out that does not wait may stall with it.
TEST(Link, PeerThatStopsReadingStallsNoOtherSend) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(1701, Opts(pwd));
  auto b = Started(1702, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*a, 1702); }));

  LinkNode stuckNode(1703, Opts(pwd));  // only makes the key
  RawPeer stuck(a->Addr());
  stuck.SendPackets({EncodeBytes(_Auth, stuckNode.link->getAuth().value())});
  ASSERT_EQ(stuck.ReadFrame().size(), 1u);  // Auth2; nothing is read after this
  Node n;
  n.UUID = 1703;
  n.Addr = "127.0.0.1:1";
  n.Ns = a->node.opt.NAMESPACE;
  stuck.SendPackets({EncodeSyncNode(n, true).value()});
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*a, 1703); }));
  std::shared_ptr<vkContext> toStuck, toB;
  for (auto& vc : a->core->GetAllVkContext()) (vc->RemoteUuid() == 1703 ? toStuck : toB) = vc;
  ASSERT_TRUE(toStuck && toB);

  // A frame larger than the socket buffers: once its first bytes arrive, its
  // writer is inside the write and cannot finish.
  std::string big(32 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::thread filler([&] { (void)toStuck->Conn().PubMq(toStuck.get(), 1, 1, big); });
  ASSERT_TRUE(WaitFor([&] { return stuck.Unread() > (1 << 16); }));  // beyond the handshake

  // One keep-alive round, the stuck peer first: the other peer is pinged.
  std::atomic<bool> roundDone{false};
  std::thread round([&] {
    a->link->_heardbeat({toStuck, toB});
    roundDone = true;
  });
  EXPECT_TRUE(WaitFor([&] { return toB->pongFlag() != 0; }, std::chrono::seconds(10)))
      << "the round stalled on the stuck peer";
  // A fan-out that does not wait returns.
  std::atomic<bool> broadcastDone{false};
  std::thread async([&] {
    PonBean pb;
    pb.Txid = 5;
    a->core->nodeWare().broadcast(pb, PON, std::chrono::seconds(30), false);
    broadcastDone = true;
  });
  EXPECT_TRUE(WaitFor([&] { return broadcastDone.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor([&] { return roundDone.load(); }, std::chrono::seconds(10)));
  a->Stop();  // closes the links: whatever still waits on the stuck one ends
  filler.join();
  round.join();
  async.join();
}

std::string PongBody(int64_t fp) { return pimo::Int64ToBytes(fp) + std::string(16, '\0'); }

TEST(Link, SixthUnansweredPingDropsTheLink) {
  LinkNode a(1001, Opts(testing::RandomPassword()));
  auto rec = std::make_shared<Recorder>();
  auto vc = Scripted(a, rec, 77);
  const std::string body = PongBody(1);
  for (int i = 0; i < 5; ++i) a.link->_heardbeat({vc});
  // A Pong in between lowers the count again: the sixth ping is only the fifth
  // unanswered one.
  a.link->receiver().Pong(vc.get(), body);
  a.link->_heardbeat({vc});
  EXPECT_EQ(vc->pingNum(), 5);
  EXPECT_TRUE(a.core->hasUUID(77));
  a.link->_heardbeat({vc});
  EXPECT_EQ(rec->pings.load(), 7);
  ASSERT_TRUE(WaitFor([&] { return !a.core->hasUUID(77); }));
  EXPECT_TRUE(a.errLog.Has("ping failed:[77][127.0.0.1:9] ping number:6"));
  EXPECT_TRUE(vc->isClose());
}

TEST(Link, PongFingerprintChangeAsksForTheNode) {
  LinkNode a(1101, Opts(testing::RandomPassword()));
  auto rec = std::make_shared<Recorder>();
  auto vc = Scripted(a, rec, 88);
  vc->SetStat(sys::READY);
  const int64_t ready = LinkLayer::pongs(88, sys::READY);
  // The first Pong only records the fingerprint.
  a.link->receiver().Pong(vc.get(), PongBody(ready) + "");
  EXPECT_EQ(vc->pongFlag(), ready);
  // The same fingerprint while the recorded state still matches: nothing.
  a.link->receiver().Pong(vc.get(), PongBody(ready));
  // The peer now reports RUN: a changed fingerprint asks for its Node.
  a.link->receiver().Pong(vc.get(), PongBody(LinkLayer::pongs(88, sys::RUN)));
  ASSERT_TRUE(WaitFor([&] { return rec->syncNodes.load() == 1; }));
  // The same fingerprint again, but it no longer matches the recorded READY.
  a.link->receiver().Pong(vc.get(), PongBody(LinkLayer::pongs(88, sys::RUN)));
  ASSERT_TRUE(WaitFor([&] { return rec->syncNodes.load() == 2; }));
  // Load figures are kept; a short body only counts the answer.
  a.link->receiver().Pong(vc.get(), pimo::Int64ToBytes(LinkLayer::pongs(88, sys::RUN)) +
                                        pimo::Int64ToBytes(7) + pimo::Int64ToBytes(9));
  EXPECT_EQ(vc->CcPut(), 7);
  EXPECT_EQ(vc->CcGet(), 9);
  a.link->receiver().Pong(vc.get(), "short");
  EXPECT_EQ(vc->CcPut(), 7);
}

TEST(Link, FingerprintsAreCrc64OfTheSortedIds) {
  LinkNode a(1201, Opts(testing::RandomPassword()));
  const int64_t alone = a.link->pistr();
  EXPECT_EQ(alone, static_cast<int64_t>(pimo::CRC64(pimo::Int64ToBytes(1201))));
  auto rec = std::make_shared<Recorder>();
  auto vc = Scripted(a, rec, -5);
  EXPECT_EQ(a.link->pistr(),
            static_cast<int64_t>(pimo::CRC64(pimo::Int64ToBytes(-5) + pimo::Int64ToBytes(1201))));
  EXPECT_EQ(LinkLayer::pongs(3, 2),
            static_cast<int64_t>(pimo::CRC64(pimo::Int64ToBytes(3) + std::string("\0\0\0\2", 4))));
}

TEST(Link, ClockSampleArithmetic) {
  LinkNode a(1301, Opts(testing::RandomPassword()));
  a.node.localClock = [] { return int64_t{1100}; };
  auto rec = std::make_shared<Recorder>();
  auto vc = Scripted(a, rec, 99);
  // The last answer of a chain on a READY node: one sample, then the mean.
  a.link->receiver().Time(vc.get(), 1000, 5000, 1, true);
  EXPECT_EQ(a.node.TIME_DEVIATION.load(), 3950);
  EXPECT_TRUE(a.node.TimeDeviationList().empty());
  ASSERT_TRUE(WaitFor([&] { return rec->times.load() == 1; }));
  EXPECT_EQ(rec->lastNum.load(), 0);
  EXPECT_FALSE(rec->lastIr.load());
  // num 0 ends the chain: no answer, no sample on a node that is not READY.
  a.node.SYS_STAT = sys::RUN;
  a.link->receiver().Time(vc.get(), 1000, 9000, 0, true);
  EXPECT_EQ(a.node.TIME_DEVIATION.load(), 3950);
  EXPECT_EQ(rec->times.load(), 1);
}

// Only an answer to this node's own message (it echoes this node's clock) is a
// sample: a running node that is still collecting the samples of a chain of
// its own takes none from a message that opens or continues a peer's chain (an
// opening message carries no clock at all, it would shift the node's time by
// its whole clock reading, and every node joining later would copy that time).
TEST(Link, ClockSamplesComeOnlyFromAnswers) {
  LinkNode a(1311, Opts(testing::RandomPassword()));
  a.node.localClock = [] { return int64_t{1100}; };
  auto rec = std::make_shared<Recorder>();
  auto vc = Scripted(a, rec, 98);
  a.link->receiver().Time(vc.get(), 1000, 5000, 3, true);  // own chain, one sample
  ASSERT_EQ(a.node.TimeDeviationList().size(), 1u);
  a.node.SYS_STAT = sys::RUN;  // entered RUN while its chain still runs
  struct Case {
    int64_t pre, timenano;
    int16_t num;
    bool ir;
  };
  for (const Case& c : {Case{1000, 0, 200, false}, Case{700, 9000, 5, false}}) {
    a.link->receiver().Time(vc.get(), c.pre, c.timenano, c.num, c.ir);
    EXPECT_EQ(a.node.TimeDeviationList().size(), 1u) << c.timenano;
  }
  // The chain's own last answer still completes it.
  a.link->receiver().Time(vc.get(), 1000, 5000, 1, true);
  EXPECT_EQ(a.node.TIME_DEVIATION.load(), 3950);
  EXPECT_TRUE(a.node.TimeDeviationList().empty());
}

TEST(Link, ReadyNodeTakesTheClockOfARunningPeer) {
  const std::string pwd = testing::RandomPassword();
  auto a = std::make_unique<LinkNode>(1401, Opts(pwd));
  a->node.SYS_STAT = sys::RUN;
  constexpr int64_t kAhead = 3'000'000'000;  // a's clock runs 3 s ahead
  auto real = a->node.localClock;
  a->node.localClock = [real] { return real() + kAhead; };
  a->Start();
  auto b = Started(1402, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  // Registering a running peer while READY with no offset starts the chain.
  ASSERT_TRUE(WaitFor([&] { return b->node.TIME_DEVIATION.load() != 0; }));
  EXPECT_NEAR(static_cast<double>(b->node.TIME_DEVIATION.load()), kAhead, 100e6);
  EXPECT_EQ(a->node.TIME_DEVIATION.load(), 0);
  EXPECT_TRUE(b->node.TimeDeviationList().empty());
}

TEST(Link, LostPeerIsRedialedWhenItComesBack) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(1501, Opts(pwd));
  auto b = Started(1502, Opts(pwd));
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*b, 1501) && LinkedTo(*a, 1502); }));
  const std::string addr = a->Addr();
  a.reset();  // the node goes away; b's link ends and b starts redialing
  ASSERT_TRUE(WaitFor([&] { return !LinkedTo(*b, 1501); }));
  EXPECT_TRUE(b->log.Has("reconn[1501][" + addr + "]"));
  auto again = std::make_unique<LinkNode>(1501, Opts(pwd));
  again->Start(addr);  // same port at once (SO_REUSEADDR)
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*b, 1501) && LinkedTo(*again, 1502); }));
}

TEST(Link, HeartbeatKeepsLiveLinks) {
  const std::string pwd = testing::RandomPassword();
  auto a = Started(1601, Opts(pwd));
  auto b = Started(1602, Opts(pwd));
  a->link->StartHeartbeat();
  b->link->StartHeartbeat();
  ASSERT_TRUE(b->link->Connect(a->Addr(), true).ok());
  ASSERT_TRUE(WaitFor([&] { return LinkedTo(*b, 1601) && LinkedTo(*a, 1602); }));
  // Pongs come back: after many rounds the fingerprint of the peer is known and
  // no link was lost.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& vc : b->core->GetAllVkContext()) {
      if (vc->pongFlag() == LinkLayer::pongs(1601, sys::READY)) return true;
    }
    return false;
  }));
  EXPECT_FALSE(b->errLog.Has("ping failed"));
  EXPECT_TRUE(LinkedTo(*b, 1601));
}

TEST(HandlerPool, GoNeverWaitsForBusyWorkers) {
  HandlerPool pool(std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  // Every job blocks until all of them run at once: a bounded pool would
  // never get there.
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Go([&] {
      ++started;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    }));
  }
  EXPECT_TRUE(WaitFor([&] { return started.load() == kJobs; }));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Idle workers end; a later job still runs.
  EXPECT_TRUE(WaitFor([&] { return pool.Workers() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Go([&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  pool.Close();
  EXPECT_FALSE(pool.Go([] {}));
}

}  // namespace
}  // namespace vask::level1
