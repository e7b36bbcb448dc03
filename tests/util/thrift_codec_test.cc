#include "util/thrift_codec.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <string>

#include "util/probe_types.h"

namespace vask::util {
namespace {

using testing::Inner;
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
  Error e = TDecode(TEncode(in), out);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(out == in);

  Probe bare;  // optional fields absent stay absent
  bare.name = "t";
  Probe back;
  ASSERT_TRUE(TDecode(TEncode(bare), back).ok());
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
  std::string good = TEncode(FullProbe());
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

}  // namespace
}  // namespace vask::util
