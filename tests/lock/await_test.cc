#include "lock/await.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vask::lock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Await, ReplyDeliveredToRegisteredWaiter) {
  Await<int8_t> aw(256);
  auto q = aw.Get(7);
  EXPECT_EQ(aw.Get(7), q);  // registered once
  std::thread replier([&] { aw.DelAndPut(7, 1); });
  Result<int8_t> v = q->RecvFor(seconds(60));
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, 1);
  replier.join();
  // The registration went with the reply: a new Get makes a new queue.
  EXPECT_NE(aw.Get(7), q);
  aw.DelAndClose(7);
}

TEST(Await, SecondReplyIsDropped) {
  Await<std::string> aw(128);
  auto q = aw.Get(9);
  aw.DelAndPut(9, "first");
  aw.DelAndPut(9, "second");
  Result<std::string> v = q->TryRecv();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "first");
  EXPECT_EQ(q->TryRecv().error(), ErrReplyTimeout());
  EXPECT_FALSE(q->Closed());
}

TEST(Await, ReplyForUnknownIdDoesNothing) {
  Await<int8_t> aw(4);
  aw.DelAndPut(123, 1);  // never registered: returns at once
  aw.DelAndClose(123);
  auto q = aw.Get(123);
  EXPECT_EQ(q->TryRecv().error(), ErrReplyTimeout());
  aw.DelAndClose(123);
}

TEST(Await, ClosedRegistrationGivesWaiterNothing) {
  Await<int8_t> aw(256);
  auto q = aw.Get(5);
  auto waiter = std::async(std::launch::async, [&] { return q->RecvFor(seconds(60)); });
  aw.DelAndClose(5);
  Result<int8_t> got = waiter.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrReplyClosed());
  EXPECT_TRUE(q->Closed());
}

// The sender gives up after its time-out; the reply arriving later is dropped
// and does not linger in any registration.
TEST(Await, LateReplyIsDropped) {
  Await<int8_t> aw(256);
  std::shared_ptr<ReplyQueue<int8_t>> q;
  {
    auto pending = aw.Register(11);
    q = pending.queue();
    Result<int8_t> r = q->RecvFor(milliseconds(10));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "506");
  }  // the guard closes the registration on the way out
  EXPECT_TRUE(q->Closed());
  aw.DelAndPut(11, 1);
  EXPECT_EQ(q->TryRecv().error(), ErrReplyClosed());
  auto fresh = aw.Get(11);
  EXPECT_NE(fresh, q);
  EXPECT_EQ(fresh->TryRecv().error(), ErrReplyTimeout());
  aw.DelAndClose(11);
}

TEST(Await, ReplyBeforeCloseIsStillReceived) {
  Await<int8_t> aw(256);
  auto pending = aw.Register(3);
  aw.DelAndPut(3, 2);
  aw.DelAndClose(3);  // nothing registered any more: the queue stays open
  Result<int8_t> v = pending.queue()->TryRecv();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 2);
  EXPECT_FALSE(pending.queue()->Closed());
}

TEST(Await, MovedRegistrationClosesOnce) {
  Await<int8_t> aw(4);
  std::shared_ptr<ReplyQueue<int8_t>> q;
  {
    auto a = aw.Register(8);
    auto b = std::move(a);
    q = b.queue();
    EXPECT_EQ(b.id(), 8);
  }
  EXPECT_TRUE(q->Closed());
}

// Replies race with senders giving up: every waiter ends with either its own
// reply or a close, and a queue never gets a value after it was closed.
TEST(Await, RepliesRaceWithCloses) {
  Await<int64_t> aw(16);
  constexpr int64_t kIds = 2000;
  std::vector<std::shared_ptr<ReplyQueue<int64_t>>> qs;
  for (int64_t id = 0; id < kIds; ++id) qs.push_back(aw.Get(id));
  std::thread replier([&] {
    for (int64_t id = 0; id < kIds; ++id) aw.DelAndPut(id, id * 3);
  });
  std::thread closer([&] {
    for (int64_t id = kIds - 1; id >= 0; --id) aw.DelAndClose(id);
  });
  replier.join();
  closer.join();
  // How many replies win depends on scheduling; each waiter's outcome does not.
  for (int64_t id = 0; id < kIds; ++id) {
    Result<int64_t> v = qs[id]->RecvFor(seconds(60));
    if (v.ok()) {
      EXPECT_EQ(*v, id * 3);
      EXPECT_FALSE(qs[id]->Closed()) << "a delivered registration is never closed";
    } else {
      EXPECT_EQ(v.error(), ErrReplyClosed()) << id;
    }
  }
}

}  // namespace
}  // namespace vask::lock
