// The client protocol's decoders over bytes written by the runtime's own
// compact encoder (field by field, so that malformed and unusual inputs can be
// built): what decodes to what, and the exact failure texts and kinds.
#include "vkcli/codec.h"

#include <gtest/gtest.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>

// The largest single allocation made on a thread while it measures: a decoder
// must not size anything from a declared length before the bytes are there.
namespace {
// Both variables are per thread, so allocations made by other threads while a test measures do not
// disturb its figure.
thread_local bool tMeasure = false;
thread_local size_t tLargest = 0;
}  // namespace

// Replaces the global operator new for the whole test binary. The default array form calls this
// one, so buffers of vectors and strings are counted too. A size of 0 becomes 1 because malloc(0)
// may return null, which would be thrown here as bad_alloc.
void* operator new(size_t n) {
  if (tMeasure && n > tLargest) tLargest = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Must be replaced together with the throwing form, since memory from either one ends in the free
// calls below. Failure is reported as null, as the nothrow contract demands, not by an exception.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (tMeasure && n > tLargest) tLargest = n;
  return std::malloc(n == 0 ? 1 : n);
}
// The three delete forms pair with the malloc above. If one were left to the library, memory could
// be released by a different allocator than the one it came from. Null is fine, because free
// ignores it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vask::vkcli {
namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_BYTE;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// Builds compact-protocol bytes with the runtime's encoder.
class Wire {
 public:
  // The encoder is built on buf_, so buf_ has to be initialized first. The order of the member
  // declarations decides that, not the order in this list.
  Wire() : buf_(std::make_shared<TMemoryBuffer>()), p_(buf_) {}
  // Gives the beans' Write functions the same encoder, so what they produce can be compared byte
  // for byte with hand-built messages.
  TCompactProtocol& p() { return p_; }
  // Returns a copy and consumes nothing. It may be called before end(), which is how the truncated
  // inputs are made.
  std::string bytes() { return buf_->getBufferAsString(); }

  // Writes no byte in the compact protocol, but makes the encoder count field ids from 0 again.
  // After field(id, T_STRUCT), a second begin() therefore opens a nested structure with its own
  // ids.
  Wire& begin() {
    p_.writeStructBegin("s");
    return *this;
  }
  // The stop is a single zero byte. Ending the structure also restores the last field id of the
  // enclosing one, so begin() and end() have to pair up when structures nest.
  Wire& end() {
    p_.writeFieldStop();
    p_.writeStructEnd();
    return *this;
  }
  // str(1, "t") as the first field gives the bytes 18 01 74: id step 1 and type 8 in one byte, the
  // length, then the text. An id that does not rise by 1 to 15 is written in the longer form with
  // the id spelled out, so repeated and descending ids can be built as well.
  Wire& str(int16_t id, const std::string& v) {
    p_.writeFieldBegin("f", T_STRING, id);
    p_.writeBinary(v);
    p_.writeFieldEnd();
    return *this;
  }
  // Integers travel as zigzag varints: i64(1, 5) as the first field is 16 0a, since 5 becomes 10.
  // Small values take one byte and INT64_MIN takes ten.
  Wire& i64(int16_t id, int64_t v) {
    p_.writeFieldBegin("f", T_I64, id);
    p_.writeI64(v);
    p_.writeFieldEnd();
    return *this;
  }
  // The compact protocol holds a bool's field header back until the value is known and stores the
  // value in the header's type. As the first field, true is the single byte 11 and false is 12.
  Wire& boolean(int16_t id, bool v) {
    p_.writeFieldBegin("f", T_BOOL, id);
    p_.writeBool(v);
    p_.writeFieldEnd();
    return *this;
  }
  // map<string, binary> with the entries in the order given (keys may repeat).
  Wire& smap(int16_t id, const std::vector<std::pair<std::string, std::string>>& kv) {
    // The header is the entry count and then one byte holding both types. An empty map is a single
    // zero byte without types.
    p_.writeFieldBegin("f", T_MAP, id);
    p_.writeMapBegin(T_STRING, T_STRING, static_cast<uint32_t>(kv.size()));
    for (const auto& [k, v] : kv) {
      p_.writeString(k);
      p_.writeBinary(v);
    }
    p_.writeMapEnd();
    p_.writeFieldEnd();
    return *this;
  }
  // Same layout as smap, but a value is one plain byte without a length in front.
  Wire& bmap(int16_t id, const std::vector<std::pair<std::string, int8_t>>& kv) {
    p_.writeFieldBegin("f", T_MAP, id);
    p_.writeMapBegin(T_STRING, T_BYTE, static_cast<uint32_t>(kv.size()));
    for (const auto& [k, v] : kv) {
      p_.writeString(k);
      p_.writeByte(v);
    }
    p_.writeMapEnd();
    p_.writeFieldEnd();
    return *this;
  }
  // Up to 14 elements share one header byte with the element type; from 15 on, the count follows
  // as a varint. The tests use both forms.
  Wire& i64list(int16_t id, const std::vector<int64_t>& l) {
    p_.writeFieldBegin("f", T_LIST, id);
    p_.writeListBegin(T_I64, static_cast<uint32_t>(l.size()));
    for (int64_t v : l) p_.writeI64(v);
    p_.writeListEnd();
    p_.writeFieldEnd();
    return *this;
  }
  Wire& strlist(int16_t id, const std::vector<std::string>& l) {
    p_.writeFieldBegin("f", T_LIST, id);
    p_.writeListBegin(T_STRING, static_cast<uint32_t>(l.size()));
    for (const auto& v : l) p_.writeBinary(v);
    p_.writeListEnd();
    p_.writeFieldEnd();
    return *this;
  }
  // Writes the header alone, so that the value can be left out, cut short or supplied by raw() or
  // a nested begin(). It does not suit T_BOOL, whose header is written only together with its
  // value.
  Wire& field(int16_t id, apache::thrift::protocol::TType t) {
    p_.writeFieldBegin("f", t, id);
    return *this;
  }
  // Appends straight to the buffer behind the encoder's back. The encoder's last field id stays as
  // it was, so fields written afterwards are still numbered from the last field it wrote itself.
  Wire& raw(const std::string& b) {
    buf_->write(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
    return *this;
  }

 private:
  // Has to stay declared before p_, which is constructed from it.
  std::shared_ptr<TMemoryBuffer> buf_;
  TCompactProtocol p_;
};

// A decoding failure flattened into comparable values. The type number comes from the enum of the
// exception class given by kind, and the two enums overlap, so a type means little without its
// kind. For kOther it is 0.
struct Failure {
  enum Kind { kTransport, kProtocol, kOther } kind;
  int type;
  std::string text;
};

// Decodes `bytes` with `read` through the connection's protocol.
template <class T>
std::optional<Failure> Decode(const std::string& bytes, T& v,
                              const std::function<void(TProtocol&, T&)>& read,
                              std::shared_ptr<TConfiguration> conf = nullptr) {
  // The extra byte keeps the buffer size above zero for the empty input. A null conf leaves the
  // transport on the runtime's default limits.
  auto buf = std::make_shared<TMemoryBuffer>(bytes.size() + 1, conf);
  buf->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  CliProtocol p(buf);
  // Both Thrift exceptions derive from std::exception, so the general handler has to come last or
  // it would take them and lose kind and type. When decoding fails, v keeps whatever was read up
  // to that point.
  try {
    read(p, v);
  } catch (const TTransportException& e) {
    return Failure{Failure::kTransport, e.getType(), e.what()};
  } catch (const TProtocolException& e) {
    return Failure{Failure::kProtocol, e.getType(), e.what()};
  } catch (const std::exception& e) {
    return Failure{Failure::kOther, 0, e.what()};
  }
  // An empty result means success, which is why the tests assert false on the returned optional.
  return std::nullopt;
}

std::optional<Failure> DecodeTableBean(const std::string& bytes, idl::TableBean& tb,
                                       std::shared_ptr<TConfiguration> conf = nullptr) {
  return Decode<idl::TableBean>(bytes, tb, ReadTableBean, std::move(conf));
}

// ReadArgs is called with many argument types, so its bare name could not be turned into a
// std::function; the lambda selects the overload through A. The explicit Decode<A> is needed as
// well, because T cannot be deduced from a lambda.
template <class A>
std::optional<Failure> DecodeArgs(const std::string& bytes, A& a) {
  return Decode<A>(bytes, a, [](TProtocol& p, A& v) { ReadArgs(p, v); });
}

// ---- TableBean -------------------------------------------------------------

TEST(CodecTest, TableBeanDecodes) {
  using Cols = std::map<std::string, std::string>;
  // An empty optional demands that the field is unset after decoding, which differs from a field
  // that is present with a default value or an empty map.
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    std::optional<int64_t> id;
    std::optional<Cols> columns;
    std::optional<std::map<std::string, int8_t>> idx;
  };
  const Case cases[] = {
      {"name only", Wire().begin().str(1, "t").end().bytes(), "t", {}, {}, {}},
      {"all fields",
       Wire().begin().str(1, "t").i64(2, 7).smap(3, {{"a", "1"}}).bmap(4, {{"a", 1}}).end().bytes(),
       "t", 7, Cols{{"a", "1"}}, std::map<std::string, int8_t>{{"a", 1}}},
      {"fields in any order", Wire().begin().i64(2, -3).str(1, "t").end().bytes(), "t", -3, {}, {}},
      {"present empty map",
       Wire().begin().str(1, "t").smap(3, {}).end().bytes(),
       "t",
       {},
       Cols{},
       {}},
      {"repeated key keeps the later value",
       Wire().begin().str(1, "t").smap(3, {{"a", "1"}, {"b", "2"}, {"a", "3"}}).end().bytes(),
       "t",
       {},
       Cols{{"a", "3"}, {"b", "2"}},
       {}},
      {"repeated field replaces, maps not merged",
       Wire()
           .begin()
           .str(1, "x")
           .smap(3, {{"a", "1"}})
           .str(1, "t")
           .smap(3, {{"b", "2"}})
           .end()
           .bytes(),
       "t",
       {},
       Cols{{"b", "2"}},
       {}},
      {"undeclared field skipped",
       Wire().begin().smap(9, {{"z", "z"}}).str(1, "t").i64list(10, {1, 2}).end().bytes(),
       "t",
       {},
       {},
       {}},
      {"declared id of another type skipped",
       Wire().begin().str(1, "t").str(2, "not a number").i64(3, 5).end().bytes(),
       "t",
       {},
       {},
       {}},
      {"binary values kept whole",
       Wire().begin().str(1, "t").smap(3, {{"k", std::string("\0\xff\n", 3)}}).end().bytes(),
       "t",
       {},
       Cols{{"k", std::string("\0\xff\n", 3)}},
       {}},
  };
  // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets them go
  // on. SCOPED_TRACE adds the row's name to either message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    idl::TableBean tb;
    auto f = DecodeTableBean(c.bytes, tb);
    // The streamed text is evaluated only when the assertion fails, and then f holds a value, so
    // the dereference is valid.
    ASSERT_FALSE(f.has_value()) << f->text;
    EXPECT_EQ(tb.name, c.name);
    EXPECT_EQ(tb.__isset.id, c.id.has_value());
    // An id that was not sent has to stay at 0 as well as being marked unset.
    EXPECT_EQ(tb.id, c.id.value_or(0));
    ASSERT_EQ(tb.__isset.columns, c.columns.has_value());
    if (c.columns) EXPECT_EQ(tb.columns, *c.columns);
    ASSERT_EQ(tb.__isset.Idx, c.idx.has_value());
    if (c.idx) EXPECT_EQ(tb.Idx, *c.idx);
  }
}

// Where decoding fails, the text names the failing step, then the cause; the
// kind of the cause is kept.
TEST(CodecTest, TableBeanFailureTexts) {
  // Without the stop byte the decoder looks for another field header and meets the end of the
  // input. No id has been read by then, so the expected text speaks of field 0.
  const std::string name = Wire().begin().str(1, "t").bytes();  // no stop yet
  struct Case {
    const char* what;
    std::string bytes;
    Failure::Kind kind;
    int type;
    std::string text;  // exact, or a prefix when it ends in ": "
  };
  const auto kEOF = TTransportException::END_OF_FILE;
  // Some raw bytes explained: 05 announces five bytes of text but two follow, and its literal is
  // split because a and b would otherwise extend the hex escape. 01 88 01 6b is one entry of text
  // to text with key "k" and no value. The varint ff ff ff ff 0f is 2^32 - 1, which is -1 as a
  // 32-bit length. 1e is id step 1 with type 14, which the protocol does not define, so the error
  // names field 1.
  const Case cases[] = {
      {"only the field stop", Wire().begin().end().bytes(), Failure::kProtocol,
       TProtocolException::INVALID_DATA, "Required field Name is not set"},
      {"name sent as i64", Wire().begin().i64(1, 5).end().bytes(), Failure::kProtocol,
       TProtocolException::INVALID_DATA, "Required field Name is not set"},
      {"empty input", "", Failure::kTransport, kEOF, "*vkcli.TableBean field 0 read error: "},
      {"ends after a field", name, Failure::kTransport, kEOF,
       "*vkcli.TableBean field 0 read error: "},
      {"ends inside the name",
       Wire()
           .begin()
           .field(1, T_STRING)
           .raw("\x05"
                "ab")
           .bytes(),
       Failure::kTransport, kEOF, "error reading field 1: "},
      {"ends inside the id", Wire().begin().field(2, T_I64).bytes(), Failure::kTransport, kEOF,
       "error reading field 2: "},
      {"ends at the map header", Wire().begin().str(1, "t").field(3, T_MAP).bytes(),
       Failure::kTransport, kEOF, "error reading map begin: "},
      {"ends inside a map value",
       Wire()
           .begin()
           .str(1, "t")
           .field(3, T_MAP)
           .raw("\x01\x88\x01"
                "k")
           .bytes(),
       Failure::kTransport, kEOF, "error reading field 0: "},
      {"negative text length",
       Wire().begin().field(1, T_STRING).raw("\xff\xff\xff\xff\x0f").bytes(), Failure::kProtocol,
       TProtocolException::NEGATIVE_SIZE, "error reading field 1: "},
      {"unknown wire type", Wire().begin().raw("\x1e").bytes(), Failure::kProtocol,
       TProtocolException::UNKNOWN, "*vkcli.TableBean field 1 read error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    idl::TableBean tb;
    auto f = DecodeTableBean(c.bytes, tb);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, c.kind) << f->text;
    EXPECT_EQ(f->type, c.type) << f->text;
    // A text ending in a colon and a space is followed by the runtime's own wording, so only the
    // prefix is compared. The size test keeps the subtraction from wrapping on short texts.
    if (c.text.size() >= 2 && c.text.substr(c.text.size() - 2) == ": ") {
      EXPECT_EQ(f->text.substr(0, c.text.size()), c.text);
      EXPECT_GT(f->text.size(), c.text.size()) << "the cause's text follows";
    } else {
      EXPECT_EQ(f->text, c.text);
    }
  }
}

// Checks which required field is named when several could be. An Ack with nothing set is missing
// three, and Ok is the one reported.
TEST(CodecTest, BeansRequiredFieldsInOrder) {
  struct Case {
    const char* what;
    // Hides the bean's type, so that one table can hold cases for DataBean, Ack and AckBean.
    std::function<void(TProtocol&)> read;
    std::string bytes;
    std::string text;  // empty: decodes
  };
  const Case cases[] = {
      {"DataBean without id",
       [](TProtocol& p) {
         idl::DataBean v;
         ReadDataBean(p, v);
       },
       Wire().begin().smap(2, {}).end().bytes(), "Required field ID is not set"},
      {"DataBean",
       [](TProtocol& p) {
         idl::DataBean v;
         ReadDataBean(p, v);
       },
       Wire().begin().i64(1, 3).end().bytes(), ""},
      {"Ack empty",
       [](TProtocol& p) {
         idl::Ack v;
         ReadAck(p, v);
       },
       Wire().begin().end().bytes(), "Required field Ok is not set"},
      {"Ack without code",
       [](TProtocol& p) {
         idl::Ack v;
         ReadAck(p, v);
       },
       Wire().begin().boolean(1, false).str(3, "").end().bytes(),
       "Required field ErrCode is not set"},
      {"Ack without text",
       [](TProtocol& p) {
         idl::Ack v;
         ReadAck(p, v);
       },
       Wire().begin().boolean(1, false).i64(2, 0).end().bytes(),
       "Required field ErrorDesc is not set"},
      {"Ack ok as i64 counts as missing",
       [](TProtocol& p) {
         idl::Ack v;
         ReadAck(p, v);
       },
       Wire().begin().i64(1, 1).i64(2, 0).str(3, "").end().bytes(), "Required field Ok is not set"},
      {"AckBean without seq",
       [](TProtocol& p) {
         idl::AckBean v;
         ReadAckBean(p, v);
       },
       Wire().begin().end().bytes(), "Required field Seq is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int dummy = 0;
    // The bean lives inside the row's lambda, so the int only fills the target parameter that
    // Decode expects.
    auto f = Decode<int>(c.bytes, dummy, [&](TProtocol& p, int&) { c.read(p); });
    if (c.text.empty()) {
      EXPECT_FALSE(f.has_value()) << f->text;
      continue;
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, Failure::kProtocol);
    EXPECT_EQ(f->type, TProtocolException::INVALID_DATA);
    EXPECT_EQ(f->text, c.text);
  }

  // An AckBean's nested Ack names itself in front of the cause.
  idl::AckBean ab;
  // The inner begin() and end() make an Ack that is nothing but its stop byte. The sequence number
  // is present, so the only thing missing is inside the nested structure.
  Wire w;
  w.begin().i64(1, 1).field(2, T_STRUCT).begin().end().end();
  auto f = Decode<idl::AckBean>(w.bytes(), ab, ReadAckBean);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->type, TProtocolException::INVALID_DATA);
  EXPECT_EQ(f->text, "*vkcli.Ack error reading struct: Required field Ok is not set");
}

// Beans written by the encoder read back equal; absent optional members stay
// absent, present empty ones present.
TEST(CodecTest, BeansRoundTrip) {
  // The values are chosen where presence is easily lost: zero, false, an empty text, an empty map
  // and a NUL byte.
  idl::Ack ack;  // ok false, code 0, empty text: all three written
  idl::AckBean noAck;
  noAck.seq = 9;
  idl::AckBean withAck;
  withAck.__set_seq(4);
  withAck.__set_ack(ack);
  idl::DataBean d;
  d.id = 5;
  // The setter marks the empty map as present; it has to come back as present and empty, not as
  // absent.
  d.__set_vBean({});
  idl::TableBean tb;
  tb.name = "t";
  // Zero is also the default, so only the presence mark set here separates this from an id that
  // was left out.
  tb.__set_id(0);
  tb.__set_columns({{"a", std::string("\0", 1)}});

  // Each call uses a fresh Wire, so field ids start from 0 and nothing from an earlier bean is in
  // the buffer.
  auto enc = [](const auto& v) {
    Wire w;
    Write(w.p(), v);
    return w.bytes();
  };
  idl::Ack ack2;
  ASSERT_FALSE(Decode<idl::Ack>(enc(ack), ack2, ReadAck));
  EXPECT_EQ(ack2, ack);
  idl::AckBean b2;
  ASSERT_FALSE(Decode<idl::AckBean>(enc(noAck), b2, ReadAckBean));
  EXPECT_EQ(b2, noAck);
  EXPECT_FALSE(b2.__isset.ack);
  idl::AckBean b3;
  ASSERT_FALSE(Decode<idl::AckBean>(enc(withAck), b3, ReadAckBean));
  EXPECT_EQ(b3, withAck);
  idl::DataBean d2;
  ASSERT_FALSE(Decode<idl::DataBean>(enc(d), d2, ReadDataBean));
  EXPECT_TRUE(d2.__isset.vBean);
  EXPECT_EQ(d2, d);
  idl::TableBean tb2;
  ASSERT_FALSE(DecodeTableBean(enc(tb), tb2));
  EXPECT_EQ(tb2, tb);
  EXPECT_TRUE(tb2.__isset.id);

  // A name-only TableBean is field 1 and the stop: nothing else travels.
  idl::TableBean only;
  only.name = "t";
  // The expected bytes are 18 01 74 00. Comparing bytes, not decoded beans, catches an optional
  // field that is written although it is unset.
  EXPECT_EQ(enc(only), Wire().begin().str(1, "t").end().bytes());
}

// ---- argument structures ---------------------------------------------------

TEST(CodecTest, ArgsDecode) {
  {
    idl::Icli_Ping_args a;  // field 9 skipped, field 1 absent: i is 0
    ASSERT_FALSE(DecodeArgs(Wire().begin().str(9, "x").end().bytes(), a));
    EXPECT_EQ(a.i, 0);
    idl::Icli_Ping_args b;
    ASSERT_FALSE(DecodeArgs(Wire().begin().i64list(9, {1}).i64(1, 42).end().bytes(), b));
    EXPECT_EQ(b.i, 42);
  }
  {
    idl::Icli_ShowAllTables_args a;  // every field is skipped
    EXPECT_FALSE(DecodeArgs(Wire().begin().i64(1, 1).str(2, "x").smap(3, {}).end().bytes(), a));
  }
  {
    idl::Icli_DeleteBatch_args a;  // without ids: no list
    ASSERT_FALSE(DecodeArgs(Wire().begin().str(1, "t").end().bytes(), a));
    EXPECT_FALSE(a.__isset.ids);
    idl::Icli_DeleteBatch_args b;  // an empty list is a list
    ASSERT_FALSE(DecodeArgs(Wire().begin().str(1, "t").i64list(2, {}).end().bytes(), b));
    EXPECT_TRUE(b.__isset.ids);
    EXPECT_TRUE(b.ids.empty());
    idl::Icli_DeleteBatch_args c;  // a repeated list replaces
    ASSERT_FALSE(
        DecodeArgs(Wire().begin().str(1, "t").i64list(2, {1, 2}).i64list(2, {3}).end().bytes(), c));
    EXPECT_EQ(c.ids, std::vector<int64_t>{3});
  }
  {
    idl::Icli_SelectByIdxLimit_args a;
    ASSERT_FALSE(DecodeArgs(Wire()
                                .begin()
                                .str(1, "t")
                                .str(2, "c")
                                .strlist(3, {"v1", "v2"})
                                .i64(4, 10)
                                .i64(5, 20)
                                .end()
                                .bytes(),
                            a));
    EXPECT_EQ(a.name, "t");
    EXPECT_EQ(a.column, "c");
    EXPECT_EQ(a.value, (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(a.startId, 10);
    EXPECT_EQ(a.limit, 20);
    // The field id matches but the wire type is text instead of list. The value is skipped without
    // an error, and the presence mark shows that nothing was stored.
    idl::Icli_SelectByIdxLimit_args b;  // a single value where a list belongs is skipped
    ASSERT_FALSE(DecodeArgs(Wire().begin().str(3, "v").end().bytes(), b));
    EXPECT_FALSE(b.__isset.value);
  }
  {
    idl::Icli_Insert_args a;  // tb absent
    ASSERT_FALSE(DecodeArgs(Wire().begin().end().bytes(), a));
    EXPECT_FALSE(a.__isset.tb);
  }
}

// Failures inside a nested structure carry that structure's name. Once the nested one is complete,
// an error in the next header belongs to the arguments structure, as the row that ends after the
// tb shows.
TEST(CodecTest, ArgsFailureTexts) {
  struct Case {
    const char* what;
    std::function<std::optional<Failure>()> decode;
    int type;
    std::string text;  // exact, or a prefix when it ends in ": "
  };
  // Returns a decoder for the given message. The bytes are captured by value because the returned
  // lambda outlives this call and its parameter.
  auto nested = [](std::string bytes) {
    return [bytes] {
      idl::Icli_Insert_args a;
      return DecodeArgs(bytes, a);
    };
  };
  const Case cases[] = {
      {"Insert: tb without name",
       nested(Wire().begin().field(1, T_STRUCT).begin().end().end().bytes()),
       TProtocolException::INVALID_DATA,
       "*vkcli.TableBean error reading struct: Required field Name is not set"},
      {"Insert: tb with name as i64",
       nested(Wire().begin().field(1, T_STRUCT).begin().i64(1, 1).end().end().bytes()),
       TProtocolException::INVALID_DATA,
       "*vkcli.TableBean error reading struct: Required field Name is not set"},
      {"Insert: tb's map cut short",
       nested(Wire().begin().field(1, T_STRUCT).begin().str(1, "t").field(3, T_MAP).bytes()),
       TTransportException::END_OF_FILE,
       "*vkcli.TableBean error reading struct: error reading map begin: "},
      {"Insert: ends after the tb",
       nested(Wire().begin().field(1, T_STRUCT).begin().str(1, "t").end().bytes()),
       TTransportException::END_OF_FILE, "*vkcli.IcliInsertArgs field 0 read error: "},
      {"DeleteBatch: list cut short",
       [] {
         idl::Icli_DeleteBatch_args a;
         return DecodeArgs(Wire().begin().field(2, T_LIST).bytes(), a);
       },
       TTransportException::END_OF_FILE, "error reading list begin: "},
      {"DeleteBatch: element cut short",
       [] {
         idl::Icli_DeleteBatch_args a;
         // 26 announces two elements of type i64 and 02 is the first, the value 1. The second is
         // missing, and list elements are reported as field 0.
         return DecodeArgs(Wire().begin().field(2, T_LIST).raw("\x26\x02").bytes(), a);
       },
       TTransportException::END_OF_FILE, "error reading field 0: "},
      {"SelectIdByIdxSeq: seq cut short",
       [] {
         idl::Icli_SelectIdByIdxSeq_args a;
         // 80 has its continuation bit set, so the varint demands another byte, which is not
         // there.
         return DecodeArgs(Wire().begin().field(4, T_I64).raw("\x80").bytes(), a);
       },
       TTransportException::END_OF_FILE, "error reading field 4: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = c.decode();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, c.type) << f->text;
    if (c.text.size() >= 2 && c.text.substr(c.text.size() - 2) == ": ") {
      EXPECT_EQ(f->text.substr(0, c.text.size()), c.text);
      EXPECT_GT(f->text.size(), c.text.size());
    } else {
      EXPECT_EQ(f->text, c.text);
    }
  }
}

// ---- results ---------------------------------------------------------------

TEST(CodecTest, ResultsRoundTrip) {
  auto enc = [](const auto& v) {
    Wire w;
    Write(w.p(), v);
    return w.bytes();
  };
  {
    // Assigning success directly does not mark it as present, so the mark is set by hand. Without
    // it the empty list would not be written at all.
    idl::Icli_SelectsByIdLimit_result r;  // a present empty list travels as such
    r.success = {};
    r.__isset.success = true;
    idl::Icli_SelectsByIdLimit_result back;
    ASSERT_FALSE(Decode<idl::Icli_SelectsByIdLimit_result>(
        enc(r), back, [](TProtocol& p, auto& v) { ReadResult(p, v); }));
    EXPECT_TRUE(back.__isset.success);
    idl::Icli_SelectsByIdLimit_result none;  // no list produced: field 0 left out
    EXPECT_EQ(enc(none), Wire().begin().end().bytes());
  }
  {
    // A result of 0 has to be distinguishable from no result, so both the mark and the value are
    // checked.
    idl::Icli_SelectId_result r;
    r.success = 0;
    r.__isset.success = true;
    idl::Icli_SelectId_result back;
    ASSERT_FALSE(Decode<idl::Icli_SelectId_result>(
        enc(r), back, [](TProtocol& p, auto& v) { ReadResult(p, v); }));
    EXPECT_TRUE(back.__isset.success);
    EXPECT_EQ(back.success, 0);
  }
  {
    idl::TableBean t;
    t.name = "a";
    t.__set_Idx({{"c", 0}});
    idl::Icli_ShowAllTables_result r;
    r.success = {t, t};
    r.__isset.success = true;
    idl::Icli_ShowAllTables_result back;
    ASSERT_FALSE(Decode<idl::Icli_ShowAllTables_result>(
        enc(r), back, [](TProtocol& p, auto& v) { ReadResult(p, v); }));
    EXPECT_EQ(back, r);
    // A list element without its name names the element's type.
    Wire w;
    // 1c is a list header for one element of type struct. The first end() closes that element and
    // the second closes the result, so the message is complete and only the name is missing.
    w.begin().field(0, T_LIST).raw("\x1c").begin().end().end();
    idl::Icli_ShowAllTables_result bad;
    auto f = Decode<idl::Icli_ShowAllTables_result>(
        w.bytes(), bad, [](TProtocol& p, auto& v) { ReadResult(p, v); });
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->text, "*vkcli.TableBean error reading struct: Required field Name is not set");
  }
}

// ---- bounds ----------------------------------------------------------------

TEST(CodecTest, DeclaredLengthsAllocateNothingUpFront) {
  // Each input declares a huge text or container and then ends. The transport's
  // budget is as large as it can be, so only the decoder stands between the
  // declared size and an allocation.
  auto conf = std::make_shared<TConfiguration>(INT32_MAX);
  // The value is 2147483646, still positive as a 32-bit length, so the check for negative sizes
  // does not catch it and the decoder has to cope with the length itself.
  const std::string twoGB = "\xfe\xff\xff\xff\x07";  // varint 2^31 - 2
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The rows cover a declared field, a skipped one, a map value and a skipped list. In the list,
  // f8 means texts with the count in a following varint, and ff ff ff 07 is 16777215 elements,
  // none of which are present.
  const Case cases[] = {
      {"2 GB name", Wire().begin().field(1, T_STRING).raw(twoGB + "abc").bytes()},
      {"2 GB skipped text", Wire().begin().field(7, T_STRING).raw(twoGB + "abc").bytes()},
      {"2 GB map value", Wire()
                             .begin()
                             .field(3, T_MAP)
                             .raw("\x01\x88")  // one entry of text to text
                             .raw("\x01"
                                  "k" +
                                  twoGB)
                             .bytes()},
      {"huge list of texts", Wire().begin().field(10, T_LIST).raw("\xf8\xff\xff\xff\x07").bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    idl::TableBean tb;
    // The maximum is cleared before measuring starts, and measuring stops right after the decode,
    // so building the inputs and the test library's own allocations stay out of the figure.
    tLargest = 0;
    tMeasure = true;
    auto f = DecodeTableBean(c.bytes, tb, conf);
    tMeasure = false;
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, Failure::kTransport) << f->text;
    // The bound is 1 MiB: far above what these short inputs need and far below the sizes they
    // declare.
    EXPECT_LT(tLargest, 1u << 20) << "largest allocation";
  }
  // A count the runtime could not check against the budget without overflow
  // is refused outright.
  const std::string lists[] = {
      Wire().begin().field(9, T_LIST).raw("\xf7\xff\xff\xff\xff\x07").bytes(),
      Wire().begin().field(9, T_MAP).raw("\xff\xff\xff\xff\x07\x77").bytes(),
  };
  // Both inputs declare 2^31 - 1 elements of type double, and at eight bytes each the total does
  // not fit in 32 bits. The refusal is a protocol error about the count, unlike the transport
  // errors above, where data ran out.
  for (const auto& bytes : lists) {
    idl::TableBean tb;
    auto f = DecodeTableBean(bytes, tb, conf);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, Failure::kProtocol) << f->text;
    EXPECT_EQ(f->type, TProtocolException::SIZE_LIMIT) << f->text;
  }

  // With the default budget the declared length alone fails, before any read.
  idl::Icli_Auth_args a;
  // Nothing follows the length, so running out of input would fail here too. The exact text is
  // what shows that the budget refused it first.
  auto f = DecodeArgs(Wire().begin().field(1, T_STRING).raw(twoGB).bytes(), a);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, Failure::kTransport);
  EXPECT_EQ(f->text, "error reading field 1: MaxMessageSize reached");
}

// A container of many small elements costs far more memory decoded than on
// the wire (an empty text is one byte on the wire and a 32-byte string in
// memory; a map entry is a tree node). What one container decodes to is held
// to the message's budget, so a client cannot turn a message it may send
// into many times its size in memory; a container within the budget decodes.
TEST(CodecTest, DecodedContainersAreBoundedByTheMessageBudget) {
  const int kBudget = 256 * 1024;
  auto conf = std::make_shared<TConfiguration>(kBudget);
  // The keys are distinct numbers as text, because equal keys would collapse into one entry and
  // the decoded map would stay small. The value's type is a parameter, so the helper serves both
  // text and byte maps.
  auto keys = [](int n, auto value) {
    std::vector<std::pair<std::string, decltype(value)>> kv;
    for (int i = 0; i < n; i++) kv.emplace_back(std::to_string(i), value);
    return kv;
  };
  struct Case {
    const char* what;
    // For the ids, 60000 values of 1 take about 60 KB on the wire but 480000 bytes as int64_t,
    // above the budget of 262144. With 1000 ids it is 8000 bytes, well within it.
    std::function<std::string(int)> bytes;  // the message with n elements
    std::function<std::optional<Failure>(const std::string&)> decode;
    int within;  // a count whose decoded size fits the budget
    int beyond;  // a count whose wire size fits but decoded size does not
  };
  // These three call Decode directly because DecodeArgs takes no configuration, and the reduced
  // budget has to reach the transport.
  auto deleteBatch = [&](const std::string& b) {
    idl::Icli_DeleteBatch_args a;
    return Decode<idl::Icli_DeleteBatch_args>(
        b, a, [](TProtocol& p, auto& v) { ReadArgs(p, v); }, conf);
  };
  auto selectByIdxLimit = [&](const std::string& b) {
    idl::Icli_SelectByIdxLimit_args a;
    return Decode<idl::Icli_SelectByIdxLimit_args>(
        b, a, [](TProtocol& p, auto& v) { ReadArgs(p, v); }, conf);
  };
  auto insert = [&](const std::string& b) {
    idl::Icli_Insert_args a;
    return Decode<idl::Icli_Insert_args>(
        b, a, [](TProtocol& p, auto& v) { ReadArgs(p, v); }, conf);
  };
  const Case cases[] = {
      {"DeleteBatch ids",
       [](int n) {
         return Wire().begin().str(1, "t").i64list(2, std::vector<int64_t>(n, 1)).end().bytes();
       },
       deleteBatch, 1000, 60000},
      {"SelectByIdxLimit empty values",
       [](int n) {
         return Wire().begin().str(1, "t").strlist(3, std::vector<std::string>(n)).end().bytes();
       },
       selectByIdxLimit, 1000, 100000},
      {"Insert columns",
       [&](int n) {
         return Wire()
             .begin()
             .field(1, T_STRUCT)
             .begin()
             .str(1, "t")
             .smap(3, keys(n, std::string()))
             .end()
             .end()
             .bytes();
       },
       insert, 1000, 15000},
      {"Insert Idx",
       [&](int n) {
         return Wire()
             .begin()
             .field(1, T_STRUCT)
             .begin()
             .str(1, "t")
             .bmap(4, keys(n, int8_t{0}))
             .end()
             .end()
             .bytes();
       },
       insert, 1000, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ok = c.decode(c.bytes(c.within));
    EXPECT_FALSE(ok.has_value()) << ok->text;
    const std::string big = c.bytes(c.beyond);
    // The message stays below half the budget, so its size on the wire cannot explain the refusal;
    // what remains is the size of the decoded container.
    ASSERT_LT(big.size(), static_cast<size_t>(kBudget) / 2);
    auto f = c.decode(big);
    ASSERT_TRUE(f.has_value()) << "decoded " << c.beyond << " elements";
    EXPECT_EQ(f->kind, Failure::kTransport) << f->text;
    EXPECT_EQ(f->type, TTransportException::END_OF_FILE) << f->text;
    // The front of the text depends on the step that failed in each structure, so only the common
    // ending is compared. The size assertion before the substr keeps its start from wrapping.
    const std::string tail = "MaxMessageSize reached";
    ASSERT_GE(f->text.size(), tail.size());
    EXPECT_EQ(f->text.substr(f->text.size() - tail.size()), tail);
  }
}

// A skip that recursed once per level without a limit could exhaust the stack on input that costs
// one byte per level. Ping_args does not declare field 9, so its value goes through the skip.
TEST(CodecTest, DeepNestingIsBounded) {
  // Field 9 of Ping_args: lists nested far deeper than the skip allows.
  const int depth = 200000;
  std::string bytes = Wire().begin().field(9, T_LIST).bytes();
  for (int i = 0; i < depth; i++) bytes += "\x19";  // one list element, of type list
  idl::Icli_Ping_args a;
  auto f = DecodeArgs(bytes, a);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->type, TProtocolException::DEPTH_LIMIT);

  // Nesting within the bound is skipped.
  std::string ok = Wire().begin().field(9, T_LIST).bytes();
  // Starting at 1 writes one list fewer than the bound, and the empty list after the loop is the
  // last level. With a bound of 3 the bytes would be 19 19 00, three nested lists.
  for (int i = 1; i < kMaxSkipDepth; i++) ok += "\x19";
  // Appended with push_back because += with a string literal stops at the NUL and would add
  // nothing.
  ok.push_back('\0');    // the innermost list is empty
  ok += "\x06\x02\x0a";  // field 1 (long form, after 9), i64 5
  ok.push_back('\0');    // the stop of Ping_args
  idl::Icli_Ping_args b;
  auto g = DecodeArgs(ok, b);
  ASSERT_FALSE(g.has_value()) << g->text;
  // Reading 5 shows that the skip stopped exactly at the end of the nested value and that decoding
  // resumed at the next field.
  EXPECT_EQ(b.i, 5);

  // Structures nested in structures.
  std::string structs = Wire().begin().field(9, T_STRUCT).bytes();
  // Ids start again in each nested structure, so every 1c is field 1 of the structure opened by
  // the byte before it. No stop bytes are needed, as the limit is reached long before the end.
  for (int i = 0; i < depth; i++) structs += "\x1c";  // field +1 of type struct
  idl::Icli_Ping_args c;
  auto h = DecodeArgs(structs, c);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, TProtocolException::DEPTH_LIMIT);
}

// The message-size budget of a connection's buffered transport starts afresh
// with every message, so a long connection is not cut off after the maximum.
// (The runtime counts the bytes of the varints it reads against the budget.)
TEST(CodecTest, MessageBudgetPerMessage) {
  const int kMax = 4096;
  auto conf = std::make_shared<TConfiguration>(kMax);
  // The zigzag form of INT64_MIN is 2^64 - 1, the longest varint. One message comes to 1007 bytes,
  // so the twenty written below are about 20 KB against a budget of 4096.
  const std::vector<int64_t> ids(100, INT64_MIN);  // ten bytes each on the wire
  const std::string one = Wire().begin().str(1, "t").i64list(2, ids).end().bytes();
  ASSERT_GT(one.size(), 1000u);
  // Returns how many messages were decoded before the first exception, or -1 when one decoded to
  // other ids than were written.
  auto decodeAll = [&](bool reset) {
    // The inner buffer gets no configuration of its own, so the small budget applies to the
    // transport wrapped around it.
    auto mem = std::make_shared<TMemoryBuffer>(64 * 1024);
    for (int i = 0; i < 20; i++) {
      mem->write(reinterpret_cast<const uint8_t*>(one.data()), static_cast<uint32_t>(one.size()));
    }
    auto t = std::make_shared<CliBufferedTransport>(mem, 512, conf);
    CliProtocol p(t);
    // Declared outside the try block so that the count survives the exception that ends the loop.
    int n = 0;
    try {
      for (; n < 20; n++) {
        // Has to run before each message is read. The one transport and protocol serve all the
        // messages, so without it the bytes used by earlier ones stay charged.
        if (reset) t->ResetMessageBudget();
        idl::Icli_DeleteBatch_args a;
        ReadArgs(p, a);
        if (a.ids != ids) return -1;
      }
    } catch (const std::exception&) {
    }
    return n;
  };
  EXPECT_EQ(decodeAll(true), 20);
  EXPECT_LT(decodeAll(false), 20) << "without a reset the budget runs out";

  // A smaller budget for one message refuses a larger text before reading it.
  const std::string big = Wire().begin().str(1, std::string(1000, 'x')).end().bytes();
  auto mem = std::make_shared<TMemoryBuffer>(big.size());
  mem->write(reinterpret_cast<const uint8_t*>(big.data()), static_cast<uint32_t>(big.size()));
  auto t = std::make_shared<CliBufferedTransport>(mem, 512, conf);
  // The argument replaces the configured maximum of 4096 for this message. The text of 1000 bytes
  // would fit the configured one, so the refusal can only come from the 100 given here.
  t->ResetMessageBudget(100);
  CliProtocol p(t);
  idl::Icli_Auth_args a;
  // Written out by hand because Decode builds its own memory buffer, whereas this case needs the
  // buffered transport with its reset budget.
  try {
    ReadArgs(p, a);
    FAIL() << "decoded past the budget";
  } catch (const TTransportException& e) {
    EXPECT_EQ(std::string(e.what()), "error reading field 1: MaxMessageSize reached");
  }
}

}  // namespace
}  // namespace vask::vkcli
