#include "rell/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mem_socket.h"
#include "pimo/pool/gopool.h"
#include "pimo/util/snappy.h"

namespace vask::rell {
namespace {

using testing::BE32;
using testing::Connect;
using testing::MemSocket;
using testing::Merged;

std::string Frame(const std::string& body) {
  return BE32(static_cast<uint32_t>(body.size())) + body;
}
std::string Entry(const std::string& p) { return BE32(static_cast<uint32_t>(p.size())) + p; }

struct Outcome {
  std::vector<std::string> packets;
  std::string loopError;
  bool closed = false;
};

// Writes raw bytes from the dialing side and runs the merged read loop on the
// accepting side until it ends.
Outcome ReadRaw(const std::string& raw, bool closeAfter, int32_t maxMessage = 0) {
  TConfiguration acc = Merged(maxMessage);
  acc.SyncProcess = true;
  auto p = Connect(TConfiguration(), acc);
  testing::Collector got;
  Error loopErr;
  std::thread reader([&] { loopErr = ProcessMerge(p.accepted, got.handler(), nullptr); });
  if (!raw.empty()) EXPECT_FALSE(p.dialed->writebytes(raw));
  if (closeAfter) p.dialed->Close();
  reader.join();  // every case ends the loop by itself
  return Outcome{got.Got(), loopErr.text(), !p.accepted->IsOpen()};
}

// The frame scope runs once per frame, around the handling of every packet
// the frame carries; packets posted together on a link that keeps up arrive
// in one frame.
TEST(MergedReadLoopTest, FrameScopeWrapsEachFramesPackets) {
  TConfiguration acc = Merged();
  acc.SyncProcess = true;
  auto p = Connect(Merged(), acc);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto note = [&](std::string x) {
    std::lock_guard l(mu);
    seen.push_back(std::move(x));
    cv.notify_all();
  };
  std::thread reader([&] {
    ProcessMerge(
        p.accepted,
        [&](const std::shared_ptr<RellSocket>&, Packet pk) {
          note(std::string(pk.ToBytes()));
          return Error();
        },
        nullptr, nullptr,
        [&](const std::function<void()>& frame) {
          note("[");
          frame();
          note("]");
        });
  });
  bool drain = true;
  ASSERT_FALSE(p.dialed->PostNowWithMerge(std::vector<std::string>{"a", "b"}, &drain));
  EXPECT_FALSE(drain);  // written at once
  ASSERT_FALSE(p.dialed->writebytes(Frame(pimo::SnappyEncode(Entry("c")))));
  const std::vector<std::string> want = {"[", "a", "b", "]", "[", "c", "]"};
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.size() >= want.size(); });
  }
  p.dialed->Close();
  reader.join();
  EXPECT_EQ(seen, want);
}

TEST(MergedReadLoopTest, MalformedFramesEndTheLoop) {
  const std::string good = pimo::SnappyEncode(Entry("a") + Entry("") + Entry("bc"));
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want;  // packets handed on before the loop ended
  };
  const Case cases[] = {
      {"zero length", BE32(0), {}},
      {"high bit set", BE32(0x80000005u) + "xxxxx", {}},
      {"not snappy", Frame("\xff\xff\xff\xff\xff\x01garbage"), {}},
      {"decodes to nothing", Frame(pimo::SnappyEncode("")), {}},
      {"packet past the run", Frame(pimo::SnappyEncode(Entry("ok") + BE32(50) + "short")), {"ok"}},
      {"negative packet length",
       Frame(pimo::SnappyEncode(Entry("ok") + BE32(0xffffffffu) + "x")),
       {"ok"}},
      {"run ends inside a prefix",
       Frame(pimo::SnappyEncode(Entry("ok") + std::string(2, '\0'))),
       {"ok"}},
      {"good frame then a bad one", Frame(good) + BE32(0), {"a", "", "bc"}},
  };
  for (const auto& c : cases) {
    Outcome o = ReadRaw(c.raw, false);
    EXPECT_EQ(o.packets, c.want) << c.name;
    EXPECT_EQ(o.loopError, "socket close") << c.name;
    EXPECT_TRUE(o.closed) << c.name;
  }
}

TEST(MergedReadLoopTest, FrameAboveLimitRefusedBeforeReadingIt) {
  // Declares 1001 bytes against a limit of 1000 and sends none of them: the loop
  // must end without waiting for (or allocating) the body.
  Outcome o = ReadRaw(BE32(1001), false, 1000);
  EXPECT_TRUE(o.packets.empty());
  EXPECT_TRUE(o.closed);
}

TEST(MergedReadLoopTest, DecodedRunAboveLimitRefused) {
  // A small frame whose Snappy block declares more than one largest packet.
  std::string big = pimo::SnappyEncode(Entry(std::string(5000, 'z')));
  Outcome o = ReadRaw(Frame(big), false, 1000);
  EXPECT_TRUE(o.packets.empty());
  EXPECT_TRUE(o.closed);
}

// The caller's limit is asked when each frame's length has arrived: it can
// change between frames (a peer trusted after its first frame).
TEST(MergedReadLoopTest, CallerLimitIsAskedPerFrame) {
  const std::string small = Frame(pimo::SnappyEncode(Entry("key")));
  const std::string large = Frame(pimo::SnappyEncode(Entry(std::string(300, 'x'))));
  struct Case {
    const char* name;
    bool trustAfterFirst;
    size_t want;
  } cases[] = {{"limit kept", false, 1}, {"limit lifted after the first frame", true, 2}};
  for (const auto& c : cases) {
    TConfiguration acc = Merged();
    acc.SyncProcess = true;
    auto p = Connect(TConfiguration(), acc);
    std::atomic<int> frames{0};
    testing::Collector got;
    auto handler = got.handler();
    std::thread reader([&] {
      ProcessMerge(
          p.accepted,
          [&](const std::shared_ptr<RellSocket>& s, Packet pk) {
            ++frames;
            return handler(s, std::move(pk));
          },
          nullptr, [&]() -> int64_t { return c.trustAfterFirst && frames > 0 ? 1 << 20 : 100; });
    });
    EXPECT_FALSE(p.dialed->writebytes(small + large));
    p.dialed->Close();
    reader.join();
    EXPECT_EQ(got.Got().size(), c.want) << c.name;
  }
}

TEST(MergedReadLoopTest, ConnectionClosedMidFrame) {
  std::string frame = Frame(pimo::SnappyEncode(Entry("whole")));
  Outcome o = ReadRaw(frame + frame.substr(0, frame.size() - 2), true);
  EXPECT_EQ(o.packets, (std::vector<std::string>{"whole"}));
  EXPECT_TRUE(o.closed);
}

TEST(MergedReadLoopTest, PacketsRunOnExecutorAndHandlerFailuresStayInTheirJob) {
  auto p = Connect(Merged(), Merged());
  pimo::GoPool pool(4, 8, 1024);
  std::atomic<int> handled{0};
  std::mutex mu;
  std::condition_variable cv;
  Handler h = [&](const std::shared_ptr<RellSocket>&, Packet pk) -> Error {
    std::string s(pk.ToBytes());
    {
      std::lock_guard l(mu);
      handled++;
      cv.notify_all();
    }
    if (s == "boom") throw std::runtime_error("handler failure");
    return Error();
  };
  std::thread reader([&] {
    ProcessMerge(p.accepted, h, [&](std::function<void()> job) { pool.Go(std::move(job)); });
  });
  for (const char* s : {"a", "boom", "b", "c"}) ASSERT_FALSE(p.dialed->WriteWithMerge(s));
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return handled.load() >= 4; });
  }
  EXPECT_EQ(handled.load(), 4);
  EXPECT_TRUE(p.accepted->IsOpen());  // a failing handler does not end the link
  p.dialed->Close();
  reader.join();
}

TEST(MergedReadLoopTest, InterruptFromAnotherThreadEndsTheLoop) {
  // No read deadline: the loop waits in the read itself, and only the
  // interruption (a keep-alive giving the peer up, say) can end it.
  auto p = Connect(Merged(), Merged());
  testing::Collector got;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    ProcessMerge(p.accepted, got.handler(), nullptr);
    ended = true;
  });
  EXPECT_FALSE(p.dialed->WriteWithMerge("in"));
  EXPECT_EQ(got.WaitFor(1).size(), 1u);  // the loop is running, waiting for more
  EXPECT_FALSE(p.accepted->Interrupt());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended);
  if (!ended) p.dialed->Close();  // lets a loop that missed the interruption end
  reader.join();
}

TEST(ReadLoopTest, EveryTruncatedStreamHandsOnOnlyWholeFrames) {
  const std::string f1 = Frame(pimo::SnappyEncode(Entry("one") + Entry("two")));
  const std::string f2 = Frame(pimo::SnappyEncode(Entry("three")));
  const std::string stream = f1 + f2;
  for (size_t n = 0; n <= stream.size(); n++) {
    auto s = std::make_shared<MemSocket>(stream.substr(0, n), Merged());
    testing::Collector got;
    EXPECT_EQ(ProcessMerge(s, got.handler(), nullptr).text(), "socket close");
    EXPECT_FALSE(s->IsValid());
    std::vector<std::string> want;
    if (n >= f1.size()) want = {"one", "two"};
    if (n == stream.size()) want.push_back("three");
    EXPECT_EQ(got.Got(), want) << "prefix " << n;
  }
}

TEST(ReadLoopTest, PlainAndWideFrames) {
  TConfiguration wide;
  wide.Packet64Bits = true;
  wide.SnappyMergeData = true;
  std::string run = std::string(7, '\0') + '\x02' + "hi" + std::string(8, '\0');  // "hi" and ""
  std::string body = pimo::SnappyEncode(run);
  std::string frame = std::string(7, '\0') + static_cast<char>(body.size()) + body;
  auto s = std::make_shared<MemSocket>(frame, wide);
  testing::Collector got;
  ProcessMerge(s, got.handler(), nullptr);
  EXPECT_EQ(got.Got(), (std::vector<std::string>{"hi", ""}));

  // Plain frames: each frame is one packet; a zero length ends the loop.
  auto p = std::make_shared<MemSocket>(BE32(2) + "ab" + BE32(1) + "c" + BE32(0) + BE32(1) + "d",
                                       TConfiguration());
  testing::Collector plain;
  Process(p, plain.handler(), nullptr);
  EXPECT_EQ(plain.Got(), (std::vector<std::string>{"ab", "c"}));
}

std::string BE64(uint64_t v) {
  return BE32(static_cast<uint32_t>(v >> 32)) + BE32(static_cast<uint32_t>(v));
}

TEST(ReadLoopTest, DeclaredLengthsAtTheirFullWidth) {
  // Each stream is followed by a good frame holding "end": a refused length ends
  // the loop (the good frame is never reached), an accepted one hands on its bytes.
  const int32_t kMax = 16;
  const std::string full(kMax, 'm');
  struct Case {
    const char* name;
    bool wide;
    bool merged;  // ProcessMerge with plain bodies, else Process
    std::string head;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"zero", false, false, BE32(0), {}},
      {"one", false, false, BE32(1) + "a", {"a", "end"}},
      {"the limit", false, false, BE32(kMax) + full, {full, "end"}},
      {"one above the limit", false, false, BE32(kMax + 1) + full + "m", {}},
      {"negative", false, false, BE32(0xffffffffu) + "a", {}},
      {"wide one", true, false, BE64(1) + "a", {"a", "end"}},
      {"wide, high word set", true, false, BE64(0x100000001u) + "a", {}},
      {"wide negative", true, false, BE64(0x8000000000000001u) + "a", {}},
      {"wide one above the limit", true, false, BE64(kMax + 1) + full + "m", {}},
      {"wide run entry, high word set", true, true, BE64(9) + BE64(0x100000001u) + "a", {}},
      {"wide run entry, negative", true, true, BE64(9) + BE64(0xffffffffffffffffu) + "a", {}},
      {"wide run entry of zero", true, true, BE64(8) + BE64(0), {"", "end"}},
  };
  for (const auto& c : cases) {
    TConfiguration cfg;
    cfg.Packet64Bits = c.wide;
    cfg.MaxMessageSize = kMax;
    std::string end = c.wide ? BE64(3) + "end" : BE32(3) + "end";
    if (c.merged) end = BE64(11) + BE64(3) + "end";
    auto s = std::make_shared<MemSocket>(c.head + end, cfg);
    testing::Collector got;
    if (c.merged) {
      ProcessMerge(s, got.handler(), nullptr);
    } else {
      Process(s, got.handler(), nullptr);
    }
    EXPECT_EQ(got.Got(), c.want) << c.name;
    EXPECT_FALSE(s->IsValid()) << c.name;
  }
}

TEST(PacketTest, ViewSharesFrameAndFree) {
  auto frame = std::make_shared<const std::string>("xxhelloyy");
  Packet p(frame, 2, 5);
  EXPECT_EQ(p.Len, 5);
  EXPECT_EQ(p.ToBytes(), "hello");
  EXPECT_EQ(p.ToBytes().data(), frame->data() + 2);
  Packet copy = p;
  p.Free();
  EXPECT_TRUE(p.ToBytes().empty());
  EXPECT_EQ(copy.ToBytes(), "hello");
}

}  // namespace
}  // namespace vask::rell
