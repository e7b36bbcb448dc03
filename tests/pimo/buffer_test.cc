/*
 * Checks byte buffers and the pools that recycle them: how bytes are written and read back, and
 * which buffers a pool keeps, hands out again or drops. A test takes a buffer with Get, fills it
 * and returns it with Put. BufPool clears the caller's pointer through a reference, while
 * BufferPool is given a moved pointer and files buffers by size class. Reuse is proved by noting a
 * buffer's address before Put and comparing it with what a later Get returns.
 */
#include "pimo/buffer/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pimo/pool/buffer_pool.h"
#include "pimo/pool/pool.h"

namespace vask::pimo {
namespace {

TEST(BufferTest, AppendsBytesAndBigEndianInt32) {
  Buffer b;
  EXPECT_EQ(b.Write("ab"), 2u);
  EXPECT_EQ(b.WriteString("cd"), 2u);
  b.WriteByte(0xff);
  EXPECT_EQ(b.Bytes(), std::string("abcd\xff"));

  struct Case {
    int32_t n;
    std::string want;
  };
  // Values that contain zero bytes pass an explicit length of 4, since a plain literal would end
  // at its first zero byte.
  const Case cases[] = {
      {0, std::string("\0\0\0\0", 4)},
      {1, std::string("\0\0\0\1", 4)},
      {-1, "\xff\xff\xff\xff"},
      {0x01020304, "\x01\x02\x03\x04"},
      {INT32_MIN, std::string("\x80\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    Buffer w;
    w.WriteInt32(c.n);
    EXPECT_EQ(w.Bytes(), c.want) << c.n;
  }
}

TEST(BufferTest, ResetKeepsCapacity) {
  Buffer b;
  b.Write(std::string(4096, 'x'));
  const size_t cap = b.Cap();
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), cap);
}

TEST(PoolTest, PutOfEmptyReferenceReturnsFalseAndChangesNothing) {
  BufPool pool;
  std::unique_ptr<Buffer> none;
  EXPECT_FALSE(pool.Put(none));
  EXPECT_EQ(pool.Idle(), 0u);

  auto b = pool.Get();
  EXPECT_TRUE(pool.Put(b));
  EXPECT_EQ(b, nullptr);  // the caller's reference is cleared
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST(PoolTest, ReusedBufferIsEmpty) {
  BufPool pool;
  auto big = pool.Get();
  big->Write(std::string(1 << 20, 'x'));  // 1 MiB, within what the pool keeps
  Buffer* raw = big.get();
  // The join makes Put finish before the next Get; otherwise Get could find the pool empty and
  // create a new buffer.
  std::thread([&] { pool.Put(big); }).join();  // freed by another task

  auto again = pool.Get();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_TRUE(again->Bytes().empty());
}

TEST(PoolTest, BoundsWhatItKeeps) {
  BufPool pool(/*maxIdle=*/2, /*maxKeepCap=*/1024);
  auto huge = pool.Get();
  huge->Write(std::string(4096, 'x'));
  EXPECT_TRUE(pool.Put(huge));
  EXPECT_EQ(pool.Idle(), 0u);  // too large to keep idle

  std::vector<std::unique_ptr<Buffer>> bs;
  // All five are taken before one is returned, so they are distinct; alternating Get and Put would
  // never reach the limit of 2.
  for (int i = 0; i < 5; i++) bs.push_back(pool.Get());
  for (auto& b : bs) EXPECT_TRUE(pool.Put(b));
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(BufferPoolTest, SizeClasses) {
  BufferPool pool;
  ASSERT_EQ(pool.Classes(), 8u);
  struct Case {
    size_t n, forSize, forCap;
  };
  // Get picks the smallest class holding the size; Put files by the largest
  // class bound that the capacity reaches.
  const Case cases[] = {
      {0, 0, 0},    {1, 0, 0},    {7, 0, 0},       {8, 0, 0},   {9, 1, 0},
      {16, 1, 1},   {17, 2, 1},   {100, 4, 3},     {128, 4, 4}, {1023, 7, 6},
      {1024, 7, 7}, {1025, 7, 7}, {1 << 20, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool.ClassForSize(c.n), c.forSize) << c.n;
    EXPECT_EQ(pool.ClassForCap(c.n), c.forCap) << c.n;
  }
}

TEST(BufferPoolTest, GetGivesEmptyBufferWithRoom) {
  BufferPool pool;
  for (size_t n : {0u, 5u, 100u, 1024u, 5000u}) {
    auto b = pool.Get(n);
    EXPECT_EQ(b->Len(), 0u);
    EXPECT_GE(b->Cap(), n);
  }
}

TEST(BufferPoolTest, ReusesByClassAndClearsReadState) {
  BufferPool pool;
  auto b = pool.Get(100);
  ByteBuffer* raw = b.get();
  b->WriteString("abcdef");
  EXPECT_EQ(b->Next(2), "ab");
  const size_t cls = pool.ClassForCap(b->Cap());
  EXPECT_TRUE(pool.Put(std::move(b)));
  EXPECT_EQ(pool.Idle(cls), 1u);

  // Asking for exactly the class bound makes Get look in the class where Put filed the buffer;
  // repeating the request for 100 could look one class higher.
  auto again = pool.Get(pool.Bound(cls));
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  again->WriteString("xy");
  EXPECT_EQ(again->Bytes(), "xy");  // no stale read offset

  // A small buffer that grew is filed under the class its capacity reaches.
  auto small = pool.Get(8);
  small->Write(std::string(300, 'z'));
  ByteBuffer* grown = small.get();
  pool.Put(std::move(small));
  EXPECT_EQ(pool.Get(256).get(), grown);

  EXPECT_TRUE(pool.Put(nullptr));
}

TEST(BufferPoolTest, DropsOversizedBuffers) {
  BufferPool pool(BufferPool::DefaultBounds(), 16, /*maxKeepCap=*/4096);
  auto b = pool.Get(1 << 16);
  EXPECT_TRUE(pool.Put(std::move(b)));
  // Put returned true although nothing was kept, so true does not mean that the buffer is idle in
  // the pool.
  for (size_t c = 0; c < pool.Classes(); c++) EXPECT_EQ(pool.Idle(c), 0u);
}

TEST(ByteBufferTest, ReadsConsumeInOrder) {
  ByteBuffer b;
  b.WriteString("abcdef");
  b.WriteInt64(-2);
  EXPECT_EQ(b.Len(), 14u);
  EXPECT_EQ(b.Next(2), "ab");
  uint8_t c = 0;
  ASSERT_TRUE(b.ReadByte(&c));
  EXPECT_EQ(c, 'c');
  char out[16];
  ASSERT_EQ(b.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "def");
  EXPECT_EQ(b.Bytes(), "\xff\xff\xff\xff\xff\xff\xff\xfe");
  // Asking for 16 bytes with 8 left gives a short count, not a failure.
  EXPECT_EQ(b.Read(out, sizeof(out)), 8u);
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_FALSE(b.ReadByte(&c));
  EXPECT_EQ(b.Next(4), "");
}

TEST(BufferPoolTest, ConcurrentUseKeepsBuffersPrivate) {
  BufferPool pool;
  BufPool bufs;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      // Letter and length differ by thread, from 1 byte of 'a' to 260 bytes of 'h', so a buffer
      // shared by two threads or returned without being emptied shows up as a mismatch.
      const std::string mine(1 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; i++) {
        auto b = pool.Get(mine.size());
        auto w = bufs.Get();
        b->WriteString(mine);
        w->WriteString(mine);
        if (b->Bytes() != mine || w->Bytes() != mine) bad++;
        pool.Put(std::move(b));
        bufs.Put(w);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vask::pimo
