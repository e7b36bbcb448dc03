#include "util/thrift_codec.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <string>

#include "util/bounded_alloc.h"
#include "util/probe_types.h"

namespace vask::util {
namespace {

using testing::Inner;
using testing::Nest;
using testing::Probe;
namespace tp = apache::thrift::protocol;
using apache::thrift::transport::TMemoryBuffer;

Probe FullProbe() {
  Probe p;
  p.name = "users";
  p.id = -42;
  p.note = std::string("\0\x01\xff", 3);
  p.__isset.note = true;
  p.plain = 7;
  Inner a;
  a.a = 1;
  Inner b;
  b.a = 2;
  b.b = "two";
  b.__isset.b = true;
  p.items = {a, b};
  p.__isset.items = true;
  p.counts = {{"x", 1}, {"y", -1}};
  p.__isset.counts = true;
  p.flag = true;
  p.inner = b;
  p.__isset.inner = true;
  p.tags = {-3, 5};
  p.__isset.tags = true;
  p.ratio = 0.25;
  p.__isset.ratio = true;
  p.small = -8;
  p.must.a = 99;
  return p;
}

// Writes a Probe-shaped structure field by field in the compact protocol, so a
// test can leave fields out or give them another wire type.
std::string Compact(const std::function<void(tp::TProtocol&)>& fields) {
  auto buf = std::make_shared<TMemoryBuffer>();
  tp::TCompactProtocolT<TMemoryBuffer> p(buf);
  p.writeStructBegin("Probe");
  fields(p);
  p.writeFieldStop();
  p.writeStructEnd();
  return buf->getBufferAsString();
}

void Name(tp::TProtocol& p) {
  p.writeFieldBegin("name", tp::T_STRING, 1);
  p.writeString("n");
  p.writeFieldEnd();
}
void Id(tp::TProtocol& p) {
  p.writeFieldBegin("id", tp::T_I64, 2);
  p.writeI64(5);
  p.writeFieldEnd();
}
void Flag(tp::TProtocol& p) {
  p.writeFieldBegin("flag", tp::T_BOOL, 7);
  p.writeBool(true);
  p.writeFieldEnd();
}
void Must(tp::TProtocol& p, bool withA) {
  p.writeFieldBegin("must", tp::T_STRUCT, 12);
  p.writeStructBegin("Inner");
  if (withA) {
    p.writeFieldBegin("a", tp::T_I64, 1);
    p.writeI64(1);
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeFieldEnd();
}

TEST(ThriftCodecTest, RoundTripKeepsEveryFieldAndPresence) {
  Probe in = FullProbe();
  Probe out;
  Error e = TDecode(TEncode(in).value(), out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(out == in);

  Probe bare;  // optional fields absent stay absent
  bare.name = "t";
  Probe back;
  ASSERT_TRUE(TDecode(TEncode(bare).value(), back).ok());
  EXPECT_TRUE(back == bare);
  EXPECT_FALSE(back.__isset.items);
  EXPECT_FALSE(back.__isset.note);
}

// The reader's own text comes back as the error, for the structure passed and for
// one nested in it alike.
TEST(ThriftCodecTest, MissingRequiredFieldIsNamed) {
  auto both = [](tp::TProtocol& p) { Must(p, true); };
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"no id", Compact([&](tp::TProtocol& p) {
         Name(p);
         Flag(p);
         both(p);
       }),
       "Required field id is not set"},
      // A required field with another wire type is skipped, then missing.
      {"name as i64", Compact([&](tp::TProtocol& p) {
         p.writeFieldBegin("name", tp::T_I64, 1);
         p.writeI64(3);
         p.writeFieldEnd();
         Id(p);
         Flag(p);
         both(p);
       }),
       "Required field name is not set"},
      {"nested struct without its required field", Compact([&](tp::TProtocol& p) {
         Name(p);
         Id(p);
         Flag(p);
         Must(p, false);
       }),
       "Required field a is not set"},
  };
  for (const auto& c : cases) {
    Probe p;
    Error e = TDecode(c.bytes, p);
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

TEST(ThriftCodecTest, PartialReadStaysInTheStructure) {
  std::string bytes = Compact([](tp::TProtocol& p) {
    Name(p);
    Flag(p);
  });
  Probe p;
  EXPECT_FALSE(TDecode(bytes, p).ok());
  EXPECT_EQ(p.name, "n");
  EXPECT_TRUE(p.flag);
}

TEST(ThriftCodecTest, TruncatedAndHostileInputFail) {
  std::string good = TEncode(FullProbe()).value();
  Probe p;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Probe q;
    EXPECT_FALSE(TDecode(good.substr(0, cut), q).ok()) << cut;
  }
  // A list header announcing 2^25 structures with nothing behind it must fail on
  // the bytes really there, not allocate for the announced count (gigabytes).
  std::string list = Compact([](tp::TProtocol& w) {
    w.writeFieldBegin("items", tp::T_LIST, 5);
    w.writeListBegin(tp::T_STRUCT, 1u << 25);
  });
  list.pop_back();  // drop the field stop written after it
  EXPECT_FALSE(TDecode(list, p).ok());
  // A text length above the input.
  std::string text = "\x18\xff\xff\xff\xff\x07";  // field 1 binary, length 2^31-1
  EXPECT_FALSE(TDecode(text, p).ok());
}

// Lengths and counts read from the input are checked against the input before
// anything is sized from them: a few bytes announcing a text of 2^31 - 1 bytes,
// in a known field or in one that is skipped, fail without reserving it.
TEST(ThriftCodecTest, DeclaredLengthsNeverOutgrowTheInput) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"known text field", std::string("\x18\xff\xff\xff\xff\x07", 6)},
      {"skipped text field", std::string("\x08\x28\xff\xff\xff\xff\x07", 7)},  // field 20
      {"skipped text in a skipped list",
       std::string("\x09\x28\x18\xff\xff\xff\xff\x07", 8)},  // list<string> field 20
      {"map key text", std::string("\x1b\x01\x88\xff\xff\xff\xff\x07", 8)},  // field 1 as map
      {"empty input", std::string()},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_TRUE(vask::testing::RunsWithin(
        64 << 20,
        [&] {
          Probe p;
          Error e = TDecode(c.bytes, p);
          return e ? e.text() : std::string("decoded");
        },
        &text))
        << c.name;
    EXPECT_NE(text, "decoded") << c.name;
  }
}

// The error of a decoding names what is wrong with the input, not the state of
// the transport underneath.
TEST(ThriftCodecTest, ErrorsNameTheFaultOfTheInput) {
  Probe p;
  const std::string good = TEncode(FullProbe()).value();
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2), "input ends inside the structure"},
      {"text longer than the input", std::string("\x18\x40zz", 4), "a length runs past the end"},
      {"plain text", "hello, this is not a structure\n", "a length runs past the end"},
  };
  for (const auto& c : cases) {
    Error e = TDecode(c.bytes, p);
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.text().find(c.want), std::string::npos) << c.name << ": " << e.text();
    EXPECT_EQ(e.text().find("MaxMessageSize"), std::string::npos) << c.name;
    EXPECT_EQ(e.text().find("No more data"), std::string::npos) << c.name;
  }
}

Nest Nested(int depth) {
  Nest n;
  for (int i = 0; i < depth; i++) {
    Nest outer;
    outer.__set_kids({n});
    n = std::move(outer);
  }
  return n;
}

// A structure the writer refuses (nested past the protocol's depth limit) gives
// an error and no bytes, never the part written before the failure.
TEST(ThriftCodecTest, FailedEncodingReturnsAnErrorNotAPrefix) {
  auto fine = TEncode(Nested(10));
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  Nest back;
  EXPECT_FALSE(TDecode(fine.value(), back));
  EXPECT_TRUE(back == Nested(10));

  auto deep = TEncode(Nested(100));
  ASSERT_FALSE(deep.ok());
  EXPECT_FALSE(deep.error().text().empty());
}

}  // namespace
}  // namespace vask::util
