#include "level1/link/link_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rell/packet.h"
#include "rell/transport.h"

namespace vask::level1 {
namespace {

// Both ends of one link over 127.0.0.1, the accepting end read by a loop that
// collects packets.
struct LinkPair {
  std::unique_ptr<LinkListener> listener;
  std::shared_ptr<LinkSocket> dialed, accepted;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  LinkPair() {
    auto l = LinkListener::Listen("127.0.0.1:0", nullptr);
    EXPECT_TRUE(l.ok());
    listener = std::move(l).value();
    std::thread acceptor([&] {
      auto a = listener->Accept();
      EXPECT_TRUE(a.ok());
      if (a.ok()) accepted = std::move(a).value();
    });
    auto d = LinkSocket::Dial(listener->Addr(), std::chrono::seconds(5), nullptr);
    EXPECT_TRUE(d.ok());
    if (d.ok()) dialed = std::move(d).value();
    acceptor.join();
    reader = std::thread([this] {
      accepted->ReadLoop([this](rell::Packet p) {
        std::lock_guard lk(mu);
        got.emplace_back(p.ToBytes());
        cv.notify_all();
      });
    });
  }
  ~LinkPair() {
    if (dialed) dialed->Close();
    if (accepted) accepted->Close();
    if (reader.joinable()) reader.join();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() >= n; });
    return got;
  }
  // What arrived up to and with the packet last (posted after the others on
  // the same link, so everything before it has arrived too).
  std::vector<std::string> WaitForLast(const std::string& last) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return !got.empty() && got.back() == last; });
    return got;
  }
};

// A PostBatch holds its thread's Posts to its socket until it ends; Posts of
// other threads, and to other sockets, go at once; an inner batch holds
// nothing of its own.
TEST(LinkSocketPostBatch, HoldsOnlyItsThreadsPostsToItsSocket) {
  LinkPair a, b;
  ASSERT_TRUE(a.dialed && a.accepted && b.dialed && b.accepted);
  {
    LinkSocket::PostBatch held(a.dialed.get());
    ASSERT_FALSE(a.dialed->Post("held-1"));
    {
      LinkSocket::PostBatch inner(a.dialed.get());
      ASSERT_FALSE(a.dialed->Post("held-2"));
    }
    ASSERT_FALSE(b.dialed->Post("other socket"));
    std::thread other([&] { EXPECT_FALSE(a.dialed->Post("other thread")); });
    other.join();
    EXPECT_EQ(b.WaitFor(1), std::vector<std::string>{"other socket"});
    EXPECT_EQ(a.WaitFor(1), std::vector<std::string>{"other thread"})
        << "the held posts left before the batch ended";
  }
  EXPECT_EQ(a.WaitFor(3), (std::vector<std::string>{"other thread", "held-1", "held-2"}));
  // After the batch, Posts go at once again.
  ASSERT_FALSE(a.dialed->Post("after"));
  EXPECT_EQ(a.WaitFor(4).back(), "after");
}

// Held posts on a link closed meanwhile are dropped without harm.
TEST(LinkSocketPostBatch, HeldPostsOnAClosedLinkAreDropped) {
  LinkPair a;
  ASSERT_TRUE(a.dialed && a.accepted);
  {
    LinkSocket::PostBatch held(a.dialed.get());
    ASSERT_FALSE(a.dialed->Post("x"));
    a.dialed->Close();
  }
  EXPECT_TRUE(a.dialed->Post("y"));  // refused once closed
}

// A batch holding more posts than the link's send queue takes at once (a
// frame of thousands of messages answered on the reader) still sends every
// one of them, in order: none is dropped for the others' number.
TEST(LinkSocketPostBatch, MorePostsThanTheSendQueueTakesAllLeave) {
  LinkPair a;
  ASSERT_TRUE(a.dialed && a.accepted);
  const size_t n = static_cast<size_t>(rell::DEFAULT_SOCKET_CHAN_LEN) + 1;
  {
    LinkSocket::PostBatch held(a.dialed.get());
    for (size_t i = 0; i < n; i++) ASSERT_FALSE(a.dialed->Post(std::to_string(i)));
  }
  ASSERT_FALSE(a.dialed->Post("end"));
  const std::vector<std::string> got = a.WaitForLast("end");
  ASSERT_EQ(got.size(), n + 1);
  for (size_t i = 0; i < n; i++) ASSERT_EQ(got[i], std::to_string(i)) << i;
}

// A held post that no frame can carry is refused by its Post, as outside a
// batch, and costs the others held with it nothing.
TEST(LinkSocketPostBatch, OversizedHeldPostIsRefusedAloneByItsPost) {
  LinkPair a;
  ASSERT_TRUE(a.dialed && a.accepted);
  {
    LinkSocket::PostBatch held(a.dialed.get());
    ASSERT_FALSE(a.dialed->Post("before"));
    const Error e =
        a.dialed->Post(std::string(static_cast<size_t>(rell::DEFAULT_MAX_MESSAGE_SIZE) + 1, 'x'));
    EXPECT_EQ(e.text().rfind("rell error", 0), 0u) << e.text();
    ASSERT_FALSE(a.dialed->Post("after"));
  }
  ASSERT_FALSE(a.dialed->Post("end"));
  EXPECT_EQ(a.WaitForLast("end"), (std::vector<std::string>{"before", "after", "end"}));
}

}  // namespace
}  // namespace vask::level1
