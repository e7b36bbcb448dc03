/*
 * Checks the helpers for checksums, big-endian integers, Snappy blocks, random numbers, files and
 * JSON, mostly through fixed inputs and round trips. Much of it concerns bad input: helpers that
 * can fail return a result whose ok() is tested before the value or error text is used. The Snappy
 * cases also hold decoding to a length cap and a memory budget, so that a short block cannot cause
 * a huge allocation. File tests work in a temporary directory that is removed when its owner goes
 * out of scope.
 */
#include "pimo/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "util/bounded_alloc.h"

namespace vask::pimo {
namespace {

using namespace std::string_literals;

// The digits 1 to 9 are the customary check input for CRCs; a different polynomial, bit order or
// final inversion would change these results.
TEST(ChecksumTest, PublishedCheckValues) {
  EXPECT_EQ(CRC32("123456789"), 0xcbf43926u);
  EXPECT_EQ(CRC64("123456789"), 0x995dc9bbdf1939faull);
  EXPECT_EQ(CRC32(""), 0u);
  EXPECT_EQ(CRC64(""), 0u);
}

TEST(ChecksumTest, MD5IsUpperCaseHex) {
  EXPECT_EQ(MD5(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(MD5("abc"), "900150983CD24FB0D6963F7D28E17F72");
  // A digest full of letters: no lower-case hexadecimal digit may appear.
  std::string d = MD5("password");
  EXPECT_EQ(d, "5F4DCC3B5AA765D61D8327DEB882CF99");
  EXPECT_EQ(d.find_first_of("abcdef"), std::string::npos);
}

// Short input counts as the low-order bytes, so 01 00 reads as 256, while long input loses its
// tail. The s suffix on the literals keeps their zero bytes, which would otherwise end the string.
TEST(BytesTest, BigEndianReadsPadAndTruncate) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"\x01\x00"s, 256},
      {"\x01\x02\x03"s, 0x010203},
      {"\x00\x00\x00\x00\x00\x01\x02\x03"s, 0x010203},
      {"\x00\x00\x00\x00\x00\x00\x01\x00\xff"s, 256},  // the ninth byte is ignored
      {"\xff\xff\xff\xff\xff\xff\xff\xfe"s, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesToInt64(c.in), c.want) << ::testing::PrintToString(c.in);
  // The first four bytes alone decide the value, sign bit included; the trailing 07 is dropped.
  EXPECT_EQ(BytesToInt32("\x80\x00\x00\x00\x07"s), INT32_MIN);
  EXPECT_EQ(BytesToInt32("\x01"s), 1);
  EXPECT_EQ(BytesToInt16("\xff\xfe"s), -2);
}

TEST(BytesTest, WritesRoundTrip) {
  EXPECT_EQ(Int64ToBytes(256), "\x00\x00\x00\x00\x00\x00\x01\x00"s);
  EXPECT_EQ(Int32ToBytes(-1), "\xff\xff\xff\xff"s);
  EXPECT_EQ(Int16ToBytes(0x0102), "\x01\x02"s);
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX}) {
    EXPECT_EQ(BytesToInt64(Int64ToBytes(v)), v);
  }
  EXPECT_EQ(BytesToInt32(Int32ToBytes(INT32_MIN)), INT32_MIN);
  EXPECT_EQ(BytesToInt16(Int16ToBytes(INT16_MIN)), INT16_MIN);
}

// Gives the same text at each call, with rows repeating after row-36, so the encoder has earlier
// output to copy from.
std::string Sample() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "row-" + std::to_string(i % 37) + ";";
  return s;
}

TEST(SnappyTest, RoundTripAndCorruption) {
  for (const std::string& in : {""s, "a"s, Sample(), std::string(100000, '\0')}) {
    auto out = SnappyDecode(SnappyEncode(in));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, in);
  }
  std::string enc = SnappyEncode(Sample());
  EXPECT_FALSE(SnappyDecode(enc + "x").ok());  // trailing bytes
  EXPECT_FALSE(SnappyDecode(enc.substr(0, enc.size() - 1)).ok());
  // An empty block lacks even the length preamble, unlike the encoding of an empty string, which
  // decodes above.
  EXPECT_FALSE(SnappyDecode("").ok());
}

TEST(SnappyTest, DeclaredLengthAboveCapIsRefusedBeforeDecoding) {
  // A preamble that declares 4 GiB - 1 bytes followed by nothing.
  std::string bomb = "\xff\xff\xff\xff\x0f"s;
  auto r = SnappyDecode(bomb, 1 << 20);
  ASSERT_FALSE(r.ok());
  // The text is checked because this block is also truncated, and a plain failure would not show
  // that the cap was what refused it.
  EXPECT_NE(r.error().text().find("exceeds limit"), std::string::npos);
  std::string enc = SnappyEncode(std::string(5000, 'z'));
  // The cap is inclusive: 5000 bytes pass a cap of 5000 and fail one of 4999.
  EXPECT_FALSE(SnappyDecode(enc, 4999).ok());
  EXPECT_TRUE(SnappyDecode(enc, 5000).ok());
}

// A block can announce any length up to the cap; the bytes that follow can
// only produce so much (at most 64 bytes per 3-byte copy). A few bytes that
// announce hundreds of megabytes are refused before the output is allocated,
// while blocks at the highest ratio the encoder reaches still decode.
TEST(SnappyTest, AnnouncedLengthBeyondTheBlockAllocatesNothing) {
  // Leaves room for the 8 MiB outputs that must decode, yet lies far below the 200 and 250 MiB
  // that the bad blocks announce.
  constexpr int64_t kBudget = 48 << 20;
  const struct {
    const char* what;
    std::string block;
    bool decodes;
  } cases[] = {
      // 200 MiB announced (varint 0x0c800000), then a literal of 3 bytes.
      {"preamble and one literal", "\x80\x80\x80\x64\x08xyz"s, false},
      // 250 MiB announced, then a copy that the output cannot hold.
      {"preamble and one copy", "\x80\x80\x80\x7d\x00\x61\xfe\x01\x00"s, false},
      {"one byte repeated", SnappyEncode(std::string(8 << 20, 'a')), true},
      {"a short text repeated", SnappyEncode([] {
         std::string s;
         while (s.size() < (8u << 20)) s += "0123456789abcdefghijklmnopqrstuvwxyz";
         return s;
       }()),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    ASSERT_TRUE(vask::testing::RunsWithin(
        kBudget,
        [&] {
          // The outcome is returned as text, so success is recognised below by its "ok " prefix
          // and a failure prints its own message.
          auto r = SnappyDecode(c.block);
          return r.ok() ? "ok " + std::to_string(r->size()) : r.error().text();
        },
        &text));
    EXPECT_EQ(text.rfind("ok ", 0) == 0, c.decodes) << text;
  }
}

TEST(SnappyTest, BlockLenFindsTheEndBeforeTrailingBytes) {
  // The last input is longer than the 64 KiB pieces that Snappy encoders usually work in, so the
  // end must be found across more than one piece.
  for (const std::string& in : {""s, "x"s, Sample(), std::string(70000, 'q') + Sample()}) {
    std::string enc = SnappyEncode(in);
    auto n = SnappyBlockLen(enc + "||||trailing record");
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, enc.size());
    // Every proper prefix ends inside the block.
    for (size_t cut : {size_t{0}, enc.size() / 2, enc.size() - 1}) {
      // For the empty input the block is a single length byte, so all three cuts come to 0.
      if (cut < enc.size()) EXPECT_FALSE(SnappyBlockLen(enc.substr(0, cut)).ok()) << cut;
    }
  }
}

TEST(SnappyTest, BlockLenRejectsMalformedBlocks) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"copy before any output", "\x04\x01\x00"s},  // length 4, copy-1 offset 0
      {"offset beyond output",
       "\x08\x04"s
       "ab"
       "\x05\x05"s},  // literal "ab", copy offset 5
      {"output longer than declared",
       "\x01\x04"
       "ab"s},  // declares 1, literal of 2
      {"length varint too long", "\x80\x80\x80\x80\x80\x01"s},
      {"length above 32 bits", "\xff\xff\xff\xff\x1f"s},
  };
  for (const auto& c : cases) EXPECT_FALSE(SnappyBlockLen(c.bytes).ok()) << c.name;
  // This block is well formed; only the cap makes it fail, so the cap holds for measuring as well
  // as for decoding.
  EXPECT_FALSE(SnappyBlockLen(SnappyEncode(std::string(5000, 'z')), 4999).ok());
}

TEST(RandTest, RandStrictRangeAndErrors) {
  EXPECT_FALSE(RandStrict(0).ok());
  EXPECT_FALSE(RandStrict(-3).ok());
  for (int i = 0; i < 100; ++i) {
    // The upper bound is exclusive, which leaves 0 as the only possible result for 1.
    auto r = RandStrict(1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
  }
  std::set<int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    auto r = RandStrict(3);
    ASSERT_TRUE(r.ok());
    ASSERT_GE(*r, 0);
    ASSERT_LT(*r, 3);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 3u);  // probability of a miss is about 3 * (2/3)^400
}

TEST(RandTest, RandIdIsPositiveAndDistinctAcrossCounterWraps) {
  // Two starts lie three below 2^31 and 2^32, so six ids straddle the points where a 32-bit
  // counter would turn negative or return to zero. The set exposes repeats on either side.
  for (uint64_t start : {uint64_t{0}, (uint64_t{1} << 31) - 3, (uint64_t{1} << 32) - 3}) {
    SetRandIdCounter(start);
    std::set<int64_t> ids;
    for (int i = 0; i < 6; ++i) {
      int64_t id = RandId();
      EXPECT_GT(id, 0);
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 6u) << start;
  }
}

// Owns a fresh directory and deletes it with its contents at the end, so the object must outlive
// the use of each path it gives out.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vask-pimo-XXXXXX").string();
    // mkdtemp replaces the X characters inside t itself, hence the writable data(); path_ keeps
    // its own copy of the result.
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the content is written out
    // before the caller gets the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FileTest, ReadFileWholeContentAndErrors) {
  TempDir dir;
  // The zero byte and 0xff at the end would reveal a read that stops at a terminator or treats the
  // content as text.
  std::string data = Sample() + "\0\xff"s;
  auto r = ReadFile(dir.File("a", data));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, data);
  auto empty = ReadFile(dir.File("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto missing = ReadFile(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
  // On Linux a directory can be opened for reading and fails only at the read, so a check of the
  // open alone would miss this.
  EXPECT_FALSE(ReadFile(dir.path()).ok());  // a directory
}

struct Conf {
  std::string addr;
  int port = 0;
};
// The JSON library finds this function by argument-dependent lookup, so it must stay in the
// namespace of Conf. A missing or non-string addr throws, while a missing port becomes 0.
void from_json(const nlohmann::json& j, Conf& c) {
  c.addr = j.at("addr").get<std::string>();
  c.port = j.value("port", 0);
}

TEST(JsonTest, DecodesIntoRecordOrFails) {
  auto c = JsonDecode<Conf>(R"({"addr":":4001","port":7})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->addr, ":4001");
  EXPECT_EQ(c->port, 7);
  // This fails in the parser, the next two in from_json; JsonDecode has to turn both kinds of
  // exception into a failed result.
  EXPECT_FALSE(JsonDecode<Conf>("{").ok());
  EXPECT_FALSE(JsonDecode<Conf>(R"({"port":7})").ok());  // missing member
  EXPECT_FALSE(JsonDecode<Conf>(R"({"addr":5})").ok());  // wrong type
}

}  // namespace
}  // namespace vask::pimo
