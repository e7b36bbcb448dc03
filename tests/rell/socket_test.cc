#include "rell/socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "loopback.h"
#include "pimo/util/snappy.h"

namespace vask::rell {
namespace {

using testing::BE32;
using testing::Connect;
using testing::Merged;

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

TEST(TransportErrorTest, Kinds) {
  EXPECT_FALSE(NewTTransportExceptionFromError(std::error_code()));
  auto eof = NewTTransportExceptionFromError(EofError());
  EXPECT_EQ(eof.TypeId(), END_OF_FILE);
  auto to = NewTTransportExceptionFromError(std::error_code(ETIMEDOUT, std::system_category()));
  EXPECT_EQ(to.TypeId(), TIMED_OUT);
  EXPECT_TRUE(to.Timeout());
  auto other = NewTTransportExceptionFromError(std::error_code(ECONNRESET, std::system_category()));
  EXPECT_EQ(other.TypeId(), UNKNOWN_TRANSPORT_EXCEPTION);
  EXPECT_FALSE(other.Timeout());
}

TEST(SocketTest, OpenRefusals) {
  struct Case {
    std::optional<NetAddr> addr;
    int kind;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, NOT_OPEN, "Cannot open nil address."},
      {NetAddr{"", "127.0.0.1:1"}, NOT_OPEN, "Cannot open bad network name."},
      {NetAddr{"tcp", ""}, NOT_OPEN, "Cannot open bad address."},
  };
  for (const auto& c : cases) {
    TSocket s(c.addr, TConfiguration());
    auto e = s.Open();
    EXPECT_TRUE(e.IsTransport());
    EXPECT_EQ(e.TypeId(), c.kind);
    EXPECT_EQ(e.Error(), c.text);
  }

  auto p = Connect(Merged(), Merged());
  auto again = p.dialed->Open();
  EXPECT_EQ(again.TypeId(), ALREADY_OPEN);
  EXPECT_EQ(again.Error(), "Socket already connected.");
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
  auto e = d.Open();
  EXPECT_EQ(e.TypeId(), NOT_OPEN);
  EXPECT_FALSE(e.Error().empty());
  EXPECT_FALSE(d.IsOpen());
}

TEST(SocketTest, NotOpenReadAndWrite) {
  TSocket s(tcpAddr("127.0.0.1:1"), TConfiguration());
  char b[4];
  EXPECT_EQ(s.Read(b, 4).err.Error(), "Connection not open");
  EXPECT_EQ(s.writebytes("abc").err.Error(), "Connection not open");
  EXPECT_FALSE(s.Interrupt());  // nothing to interrupt
  EXPECT_EQ(s.Close().Error(), "use of closed network connection");

  auto p = Connect(Merged(), Merged());
  EXPECT_FALSE(p.dialed->Close());
  EXPECT_EQ(p.dialed->Close().Error(), "use of closed network connection");  // second close
  EXPECT_EQ(p.dialed->writebytes("abc").err.TypeId(), NOT_OPEN);
}

TEST(SizeCheckTest, DefaultLimitIsInclusiveAndRefusalIsLogged) {
  auto log = NewLogger();
  std::vector<std::string> lines;
  log->SetConsoleSink([&](std::string_view l) { lines.emplace_back(l); });
  TConfiguration c;  // MaxMessageSize 0: the default limit
  c.Logger = log.get();

  EXPECT_FALSE(overMessageSize(&c, 104857600));
  EXPECT_TRUE(lines.empty());
  auto over = overMessageSize(&c, 104857601);
  EXPECT_EQ(over.Error(), "rell error, maxMessageSize:104857600,got 104857601");
  EXPECT_FALSE(over.IsTransport());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR]", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("rell error, maxMessageSize:104857600,got 104857601"), std::string::npos);

  // Without a logger the refusal is only returned.
  EXPECT_EQ(overMessageSize(nullptr, 104857601).Error(),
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
  auto [sock, err] = (*s)->Accept();
  EXPECT_EQ(sock, nullptr);
  EXPECT_EQ(err.TypeId(), NOT_OPEN);
  EXPECT_EQ(err.Error(), "No underlying server socket");
}

TEST(ServerSocketTest, CloseWakesAccept) {
  auto s = TServerSocket::NewTServerSocketTimeout("127.0.0.1:0", Duration::zero());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Listen());
  TTransportException acceptErr;
  std::thread t([&] { acceptErr = (*s)->Accept().second; });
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
  auto r = p.accepted->Read(b, 1);
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_EQ(r.err.TypeId(), TIMED_OUT);
}

TEST(SocketTest, PeerCloseIsEndOfFile) {
  auto p = Connect(Merged(), Merged());
  EXPECT_FALSE(p.dialed->Close());
  char b[1];
  auto r = p.accepted->Read(b, 1);
  EXPECT_EQ(r.err.TypeId(), END_OF_FILE);
  EXPECT_FALSE(p.dialed->IsOpen());
}

TEST(MergedWriterTest, PingFrameGoldenBytes) {
  auto p = Connect(Merged(), Merged());
  const std::string ping("\x01\x31\x00\x00\x00\x00\x00\x00\x00\x05", 10);
  auto w = p.dialed->WriteWithMerge(ping);
  ASSERT_FALSE(w.err) << w.err.Error();

  char hdr[4];
  ASSERT_FALSE(readStream(*p.accepted, hdr, 4));
  uint32_t len = static_cast<uint8_t>(hdr[0]) << 24 | static_cast<uint8_t>(hdr[1]) << 16 |
                 static_cast<uint8_t>(hdr[2]) << 8 | static_cast<uint8_t>(hdr[3]);
  std::string body(len, '\0');
  ASSERT_FALSE(readStream(*p.accepted, body.data(), len));
  EXPECT_EQ(w.n, 4 + static_cast<int64_t>(len));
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
  auto ok = p.dialed->WriteWithMerge(std::string(kMax, '\0'));
  EXPECT_FALSE(ok.err) << ok.err.Error();
  auto over = p.dialed->WriteWithMerge(std::string(kMax + 1, '\0'));
  EXPECT_EQ(over.err.Error(), "rell error, maxMessageSize:4096,got 4097");
  EXPECT_EQ(p.dialed->incount().load(), 0);  // refused packets are not queued
  ASSERT_FALSE(p.dialed->WriteWithMerge("after").err);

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
  std::string big(3 << 20, '\0');
  uint32_t x = 99;
  for (auto& ch : big) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  ASSERT_FALSE(p.dialed->WriteWithMerge(big).err);
  ASSERT_FALSE(p.dialed->WriteWithMerge("small").err);
  auto packets = got.WaitFor(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0] == big);
  EXPECT_EQ(packets[1], "small");
  p.dialed->Close();
  reader.join();
}

TEST(MergedWriterTest, TooMuchBlockingData) {
  auto p = Connect(Merged(), Merged());
  p.dialed->dataChan();
  p.dialed->incount().store(DEFAULT_SOCKET_CHAN_LEN);
  auto r = p.dialed->WriteWithMerge("x");
  EXPECT_EQ(r.err.Error(), "too much blocking data");
  EXPECT_EQ(p.dialed->dataChan().Size(), 0u);
  p.dialed->incount().store(0);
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
        auto r = p.dialed->WriteWithMerge(std::to_string(w) + ":" + std::to_string(i));
        ASSERT_FALSE(r.err) << r.err.Error();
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

// A socket that records frames instead of sending them; its first frame write
// queues one more packet from another thread, as if it arrived while the token
// is held.
class RecordingSocket : public RellSocket {
 public:
  explicit RecordingSocket(TConfiguration c) : cfg_(c) {}
  const TConfiguration* Cfg() const override { return &cfg_; }
  TTransportException Close() override { return TTransportException(); }
  TTransportException Interrupt() override { return TTransportException(); }
  bool IsValid() const override { return true; }
  IoResult Read(char*, size_t) override { return IoResult{0, TTransportException::Plain("no")}; }
  IoResult Write(std::string_view) override { return IoResult{}; }
  IoResult WriteWithMerge(std::string p) override { return writeWithMerge(*this, std::move(p)); }
  SendQueue& dataChan() override { return q_; }
  std::atomic<int64_t>& incount() override { return in_; }
  std::mutex& mux() override { return mux_; }
  int64_t subAndGet() override { return in_.fetch_sub(1) - 1; }
  IoResult writebytes(std::string_view frame) override {
    frames.emplace_back(frame);
    if (frames.size() == 1) {
      IoResult other;
      std::thread t([&] { other = WriteWithMerge("late"); });
      t.join();
      EXPECT_EQ(other.n, 0);  // the token holder sends it
    }
    return IoResult{static_cast<int64_t>(frame.size()), TTransportException()};
  }
  std::vector<std::string> frames;

 private:
  TConfiguration cfg_;
  SendQueue q_{32768};
  std::atomic<int64_t> in_{0};
  std::mutex mux_;
};

TEST(MergedWriterTest, PacketQueuedWhileTokenHeldIsSent) {
  RecordingSocket s{TConfiguration()};
  auto r = s.WriteWithMerge("first");
  EXPECT_FALSE(r.err);
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0], BE32(9) + BE32(5) + "first");
  EXPECT_EQ(s.frames[1], BE32(8) + BE32(4) + "late");
  EXPECT_EQ(s.incount().load(), 0);
}

TEST(MergedWriterTest, MergingNeverPushesAFrameOverTheLimit) {
  TConfiguration plain;
  plain.MaxMessageSize = 200;  // runs of several packets stay within 196 bytes
  RecordingSocket s{plain};
  s.dataChan().Push(std::string(100, 'a'));
  s.dataChan().Push(std::string(100, 'b'));
  s.incount().store(2);
  ASSERT_FALSE(s.WriteWithMerge(std::string(30, 'c')).err);
  // "a" and "b" would make a 208-byte run: "b" starts the next frame, which also
  // takes "c" and the packet the recorder queued while the first frame was written.
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0], BE32(104) + BE32(100) + std::string(100, 'a'));
  EXPECT_EQ(s.frames[1], BE32(146) + BE32(100) + std::string(100, 'b') + BE32(30) +
                             std::string(30, 'c') + BE32(4) + "late");

  // Incompressible packets with Snappy on: two of 496 bytes would make a
  // 1000-byte run whose block exceeds the limit; each goes alone instead.
  TConfiguration snappy;
  snappy.MaxMessageSize = 1000;
  snappy.SnappyMergeData = true;
  RecordingSocket z{snappy};
  std::string noise(496, '\0');
  uint32_t x = 7;
  for (auto& ch : noise) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  z.dataChan().Push(noise);
  z.incount().store(1);
  ASSERT_FALSE(z.WriteWithMerge(noise).err);
  ASSERT_GE(z.frames.size(), 2u);
  for (const auto& f : z.frames) EXPECT_LE(f.size(), 1000u);
  EXPECT_EQ(pimo::SnappyDecode(z.frames[0].substr(4)).value(), BE32(496) + noise);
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
  ASSERT_FALSE(p.dialed->Write("one").err);
  ASSERT_FALSE(p.dialed->Write("two").err);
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
