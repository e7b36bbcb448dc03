/*
 * Round-trips data through the zlib, gzip and Snappy helpers and checks the framing they write and
 * accept. Streams made by Python or assembled by hand stand beside the helpers' own output, so a
 * mistake shared by writer and reader cannot cancel itself out. The zlib reader accepts a stream
 * that stops at a flush point without a checksum, while the gzip reader needs whole members and,
 * on a later failure, leaves what it has already inflated in the caller's buffer. Both are also
 * tested with a cap on the output size.
 */
#include "util/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "util/bytes.h"

namespace vask::util {
namespace {

using namespace std::string_literals;

// Each pair of hex digits becomes one byte; the i + 1 bound drops an odd last digit.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds exactly n repeatable bytes that compress well but are not uniform: the text starts
// key-0|key-919|key-838| because 7919 % 1000 is 919 and 15838 % 1000 is 838. The last entry may be
// cut short by the resize.
std::string Sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "key-" + std::to_string(i * 7919 % 1000) + "|";
  s.resize(n);
  return s;
}

// The seed 1 is the Adler-32 value of empty input, which zlib expects as the start of a new
// checksum.
uint32_t Adler32(const std::string& s) {
  return static_cast<uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Made by python3: zlib.compress(b'The quick brown fox jumps over the lazy dog. ' * 3, 6)
const char kPythonZlib[] =
    "789c0bc94855282ccd4cce56482aca2fcf5348cbaf50c82acd2d2856c82f4b2d5228014ae72456552aa4e4"
    "a7eb2984d04c3100f93c3076";
// Made by python3: gzip.GzipFile(filename='data.bin', mtime=0) holding b'named member'
const char kPythonGzipNamed[] =
    "1f8b08080000000002ff646174612e62696e00cb4bcc4d4d51c84dcd4d4a2d0200acb73b430c000000";

TEST(ZlibTest, CzEndsWithSyncFlushNeverWithAdlerAndRoundTrips) {
  for (const std::string& in : {""s, "a"s, Sample(100), Sample(300000), std::string(70000, '\0')}) {
    auto c = ZlibCz(in);
    ASSERT_TRUE(c.ok());
    // Two header bytes and the four-byte flush marker make 6. The check also protects the substr
    // calls below, where size() - 4 would wrap around for a result under four bytes.
    ASSERT_GE(c->size(), 6u);
    EXPECT_EQ(c->substr(0, 2), "\x78\xda"s);  // zlib header, level 9
    EXPECT_EQ(c->substr(c->size() - 4), "\x00\x00\xff\xff"s) << in.size();
    // A finished zlib stream ends in the big-endian Adler-32 of its input, so a match here would
    // mean the stream had been closed instead of flushed.
    EXPECT_NE(c->substr(c->size() - 4), Int32ToBytes(static_cast<int32_t>(Adler32(in))));
    auto u = ZlibUnCz(*c);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(*u, in);
  }
}

TEST(ZlibTest, UnCzReadsCompleteStreamsOfOtherCompressors) {
  auto u = ZlibUnCz(Unhex(kPythonZlib));
  ASSERT_TRUE(u.ok()) << u.error().text();
  std::string want;
  for (int i = 0; i < 3; ++i) want += "The quick brown fox jumps over the lazy dog. ";
  EXPECT_EQ(*u, want);
  // Bytes after a complete stream are ignored.
  auto t = ZlibUnCz(Unhex(kPythonZlib) + "tail");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, want);
}

TEST(ZlibTest, UnCzReportsCorruptInput) {
  std::string good = Unhex(kPythonZlib);
  std::string badAdler = good;
  // The last byte belongs to the checksum, so the data still inflates in full and just the final
  // comparison can fail.
  badAdler.back() ^= 1;
  std::string badData = good;
  // Offset 5 lies beyond the two-byte header, inside the deflate data.
  badData[5] ^= 0x55;
  std::string cz = ZlibCz(Sample(5000)).value();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zlib header", "plain compact bytes"},
      {"bad header check", "\x78\x9d"s + good.substr(2)},
      {"bad Adler-32", badAdler},
      {"corrupt deflate data", badData},
      {"cut inside a block", cz.substr(0, cz.size() / 2)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ZlibUnCz(c.bytes).ok()) << c.name;
  // Only the header: nothing inflated, no error (the stream simply ends).
  auto h = ZlibUnCz("\x78\xda"s);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, "");
}

TEST(ZlibTest, UnCzOutputCap) {
  auto c = ZlibCz(std::string(1 << 20, 'a'));
  ASSERT_TRUE(c.ok());
  EXPECT_LT(c->size(), 4096u);  // a small input that inflates to 1 MiB
  // The cap is inclusive: 1048576 bytes of output fail under a cap of 1048575 and pass under one
  // of 1048576.
  EXPECT_FALSE(ZlibUnCz(*c, (1 << 20) - 1).ok());
  EXPECT_TRUE(ZlibUnCz(*c, 1 << 20).ok());
}

TEST(GzipTest, WriteIsOneCompleteMemberAndRoundTrips) {
  for (const std::string& in : {""s, Sample(10), Sample(200000)}) {
    auto g = GzipWrite(in);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(CheckGzip(*g).ok());
    // Trailer: CRC-32 and length, little-endian.
    uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
    // Only the low byte of each four-byte field is compared: a length of 200000 is 0x30D40, so
    // trailer[4] must be 0x40.
    std::string trailer = g->substr(g->size() - 8);
    EXPECT_EQ(static_cast<uint8_t>(trailer[0]), crc & 0xff);
    EXPECT_EQ(static_cast<uint8_t>(trailer[4]), in.size() & 0xff);
    std::string out;
    Error e = UnGzip(*g, &out);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(out, in);
  }
}

TEST(GzipTest, MultiMemberStreamsAreConcatenated) {
  std::string a = Sample(3000), b = "second member";
  // The third member comes from another writer and carries a file name, so the reader has to parse
  // a fresh header, with its optional fields, at each member boundary.
  std::string both = GzipWrite(a).value() + GzipWrite(b).value() + Unhex(kPythonGzipNamed);
  std::string out;
  Error e = UnGzip(both, &out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(out, a + b + "named member");
}

TEST(GzipTest, LaterFailuresReturnWhatWasDecompressed) {
  std::string first = GzipWrite(Sample(3000)).value();
  std::string second = GzipWrite("more").value();
  std::string badCrc = second;
  // The CRC-32 is the first half of the eight-byte trailer, so this flips a checksum bit and
  // leaves the compressed data intact.
  badCrc[badCrc.size() - 8] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage after a member", first + "junk that is no header"},
      {"second member cut", first + second.substr(0, second.size() - 3)},
      {"second member with a bad CRC", first + badCrc},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_FALSE(UnGzip(c.bytes, &out).ok()) << c.name;
    // Comparing from offset 0 also shows that "stale" was cleared. The comparison stops at 3000
    // because how much of the second member arrives depends on the kind of damage.
    EXPECT_EQ(out.substr(0, 3000), Sample(3000)) << c.name;
  }
  std::string out = "stale";
  EXPECT_FALSE(UnGzip(first.substr(0, first.size() / 2), &out).ok());
  EXPECT_GT(out.size(), 0u);  // the part before the cut
}

TEST(GzipTest, HeaderCheck) {
  std::string good = GzipWrite("x").value();
  std::string named = Unhex(kPythonGzipNamed);
  std::string hcrc = "\x1f\x8b\x08\x02\x00\x00\x00\x00\x00\xff"s;
  // Flag 0x02 in hcrc announces a header CRC: the low 16 bits of the CRC-32 over the ten bytes
  // before it, stored low byte first.
  uint32_t c = crc32(0, reinterpret_cast<const Bytef*>(hcrc.data()), 10) & 0xffff;
  std::string hcrcGood = hcrc + static_cast<char>(c & 0xff) + static_cast<char>(c >> 8);
  std::string hcrcBad = hcrc + static_cast<char>((c & 0xff) ^ 1) + static_cast<char>(c >> 8);
  struct Case {
    const char* name;
    std::string bytes;
    // The verdict on the header alone. Extra data announced as 2 bytes and followed by "ab"
    // passes, while 9 announced bytes with the same two fail; cutting named at 15 leaves "data."
    // without its closing NUL.
    bool ok;
  } cases[] = {
      {"GzipWrite output", good, true},
      {"with a name field", named, true},
      {"header only", good.substr(0, 10), true},
      {"header with extra field",
       "\x1f\x8b\x08\x04\0\0\0\0\0\xff\x02\x00"
       "ab"s,
       true},
      {"header CRC right", hcrcGood, true},
      {"header CRC wrong", hcrcBad, false},
      {"empty", "", false},
      {"short", good.substr(0, 9), false},
      {"bad magic", "\x1f\x8c"s + good.substr(2), false},
      {"method not deflate", "\x1f\x8b\x07"s + good.substr(3), false},
      {"reserved flag", "\x1f\x8b\x08\x20"s + good.substr(4), false},
      {"name without its end", named.substr(0, 15), false},
      {"extra longer than input",
       "\x1f\x8b\x08\x04\0\0\0\0\0\xff\x09\x00"
       "ab"s,
       false},
      {"zlib stream", ZlibCz("x").value(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckGzip(c.bytes).ok(), c.ok) << c.name;
    // Accepted headers are not passed to UnGzip, since some of them, such as the bare ten bytes,
    // have no body to inflate.
    if (!c.ok) {
      std::string out = "stale";
      EXPECT_FALSE(UnGzip(c.bytes, &out).ok()) << c.name;
      EXPECT_EQ(out, "") << c.name;  // a header error gives an empty buffer
    }
  }
}

TEST(GzipTest, OutputCap) {
  auto g = GzipWrite(std::string(1 << 20, 'a'));
  ASSERT_TRUE(g.ok());
  std::string out;
  EXPECT_FALSE(UnGzip(*g, &out, (1 << 20) - 1).ok());
  // A capped run may leave partial output, but not more than the cap.
  EXPECT_LE(out.size(), (1u << 20) - 1);
  EXPECT_TRUE(UnGzip(*g, &out, 1 << 20).ok());
}

TEST(SnappyTest, UtilSharesPimoPair) {
  auto d = SnappyDecode(SnappyEncode("abcabcabc"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "abcabcabc");
}

}  // namespace
}  // namespace vask::util
