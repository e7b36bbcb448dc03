// The cluster port of a node started as a process (vask-testnode), against
// peers that do not behave: a peer that passed the handshake and sends bodies
// whose headers announce far more elements than they hold, a thousand
// connections that never authenticate while a real node joins, and a flood of
// bogus keys whose refusals must not flood the error log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keystore/rsa.h"
#include "keystore/test_keys.h"
#include "level1/link/codec.h"
#include "level1/link_fixture.h"
#include "level1/node_proc.h"
#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "rell/socket.h"

namespace vask::level1 {
namespace {

using testing::NodeProc;
using vask::testing::WaitFor;

// Processes start and link within seconds; the bounds are generous for a
// loaded machine.
constexpr std::chrono::seconds kBound{60};

// A raw peer speaking merged frames by hand.
class RawPeer {
 public:
  explicit RawPeer(const std::string& addr) {
    rell::TConfiguration c;
    c.SocketTimeout = std::chrono::seconds(20);  // bounds every read of the test
    s_ = std::make_shared<rell::TSocket>(rell::tcpAddr(addr), c);
    ok_ = !s_->Open();
  }
  bool ok() const { return ok_; }
  bool Send(const std::vector<std::string>& packets) {
    std::string run;
    for (const std::string& p : packets) run += pimo::Int32ToBytes(p.size()) + p;
    const std::string body = pimo::SnappyEncode(run);
    return !s_->writebytes(pimo::Int32ToBytes(body.size()) + body);
  }
  // The packets of the next frame; empty when the link ended or timed out.
  std::vector<std::string> ReadFrame() {
    std::string len, body;
    if (!readN(4, &len) || !readN(static_cast<size_t>(pimo::BytesToInt32(len)), &body)) return {};
    Result<std::string> run = pimo::SnappyDecode(body);
    if (!run.ok()) return {};
    std::vector<std::string> out;
    for (size_t off = 0; off + 4 <= run->size();) {
      const size_t n = static_cast<uint32_t>(pimo::BytesToInt32(run->substr(off, 4)));
      out.push_back(run->substr(off + 4, n));
      off += 4 + n;
    }
    return out;
  }
  // Reads packets until one of the kind arrives; false when the link ends first.
  bool ReadUntil(char kind) {
    for (;;) {
      std::vector<std::string> ps = ReadFrame();
      if (ps.empty()) return false;
      for (const std::string& p : ps) {
        if (p.size() >= 2 && p[1] == kind) return true;
      }
    }
  }
  // Reads until the peer closes (true) or the read time-out passes (false).
  bool ClosedByPeer() {
    char buf[4096];
    for (;;) {
      Result<size_t> r = s_->Read(buf, sizeof(buf));
      if (!r.ok()) {
        return r.error().text() != std::error_code(ETIMEDOUT, std::generic_category()).message();
      }
    }
  }

 private:
  bool readN(size_t n, std::string* out) {
    out->assign(n, '\0');
    size_t have = 0;
    while (have < n) {
      Result<size_t> r = s_->Read(out->data() + have, n - have);
      if (!r.ok() || *r == 0) return false;
      have += *r;
    }
    return true;
  }
  std::shared_ptr<rell::TSocket> s_;
  bool ok_ = false;
};

// The Auth key of a peer with id `uuid` that knows the cluster password (the
// test nodes hold the key pair PairA).
std::string KeyOf(int64_t uuid, const std::string& pwd) {
  return keystore::RsaEncryptPem(pimo::Int64ToBytes(uuid) + pwd, vask::testing::PairA().publicPem)
      .value();
}

// A "Vm...:" or other line of /proc/<pid>/status in bytes, or -1.
int64_t ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return -1;
}

int OpenFds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool Serving(const NodeProc& n) { return RawPeer(n.Addr()).ok(); }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}

std::string Be32(size_t n) { return pimo::Int32ToBytes(static_cast<int32_t>(n)); }

// 64 array headers nested one in the next, each announcing as many elements
// as bytes follow it, then nil bytes up to size.
std::string NestedArrays(size_t size) {
  std::string out;
  for (int i = 0; i < 64; ++i) out += "\xdd" + Be32(size - out.size() - 5);
  out.resize(size, '\xc0');
  return out;
}

// After the handshake, a body of 1.5 MB for each message kind read with the
// self-describing decoder, whose headers announce 64 times the input, is
// refused with the shape error: the node's peak memory stays near where it
// was, and it keeps serving the link and new peers.
TEST(LinkGuardProcess, AnnouncedElementsBeyondTheBodyCostNoMemory) {
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = vask::testing::RandomPassword();
  NodeProc a(pw, {"-clus", "1", "-connect", "120"});
  a.Start();
  ASSERT_TRUE(WaitFor([&] { return Serving(a); }, kBound)) << a.Stderr();
  RawPeer p(a.Addr());
  ASSERT_TRUE(p.Send({EncodeBytes(_Auth, KeyOf(4242, pw))}));
  ASSERT_TRUE(p.ReadUntil(_Auth2));
  const int64_t hwm = ProcStatus(a.Pid(), "VmHWM"), peak = ProcStatus(a.Pid(), "VmPeak");
  ASSERT_GT(hwm, 0);
  const std::string bomb = NestedArrays(1500000);
  const std::string id = pimo::Int64ToBytes(7);
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"SyncNode", std::string("\x01") + _SyncNode + "\x01" + bomb},
      {"Pon2", std::string("\x01") + _Pon2 + id + bomb},
      {"PullData", std::string("\x01") + _PullData + id + bomb},
      {"ReInit", std::string("\x01") + _ReInit + id + bomb},
  };
  for (const auto& [kind, packet] : bodies) ASSERT_TRUE(p.Send({packet})) << kind;
  // Each refused body is logged (general log) with the decoder's error.
  ASSERT_TRUE(WaitFor([&] { return Count(a.Log(), "decode: ") >= 4; }, kBound)) << a.Log();
  EXPECT_EQ(Count(a.Log(), "decode: more elements announced than bytes left"), 4) << a.Log();
  const int64_t hwmGrowth = ProcStatus(a.Pid(), "VmHWM") - hwm;
  const int64_t peakGrowth = ProcStatus(a.Pid(), "VmPeak") - peak;
  EXPECT_LT(hwmGrowth, int64_t{64} << 20) << "resident peak grew";
  EXPECT_LT(peakGrowth, int64_t{512} << 20) << "address space peak grew";
  // Still serving: the link answers a Ping, a new peer gets its Auth2.
  ASSERT_TRUE(p.Send({EncodePing(1)}));
  EXPECT_TRUE(p.ReadUntil(_Pong));
  RawPeer q(a.Addr());
  ASSERT_TRUE(q.Send({EncodeBytes(_Auth, KeyOf(4243, pw))}));
  EXPECT_TRUE(q.ReadUntil(_Auth2));
}

// A thousand connections that never send a byte come and go, from the same
// address as the real peer, while that peer joins: it links, and the node
// holds only its bounded number of waiting links. The node's handshake
// deadline (option connect) is long here, so only the bound itself keeps the
// port open.
TEST(LinkGuardProcess, RealPeerLinksWhileSilentConnectionsComeAndGo) {
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = vask::testing::RandomPassword();
  NodeProc a(pw, {"-clus", "1", "-connect", "120"}), b(pw, {"-clus", "1"});
  a.Start();
  ASSERT_TRUE(WaitFor([&] { return Serving(a); }, kBound)) << a.Stderr();
  const int port = std::stoi(a.Addr().substr(a.Addr().rfind(':') + 1));
  constexpr int kSilent = 1000;
  std::atomic<int> made{0};
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    std::vector<int> fds;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    while (made.load() < kSilent && !stop.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        fds.push_back(fd);
        made.fetch_add(1);
      } else if (fd >= 0) {
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held (those the node has not closed) until the test has looked.
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : fds) ::close(fd);
  });
  ASSERT_TRUE(WaitFor([&] { return made.load() >= 100; }, kBound));
  b.Start({a.Addr()});
  const bool linked =
      WaitFor([&] { return a.Status().peers == 1 && b.Status().peers == 1; }, kBound);
  const int madeWhenLinked = made.load();
  // The attack goes on to its end; the link stays and the node's descriptors
  // stay bounded although the attacker holds all of its connections.
  const bool allMade = WaitFor([&] { return made.load() >= kSilent; }, kBound);
  const int fds = OpenFds(a.Pid());
  const bool stillLinked = a.Status().peers == 1 && b.Status().peers == 1;
  stop.store(true);
  attacker.join();
  EXPECT_TRUE(linked) << "connections made: " << madeWhenLinked << "\n" << a.ErrLog();
  EXPECT_LT(madeWhenLinked, kSilent) << "linked only once the attack was over";
  EXPECT_TRUE(allMade) << made.load();
  EXPECT_TRUE(stillLinked);
  EXPECT_LT(fds, 400) << "descriptors of the node with " << kSilent << " silent connections";
}

// Bogus keys are refused one by one, each logged: a flood of them writes a
// bounded number of refusal lines per window and lines that count the ones
// left out, and together they account for every refusal.
TEST(LinkGuardProcess, RefusalFloodWritesBoundedLinesAndCounts) {
  ASSERT_TRUE(std::filesystem::exists(testing::TestNodeBinary()));
  const std::string pw = vask::testing::RandomPassword();
  // -timescale 10: the error log's repeat window is 1 s.
  NodeProc a(pw, {"-clus", "1", "-timescale", "10"});
  a.Start();
  ASSERT_TRUE(WaitFor([&] { return Serving(a); }, kBound)) << a.Stderr();
  constexpr int kBogus = 1000;
  auto bogus = [&](int i) {
    RawPeer p(a.Addr());
    ASSERT_TRUE(p.Send({EncodeBytes(_Auth, "bogus key " + std::to_string(i))}));
    ASSERT_TRUE(p.ClosedByPeer()) << i;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBogus; ++i) bogus(i);
  const auto took = std::chrono::steady_clock::now() - start;
  // One more once the window has passed: the count of the last one comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bogus(kBogus);
  const std::string countText = " more lines of this kind left out";
  ASSERT_TRUE(WaitFor([&] { return Count(a.ErrLog(), "auth refused") >= 1; }, kBound));
  std::string log;
  ASSERT_TRUE(WaitFor(
      [&] {
        log = a.ErrLog();
        return Count(log, countText) >= 1 && Count(log, "auth refused") >= 11;
      },
      kBound))
      << Count(a.ErrLog(), "auth refused") << " refusal lines";
  // The refusals' statement (file:line) and the lines written at it.
  std::string site;
  int written = 0;
  int64_t leftOut = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t r = line.find("auth refused");
    if (r != std::string::npos) {
      const size_t b = line.rfind(' ', r - 2);
      site = line.substr(b + 1, r - b - 1);
      ++written;
    }
  }
  ASSERT_FALSE(site.empty());
  std::istringstream in2(log);
  for (std::string line; std::getline(in2, line);) {
    const size_t c = line.find(countText);
    if (c == std::string::npos || line.find(site) == std::string::npos) continue;
    const size_t b = line.rfind(' ', c - 1);
    leftOut += std::strtoll(line.c_str() + b + 1, nullptr, 10);
  }
  const int64_t windows = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 2;
  EXPECT_LE(written, 10 * (windows + 1)) << "in " << windows << " windows";
  EXPECT_EQ(written + leftOut, kBogus + 1);
}

}  // namespace
}  // namespace vask::level1
