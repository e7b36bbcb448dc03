// Test helpers: a connected pair of sockets over 127.0.0.1 (port 0), a raw
// client connection for writing hand-made frames, and a packet collector with
// bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rell/process.h"
#include "rell/socket.h"

namespace vask::rell::testing {

struct Pair {
  std::unique_ptr<TServerSocket> server;
  std::shared_ptr<TSocket> dialed;
  std::shared_ptr<TSocket> accepted;
};

inline TConfiguration Merged(int32_t maxMessage = 0) {
  TConfiguration c;
  c.SnappyMergeData = true;
  c.MaxMessageSize = maxMessage;
  return c;
}

// Dials a fresh listener on 127.0.0.1:0; both ends get the given configuration.
inline Pair Connect(TConfiguration dialCfg, TConfiguration acceptCfg) {
  Pair p;
  auto s = TServerSocket::NewTServerSocketTimeout("127.0.0.1:0", Duration::zero());
  EXPECT_TRUE(s.ok());
  p.server = std::move(*s);
  EXPECT_FALSE(p.server->Listen());
  dialCfg.ConnectTimeout = std::chrono::seconds(5);
  p.dialed = std::make_shared<TSocket>(tcpAddr(p.server->Addr()), dialCfg);
  EXPECT_FALSE(p.dialed->Open());
  auto acc = p.server->Accept();
  EXPECT_TRUE(acc.ok()) << acc.error().text();
  if (acc.ok()) {
    p.accepted = *acc;
    p.accepted->SetTConfiguration(acceptCfg);
  }
  return p;
}

// Collects the packets handed to a read loop.
class Collector {
 public:
  Handler handler() {
    return [this](const std::shared_ptr<RellSocket>&, Packet p) {
      std::lock_guard l(mu_);
      got_.emplace_back(p.ToBytes());
      cv_.notify_all();
      return Error();
    };
  }
  // Waits (bounded) until at least n packets arrived; returns them.
  std::vector<std::string> WaitFor(size_t n,
                                   std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, bound, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

inline std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

}  // namespace vask::rell::testing
