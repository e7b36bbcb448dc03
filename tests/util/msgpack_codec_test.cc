#include "util/msgpack_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/bounded_alloc.h"
#include "util/probe_types.h"

namespace vask::util {
namespace {

using namespace std::string_literals;
using testing::Inner;
using testing::Probe;

struct BakStub {
  std::string Key;
  std::string Value;
  std::optional<int64_t> Seq;
  VASK_MSGPACK_FIELDS(Key, Value, Seq)
};

// The keys of the top-level map of an encoded value.
std::vector<std::string> Keys(const std::string& bytes) {
  msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
  std::vector<std::string> keys;
  const msgpack::object& o = oh.get();
  EXPECT_EQ(o.type, msgpack::type::MAP);
  for (uint32_t i = 0; i < o.via.map.size; ++i)
    keys.push_back(o.via.map.ptr[i].key.as<std::string>());
  return keys;
}

TEST(MsgpackCodecTest, PlainStructIsMapByMemberNameWithAbsentOptionalLeftOut) {
  BakStub b{"k", "\0v"s, std::nullopt};
  auto enc = Encode(b);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(Keys(*enc), (std::vector<std::string>{"Key", "Value"}));

  b.Seq = 0;  // present, even though zero
  enc = Encode(b);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(Keys(*enc), (std::vector<std::string>{"Key", "Value", "Seq"}));

  BakStub out{"old", "old", 9};
  ASSERT_TRUE(Decode(*enc, out).ok());
  EXPECT_EQ(out.Key, "k");
  EXPECT_EQ(out.Value, "\0v"s);
  EXPECT_EQ(out.Seq, 0);
}

TEST(MsgpackCodecTest, ListOfStructsRoundTripsAndAbsentOptionalReadsAbsent) {
  std::vector<BakStub> in = {{"a", "1", std::nullopt}, {"b", "", 7}};
  auto enc = Encode(in);
  ASSERT_TRUE(enc.ok());
  std::vector<BakStub> out = {{"x", "y", 3}};
  ASSERT_TRUE(Decode(*enc, out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Key, "a");
  EXPECT_FALSE(out[0].Seq.has_value());
  EXPECT_EQ(out[1].Seq, 7);
}

TEST(MsgpackCodecTest, ThriftStructRoundTripsByMemberName) {
  Probe in;
  in.name = "users";
  in.id = INT64_MIN;
  in.note = "\xff\0"s;
  in.__isset.note = true;
  Inner x;
  x.a = 3;
  x.b = "";
  x.__isset.b = true;  // present and empty is not absent
  in.items = {x, Inner()};
  in.__isset.items = true;
  in.counts = {{"c", -1}};
  in.__isset.counts = true;
  in.flag = true;
  in.tags = {1, -2};
  in.__isset.tags = true;
  in.ratio = -1.5;
  in.__isset.ratio = true;
  in.small = -128;
  in.must.a = 1;

  auto enc = Encode(in);
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  // Absent optional fields (inner) are left out; keys are member names.
  EXPECT_EQ(Keys(*enc), (std::vector<std::string>{"Name", "ID", "Note", "Plain", "Items", "Counts",
                                                  "Flag", "Tags", "Ratio", "Small", "Must"}));
  Probe out;
  Error e = Decode(*enc, out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(out == in);
  EXPECT_FALSE(out.__isset.inner);
  EXPECT_TRUE(out.items[0].__isset.b);
  EXPECT_FALSE(out.items[1].__isset.b);

  // Thrift structures nest in plain containers.
  std::vector<Probe> many = {in, Probe()};
  std::vector<Probe> back;
  auto encMany = Encode(many);
  ASSERT_TRUE(encMany.ok());
  ASSERT_TRUE(Decode(*encMany, back).ok());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0] == in);
  EXPECT_TRUE(back[1] == Probe());
}

TEST(MsgpackCodecTest, ThriftStructMissingRequiredFieldIsNamed) {
  Probe in;
  in.name = "n";
  auto enc = Encode(in);
  ASSERT_TRUE(enc.ok());
  // Re-encode the map without the "ID" entry.
  msgpack::object_handle oh = msgpack::unpack(enc->data(), enc->size());
  msgpack::sbuffer sb;
  msgpack::packer<msgpack::sbuffer> pk(sb);
  const msgpack::object& o = oh.get();
  pk.pack_map(o.via.map.size - 1);
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    if (o.via.map.ptr[i].key.as<std::string>() == "ID") continue;
    pk.pack(o.via.map.ptr[i].key);
    pk.pack(o.via.map.ptr[i].val);
  }
  Probe out;
  EXPECT_EQ(Decode(std::string_view(sb.data(), sb.size()), out).text(),
            "Required field id is not set");  // the reader's text, with the IDL name
}

TEST(MsgpackCodecTest, MemberNames) {
  struct Case {
    const char* field;
    const char* member;
  } cases[] = {
      {"name", "Name"}, {"id", "ID"},           {"Id", "ID"},         {"uuid", "UUID"},
      {"ns", "Ns"},     {"runUUID", "RunUUID"}, {"syncId", "SyncId"}, {"Tablename", "Tablename"},
      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(MemberName(c.field), c.member) << c.field;
}

TEST(MsgpackCodecTest, MalformedInputFailsWithoutAllocatingForHeaders) {
  Probe p;
  BakStub b;
  std::vector<BakStub> v;
  struct Case {
    const char* name;
    std::string bytes;
    bool badForAll;  // also fails for a plain structure and a list
  } cases[] = {
      {"empty", "", true},
      {"not a map", "\x01", true},
      {"array header of 2^32-1 entries, no body", "\xdd\xff\xff\xff\xff"s, true},
      {"map header of 2^32-1 entries, no body", "\xdf\xff\xff\xff\xff"s, true},
      {"str header of 2^32-1 bytes, no body", "\xdb\xff\xff\xff\xff"s, true},
      {"nested deeper than 64 levels", std::string(200, '\x91') + "\x01", true},
      {"field that is not [id, type, value]", "\x81\xa4Name\x01"s, false},
      {"field with an unknown type", "\x81\xa4Name\x93\x01\x63\xa1x"s, false},
      {"i64 field holding text", "\x81\xa2ID\x93\x02\x0a\xa1x"s, false},
      {"list field without its element type", "\x81\xa5Items\x93\x05\x0f\x90"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Decode(c.bytes, p).ok()) << c.name;
    if (c.badForAll) {
      EXPECT_FALSE(Decode(c.bytes, b).ok()) << c.name;
      EXPECT_FALSE(Decode(c.bytes, v).ok()) << c.name;
    }
  }
  BakStub wrongType;
  EXPECT_FALSE(Decode("\x81\xa3Key\x05"s, wrongType).ok());  // Key holding an integer
  auto enc = Encode(std::vector<BakStub>{{"a", "b", 1}});
  ASSERT_TRUE(enc.ok());
  for (size_t cut = 0; cut < enc->size(); ++cut) {
    std::vector<BakStub> out;
    EXPECT_FALSE(Decode(enc->substr(0, cut), out).ok()) << cut;
  }
}

std::string Be32(size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// `levels` containers nested one in the next (32-bit headers, tag 0xdd for
// arrays, 0xdf for maps), each announcing as many elements as the bytes after
// its own header could hold on their own, then nil bytes up to `size`. No
// header alone announces more than the bytes left; together they announce
// about `levels` times the input.
std::string NestedHeaders(char tag, size_t levels, size_t size) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) {
    const size_t left = size - out.size() - 5;
    out += tag + Be32(tag == '\xdf' ? left / 2 : left);
  }
  out.resize(size, '\xc0');
  return out;
}

// A body of a MiB whose headers announce elements it does not hold fails with
// the shape error before anything is reserved for them: under an address-space
// limit far below what the headers announce, never an allocation failure. A
// body of the same size whose elements are there decodes within the same limit.
TEST(MsgpackCodecTest, AnnouncedElementsAreBoundedByTheBytesLeft) {
  constexpr size_t kSize = size_t{1} << 20;
  constexpr int64_t kBudget = int64_t{160} << 20;
  const std::string kShape = "decode: more elements announced than bytes left";
  std::string oneArray = "\xdd" + Be32(kSize - 5);
  oneArray.resize(kSize, '\xc0');
  struct Case {
    const char* name;
    std::function<std::string()> decode;  // "ok", or the error's text
    std::string want;
  } cases[] = {
      {"64 nested array headers, read as a Thrift structure",
       [&] {
         Probe p;
         Error e = Decode(NestedHeaders('\xdd', 64, kSize), p);
         return e ? e.text() : "ok";
       },
       kShape},
      {"64 nested map headers, read as a list of plain structures",
       [&] {
         std::vector<BakStub> v;
         Error e = Decode(NestedHeaders('\xdf', 64, kSize), v);
         return e ? e.text() : "ok";
       },
       kShape},
      {"an array header announcing one element more than there are bytes",
       [&] {
         std::vector<std::optional<int64_t>> v;
         Error e = Decode("\xdd" + Be32(kSize - 4) + std::string(kSize - 5, '\xc0'), v);
         return e ? e.text() : "ok";
       },
       kShape},
      {"nil bytes (the first is the value)",
       [&] {
         std::optional<int64_t> v = 5;
         Error e = Decode(std::string(kSize, '\xc0'), v);
         return e ? e.text() : v.has_value() ? "not nil" : "ok";
       },
       "ok"},
      {"one array of a MiB of nils",
       [&] {
         std::vector<std::optional<int64_t>> v;
         Error e = Decode(oneArray, v);
         return e ? e.text() : v.size() == kSize - 5 ? "ok" : "short";
       },
       "ok"},
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_TRUE(vask::testing::RunsWithin(kBudget, c.decode, &got)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vask::util
