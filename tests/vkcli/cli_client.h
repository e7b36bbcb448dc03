// Clients of the client service for tests: a generated Icli client over plain
// TCP or TLS, raw bytes on the same connection, and the compact-protocol bytes
// of hand-made calls (well formed or not).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "vkcli/Icli.h"

namespace vask::vkcli::testing {

// "host:port" → port.
inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Waits until pred() holds, at most `bound`; the final value of pred().
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One connection to the service.
struct Client {
  std::shared_ptr<apache::thrift::transport::TSocket> sock;
  std::shared_ptr<apache::thrift::transport::TTransport> trans;
  std::shared_ptr<apache::thrift::protocol::TProtocol> proto;
  std::unique_ptr<idl::IcliClient> cli;

  // Connects to `host` (127.0.0.1 unless given) at the address's port; TLS
  // with the given factory. Throws on failure.
  static std::unique_ptr<Client> Dial(
      const std::string& addr,
      std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> tls = nullptr,
      const std::string& host = "127.0.0.1") {
    auto c = std::make_unique<Client>();
    if (tls) {
      c->sock = tls->createSocket(host, PortOf(addr));
    } else {
      c->sock = std::make_shared<apache::thrift::transport::TSocket>(host, PortOf(addr));
    }
    c->sock->setRecvTimeout(10000);  // a lost answer fails the call, not the test run
    c->sock->setSendTimeout(10000);
    c->trans = std::make_shared<apache::thrift::transport::TBufferedTransport>(c->sock);
    c->proto = std::make_shared<apache::thrift::protocol::TCompactProtocol>(c->trans);
    c->trans->open();
    c->cli = std::make_unique<idl::IcliClient>(c->proto);
    return c;
  }

  // Connects over plain TCP from the loopback address `from` (127.0.0.2, ...:
  // another source address for the server's per-address limits). Throws on
  // failure.
  static std::unique_ptr<Client> DialFrom(const std::string& addr, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(PortOf(addr)));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
      ::close(fd);
      throw std::runtime_error("connect from " + from);
    }
    auto c = std::make_unique<Client>();
    c->sock = std::make_shared<apache::thrift::transport::TSocket>(fd);
    c->sock->setRecvTimeout(10000);
    c->sock->setSendTimeout(10000);
    c->trans = std::make_shared<apache::thrift::transport::TBufferedTransport>(c->sock);
    c->proto = std::make_shared<apache::thrift::protocol::TCompactProtocol>(c->trans);
    c->cli = std::make_unique<idl::IcliClient>(c->proto);
    return c;
  }

  // Sends bytes as they are.
  void Raw(const std::string& bytes) {
    trans->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()));
    trans->flush();
  }

  bool PingOk() {
    try {
      idl::Ack a;
      cli->Ping(a, 1);
      return a.ok;
    } catch (...) {
      return false;
    }
  }
  bool AuthOk() {
    try {
      idl::Ack a;
      cli->Auth(a, "user=pwd");
      return a.ok;
    } catch (...) {
      return false;
    }
  }

  // Plain TCP only: waits for the server to end the connection (end of
  // stream); false when it is still open after `bound`. Bytes that arrive
  // first are read and counted in *got.
  bool WaitEnded(std::chrono::milliseconds bound, size_t* got = nullptr) {
    const int fd = sock->getSocketFD();
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return true;  // reset
      }
      if (got != nullptr) *got += static_cast<size_t>(n);
    }
  }
};

// Compact-protocol pieces for hand-made calls.
inline std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// A message head: protocol id, version with the message kind, sequence id, name.
inline std::string Head(const std::string& name, int kind = 1, int32_t seq = 1) {
  std::string s;
  s.push_back(static_cast<char>(0x82));
  s.push_back(static_cast<char>(0x01 | (kind << 5)));
  s += Varint(static_cast<uint32_t>(seq));
  s += Varint(name.size());
  s += name;
  return s;
}
// A Ping call whose arguments carry `pieces` extra binary fields (ids 9, 10,
// ...) of `pad` bytes each, which the reader skips.
inline std::string PingWithPad(size_t pad, int32_t seq = 1, int pieces = 1) {
  std::string s = Head("Ping", 1, seq);
  s += "\x16";     // field 1, i64
  s += Varint(2);  // zigzag 1
  for (int i = 0; i < pieces; ++i) {
    s += i == 0 ? "\x88" : "\x18";  // field +8 = 9, then +1; binary
    s += Varint(pad);
    s += std::string(pad, 'p');
  }
  s.push_back('\0');  // stop
  return s;
}

}  // namespace vask::vkcli::testing
