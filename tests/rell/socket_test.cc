#include "rell/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "loopback.h"
#include "pimo/util/snappy.h"

namespace vask::rell {
namespace {

using testing::BE32;
using testing::Connect;
using testing::Merged;
using testing::Pair;

// n bytes that do not compress.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& ch : s) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(ConfigurationTest, GettersAndDefaults) {
  EXPECT_EQ(GetMaxMessageSize(nullptr), 104857600);
  EXPECT_EQ(GetMaxFrameSize(nullptr), 16384000);
  EXPECT_EQ(GetConnectTimeout(nullptr), Duration::zero());
  EXPECT_EQ(GetSocketTimeout(nullptr), Duration::zero());

  TConfiguration c;
  c.MaxMessageSize = -1;
  c.SocketTimeout = Duration(-5);
  EXPECT_EQ(GetMaxMessageSize(&c), 104857600);
  EXPECT_EQ(GetSocketTimeout(&c), Duration::zero());
  c.MaxMessageSize = 1000;
  EXPECT_EQ(GetMaxFrameSize(&c), 1000);  // the smaller of the two limits
  c.MaxMessageSize = 0;
  c.MaxFrameSize = 2000;
  EXPECT_EQ(GetMaxFrameSize(&c), 2000);
}

TEST(ConfigurationTest, WritesAlwaysHaveADeadline) {
  using std::chrono::seconds;
  struct Case {
    Duration socket, write, want;
  };
  const Case cases[] = {
      {Duration::zero(), Duration::zero(), DEFAULT_WRITE_TIMEOUT},  // nothing configured
      {Duration(-1), Duration(-1), DEFAULT_WRITE_TIMEOUT},
      {seconds(5), Duration::zero(), seconds(5)},  // the socket's deadline serves writes too
      {seconds(5), seconds(2), seconds(2)},        // a write deadline of its own wins
      {Duration::zero(), seconds(2), seconds(2)},
  };
  for (const auto& c : cases) {
    TConfiguration cfg;
    cfg.SocketTimeout = c.socket;
    cfg.WriteTimeout = c.write;
    EXPECT_EQ(GetWriteTimeout(&cfg), c.want);
  }
  EXPECT_EQ(GetWriteTimeout(nullptr), DEFAULT_WRITE_TIMEOUT);
  EXPECT_GT(DEFAULT_WRITE_TIMEOUT, Duration::zero());
}

TEST(SocketTest, OpenRefusals) {
  struct Case {
    std::optional<NetAddr> addr;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "Cannot open nil address."},
      {NetAddr{"", "127.0.0.1:1"}, "Cannot open bad network name."},
      {NetAddr{"tcp", ""}, "Cannot open bad address."},
  };
  for (const auto& c : cases) {
    TSocket s(c.addr, TConfiguration());
    EXPECT_EQ(s.Open().text(), c.text);
    EXPECT_FALSE(s.IsOpen());
  }

  auto p = Connect(Merged(), Merged());
  EXPECT_EQ(p.dialed->Open().text(), "Socket already connected.");
  EXPECT_TRUE(p.dialed->IsOpen());
}

TEST(SocketTest, DialFailureIsNotOpen) {
  // A port that was just free: listen, note it, close.
  auto s = TServerSocket::NewTServerSocketTimeout("127.0.0.1:0", Duration::zero());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Listen());
  std::string addr = (*s)->Addr();
  (*s)->Close();

  TConfiguration c;
  c.ConnectTimeout = std::chrono::seconds(5);
  TSocket d(tcpAddr(addr), c);
  Error e = d.Open();
  EXPECT_EQ(e.text().rfind("dial tcp " + addr + ": ", 0), 0u) << e.text();
  EXPECT_FALSE(d.IsOpen());
}

TEST(SocketTest, NotOpenReadAndWrite) {
  TSocket s(tcpAddr("127.0.0.1:1"), TConfiguration());
  char b[4];
  EXPECT_EQ(s.Read(b, 4).error().text(), "Connection not open");
  EXPECT_EQ(s.writebytes("abc").text(), "Connection not open");
  EXPECT_EQ(s.WriteWithMerge("abc").text(), "Connection not open");
  EXPECT_FALSE(s.Interrupt());  // nothing to interrupt
  EXPECT_EQ(s.Close().text(), "use of closed network connection");

  auto p = Connect(Merged(), Merged());
  EXPECT_FALSE(p.dialed->Close());
  EXPECT_EQ(p.dialed->Close().text(), "use of closed network connection");  // second close
  EXPECT_EQ(p.dialed->writebytes("abc").text(), "Connection not open");
}

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SocketTest, CloseReleasesTheDescriptor) {
  // A closed socket that its owner keeps (in a table of peers, say) must not
  // keep its descriptor: one leaks with every link that drops.
  struct Case {
    const char* name;
    std::function<void(Pair&)> close;
  };
  const Case cases[] = {
      {"Close", [](Pair& p) { EXPECT_FALSE(p.dialed->Close()); }},
      {"Interrupt", [](Pair& p) { EXPECT_FALSE(p.dialed->Interrupt()); }},
      {"end of the read loop",
       [](Pair& p) {
         p.accepted->Close();  // the dialed side's loop reads the end of the stream
         EXPECT_EQ(ProcessMerge(p.dialed, testing::Collector().handler(), nullptr).text(),
                   "socket close");
       }},
  };
  for (const auto& c : cases) {
    Pair p = Connect(Merged(), Merged());
    const int fd = p.dialed->Conn()->fd();
    c.close(p);
    EXPECT_FALSE(p.dialed->IsOpen()) << c.name;
    EXPECT_FALSE(DescriptorOpen(fd)) << c.name;
  }
}

TEST(SizeCheckTest, DefaultLimitIsInclusiveAndRefusalIsLogged) {
  auto log = NewLogger();
  std::vector<std::string> lines;
  log->SetConsoleSink([&](std::string_view l) { lines.emplace_back(l); });
  TConfiguration c;  // MaxMessageSize 0: the default limit
  c.Logger = log.get();

  EXPECT_FALSE(overMessageSize(&c, 104857600));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(overMessageSize(&c, 104857601).text(),
            "rell error, maxMessageSize:104857600,got 104857601");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR]", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("rell error, maxMessageSize:104857600,got 104857601"), std::string::npos);

  // Without a logger the refusal is only returned.
  EXPECT_EQ(overMessageSize(nullptr, 104857601).text(),
            "rell error, maxMessageSize:104857600,got 104857601");
}

TEST(ServerSocketTest, ListenTwiceAndAcceptAfterClose) {
  auto s = TServerSocket::NewTServerSocketTimeout("127.0.0.1:0", Duration::zero());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Listen());
  std::string addr = (*s)->Addr();
  ASSERT_FALSE((*s)->Listen());
  EXPECT_EQ((*s)->Addr(), addr);  // listened once
  EXPECT_FALSE((*s)->Close());
  auto acc = (*s)->Accept();
  EXPECT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().text(), "No underlying server socket");
}

TEST(ServerSocketTest, CloseWakesAccept) {
  auto s = TServerSocket::NewTServerSocketTimeout("127.0.0.1:0", Duration::zero());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Listen());
  Error acceptErr;
  std::thread t([&] { acceptErr = (*s)->Accept().error(); });
  // Whether Accept is already waiting (woken by Close) or starts after it (no
  // listener), it fails; join() returning proves it was not left blocked.
  EXPECT_FALSE((*s)->Close());
  t.join();
  EXPECT_TRUE(acceptErr);
}

TEST(SocketTest, ReadDeadlineTimesOut) {
  TConfiguration acc;
  acc.SocketTimeout = std::chrono::milliseconds(20);
  auto p = Connect(Merged(), acc);
  char b[1];
  EXPECT_EQ(p.accepted->Read(b, 1).error().text(), "Connection timed out");
}

TEST(SocketTest, LongestTimeoutsMeanNoDeadline) {
  // Duration::max() is how the node spells "no limit"; a deadline of now plus it
  // must not wrap round into the past.
  TConfiguration c;
  c.ConnectTimeout = Duration::max();
  c.SocketTimeout = Duration::max();
  c.WriteTimeout = Duration::max();
  auto s = TServerSocket::NewTServerSocketTimeout("127.0.0.1:0", Duration::max());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Listen());
  auto dialed = std::make_shared<TSocket>(tcpAddr((*s)->Addr()), c);
  Error open = dialed->Open();
  ASSERT_FALSE(open) << open.text();
  auto acc = (*s)->Accept();
  ASSERT_TRUE(acc.ok());
  auto accepted = *acc;  // SocketTimeout: the listener's client time-out

  ASSERT_FALSE(dialed->writebytes("ab"));
  char b[2];
  Error r = readStream(*accepted, b, 2);
  EXPECT_FALSE(r) << r.text();
  ASSERT_FALSE(accepted->writebytes("cd"));
  r = readStream(*dialed, b, 2);
  EXPECT_FALSE(r) << r.text();
}

TEST(SocketTest, PeerCloseIsEndOfFile) {
  auto p = Connect(Merged(), Merged());
  EXPECT_FALSE(p.dialed->Close());
  char b[1];
  EXPECT_EQ(p.accepted->Read(b, 1).error().text(), "EOF");
  EXPECT_FALSE(p.dialed->IsOpen());
}

TEST(MergedWriterTest, PingFrameGoldenBytes) {
  auto p = Connect(Merged(), Merged());
  const std::string ping("\x01\x31\x00\x00\x00\x00\x00\x00\x00\x05", 10);
  Error w = p.dialed->WriteWithMerge(ping);
  ASSERT_FALSE(w) << w.text();

  char hdr[4];
  ASSERT_FALSE(readStream(*p.accepted, hdr, 4));
  uint32_t len = static_cast<uint8_t>(hdr[0]) << 24 | static_cast<uint8_t>(hdr[1]) << 16 |
                 static_cast<uint8_t>(hdr[2]) << 8 | static_cast<uint8_t>(hdr[3]);
  std::string body(len, '\0');
  ASSERT_FALSE(readStream(*p.accepted, body.data(), len));
  auto run = pimo::SnappyDecode(body);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, BE32(10) + ping);
}

TEST(MergedWriterTest, SizeLimitIsInclusive) {
  const int32_t kMax = 4096;
  auto p = Connect(Merged(kMax), Merged(kMax));
  testing::Collector got;
  std::thread reader([&] { ProcessMerge(p.accepted, got.handler(), nullptr); });

  // Zeros compress well, so the whole frame stays within the limit too.
  Error ok = p.dialed->WriteWithMerge(std::string(kMax, '\0'));
  EXPECT_FALSE(ok) << ok.text();
  EXPECT_EQ(p.dialed->WriteWithMerge(std::string(kMax + 1, '\0')).text(),
            "rell error, maxMessageSize:4096,got 4097");
  EXPECT_EQ(p.dialed->Queued(), 0u);  // refused packets are not queued
  ASSERT_FALSE(p.dialed->WriteWithMerge("after"));

  auto packets = got.WaitFor(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], std::string(kMax, '\0'));
  EXPECT_EQ(packets[1], "after");
  p.dialed->Close();
  reader.join();
}

TEST(MergedWriterTest, LargeFramesArriveWhole) {
  // Incompressible packets make frames of several MiB, read in growing chunks.
  auto p = Connect(Merged(), Merged());
  testing::Collector got;
  std::thread reader([&] { ProcessMerge(p.accepted, got.handler(), nullptr); });
  const std::string big = Noise(3 << 20, 99);
  ASSERT_FALSE(p.dialed->WriteWithMerge(big));
  ASSERT_FALSE(p.dialed->WriteWithMerge("small"));
  auto packets = got.WaitFor(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0] == big);
  EXPECT_EQ(packets[1], "small");
  p.dialed->Close();
  reader.join();
}

TEST(MergedWriterTest, ConcurrentWritersDeliverEveryPacketOnceInOrder) {
  TConfiguration acc = Merged();
  acc.SyncProcess = true;  // handle in wire order
  auto p = Connect(Merged(), acc);
  testing::Collector got;
  std::thread reader([&] { ProcessMerge(p.accepted, got.handler(), nullptr); });

  const int kWriters = 8, kEach = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        Error r = p.dialed->WriteWithMerge(std::to_string(w) + ":" + std::to_string(i));
        ASSERT_FALSE(r) << r.text();
      }
    });
  }
  for (auto& t : writers) t.join();
  // No further write: whatever was queued during a token release is sent anyway.
  auto packets = got.WaitFor(kWriters * kEach);
  ASSERT_EQ(packets.size(), static_cast<size_t>(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const auto& s : packets) {
    int w = std::stoi(s.substr(0, s.find(':')));
    int i = std::stoi(s.substr(s.find(':') + 1));
    ASSERT_EQ(i, next[w]) << "writer " << w;
    next[w]++;
  }
  p.dialed->Close();
  reader.join();
}

// Waits (bounded) until pred holds; false when it never did.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A socket whose merged writer records the frames it sends. While its gate is
// shut, every frame write waits in writebytes (a token holder stuck on a silent
// peer); FailWith makes frame writes fail.
class GatedSocket : public RellSocket {
 public:
  explicit GatedSocket(TConfiguration c = TConfiguration(),
                       size_t capacity = static_cast<size_t>(DEFAULT_SOCKET_CHAN_LEN))
      : cfg_(c), writer_(*this, capacity) {}
  const TConfiguration* Cfg() const override { return &cfg_; }
  Error Close() override { return Error(); }
  Error Interrupt() override { return Error(); }
  bool IsValid() const override { return true; }
  Result<size_t> Read(char*, size_t) override { return Error::Text("no reads"); }
  Error Write(std::string_view) override { return Error(); }
  Error WriteWithMerge(std::string p) override { return writer_.Write(std::move(p)); }
  Error Post(std::string p, bool* drain) { return writer_.Post(std::move(p), drain); }
  Error PostAll(std::vector<std::string> ps, bool* drain) {
    return writer_.PostNow(std::move(ps), drain);
  }
  void Drain() { writer_.Drain(); }
  Error writebytes(std::string_view frame) override {
    std::unique_lock l(mu_);
    frames_.emplace_back(frame);
    // Bounded, so that a failed assertion cannot leave a sender stuck for ever.
    if (!cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; })) {
      return Error::Text("gate never opened");
    }
    return fail_.empty() ? Error() : Error::Text(fail_);
  }

  void Shut() {
    Set([&] { open_ = false; });
  }
  void Open() {
    Set([&] { open_ = true; });
  }
  void FailWith(std::string text) {
    Set([&] { fail_ = std::move(text); });
  }
  std::vector<std::string> Frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  size_t Queued() const { return writer_.Queued(); }

 private:
  template <class F>
  void Set(F f) {
    std::lock_guard l(mu_);
    f();
    cv_.notify_all();
  }
  TConfiguration cfg_;
  MergedWriter writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::string fail_;
  std::vector<std::string> frames_;
};

// One WriteWithMerge in a thread of its own.
class AsyncSend {
 public:
  AsyncSend(RellSocket& s, std::string packet)
      : t_([this, &s, p = std::move(packet)]() mutable {
          err_ = s.WriteWithMerge(std::move(p));
          done_ = true;
        }) {}
  ~AsyncSend() {
    if (t_.joinable()) t_.join();
  }
  bool Done() const { return done_; }
  Error Join() {
    t_.join();
    return err_;
  }

 private:
  Error err_;
  std::atomic<bool> done_{false};
  std::thread t_;  // last: the members it uses exist before it starts
};

// Starts senders of the given packets behind a token holder that is stuck in
// its frame write, one at a time so that they queue in this order.
std::vector<std::unique_ptr<AsyncSend>> QueueBehind(GatedSocket& s,
                                                    const std::vector<std::string>& packets) {
  std::vector<std::unique_ptr<AsyncSend>> out;
  for (const auto& p : packets) {
    const size_t before = s.Queued();
    out.push_back(std::make_unique<AsyncSend>(s, p));
    EXPECT_TRUE(WaitUntil([&] { return s.Queued() == before + 1; }));
  }
  return out;
}

// PostNow on a link that keeps up sends on the caller: nothing is left for a
// drain. On a peer that stops reading, the frame it began stays whole: its
// rest goes out before the packets posted or written after it, and a writer
// that comes before the drain finishes that frame itself (it may wait for the
// network) instead of starting a frame inside it or waiting for a drain job.
TEST(MergedWriterTest, PostNowSendsAtOnceAndLeavesARefusedRestToTheDrain) {
  auto p = Connect(Merged(), Merged());
  bool drain = true;
  ASSERT_FALSE(p.dialed->PostNowWithMerge("now", &drain));
  EXPECT_FALSE(drain);
  EXPECT_EQ(p.dialed->Queued(), 0u);

  // Incompressible and far larger than the socket buffers: only part of it
  // can go out while the peer does not read.
  const std::string big = Noise(24 << 20, 7);
  ASSERT_FALSE(p.dialed->PostNowWithMerge(big, &drain));
  EXPECT_TRUE(drain);
  bool again = true;
  ASSERT_FALSE(p.dialed->PostNowWithMerge("after", &again));
  EXPECT_FALSE(again);  // the pending drain writes it
  AsyncSend writer(*p.dialed, "written");
  ASSERT_TRUE(WaitUntil([&] { return p.dialed->Queued() == 2; }));
  EXPECT_FALSE(writer.Done());  // stuck in the begun frame's rest

  testing::Collector got;
  std::thread reader([&] { ProcessMerge(p.accepted, got.handler(), nullptr); });
  p.dialed->DrainMerged();
  EXPECT_FALSE(writer.Join());
  auto packets = got.WaitFor(4);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0], "now");
  EXPECT_TRUE(packets[1] == big);
  EXPECT_EQ(std::multiset<std::string>(packets.begin() + 2, packets.end()),
            (std::multiset<std::string>{"after", "written"}));
  p.dialed->Close();
  reader.join();
}

TEST(MergedWriterTest, PacketsQueuedWhileTheTokenIsHeldGoOutInOneFrame) {
  GatedSocket s;
  s.Shut();
  AsyncSend first(s, "first");
  ASSERT_TRUE(WaitUntil([&] { return s.Frames().size() == 1; }));
  auto later = QueueBehind(s, {"b", "cc"});
  EXPECT_FALSE(later[0]->Done());  // each sender waits for the frame carrying its packet
  s.Open();
  EXPECT_FALSE(first.Join());
  for (auto& l : later) EXPECT_FALSE(l->Join());
  // No further call was needed to send the packets queued behind the holder.
  EXPECT_EQ(s.Frames(), (std::vector<std::string>{BE32(9) + BE32(5) + "first",
                                                  BE32(11) + BE32(1) + "b" + BE32(2) + "cc"}));
  EXPECT_EQ(s.Queued(), 0u);
}

TEST(MergedWriterTest, PacketLostByTheTokenHolderIsReportedToItsSender) {
  GatedSocket s;
  s.Shut();
  s.FailWith("write failed");
  AsyncSend holder(s, "a");
  ASSERT_TRUE(WaitUntil([&] { return s.Frames().size() == 1; }));
  auto behind = QueueBehind(s, {"b", "c"});
  s.Open();
  EXPECT_EQ(holder.Join().text(), "write failed");
  for (auto& b : behind) EXPECT_EQ(b->Join().text(), "write failed");

  // The outcome is per frame: once frames go out again, senders hear success.
  s.FailWith("");
  EXPECT_FALSE(s.WriteWithMerge("d"));
}

// A posted packet never waits: behind a stuck token holder it is queued and
// the holder writes it once it can, without a further call.
TEST(MergedWriterTest, PostedPacketNeverWaitsForTheTokenHolder) {
  GatedSocket s;
  s.Shut();
  AsyncSend holder(s, "a");
  ASSERT_TRUE(WaitUntil([&] { return s.Frames().size() == 1; }));
  bool drain = true;
  EXPECT_FALSE(s.Post("b", &drain));  // returns while the holder is stuck
  EXPECT_FALSE(drain);                // the holder will write it
  EXPECT_FALSE(holder.Done());
  s.Open();
  EXPECT_FALSE(holder.Join());
  EXPECT_EQ(s.Frames(),
            (std::vector<std::string>{BE32(5) + BE32(1) + "a", BE32(5) + BE32(1) + "b"}));
  EXPECT_EQ(s.Queued(), 0u);
}

// With the token free, the first post asks for one drain; the drain writes
// everything posted meanwhile as one frame. Refusals stay at once.
TEST(MergedWriterTest, PostAsksForOneDrain) {
  GatedSocket s(TConfiguration(), 2);
  bool drain = false;
  EXPECT_FALSE(s.Post("a", &drain));
  EXPECT_TRUE(drain);
  EXPECT_FALSE(s.Post("b", &drain));
  EXPECT_FALSE(drain);  // one drain is pending already
  EXPECT_EQ(s.Post("c", &drain).text(), "too much blocking data");
  EXPECT_TRUE(s.Frames().empty());
  s.Drain();
  EXPECT_EQ(s.Frames(), (std::vector<std::string>{BE32(10) + BE32(1) + "a" + BE32(1) + "b"}));
  EXPECT_FALSE(s.Post("d", &drain));
  EXPECT_TRUE(drain);  // the drain has run: the next post asks again
  s.Drain();
  EXPECT_EQ(s.Frames().size(), 2u);
}

// Several packets posted at once are queued all or none: a full queue or an
// oversized packet refuses every one of them, and those queued leave together.
TEST(MergedWriterTest, PacketsPostedTogetherAreQueuedAllOrNone) {
  TConfiguration small;
  small.MaxMessageSize = 64;
  GatedSocket s(small, 3);
  bool drain = false;
  EXPECT_EQ(s.PostAll({"a", "b", "c", "d"}, &drain).text(), "too much blocking data");
  EXPECT_EQ(s.PostAll({"a", std::string(100, 'x')}, &drain).text().rfind("rell error", 0), 0u);
  EXPECT_EQ(s.Queued(), 0u);
  EXPECT_FALSE(drain);
  EXPECT_FALSE(s.PostAll({}, &drain));
  EXPECT_FALSE(drain);
  EXPECT_FALSE(s.PostAll({"a", "bb"}, &drain));
  EXPECT_TRUE(drain);  // no token holder: the caller has the drain run
  s.Drain();
  EXPECT_EQ(s.Frames(), (std::vector<std::string>{BE32(11) + BE32(1) + "a" + BE32(2) + "bb"}));
}

TEST(MergedWriterTest, FullQueueRefusesAtOnce) {
  GatedSocket s(TConfiguration(), 2);
  s.Shut();
  AsyncSend holder(s, "a");  // taken off the queue, stuck in its write
  ASSERT_TRUE(WaitUntil([&] { return s.Frames().size() == 1; }));
  auto behind = QueueBehind(s, {"b", "c"});  // the queue is full
  AsyncSend refused(s, "d");
  // Refused while the holder is still stuck, not after it lets go.
  ASSERT_TRUE(WaitUntil([&] { return refused.Done(); }));
  EXPECT_EQ(refused.Join().text(), "too much blocking data");
  EXPECT_EQ(s.Queued(), 2u);  // "d" was not queued
  s.Open();
  EXPECT_FALSE(holder.Join());
  for (auto& b : behind) EXPECT_FALSE(b->Join());
  EXPECT_EQ(s.Frames().size(), 2u);
  EXPECT_FALSE(s.WriteWithMerge("e"));  // room again
}

TEST(MergedWriterTest, MergingNeverPushesAFrameOverTheLimit) {
  TConfiguration plain;
  plain.MaxMessageSize = 200;  // runs of several packets stay within 196 bytes
  GatedSocket s{plain};
  s.Shut();
  AsyncSend holder(s, std::string(100, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return s.Frames().size() == 1; }));
  auto behind =
      QueueBehind(s, {std::string(100, 'b'), std::string(100, 'c'), std::string(30, 'd')});
  s.Open();
  EXPECT_FALSE(holder.Join());
  for (auto& b : behind) EXPECT_FALSE(b->Join());
  // "b" and "c" would make a 208-byte run: "c" starts the next frame, with "d".
  EXPECT_EQ(s.Frames(), (std::vector<std::string>{BE32(104) + BE32(100) + std::string(100, 'a'),
                                                  BE32(104) + BE32(100) + std::string(100, 'b'),
                                                  BE32(138) + BE32(100) + std::string(100, 'c') +
                                                      BE32(30) + std::string(30, 'd')}));

  // Incompressible packets with Snappy on: two of 496 bytes would make a
  // 1000-byte run whose block exceeds the limit; each goes alone instead.
  TConfiguration snappy;
  snappy.MaxMessageSize = 1000;
  snappy.SnappyMergeData = true;
  GatedSocket z{snappy};
  const std::string noise = Noise(496, 7);
  z.Shut();
  AsyncSend zholder(z, noise);
  ASSERT_TRUE(WaitUntil([&] { return z.Frames().size() == 1; }));
  auto zbehind = QueueBehind(z, {noise, noise});
  z.Open();
  EXPECT_FALSE(zholder.Join());
  for (auto& b : zbehind) EXPECT_FALSE(b->Join());
  const auto frames = z.Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_LE(f.size(), 1000u);
    EXPECT_EQ(pimo::SnappyDecode(f.substr(4)).value(), BE32(496) + noise);
  }
}

TEST(MergedWriterTest, FrameCutShortByTheDeadlineClosesTheConnection) {
  // Plain bodies, so that a misaligned stream would show as a glued packet.
  TConfiguration dial;
  dial.WriteTimeout = std::chrono::milliseconds(200);
  TConfiguration acc;
  acc.SyncProcess = true;
  auto p = Connect(dial, acc);
  // The peer is not reading: the frame outgrows the socket buffers and stops
  // half-way at the deadline.
  const std::string big(32 << 20, 'z');
  Error first = p.dialed->WriteWithMerge(big);
  EXPECT_EQ(first.text(), "Connection timed out");
  EXPECT_FALSE(p.dialed->IsOpen());

  // The peer reads again; enough later packets to complete the torn frame's
  // declared length, had they been sent after it.
  testing::Collector got;
  std::thread reader([&] { ProcessMerge(p.accepted, got.handler(), nullptr); });
  for (int i = 0; i < 34; i++) {
    EXPECT_EQ(
        p.dialed->WriteWithMerge(std::string(1 << 20, static_cast<char>('a' + i % 26))).text(),
        "Connection not open")
        << "packet " << i;
  }
  p.dialed->Close();
  reader.join();
  for (const auto& g : got.Got()) ADD_FAILURE() << "delivered a packet of " << g.size() << " bytes";
  EXPECT_FALSE(p.accepted->IsOpen());
}

// Fills the send buffer of s and its peer's receive buffer (the peer does not
// read) with raw bytes, so that not one byte of the next frame can go out.
void FillSendPath(TSocket& s) {
  const int fd = s.Conn()->fd();
  const std::string chunk(64 << 10, 'f');
  // The kernel may still move queued bytes to the peer's receive queue after a
  // send first refuses (slowly on a loaded machine): fill until several rounds
  // in a row take nothing.
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 500; rounds++) {
    bool took = false;
    for (size_t step : {chunk.size(), size_t{1}}) {
      while (::send(fd, chunk.data(), step, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
    }
    quiet = took ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(MergedWriterTest, WriteDeadlineWithNothingSentClosesTheConnection) {
  // A peer that has not taken a byte for a whole write deadline: had the link
  // stayed open, every later frame (each reply of a reader thread, say) would
  // wait a deadline of its own.
  TConfiguration dial;
  dial.WriteTimeout = std::chrono::milliseconds(100);
  auto p = Connect(dial, TConfiguration());
  FillSendPath(*p.dialed);
  EXPECT_EQ(p.dialed->WriteWithMerge("x").text(), "Connection timed out");
  EXPECT_FALSE(p.dialed->IsOpen());
  EXPECT_EQ(p.dialed->WriteWithMerge("y").text(), "Connection not open");
}

TEST(MergedWriterTest, CloseWakesWritersStuckOnASilentPeer) {
  TConfiguration dial;
  dial.WriteTimeout = std::chrono::seconds(60);
  auto p = Connect(dial, TConfiguration());
  FillSendPath(*p.dialed);
  // A sender that finds no token holder takes the token at once, so with the
  // holder stuck in its write every later sender stays queued.
  std::vector<std::unique_ptr<AsyncSend>> senders;
  for (const char* s : {"x", "y", "z"}) {
    senders.push_back(std::make_unique<AsyncSend>(*p.dialed, s));
    if (senders.size() > 1) {
      ASSERT_TRUE(WaitUntil([&] { return p.dialed->Queued() == senders.size() - 1; }));
    }
  }
  EXPECT_FALSE(p.dialed->Close());
  // Far below the write deadline: the holder was woken, not timed out, and the
  // senders queued behind it learn that their packets did not go.
  for (auto& s : senders) {
    ASSERT_TRUE(WaitUntil([&] { return s->Done(); }));
    EXPECT_TRUE(s->Join());
  }
}

TEST(MergedWriterTest, CloseDuringWritesSuccessMeansDelivered) {
  // Writers race a Close from another thread: every sender returns, and a
  // sender hears success exactly when its packet reaches the peer (the peer
  // reads up to the end of the stream; nothing failed arrives, nothing
  // successful is lost).
  TConfiguration acc = Merged();
  acc.SyncProcess = true;
  auto p = Connect(Merged(), acc);
  testing::Collector got;
  std::thread reader([&] { ProcessMerge(p.accepted, got.handler(), nullptr); });

  const int kWriters = 4, kEach = 500;
  std::vector<std::vector<bool>> ok(kWriters, std::vector<bool>(kEach));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        ok[w][i] = !p.dialed->WriteWithMerge(std::to_string(w) + ":" + std::to_string(i));
      }
    });
  }
  got.WaitFor(kWriters * kEach / 4);
  EXPECT_FALSE(p.dialed->Close());
  for (auto& t : writers) t.join();
  reader.join();  // the peer's end of stream ends the loop

  std::vector<std::vector<bool>> arrived(kWriters, std::vector<bool>(kEach));
  for (const auto& s : got.Got()) {
    int w = std::stoi(s.substr(0, s.find(':')));
    int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_FALSE(arrived[w][i]) << s << " twice";
    arrived[w][i] = true;
  }
  EXPECT_EQ(arrived, ok);
}

TEST(PlainWriterTest, WriteAndProcess) {
  TConfiguration wide;
  wide.Packet64Bits = true;
  auto p = Connect(wide, wide);
  std::mutex mu;
  std::vector<std::string> got;
  std::condition_variable cv;
  std::thread reader([&] {
    p.accepted->Process(
        [&](Packet pk) {
          std::lock_guard l(mu);
          got.emplace_back(pk.ToBytes());
          cv.notify_all();
          return Error();
        },
        nullptr);
  });
  ASSERT_FALSE(p.dialed->Write("one"));
  ASSERT_FALSE(p.dialed->Write("two"));
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= 2; });
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  }
  p.dialed->Close();
  reader.join();
}

}  // namespace
}  // namespace vask::rell
