#include "level1/core/vklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <thread>

#include "key/key.h"
#include "level1/batch_log.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "sys/errcode.h"
#include "sys/failpoint.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::level1 {
namespace {

constexpr int64_t kSec = 1000000000;
const std::string kMarkerValue = "a||||b||||\x00\x00\x00\x10||||";

// In-memory log files with the real ones' rules: the newest time and its txid
// follow only later times; the cache log drains whole.
class FakeFiles : public LogFiles {
 public:
  Error AppendBinLog(std::string_view record, int64_t t) override {
    if (failBin) return Error::Text("disk full");
    bin.append(record);
    if (t > lastTime) {
      lastTime = t;
      lastTxid = pimo::BytesToInt64(record.substr(16, 8));
    }
    return Error();
  }
  int64_t LastTime() override { return lastTime; }
  int64_t LastTxid() override { return lastTxid; }
  Num FileAfter(int64_t t) override {
    for (size_t i = 0; i < rotated.size(); i++) {
      if (rotated[i].first > t) return Num{rotated[i].first, static_cast<int32_t>(i + 1), {}};
    }
    return Num{};
  }
  Result<std::string> ReadRotated(int32_t n) override {
    if (n < 1 || static_cast<size_t>(n) > rotated.size() || rotated[n - 1].second.empty()) {
      return Error::Code(sys::ERR_FILENOTEXIST);
    }
    return rotated[n - 1].second;
  }
  Result<std::string> ReadLiveGzip() override { return util::GzipWrite(bin); }
  Error AppendCache(std::string_view body, int64_t, int64_t) override {
    cache.append("||||").append(body);
    return Error();
  }
  // As the real log: drained only as far as replayed.
  Error ReplayCache(const std::function<Replayed(std::string_view)>& replay) override {
    if (cache.empty()) return Error();
    Replayed r = replay(cache);
    cache.erase(0, r.err ? r.bytes : cache.size());
    return r.err;
  }

  std::string bin, cache;
  int64_t lastTime = 0, lastTxid = 0;
  bool failBin = false;
  std::vector<std::pair<int64_t, std::string>> rotated;  // rotation time, gzip bytes
};

class FakeStore : public KVStore {
 public:
  Error Batch(const db::KV& puts, const std::vector<std::string>& dels) override {
    batches.push_back(puts);
    for (const auto& [k, v] : puts) {
      if (k == failKey) return Error::Text("store failed");
      if (k == throwKey) throw std::bad_alloc();
    }
    for (const auto& [k, v] : puts) of(k)[k] = v;
    for (const auto& k : dels) of(k).erase(k);
    return Error();
  }
  Error Put(const std::string& k, const std::string& v) override {
    of(k)[k] = v;
    return Error();
  }
  Result<std::string> Get(const std::string& k) override {
    gets++;
    auto it = of(k).find(k);
    if (it == of(k).end()) return Error::Text("not found");
    return it->second;
  }
  Error Del(const std::string& k) override {
    of(k).erase(k);
    return Error();
  }
  Result<std::vector<std::string>> KeysPrefix(const std::string& p) override {
    std::vector<std::string> out;
    for (const auto& [k, v] : of(p)) {
      if (k.starts_with(p)) out.push_back(k);
    }
    return out;
  }
  // The store's data; the applied marks (key::KeyLevel1.Applied) apart.
  std::map<std::string, std::string> kv;
  std::map<std::string, std::string> marks;
  std::string failKey;
  std::string throwKey;
  std::vector<db::KV> batches;  // the puts of every Batch call
  int64_t gets = 0;             // Get calls

 private:
  std::map<std::string, std::string>& of(const std::string& k) {
    return k.starts_with(key::KeyLevel1.AppliedPrefix()) ? marks : kv;
  }
};

// Records what was answered to whom.
class FakePeers : public PeerLink {
 public:
  Result<LogDataBean> Request(int64_t, const LogDataBean&, std::chrono::nanoseconds) override {
    return Error::Code(sys::ERR_NODE_NOFOUND);
  }
  Error Answer(int64_t uuid, int64_t id, const LogDataBean& ans) override {
    answers.push_back({uuid, id, ans});
    return Error();
  }
  struct A {
    int64_t uuid, id;
    LogDataBean ldb;
  };
  std::vector<A> answers;
};

struct Rec {
  int64_t t, txid;
  BatchPacket batch;
};

// Reads binary-log bytes by their own framing (independent of the code under
// test's walker).
std::vector<Rec> Walk(std::string_view bs) {
  std::vector<Rec> out;
  size_t p = 0;
  while (p < bs.size()) {
    EXPECT_EQ(bs.substr(p, 4), "||||") << "no marker at " << p;
    const int32_t L = pimo::BytesToInt32(bs.substr(p + 4, 4));
    EXPECT_GE(L, 20);
    EXPECT_LE(p + 4 + L, bs.size());
    if (bs.substr(p, 4) != "||||" || L < 20 || p + 4 + L > bs.size()) break;
    auto packet = pimo::SnappyDecode(bs.substr(p + 24, L - 20));
    EXPECT_TRUE(packet.ok());
    auto bp = DecodeBatchPacket(packet.ok() ? *packet : std::string());
    out.push_back({pimo::BytesToInt64(bs.substr(p + 8, 8)),
                   pimo::BytesToInt64(bs.substr(p + 16, 8)), bp.ok() ? *bp : BatchPacket()});
    p += 4 + L;
  }
  return out;
}

std::string Record(int64_t t, int64_t txid, std::map<std::string, std::string> puts,
                   std::vector<std::string> dels = {}) {
  batchLog b;
  b.timenano = t;
  b.txid = txid;
  b.batch.__set_Kvmap(std::move(puts));
  b.batch.__set_Dels(std::move(dels));
  return b.toBuffer().value();
}

std::string Gz(const std::string& s) { return util::GzipWrite(s).value(); }

PonBean Bean(int64_t txid, std::map<std::string, std::string> puts,
             std::vector<std::string> dels = {}) {
  PonBean pb;
  pb.Txid = txid;
  pb.Batch.__set_Kvmap(std::move(puts));
  pb.Batch.__set_Dels(std::move(dels));
  pb.__isset.Batch = true;
  return pb;
}

class VklogTest : public ::testing::Test {
 protected:
  VklogTest() {
    node.UUID.store(7);
    node.localClock = [this] { return now; };
  }
  sys::Node node;
  int64_t now = 1700000000 * kSec;
  FakeFiles files;
  FakeStore store;
  FakePeers peers;
  LogAdmin vk{node, files, store, &peers, nullptr, nullptr};
};

TEST_F(VklogTest, CommittedBatchLogsPlainValuesAndStoresEnvelopes) {
  store.kv["2_0_t_id_9"] = "old";
  PonBean pb = Bean(41, {{"2_0_t_id_1", kMarkerValue}, {"2_2_t_id", "x"}}, {"2_0_t_id_9"});
  ASSERT_FALSE(vk.writePonBean(5 * kSec, pb));

  auto recs = Walk(files.bin);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].t, 5 * kSec);
  EXPECT_EQ(recs[0].txid, 41);
  EXPECT_EQ(recs[0].batch.Kvmap.at("2_0_t_id_1"), kMarkerValue);  // not wrapped in the log
  EXPECT_EQ(store.kv.count("2_0_t_id_9"), 0u);
  EXPECT_EQ(store.kv.at("2_2_t_id"), "x");
  auto row = decodeDataBeen(store.kv.at("2_0_t_id_1"));
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->IsLocal);
  EXPECT_EQ(row->Value, kMarkerValue);
  EXPECT_EQ(store.kv.at("2_0_t_id_1")[0], DTYPE_T);
  EXPECT_EQ(pb.Batch.Kvmap.at("2_0_t_id_1"), kMarkerValue);  // the caller's batch unchanged

  // Named storing nodes without this one: compressed, not local.
  pb.__set_ExecNode({1, 2});
  pb.Txid = 42;
  ASSERT_FALSE(vk.writePonBean(6 * kSec, pb));
  EXPECT_EQ(store.kv.at("2_0_t_id_1")[0], DTYPE_Z);
  row = decodeDataBeen(store.kv.at("2_0_t_id_1"));
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->IsLocal);
  EXPECT_EQ(row->Uuids, (std::vector<int64_t>{1, 2}));
}

TEST_F(VklogTest, BinaryLogFailureLeavesTheStoreAlone) {
  files.failBin = true;
  EXPECT_TRUE(vk.writePonBean(kSec, Bean(1, {{"2_9", "v"}})));
  EXPECT_TRUE(vk.writeKV("2_2_c", 2, pimo::Int64ToBytes(5)));
  EXPECT_TRUE(store.kv.empty());
}

TEST_F(VklogTest, WriteKVLogsThenPutsPlain) {
  ASSERT_FALSE(vk.writeKV("2_2_c_id", 77, pimo::Int64ToBytes(12)));
  auto recs = Walk(files.bin);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].txid, 77);
  EXPECT_EQ(recs[0].t, now);
  EXPECT_EQ(recs[0].batch.Kvmap.at("2_2_c_id"), pimo::Int64ToBytes(12));
  EXPECT_EQ(store.kv.at("2_2_c_id"), pimo::Int64ToBytes(12));
}

// The age rule: with this node's newest record at T, a record 3 s older is
// applied again, one 4 s older is skipped; so is the applied count.
TEST_F(VklogTest, ImportAgeRule) {
  files.lastTime = 1000 * kSec + 999999999;  // whole seconds: 1000
  const std::string data = Record(996 * kSec + 500000000, 1, {{"2_a", "4 s older"}}) +
                           Record(997 * kSec, 2, {{"2_b", kMarkerValue}}) +
                           Record(1005 * kSec, 3, {{"2_c", "newer"}});
  ASSERT_FALSE(vk.parseGzfile(Gz(data), ""));
  EXPECT_EQ(store.kv.count("2_a"), 0u);
  EXPECT_EQ(store.kv.at("2_b"), kMarkerValue);
  EXPECT_EQ(store.kv.at("2_c"), "newer");
  EXPECT_EQ(vk.SyncCount(), 2);
  // Applied records are logged again with their own times and ids.
  auto recs = Walk(files.bin);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].txid, 2);
  EXPECT_EQ(recs[0].t, 997 * kSec);
  EXPECT_EQ(recs[1].txid, 3);
}

// A coordinator killed after its own write of q (which deletes p's key) and
// before any confirmation holds q alone. Its catch-up pull then brings the
// peer's log, whose overlap with this node's newest records holds p again:
// p must not be applied a second time over q (the key came back on this node
// only), while the peer's records this node lacks still are.
TEST_F(VklogTest, PullNeverAppliesAgainABatchThisNodeLogged) {
  std::vector<int64_t> applied;
  vk.applied = [&](int64_t txid) { applied.push_back(txid); };
  ASSERT_FALSE(vk.writePonBean(96 * kSec + 999999000, Bean(1, {{"2_9_p", "p"}})));
  ASSERT_FALSE(vk.writePonBean(100 * kSec, Bean(2, {{"2_9_q", "q"}}, {"2_9_p"})));

  // The peer logged p at its own time, a little later: inside the overlap
  // (3 s before this node's newest second) although this node's own record of
  // p lies just before it. And batches of its own this node never got.
  const std::string peerLog = Record(99 * kSec, 5, {{"2_old", "in the overlap"}}) +
                              Record(97 * kSec + 1000, 1, {{"2_9_p", "p"}}) +
                              Record(100 * kSec + 100, 3, {{"2_x", "x"}});
  ASSERT_FALSE(vk.parseGzfile(Gz(peerLog), "", true));

  EXPECT_EQ(store.kv.count("2_9_p"), 0u) << "p's put applied again after q's delete";
  EXPECT_EQ(store.kv.at("2_9_q"), "q");
  EXPECT_EQ(store.kv.at("2_x"), "x");
  std::vector<int64_t> logged;
  for (const Rec& r : Walk(files.bin)) logged.push_back(r.txid);
  EXPECT_EQ(logged, (std::vector<int64_t>{1, 2, 5, 3}));
  // Both count as this node's: a later resend of either is refused.
  EXPECT_NE(std::find(applied.begin(), applied.end(), 1), applied.end());
  EXPECT_NE(std::find(applied.begin(), applied.end(), 3), applied.end());
}

// A batch this node logged but whose store write failed is not in place: a
// peer's copy of it is applied, and the catch-up asks from the newest record
// the store holds. Pruned marks leave the old records counted as held.
TEST_F(VklogTest, PullSkipsOnlyBatchesTheStoreHolds) {
  ASSERT_FALSE(vk.writePonBean(96 * kSec, Bean(1, {{"2_9_p", "p"}})));
  store.failKey = "2_9_q";
  ASSERT_TRUE(vk.writePonBean(100 * kSec, Bean(2, {{"2_9_q", "q"}})));
  store.failKey.clear();
  EXPECT_TRUE(vk.holds(96 * kSec, 1));
  EXPECT_FALSE(vk.holds(100 * kSec, 2));
  EXPECT_EQ(vk.NewestHeld(), (std::pair<int64_t, int64_t>{96 * kSec, 1}));

  store.kv["2_9_p"] = "newer";  // p's own record must not be applied again
  const std::string peerLog =
      Record(96 * kSec + 5, 1, {{"2_9_p", "p"}}) + Record(99 * kSec, 2, {{"2_9_q", "q"}});
  ASSERT_FALSE(vk.parseGzfile(Gz(peerLog), "", true));
  EXPECT_EQ(store.kv.at("2_9_p"), "newer");
  EXPECT_EQ(store.kv.at("2_9_q"), "q") << "a batch the store never got was skipped";
  EXPECT_EQ(vk.NewestHeld().second, 2);

  // Far later: the marks below the catch-up's window go, the records stay held.
  ASSERT_FALSE(vk.writePonBean(1000 * kSec, Bean(3, {{"2_9_r", "r"}})));
  vk.PruneApplied();
  EXPECT_EQ(store.marks.size(), 1u);
  EXPECT_TRUE(vk.holds(96 * kSec, 1));
  EXPECT_TRUE(vk.holds(1000 * kSec, 3));
  EXPECT_FALSE(vk.holds(1000 * kSec, 4));
}

// A coordinator whose clock runs far ahead moves this node's newest log time,
// and with it the held floor, past the records of the others. A record logged
// whose store write then failed (an error or a throw), before or after that
// move, is still not held: the catch-up applies the peer's copy of it.
TEST_F(VklogTest, FailedStoreWriteStaysUnheldWhenAnAheadClockRaisesTheFloor) {
  struct Case {
    const char* name;
    bool throws;     // the store write throws instead of failing
    bool failFirst;  // the failed write comes before the ahead record
  };
  const Case cases[] = {
      {"fails after the ahead record", false, false},
      {"fails before the ahead record", false, true},
      {"throws after the ahead record", true, false},
  };
  int64_t base = 0, txid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 2000 * kSec;
    const int64_t failedTx = ++txid, aheadTx = ++txid;
    const std::string key = "2_9_lost_" + std::to_string(failedTx);
    auto fail = [&] {
      (c.throws ? store.throwKey : store.failKey) = key;
      if (c.throws) {
        EXPECT_THROW((void)vk.writePonBean(base, Bean(failedTx, {{key, "v"}})), std::bad_alloc);
      } else {
        EXPECT_TRUE(vk.writePonBean(base, Bean(failedTx, {{key, "v"}})));
      }
      store.failKey.clear();
      store.throwKey.clear();
    };
    auto ahead = [&] {
      ASSERT_FALSE(vk.writePonBean(base + 500 * kSec, Bean(aheadTx, {{"2_9_ahead", "a"}})));
      vk.PruneApplied();
    };
    if (c.failFirst) {
      fail();
      ahead();
    } else {
      ahead();
      fail();
    }
    vk.PruneApplied();
    EXPECT_FALSE(vk.holds(base, failedTx));
    EXPECT_TRUE(vk.holds(base + 500 * kSec, aheadTx));

    // The peer logged it at the same time; the catch-up walks from the
    // newest record held, which is the ahead one.
    ASSERT_FALSE(vk.parseGzfile(Gz(Record(base, failedTx, {{key, "v"}}) +
                                   Record(base + 500 * kSec, aheadTx, {{"2_9_ahead", "a"}})),
                                "", true));
    ASSERT_EQ(store.kv.count(key), 1u) << "the catch-up skipped a batch the store never got";
    EXPECT_TRUE(vk.holds(base, failedTx));
  }
}

// End time "2024-03-01 08:00:00" is UTC+8, i.e. 2024-03-01T00:00:00Z, whatever
// the process's zone.
TEST_F(VklogTest, ImportEndTimeIsUtcPlus8) {
  const int64_t endUtc = 1709251200;  // 2024-03-01T00:00:00Z
  const std::string data = Record((endUtc - 1) * kSec, 1, {{"2_a", "1"}}) +
                           Record(endUtc * kSec + 999, 2, {{"2_b", "2"}}) +
                           Record((endUtc + 1) * kSec, 3, {{"2_c", "3"}}) +
                           Record((endUtc - 5) * kSec, 4, {{"2_d", "4"}});
  struct Case {
    std::string end;
    std::set<std::string> keys;
  } cases[] = {
      {"2024-03-01 08:00:00", {"2_a", "2_b"}},
      {"", {"2_a", "2_b", "2_c", "2_d"}},
      {"not a time", {"2_a", "2_b", "2_c", "2_d"}},
      {"2024-03-01 07:59:59", {"2_a"}},
  };
  for (const Case& c : cases) {
    store.kv.clear();
    files.lastTime = 0;
    ASSERT_FALSE(vk.parseGzfile(Gz(data), c.end)) << c.end;
    std::set<std::string> got;
    for (const auto& [k, v] : store.kv) got.insert(k);
    EXPECT_EQ(got, c.keys) << c.end;
  }
}

TEST_F(VklogTest, ForcedImportLimit) {
  files.lastTime = 10000 * kSec;  // every record is old: no age test when forced
  std::string data;
  for (int i = 1; i <= 5; i++) data += Record(i * kSec, i, {{"2_k" + std::to_string(i), "v"}});
  struct Case {
    int64_t limit;
    size_t applied;
  } cases[] = {{2, 3}, {0, 5}, {1, 2}, {9, 5}};
  for (const Case& c : cases) {
    store.kv.clear();
    const int64_t before = vk.SyncCount();
    ASSERT_FALSE(vk.ForcedCoverageParseGzfile(Gz(data), "", c.limit));
    EXPECT_EQ(store.kv.size(), c.applied) << "limit " << c.limit;
    EXPECT_EQ(vk.SyncCount() - before, static_cast<int64_t>(c.applied));
  }
  // An ordinary import of the same old data applies nothing and succeeds.
  store.kv.clear();
  ASSERT_FALSE(vk.parseGzfile(Gz(data), ""));
  EXPECT_TRUE(store.kv.empty());
}

// Imports are untrusted: only table keys are put, only table or cleanup keys
// deleted; anything else refuses the record with "522".
TEST_F(VklogTest, ImportRefusesKeysOutsideTheTables) {
  struct Case {
    std::map<std::string, std::string> puts;
    std::vector<std::string> dels;
    bool ok;
  } cases[] = {
      {{{"2_0_t_id_1", "r"}}, {"3_2_5"}, true},
      {{{"2_5_t", "def"}}, {"2_1_x"}, true},
      {{{"1_2_99", "back"}}, {}, false},
      {{{"0_0_UUID", "x"}}, {}, false},
      {{}, {"1_4_seq_"}, false},
      {{}, {"3_1_del"}, false},
  };
  for (const Case& c : cases) {
    store.kv.clear();
    Error e = vk.parseGzfile(Gz(Record(kSec, 1, c.puts, c.dels)), "");
    EXPECT_EQ(e.ok(), c.ok) << e.text();
    if (!c.ok) {
      EXPECT_EQ(e.text(), "522");
      EXPECT_TRUE(store.kv.empty());
    }
  }
  // A pulled file is a peer's log and is applied as it is (a transaction this
  // node has not logged: the imports above logged txid 1).
  ASSERT_FALSE(vk.parseGzfile(Gz(Record(kSec, 7, {{"1_2_99", "b"}})), "", true));
  EXPECT_EQ(store.kv.at("1_2_99"), "b");
}

TEST_F(VklogTest, ImportResultRule) {
  std::string bad = Record(kSec, 9, {{"2_x", "y"}});
  bad[30] ^= 0x55;  // spoil the Snappy payload, keep the framing
  bad.resize(bad.size() - 1);
  bad[7] = static_cast<char>(bad[7] - 1);
  const std::string good = Record(2 * kSec, 1, {{"2_g", "v"}});
  struct Case {
    std::string data;
    std::string err;  // "" = success
    bool applied;
  } cases[] = {
      {bad + good, "", true},                           // forgiven by a later applied record
      {good + bad, "522", true},                        // the last one was bad
      {good + "||||\x00\x00\x00\x05", "522", true},     // L below 20
      {good + "xxxx", "522", true},                     // no marker
      {good.substr(0, good.size() - 1), "522", false},  // runs past the end
  };
  for (const Case& c : cases) {
    store.kv.clear();
    Error e = vk.parseGzfile(Gz(c.data), "");
    EXPECT_EQ(e.text(), c.err.empty() ? "" : c.err);
    EXPECT_EQ(e.ok(), c.err.empty());
    EXPECT_EQ(store.kv.count("2_g"), c.applied ? 1u : 0u);
  }
  EXPECT_TRUE(vk.parseGzfile("not gzip", ""));
}

TEST_F(VklogTest, BackLogABA) {
  PonBean pb = Bean(123, {{"2_0_t_id_1", kMarkerValue}});
  pb.__set_ExecNode({1, 2, 3});
  vk.WriteBackLog(pb, {11, 22, 11});
  const std::string key = "1_2_123";
  ASSERT_TRUE(store.kv.count(key));
  const std::string created = store.kv.at(key).substr(0, 8);
  EXPECT_EQ(pimo::BytesToInt64(created), now);

  auto e = vk.GetPonBeanByBack(key);
  ASSERT_FALSE(e.err) << e.err.text();
  EXPECT_EQ(e.ids, (std::vector<int64_t>{11, 22, 11}));
  EXPECT_EQ(e.pb.Batch.Kvmap.at("2_0_t_id_1"), kMarkerValue);
  EXPECT_EQ(e.pb.ExecNode, (std::vector<int64_t>{1, 2, 3}));

  now += 5 * kSec;
  EXPECT_FALSE(vk.RemoveBackLogUUid(123, 11));
  e = vk.GetPonBeanByBack(key);
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.ids, (std::vector<int64_t>{22}));
  EXPECT_EQ(store.kv.at(key).substr(0, 8), created);  // creation time kept
  EXPECT_FALSE(vk.RemoveBackLogUUid(123, 99));        // not listed: nothing
  EXPECT_FALSE(vk.RemoveBackLogUUid(124, 22));        // no record: nothing
  EXPECT_FALSE(vk.RemoveBackLogUUid(123, 22));
  EXPECT_EQ(store.kv.count(key), 0u);
}

// The coordinator's commit: the batch and the back-log record naming every
// peer are one store write, so a crash leaves both or neither.
TEST_F(VklogTest, CoordinatorCommitAndBackLogAreOneStoreWrite) {
  PonBean first = Bean(77, {{"2_0_t_id_1", kMarkerValue}, {"2_x", "v"}}, {"2_old"});
  first.IsFirst = true;
  first.__set_ExecNode({7, 8, 9});
  store.kv["2_old"] = "gone";
  const PonBean given = first;
  ASSERT_FALSE(vk.commitWithBackLog(now, first, {8, 9}));
  EXPECT_EQ(first, given);  // its resend form was made in place and undone

  ASSERT_EQ(store.batches.size(), 1u);
  EXPECT_EQ(store.batches[0].count("1_2_77"), 1u);
  EXPECT_EQ(store.batches[0].count("2_0_t_id_1"), 1u);
  EXPECT_EQ(store.kv.count("2_old"), 0u);
  ASSERT_EQ(Walk(files.bin).size(), 1u);
  EXPECT_EQ(Walk(files.bin)[0].txid, 77);

  // The record resends the batch as given (not enveloped), in its resend form.
  auto e = vk.GetPonBeanByBack("1_2_77");
  ASSERT_FALSE(e.err) << e.err.text();
  EXPECT_EQ(e.ids, (std::vector<int64_t>{8, 9}));
  EXPECT_TRUE(e.pb.IsFirst && e.pb.IsVerify && e.pb.DoCommit);
  EXPECT_EQ(e.pb.Pbtime, pimo::Int64ToBytes(now));
  EXPECT_EQ(e.pb.Batch.Kvmap.at("2_0_t_id_1"), kMarkerValue);
  EXPECT_EQ(e.pb.Batch.Dels, (std::vector<std::string>{"2_old"}));
  EXPECT_EQ(e.pb.ExecNode, (std::vector<int64_t>{7, 8, 9}));

  // No peer: no record is left once the batch is logged.
  ASSERT_FALSE(vk.commitWithBackLog(6 * kSec, Bean(78, {{"2_y", "w"}}), {}));
  EXPECT_EQ(store.kv.count("1_2_78"), 0u);
  EXPECT_EQ(store.kv.at("2_y"), "w");
  EXPECT_EQ(Walk(files.bin).size(), 2u);

  // A failed store write leaves neither the batch nor its record.
  store.failKey = "2_z";
  EXPECT_TRUE(vk.commitWithBackLog(7 * kSec, Bean(79, {{"2_z", "1"}, {"2_q", "2"}}), {8}));
  EXPECT_EQ(store.kv.count("1_2_79"), 0u);
  EXPECT_EQ(store.kv.count("2_q"), 0u);
  // A failed binary-log write (after the store write): the batch stays in
  // the store with its record, and the next start logs it.
  store.failKey.clear();
  files.failBin = true;
  EXPECT_TRUE(vk.commitWithBackLog(8 * kSec, Bean(80, {{"2_r", "1"}}), {8}));
  EXPECT_EQ(store.kv.count("1_2_80"), 1u);
  EXPECT_EQ(store.kv.count("2_r"), 1u);
  files.failBin = false;
  LogAdmin again{node, files, store, &peers, nullptr, nullptr};
  EXPECT_EQ(again.RecoverTail().logged, 1);
  ASSERT_EQ(Walk(files.bin).size(), 3u);
  EXPECT_EQ(Walk(files.bin)[2].txid, 80);
  EXPECT_EQ(store.kv.count("1_2_80"), 1u);  // still owed to peer 8
}

// The resend form encoded in place gives the bytes of the copy's encoding,
// and leaves the message as it was: every flag and pbtime state.
TEST(BackLogFormTest, EncodedInPlaceAsFromACopy) {
  PonBean plain = Bean(5, {{"2_0_t_1", "row"}, {"2_1_i", "1"}}, {"2_d"});
  plain.Fromuuid = 3;
  plain.__set_ExecNode({3, 4});
  PonBean flagged = plain;
  flagged.IsFirst = true;
  flagged.IsVerify = true;
  flagged.DoCommit = true;
  PonBean timed = plain;
  timed.IsPass = true;
  timed.__set_Pbtime("earlier!");
  PonBean emptyTime = plain;
  emptyTime.__set_Pbtime("");
  PonBean noBatch;
  noBatch.Txid = 6;
  for (const PonBean& c : {plain, flagged, timed, emptyTime, noBatch}) {
    SCOPED_TRACE(c.Txid);
    const int64_t t = 1700000000 * kSec + c.Txid;
    auto want = util::TEncode(LogAdmin::BackLogForm(c, t));
    ASSERT_TRUE(want.ok());
    PonBean pb = c;
    auto got = LogAdmin::EncodeBackLogForm(pb, t);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(pb, c);
    EXPECT_EQ(pb.__isset.Pbtime, c.__isset.Pbtime);
  }
}

// A coordinator stopped between the two writes of its own commit: after the
// start-up recovery its binary log and its store agree on the batch (a peer
// that later pulls this node's log applies only what its store holds), and a
// batch in the store is in the log with the back-log record that resends it.
TEST_F(VklogTest, CoordinatorStoppedBetweenItsTwoWritesRecoversToAgreement) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "failure points are compiled out";
#else
  struct Stop {};
  for (const char* fp : {"batch-after-binlog", "batch-after-store"}) {
    sys::failpoint::Arm(fp, 1, [] { throw Stop{}; });
  }
  PonBean first = Bean(77, {{"2_0_t_id_1", "row"}, {"2_x", "v"}}, {"2_old"});
  first.IsFirst = true;
  first.__set_ExecNode({7, 8, 9});
  store.kv["2_old"] = "gone";
  EXPECT_THROW((void)vk.commitWithBackLog(now, first, {8, 9}), Stop);
  sys::failpoint::DisarmAll();

  LogAdmin again{node, files, store, &peers, nullptr, nullptr};
  LogAdmin::Recovery r = again.RecoverTail();
  const std::vector<Rec> recs = Walk(files.bin);
  const bool logged = recs.size() == 1 && recs[0].txid == 77;
  const bool stored = store.kv.count("2_x") == 1;
  EXPECT_EQ(logged, stored) << "binary log and store disagree after the restart";
  EXPECT_TRUE(logged && stored) << "the record of a stored commit is logged at the next start";
  EXPECT_EQ(store.kv.count("2_old"), 0u);
  ASSERT_TRUE(logged);
  EXPECT_EQ(recs[0].t, now);  // at its commit time
  EXPECT_EQ(vk.GetPonBeanByBack("1_2_77").ids, (std::vector<int64_t>{8, 9}));
  EXPECT_NE(std::find(r.txids.begin(), r.txids.end(), 77), r.txids.end());

  // Several stopped commits are logged in the order of their commit times.
  for (auto [txid, t] :
       {std::pair<int64_t, int64_t>{1000, now + 3 * kSec}, {300, now + 2 * kSec}}) {
    sys::failpoint::Arm("batch-after-store", 1, [] { throw Stop{}; });
    EXPECT_THROW((void)vk.commitWithBackLog(t, Bean(txid, {{"2_o", std::to_string(txid)}}), {8}),
                 Stop);
  }
  sys::failpoint::DisarmAll();
  LogAdmin ordered{node, files, store, &peers, nullptr, nullptr};
  EXPECT_EQ(ordered.RecoverTail().logged, 2);
  ASSERT_EQ(Walk(files.bin).size(), 3u);
  EXPECT_EQ(Walk(files.bin)[1].txid, 300);
  EXPECT_EQ(Walk(files.bin)[2].txid, 1000);
  EXPECT_EQ(store.kv.at("2_o"), "1000");

  // Without peers (logged first) the same holds, and no record is made.
  sys::failpoint::Arm("batch-after-binlog", 1, [] { throw Stop{}; });
  EXPECT_THROW((void)vk.commitWithBackLog(now + kSec, Bean(78, {{"2_y", "w"}}), {}), Stop);
  sys::failpoint::DisarmAll();
  LogAdmin third{node, files, store, &peers, nullptr, nullptr};
  (void)third.RecoverTail();
  EXPECT_EQ(Walk(files.bin).size(), 4u);
  EXPECT_EQ(store.kv.count("2_y"), 1u);
  EXPECT_EQ(store.kv.count("1_2_78"), 0u);
#endif
}

// A node stopped between the binary-log append and the store write of a
// commit it received (or pulled): the start-up recovery writes the newest
// logged value of each key of the log's recent tail that the store lacks, and
// leaves keys alone whose store value already is the newest.
TEST_F(VklogTest, RecoveryWritesWhatTheLogHoldsAndTheStoreLacks) {
  // Logged long before the recent tail; the store changed it since.
  ASSERT_FALSE(vk.writePonBean(now - 600 * kSec, Bean(9, {{"2_far", "logged"}})));
  store.kv["2_far"] = "kept";
  // Applied normally: k1 twice (the store holds the second), a row, a
  // deletion record that the index cleanup then removed without a log record.
  ASSERT_FALSE(vk.writePonBean(now - 2 * kSec,
                               Bean(1, {{"2_k1", "a"}, {"2_0_t_id_1", "r1"}, {"3_2_5", "i"}})));
  store.kv.erase("3_2_5");
  ASSERT_FALSE(vk.writePonBean(now - kSec, Bean(2, {{"2_k1", "b"}})));
  // Logged, then the store write failed as a kill there would leave it.
  store.failKey = "2_k2";
  ASSERT_TRUE(vk.writePonBean(now, Bean(3, {{"2_k2", "c"}, {"2_0_t_id_1", "r2"}}, {"2_k1"})));
  store.failKey.clear();

  LogAdmin again{node, files, store, &peers, nullptr, nullptr};
  LogAdmin::Recovery r = again.RecoverTail();
  EXPECT_EQ(store.kv.count("2_k1"), 0u);
  EXPECT_EQ(store.kv.at("2_k2"), "c");
  auto row = decodeDataBeen(store.kv.at("2_0_t_id_1"));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Value, "r2");
  EXPECT_EQ(store.kv.at("2_far"), "kept");
  EXPECT_EQ(store.kv.count("3_2_5"), 0u);
  std::vector<int64_t> txids = r.txids;
  std::sort(txids.begin(), txids.end());
  EXPECT_EQ(txids, (std::vector<int64_t>{1, 2, 3, 9}));
  EXPECT_EQ(Walk(files.bin).size(), 4u);  // nothing logged twice

  // A second start finds nothing to do.
  const size_t writes = store.batches.size();
  LogAdmin third{node, files, store, &peers, nullptr, nullptr};
  (void)third.RecoverTail();
  EXPECT_EQ(store.batches.size(), writes);
}

// The rewrite after the commit broadcast keeps the peers that failed, but never
// brings back one that a background resend removed meanwhile.
TEST_F(VklogTest, RetainNeverResurrectsARemovedPeer) {
  vk.WriteBackLog(Bean(90, {{"2_a", "1"}}), {2, 3, 4});
  EXPECT_FALSE(vk.RemoveBackLogUUid(90, 3));  // a resend got its answer first
  vk.RetainBackLogUUids(90, {3, 4});          // the broadcast saw 3 and 4 fail
  EXPECT_EQ(vk.GetPonBeanByBack("1_2_90").ids, (std::vector<int64_t>{4}));
  vk.RetainBackLogUUids(91, {4});  // no record: nothing
  EXPECT_EQ(store.kv.count("1_2_91"), 0u);
  vk.RetainBackLogUUids(90, {});  // every peer acknowledged: the record goes
  EXPECT_EQ(store.kv.count("1_2_90"), 0u);
}

TEST_F(VklogTest, BackLogExpiresAfterTenDays) {
  vk.WriteBackLog(Bean(1, {{"2_a", "1"}}), {5, 6, 5});
  now += 2 * kSec;
  vk.WriteBackLog(Bean(2, {{"2_b", "2"}}), {8});
  store.kv["1_2_3"] = "junk";
  now += 864000 * kSec;  // record 1 is now 10 days + 2 s old, record 2 exactly 10 days
  EXPECT_EQ(vk.GetPonBeanByBack("1_2_1").err.text(), "514");
  EXPECT_FALSE(vk.GetPonBeanByBack("1_2_2").err);

  std::vector<std::pair<int64_t, int64_t>> resent;
  vk.ReplayBackLog([&](const PonBean& pb, int64_t peer) { resent.push_back({pb.Txid, peer}); });
  EXPECT_EQ(resent, (std::vector<std::pair<int64_t, int64_t>>{{2, 8}}));
  EXPECT_EQ(store.kv.count("1_2_1"), 0u);  // expired: deleted
  EXPECT_EQ(store.kv.count("1_2_3"), 0u);  // undecodable: deleted
  EXPECT_EQ(store.kv.count("1_2_2"), 1u);

  // Listed twice: one resend per peer.
  now += 1;
  vk.WriteBackLog(Bean(4, {{"2_c", "3"}}), {5, 6, 5});
  resent.clear();
  vk.ReplayBackLog([&](const PonBean& pb, int64_t peer) {
    if (pb.Txid == 4) resent.push_back({pb.Txid, peer});
  });
  EXPECT_EQ(resent, (std::vector<std::pair<int64_t, int64_t>>{{4, 5}, {4, 6}}));
}

TEST_F(VklogTest, CacheLogReplayKeepsCachingTimeAndDropsACutRecord) {
  now = 100 * kSec;
  ASSERT_FALSE(vk.WriteCacheLog(Bean(1, {{"2_0_t_id_1", kMarkerValue}})));
  now = 101 * kSec;
  ASSERT_FALSE(vk.WriteCacheLog(Bean(2, {{"2_b", "2"}}, {"2_0_t_id_1"})));
  now = 102 * kSec;
  ASSERT_FALSE(vk.WriteCacheLog(Bean(3, {{"2_c", std::string(300, 'c')}})));
  // The cache record layout: marker, time, txid, Snappy block; no length.
  ASSERT_EQ(files.cache.substr(0, 4), "||||");
  EXPECT_EQ(pimo::BytesToInt64(std::string_view(files.cache).substr(4, 8)), 100 * kSec);
  EXPECT_EQ(pimo::BytesToInt64(std::string_view(files.cache).substr(12, 8)), 1);

  files.cache.resize(files.cache.size() - 5);  // a crash cut the last record
  now = 200 * kSec;
  bool ran = false;
  // Replayed commits refuse a later resend from a coordinator's back log, as
  // pulled ones do.
  std::vector<int64_t> applied;
  vk.applied = [&](int64_t txid) { applied.push_back(txid); };
  ASSERT_FALSE(vk.LoadCacheLog([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(files.cache.empty());
  EXPECT_EQ(applied, (std::vector<int64_t>{1, 2}));
  auto recs = Walk(files.bin);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].t, 100 * kSec);
  EXPECT_EQ(recs[0].batch.Kvmap.at("2_0_t_id_1"), kMarkerValue);
  EXPECT_EQ(recs[1].t, 101 * kSec);
  EXPECT_EQ(store.kv.count("2_0_t_id_1"), 0u);
  EXPECT_EQ(store.kv.at("2_b"), "2");
  EXPECT_EQ(store.kv.count("2_c"), 0u);
}

TEST_F(VklogTest, CacheLogReplayStopsAtFirstFailureAndKeepsTheRest) {
  for (int i = 1; i <= 4; i++) {
    ASSERT_FALSE(vk.WriteCacheLog(Bean(i, {{"2_k" + std::to_string(i), kMarkerValue}})));
  }
  store.failKey = "2_k2";
  bool ran = false;
  int failures = 0;
  Error e = vk.LoadCacheLog([&] { ran = true; }, [&](const Error&) { failures++; });
  EXPECT_TRUE(e);
  EXPECT_FALSE(ran);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(store.kv.count("2_k1"), 1u);
  EXPECT_EQ(store.kv.count("2_k3"), 0u);
  ASSERT_FALSE(files.cache.empty());
  EXPECT_EQ(pimo::BytesToInt64(std::string_view(files.cache).substr(12, 8)), 2);

  store.failKey.clear();
  ASSERT_FALSE(vk.LoadCacheLog([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(files.cache.empty());
  for (int i = 1; i <= 4; i++) EXPECT_EQ(store.kv.at("2_k" + std::to_string(i)), kMarkerValue);
  // Record 2 reached the binary log before its store write failed: it is not
  // logged a second time by the replay that finishes it.
  std::vector<int64_t> logged;
  for (const Rec& r : Walk(files.bin)) logged.push_back(r.txid);
  EXPECT_EQ(logged, (std::vector<int64_t>{1, 2, 3, 4}));
}

// A replay interrupted after the binary-log write of a record, whose file was
// rotated before the next replay: the record is looked for in the files rotated
// since the interrupted step, and logged again only when none holds it.
TEST_F(VklogTest, InterruptedReplayLooksForItsRecordInFilesRotatedSince) {
  for (bool rotatedHoldsIt : {true, false}) {
    files = FakeFiles();
    store.kv.clear();
    ASSERT_FALSE(vk.WriteCacheLog(Bean(1, {{"2_a", "1"}})));
    const int64_t t = pimo::BytesToInt64(std::string_view(files.cache).substr(4, 8));
    // The interrupted step: u8 phase 1 (binary-log write under way), time,
    // txid, rotations recorded before it (0).
    std::string mark(1, '\x01');
    mark += pimo::Int64ToBytes(t) + pimo::Int64ToBytes(1) + pimo::Int64ToBytes(0);
    store.kv[key::KeyLevel1.CacheReplay()] = mark;
    // One rotation recorded since: file 1, which holds the record (or another).
    node.STATSEQ.store(1);
    store.kv[key::KeyLevel1.StatKey(1)] = pimo::Int64ToBytes(t) + pimo::Int32ToBytes(1);
    files.rotated = {{t, Gz(Record(t, rotatedHoldsIt ? 1 : 2, {{"2_a", "1"}}))}};

    ASSERT_FALSE(vk.LoadCacheLog());
    EXPECT_EQ(store.kv.at("2_a"), "1");
    EXPECT_EQ(Walk(files.bin).size(), rotatedHoldsIt ? 0u : 1u) << rotatedHoldsIt;
    EXPECT_TRUE(files.cache.empty());
  }
  node.STATSEQ.store(0);
}

// The rotation count in the mark of an interrupted replay is read back from
// the store: a damaged one (far below the files rotated, or above them) makes
// the replay look through the files rotated since, never through a count of
// them that no rotation recorded (a count near the lowest 64-bit value would
// keep the start busy for ever).
TEST_F(VklogTest, DamagedReplayMarkLooksOnlyThroughRecordedRotations) {
  for (int64_t rotations : {int64_t{-1000000}, int64_t{-1}, int64_t{5}}) {
    SCOPED_TRACE(rotations);
    files = FakeFiles();
    store.kv.clear();
    ASSERT_FALSE(vk.WriteCacheLog(Bean(1, {{"2_a", "1"}})));
    const int64_t t = pimo::BytesToInt64(std::string_view(files.cache).substr(4, 8));
    std::string mark(1, '\x01');
    mark += pimo::Int64ToBytes(t) + pimo::Int64ToBytes(1) + pimo::Int64ToBytes(rotations);
    store.kv[key::KeyLevel1.CacheReplay()] = mark;
    node.STATSEQ.store(1);
    store.kv[key::KeyLevel1.StatKey(1)] = pimo::Int64ToBytes(t) + pimo::Int32ToBytes(1);
    files.rotated = {{t, Gz(Record(t, 2, {{"2_a", "1"}}))}};
    store.gets = 0;

    ASSERT_FALSE(vk.LoadCacheLog());
    EXPECT_LT(store.gets, 100);
    EXPECT_EQ(store.kv.at("2_a"), "1");
    EXPECT_EQ(Walk(files.bin).size(), 1u);  // no file holds it: logged by the replay
    EXPECT_TRUE(files.cache.empty());
  }
  node.STATSEQ.store(0);
}

TEST_F(VklogTest, CachedCounterNeverGoesBack) {
  ASSERT_FALSE(vk.WriteCacheLog(Bean(1, {{"2_2_c_id", pimo::Int64ToBytes(5)}})));
  ASSERT_FALSE(vk.WriteCacheLog(Bean(2, {{"2_2_d_id", pimo::Int64ToBytes(5)}})));
  store.kv["2_2_c_id"] = pimo::Int64ToBytes(9);  // advanced meanwhile
  store.kv["2_2_d_id"] = pimo::Int64ToBytes(3);
  ASSERT_FALSE(vk.LoadCacheLog());
  EXPECT_EQ(store.kv.at("2_2_c_id"), pimo::Int64ToBytes(9));
  EXPECT_EQ(store.kv.at("2_2_d_id"), pimo::Int64ToBytes(5));
}

TEST_F(VklogTest, CommitOrCacheByState) {
  node.SYS_STAT.store(sys::READY);
  ASSERT_FALSE(vk.commitOrCache(kSec, Bean(1, {{"2_a", "1"}})));
  EXPECT_TRUE(store.kv.empty());
  EXPECT_FALSE(files.cache.empty());
  node.SYS_STAT.store(sys::RUN);
  ASSERT_FALSE(vk.commitOrCache(kSec, Bean(2, {{"2_b", "2"}})));
  EXPECT_EQ(store.kv.at("2_b"), "2");
}

// A commit that finds the node READY is cached before the replay that makes the
// node RUN can start: it is replayed then, never left in the cache log of a
// running node (where nothing would ever replay it).
TEST_F(VklogTest, CommitCachedInReadyIsNeverLeftBehindByTheReplay) {
  for (int trial = 0; trial < 200; trial++) {
    node.SYS_STAT.store(sys::READY);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::thread committer([&] {
      for (int64_t txid = 1; !stop.load(); txid++) {
        ASSERT_FALSE(vk.commitOrCache(kSec, Bean(txid, {{"2_k", std::to_string(txid)}})));
        done.fetch_add(1);
      }
    });
    for (int i = 0; i < 1000000 && done.load() < 2; i++) std::this_thread::yield();
    ASSERT_FALSE(vk.LoadCacheLog([&] { node.SYS_STAT.store(sys::RUN); }));
    stop.store(true);
    committer.join();
    std::unique_lock l(vk.commitLock());
    ASSERT_TRUE(files.cache.empty()) << "trial " << trial << ": a commit cached after the replay";
  }
}

// The answering side: which answer a request gets.
TEST_F(VklogTest, SendBinFileAnswers) {
  const std::string r1 = Gz(Record(kSec, 1, {{"2_a", "1"}}));
  files.rotated = {{10 * kSec, r1}, {20 * kSec, ""}};  // file 2 is missing
  auto last = [&] { return peers.answers.back().ldb; };

  ASSERT_FALSE(vk.sendBinFile(55, 0, 0, 9));
  EXPECT_EQ(peers.answers.back().id, 55);
  EXPECT_EQ(peers.answers.back().uuid, 9);
  EXPECT_EQ(last().Type, 2);
  ASSERT_TRUE(last().__isset.FBean);
  EXPECT_EQ(last().FBean.Body, r1);
  EXPECT_EQ(last().FBean.StatKey, 10 * kSec);
  EXPECT_EQ(last().FBean.Size, static_cast<int64_t>(r1.size()));
  EXPECT_TRUE(last().HasNext);
  EXPECT_TRUE(last().NotNull);

  vk.sendBinFile(56, 10 * kSec, 0, 9);  // file 2 unreadable: the failure answer
  EXPECT_FALSE(last().__isset.FBean);
  EXPECT_TRUE(last().NotNull);

  files.rotated.clear();
  vk.sendBinFile(57, 0, 0, 9);  // empty binary log: the empty answer
  EXPECT_FALSE(last().__isset.FBean);
  EXPECT_FALSE(last().NotNull);

  ASSERT_FALSE(vk.writePonBean(30 * kSec, Bean(3, {{"2_c", "3"}})));
  vk.sendBinFile(58, 29 * kSec, 3, 9);  // same last txid: empty
  EXPECT_FALSE(last().__isset.FBean);
  EXPECT_FALSE(last().NotNull);
  vk.sendBinFile(59, 31 * kSec, 2, 9);  // requester is newer: empty
  EXPECT_FALSE(last().__isset.FBean);
  // The live log holds only the record whose time the requester names: sent.
  vk.sendBinFile(60, 30 * kSec, 2, 9);
  ASSERT_TRUE(last().__isset.FBean);
  EXPECT_FALSE(last().HasNext);
  EXPECT_EQ(last().FBean.StatKey, 0);
  std::string plain;
  ASSERT_FALSE(util::UnGzip(last().FBean.Body, &plain));
  EXPECT_EQ(plain, files.bin);
}

}  // namespace
}  // namespace vask::level1
