// Cluster reads: rows stored on other nodes, and the local reads of the facade.
#include <gtest/gtest.h>

#include "level1/core/level1.h"
#include "level1/core/syncpos.h"
#include "level1/pos_fixture.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "sys/errcode.h"
#include "util/compress.h"

namespace vask::level1 {

namespace {

using testing::PosCluster;

// A stored row value: the envelope for a node, plain kind.
std::string Envelope(bool isLocal, std::optional<std::vector<int64_t>> uuids,
                     const std::string& row) {
  stub::DataBeen d;
  d.IsLocal = isLocal;
  d.Uuids = std::move(uuids);
  d.Value = row;
  return std::string(1, static_cast<char>(DTYPE_T)) + EncodeDataBean(d).value();
}

// The same, compressed (the kind a node that does not store the row keeps).
std::string ZEnvelope(bool isLocal, std::optional<std::vector<int64_t>> uuids,
                      const std::string& row) {
  stub::DataBeen d;
  d.IsLocal = isLocal;
  d.Uuids = std::move(uuids);
  d.Value = row;
  return std::string(1, static_cast<char>(DTYPE_Z)) +
         util::ZlibCz(EncodeDataBean(d).value()).value();
}

struct Want {
  std::optional<std::string> value;
  std::string err;  // "" no error
};

void Check(const Result<std::optional<std::string>>& got, const Want& w) {
  if (!w.err.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), w.err);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), w.value);
}

// GetValue on node 0 of rows whose envelopes name other storing nodes. Node 1
// holds its envelope without the row (answers without a value), node 2 stores
// the row.
TEST(Reads, GetValueAsksTheStoringNodesInOrder) {
  PosCluster c(3, 1, std::chrono::milliseconds(1000));
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  const int64_t a = c.id(0), b = c.id(1), d = c.id(2);
  const int64_t gone = 987654321;  // never linked: its attempts run out
  auto put = [&](int n, const std::string& k, const std::string& v) {
    ASSERT_FALSE(c.node(n).l0->Put(k, v));
  };
  struct Case {
    std::string key;
    std::string onA;  // node 0's stored value ("" absent)
    Want want;
  } cases[] = {
      {"2_0_t_local", Envelope(true, {{a, b}}, "mine"), {"mine", ""}},
      {"2_0_t_local_no_ids", Envelope(true, std::nullopt, "solo"), {"solo", ""}},
      {"2_0_t_local_empty", Envelope(true, {{a}}, ""), {"", ""}},
      {"2_0_t_local_zipped", ZEnvelope(true, {{a}}, "zipped"), {"zipped", ""}},
      // Local envelopes whose id list runs past the value or has a negative
      // length do not decode: no value.
      {"2_0_t_local_ids_cut",
       std::string("\x00\x01\x00\x00\x00\x10", 6) + "abc",
       {std::nullopt, ""}},
      {"2_0_t_local_ids_negative",
       std::string("\x00\x01\xff\xff\xff\xf8", 6) + "abc",
       {std::nullopt, ""}},
      {"2_0_t_local_head_cut", std::string("\x00\x01\x00\x00", 4), {std::nullopt, ""}},
      {"2_0_t_first", Envelope(false, {{b, d}}, ""), {std::nullopt, ""}},  // b has no value
      {"2_0_t_skip_self", Envelope(false, {{a, d}}, ""), {"row", ""}},
      {"2_0_t_only_self", Envelope(false, {{a}}, ""), {std::nullopt, ""}},
      {"2_0_t_none", Envelope(false, std::nullopt, ""), {std::nullopt, "401"}},
      {"2_0_t_gone_then_d", Envelope(false, {{gone, d}}, ""), {"row", ""}},
      {"2_0_t_all_gone", Envelope(false, {{gone}}, ""), {std::nullopt, "506"}},
      {"2_0_t_bad",
       std::string("\x7f"
                   "junk"),
       {std::nullopt, ""}},
  };
  for (const Case& k : cases) {
    put(0, k.key, k.onA);
    put(1, k.key, Envelope(false, {{b, d}}, ""));
    put(2, k.key, Envelope(true, {{b, d}}, "row"));
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    Check(c.pos(0).GetValue(k.key), k.want);
  }
  // Absent here: the store's not-found error, whatever other nodes hold.
  put(1, "2_0_t_absent", Envelope(true, {{b}}, "x"));
  Result<std::optional<std::string>> absent = c.pos(0).GetValue("2_0_t_absent");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(), c.node(0).l0->Get("2_0_t_absent").error().text());
  // pos_Get with nothing to ask.
  Check(c.pos(0).pos_Get("", {b}), {std::nullopt, "401"});
  Check(c.pos(0).pos_Get("2_0_t_first", {}), {std::nullopt, "401"});
}

// A node that stores the row answers from its store with every peer down.
TEST(Reads, LocalRowWithPeersDown) {
  PosCluster c(3, 1, std::chrono::milliseconds(500));
  ASSERT_TRUE(c.linked);
  ASSERT_TRUE(c.SetAll(sys::RUN));
  ASSERT_FALSE(c.node(0).l0->Put("2_0_t_1", Envelope(true, {{c.id(1), c.id(0)}}, "body")));
  c.node(1).Stop();
  c.node(2).Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return c.node(0).Peers() == 0; }));
  Check(c.pos(0).GetValue("2_0_t_1"), {"body", ""});
}

// The facade's local reads return what the store holds, envelopes included;
// the limited key scan yields at most `limit` keys.
TEST(Reads, LocalReads) {
  PosCluster c(1, 0);
  Level1 l1(c.node(0).node, *c.node(0).svc, nullptr, nullptr);
  const std::string env = Envelope(true, std::nullopt, "r");
  for (const auto& [k, v] :
       std::map<std::string, std::string>{{"p_a", "1"}, {"p_b", "2"}, {"p_c", env}, {"q_a", "3"}}) {
    ASSERT_FALSE(c.node(0).l0->Put(k, v));
  }
  EXPECT_EQ(l1.GetLocal("p_c").value(), env);
  EXPECT_FALSE(l1.GetLocal("p_z").ok());
  EXPECT_EQ(l1.GetLocalLike("p_").value(),
            (std::map<std::string, std::string>{{"p_a", "1"}, {"p_b", "2"}, {"p_c", env}}));
  EXPECT_EQ(l1.GetLocalKeysLike("p_").value(), (std::vector<std::string>{"p_a", "p_b", "p_c"}));
  struct {
    std::string prefix;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {{"p_", 1, {"p_a"}},
               {"p_", 2, {"p_a", "p_b"}},
               {"p_", 10, {"p_a", "p_b", "p_c"}},
               {"r_", 1, {}},
               {"p_", 0, {}},
               {"q_", 1, {"q_a"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix + " " + std::to_string(k.limit));
    EXPECT_EQ(l1.GetLocalKeysLikeLimit(k.prefix, k.limit).value(), k.want);
  }
}

}  // namespace
}  // namespace vask::level1
