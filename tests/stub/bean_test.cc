// The shared beans in the compact protocol: required fields, presence and the
// fields each structure writes.
#include "stub/bean.h"

#include <gtest/gtest.h>

#include "compact_writer.h"
#include "util/bounded_alloc.h"
#include "util/thrift_codec.h"

namespace vask::stub {
namespace {

using vask::testing::CompactWriter;
using vask::testing::TopFieldIds;

// Returns the error text of decoding bytes into a fresh T, and the decoded value is thrown away.
// An empty result means success, which is what the truncation and huge length tests rely on. T
// appears only inside the body, so each instantiation has the same signature and can be stored as
// a plain function pointer.
template <class T>
std::string DecodeError(const std::string& bytes) {
  T v;
  return util::TDecode(bytes, v).text();
}

TEST(BeanTest, RequiredFieldTexts) {
  struct Case {
    const char* name;
    std::string err;
    const char* want;
  };
  // Where two required fields are missing, the expected text names the one with the lower id:
  // without Limit (2) and Err (11), Limit is reported. A field 1 sent as i64 instead of a string
  // counts as not set, so a wrong type surfaces as a missing field.
  const Case cases[] = {
      {"TableStub without ID", DecodeError<TableStub>(CompactWriter().Str(1, "t").Finish()),
       "Required field ID is not set"},
      {"TableStub without 1 and 2", DecodeError<TableStub>(CompactWriter().Finish()),
       "Required field Tablename is not set"},
      {"TableStub field 1 as i64",
       DecodeError<TableStub>(CompactWriter().I64(1, 5).I64(2, 1).Finish()),
       "Required field Tablename is not set"},
      {"TableParam without limit and err",
       DecodeError<TableParam>(
           CompactWriter().I64(1, 0).Str(3, "t").Str(4, "i").Str(9, "k").I64(10, 0).Finish()),
       "Required field Limit is not set"},
      {"TableParam without err",
       DecodeError<TableParam>(CompactWriter()
                                   .I64(1, 0)
                                   .I64(2, 0)
                                   .Str(3, "t")
                                   .Str(4, "i")
                                   .Str(9, "k")
                                   .I64(10, 0)
                                   .Finish()),
       "Required field Err is not set"},
      {"MqBean without topic", DecodeError<MqBean>(CompactWriter().I64(2, 1).Finish()),
       "Required field Topic is not set"},
      {"MqBean without 1 and 2", DecodeError<MqBean>(CompactWriter().Finish()),
       "Required field Topic is not set"},
      {"MergeBean without list", DecodeError<MergeBean>(CompactWriter().Finish()),
       "Required field BeanList is not set"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;
}

TEST(BeanTest, TableParamReportsEachMissingRequiredField) {
  struct Req {
    int16_t id;
    bool isString;
    const char* name;
  };
  // The ids skip 5 to 8 because those fields are optional and their absence is no error.
  const Req order[] = {{1, false, "Start"},  {2, false, "Limit"},   {3, true, "TableName"},
                       {4, true, "IdxName"}, {9, true, "TopicKey"}, {10, false, "Seq"},
                       {11, true, "Err"}};
  // Each round writes six of the seven required fields, so the text can only be right if it names
  // the one left out.
  for (const Req& missing : order) {
    CompactWriter w;
    for (const Req& r : order) {
      if (r.id == missing.id) continue;
      if (r.isString) {
        w.Str(r.id, "x");
      } else {
        w.I64(r.id, 1);
      }
    }
    EXPECT_EQ(DecodeError<TableParam>(w.Finish()),
              std::string("Required field ") + missing.name + " is not set");
  }
}

// An encoded struct ends with a stop byte, so each shorter prefix, the empty one included, is
// incomplete and has to give an error. Optional fields are filled in so that the cuts also fall
// inside nested structs, lists and maps.
TEST(BeanTest, EveryTruncationFails) {
  TableParam tp;
  tp.TableName = "t";
  tp.__set_IdxValues({"a", ""});
  TableStub row;
  row.Tablename = "t";
  row.ID = 9;
  row.__set_Field({{"c", "v"}});
  tp.__set_Stub(row);
  tp.__set_StubArray({row, row});
  tp.__set_Ids({1, 2});
  MqBean mq;
  mq.Topic = "topic";
  mq.__set_Msg("m");
  MergeBean mb;
  mb.BeanList = {"f1", "f2"};
  IdxStub idx;
  idx.__set_IdxMap({{"i", "2_1_k"}});

  auto sweep = [](const std::string& whole, auto decode, const char* what) {
    // The whole encoding must decode first, otherwise failing prefixes would prove nothing. A
    // failed ASSERT leaves only this lambda, so the later sweeps still run.
    ASSERT_TRUE(decode(whole).empty()) << what;
    for (size_t n = 0; n < whole.size(); n++) {
      EXPECT_FALSE(decode(whole.substr(0, n)).empty()) << what << " prefix " << n;
    }
  };
  sweep(util::TEncode(tp).value(), DecodeError<TableParam>, "TableParam");
  sweep(util::TEncode(row).value(), DecodeError<TableStub>, "TableStub");
  sweep(util::TEncode(mq).value(), DecodeError<MqBean>, "MqBean");
  sweep(util::TEncode(mb).value(), DecodeError<MergeBean>, "MergeBean");
  // IdxStub decodes without any known field, so its prefixes must fail on the missing bytes
  // themselves and not on a required field check.
  sweep(util::TEncode(idx).value(), DecodeError<IdxStub>, "IdxStub");
}

TEST(BeanTest, TableParamWritesRequiredAndPresentFields) {
  TableParam tp;
  EXPECT_EQ(TopFieldIds(util::TEncode(tp).value()), (std::vector<int16_t>{1, 2, 3, 4, 9, 10, 11}));
  // Setting an empty list still marks the field present, which adds id 8 between 4 and 9.
  tp.__set_StubArray({});
  EXPECT_EQ(TopFieldIds(util::TEncode(tp).value()),
            (std::vector<int16_t>{1, 2, 3, 4, 8, 9, 10, 11}));
  TableParam back;
  // The result of TDecode converts to true on error, so ASSERT_FALSE here means the decoding
  // succeeded.
  ASSERT_FALSE(util::TDecode(util::TEncode(tp).value(), back));
  EXPECT_TRUE(back.__isset.StubArray);
  EXPECT_TRUE(back.StubArray.empty());
  EXPECT_FALSE(back.__isset.Stub);  // an absent row reads back as no row
}

TEST(BeanTest, AbsentOptionalsStayAbsent) {
  TableStub ts;
  ts.Tablename = "t";
  ts.ID = 3;
  TableStub back;
  ASSERT_FALSE(util::TDecode(util::TEncode(ts).value(), back));
  EXPECT_FALSE(back.__isset.Idx);
  // Encoding the decoded copy, not the original, shows that reading did not mark an optional field
  // as present.
  EXPECT_EQ(TopFieldIds(util::TEncode(back).value()), (std::vector<int16_t>{1, 2}));

  MqBean mq;
  ASSERT_FALSE(util::TDecode(CompactWriter().Str(1, "topic").I64(2, 9).Finish(), mq));
  EXPECT_FALSE(mq.__isset.Msg);

  MergeBean empty;
  // The required list is written even when it is empty.
  EXPECT_EQ(TopFieldIds(util::TEncode(empty).value()), (std::vector<int16_t>{1}));
}

TEST(BeanTest, UnknownFieldsAreSkipped) {
  TableStub ts;
  // Ids run 40, 1, 41, 2, so known fields must be recognised after unknown ones and out of order.
  // The compact protocol keeps a bool's value in the field header, so skipping field 41 must not
  // consume a further byte.
  ASSERT_FALSE(
      util::TDecode(CompactWriter().I64(40, 1).Str(1, "t").Bool(41, true).I64(2, 7).Finish(), ts));
  EXPECT_EQ(ts.Tablename, "t");
  EXPECT_EQ(ts.ID, 7);
  IdxStub idx;
  EXPECT_FALSE(util::TDecode(CompactWriter().Str(9, "x").Finish(), idx));
  EXPECT_FALSE(idx.__isset.IdxMap);
}

TEST(BeanTest, PresentButEmptyIsWritten) {
  TableStub ts;
  ts.__set_Field({});
  TableStub back;
  ASSERT_FALSE(util::TDecode(util::TEncode(ts).value(), back));
  EXPECT_TRUE(back.__isset.Field);
  EXPECT_FALSE(back.__isset.Idx);
}

// Six bytes announcing a first field of 2^31 - 1 bytes fail for every bean
// without reserving the announced size.
TEST(BeanTest, HugeDeclaredLengthFailsWithoutAllocating) {
  // 0x18 is id delta 1 with type 8, binary. The varint ff ff ff ff 07 gives 28 one bits plus 7 <<
  // 28, which is 2^31 - 1. Field 1 is a string in TableStub and MqBean but an i64 in TableParam,
  // so the length is met both when reading a value and when skipping a mismatched one.
  const std::string bytes("\x18\xff\xff\xff\xff\x07", 6);
  const std::pair<const char*, std::string (*)(const std::string&)> beans[] = {
      {"TableParam", DecodeError<TableParam>}, {"TableStub", DecodeError<TableStub>},
      {"IdxStub", DecodeError<IdxStub>},       {"MqBean", DecodeError<MqBean>},
      {"MergeBean", DecodeError<MergeBean>},
  };
  for (const auto& [name, decode] : beans) {
    std::string text;
    // The limit is 64 MiB, far below the announced 2 GiB.
    EXPECT_TRUE(vask::testing::RunsWithin(
        64 << 20, [&] { return decode(bytes); }, &text))
        << name;
    EXPECT_FALSE(text.empty()) << name;  // and the decoding failed
  }
}

}  // namespace
}  // namespace vask::stub
