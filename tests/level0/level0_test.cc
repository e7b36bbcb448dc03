#include "level0/level0.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "db/temp_dir.h"
#include "key/key.h"
#include "keystore/test_keys.h"
#include "util/bytes.h"

namespace vask::level0 {
namespace {

namespace fs = std::filesystem;
using vask::testing::Slurp;
using vask::testing::TempDir;

// One node of a test: its options on a shared data directory, its services made
// as main() makes them, and its exit recorded instead of ending the process.
struct TestNode {
  explicit TestNode(const TempDir& dir) {
    node.EditOptions([&](sys::Options& o) {
      o.DBFILEDIR = dir / "data";
      o.ROOTPATHLOG = dir / "logs";
      o.DBBUFFER = 8 * sys::MB;
    });
    node.exitProcess = [this](int status) { exitStatus = status; };
    node.startErr = [this](std::string_view s) {
      std::lock_guard g(mu);
      startErr.append(s);
    };
    fs::create_directories(node.opt.DBFILEDIR);
    vask::testing::PlaceTestKeys(node.opt.DBFILEDIR);
  }
  Error Start() {
    logs = log::Init(node);
    for (auto* l : {&logs->loggerSys, &logs->Logger, &logs->LoggerError}) {
      l->SetConsoleSink([this](std::string_view s) {
        std::lock_guard g(mu);
        console.append(s);
      });
    }
    l0 = Init(node, logs, keystore::Init(node, logs));
    // What the cluster service does when it registers (not made here).
    node.hooks.Level0Put = [l = l0.get()](const std::string& k, const std::string& v) {
      return l->Put(k, v);
    };
    node.hooks.Level0Get = [l = l0.get()](const std::string& k) { return l->Get(k); };
    return l0->Serve();
  }
  std::string Console() {
    std::lock_guard g(mu);
    return console;
  }
  std::string StartErr() {
    std::lock_guard g(mu);
    return startErr;
  }
  std::string SysLogFile() const { return Slurp(node.opt.ROOTPATHLOG + "/vask_sys.log"); }

  sys::Node node;
  std::shared_ptr<log::Logs> logs;
  std::shared_ptr<Level0> l0;
  int exitStatus = -1;
  std::mutex mu;
  std::string console;
  std::string startErr;
};

// Writes keys straight into a node's store before it starts.
void Seed(const TempDir& dir, const db::KV& kv) {
  fs::create_directories(dir / "data");
  auto db = db::New(dir / "data/db", db::Settings{});
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(db.value()->Batch(kv, {}));
  ASSERT_FALSE(db.value()->Close());
}

TEST(Level0Test, FirstStartCreatesIdentity) {
  TempDir dir;
  TestNode n(dir);
  ASSERT_FALSE(n.Start());
  EXPECT_EQ(n.exitStatus, -1);
  auto [reg, registered] = n.node.Service.Get(sys::SERVICE_LEVEL0);
  ASSERT_TRUE(registered);
  EXPECT_EQ(reg.server.get(), n.l0.get());
  EXPECT_EQ(reg.hooks, RequiredHooks());
  // Log from the logs, Level0Get bound as the cluster service binds it.
  EXPECT_TRUE(n.node.CheckHooks().ok()) << n.node.CheckHooks().text();

  const int64_t id = n.node.UUID.load();
  EXPECT_GT(id, 0);
  EXPECT_LE(id, 4294967295LL);
  EXPECT_EQ(n.l0->Get("0_0_UUID").value(), util::Int64ToBytes(id));
  EXPECT_EQ(n.l0->Get("0_0_NAMESPACE").value(), "vask");
  EXPECT_EQ(n.node.MAXDELSEQ.load(), 0);
  EXPECT_EQ(n.node.MAXDELSEQCURSOR.load(), 0);
  EXPECT_EQ(n.node.STATSEQ.load(), 0);

  // "UUID:" + id centred to 80 characters between runs of "=", then StandAlone.
  std::string text = "UUID:" + std::to_string(id);
  size_t left = (80 - text.size()) / 2, right = 80 - text.size() - left;
  const std::string sys = n.SysLogFile();
  EXPECT_NE(sys.find(std::string(left, '=') + text + std::string(right, '=') + "\n"),
            std::string::npos)
      << sys;
  EXPECT_NE(sys.find("StandAlone"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "data/keystore"));
  EXPECT_TRUE(fs::exists(dir / "data/bin/binlog.vsk"));

  // The hooks reach this node's store.
  ASSERT_FALSE(n.node.hooks.Level0Put("k", "v"));
  EXPECT_EQ(n.node.hooks.Level0Get("k").value(), "v");
  EXPECT_EQ(n.node.hooks.Level0Get("missing").error().text(), "leveldb: not found");

  ASSERT_FALSE(n.l0->Close());
  EXPECT_NE(n.SysLogFile().find("stop service:" + std::to_string(id)), std::string::npos);
}

// Point operations that race with Close, and any after it, each get a value or
// the store's "closed" error: the store they reach lives as long as the
// service (run under the sanitizers).
TEST(Level0Test, PointOperationsAcrossCloseFailCleanly) {
  TempDir dir;
  TestNode n(dir);
  ASSERT_FALSE(n.Start());
  ASSERT_FALSE(n.l0->Put("k", "v"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        Result<std::string> g = n.l0->Get("k");
        if (!g.ok() && g.error().text() != "leveldb: closed") bad.fetch_add(1);
        if (g.ok() && g.value() != "v") bad.fetch_add(1);
        Error p = n.l0->Put("k", "v");
        if (p && p.text() != "leveldb: closed") bad.fetch_add(1);
        (void)n.l0->Has("k");
      }
    });
  }
  ASSERT_FALSE(n.l0->Close());
  stop.store(true);
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(n.l0->Get("k").error().text(), "leveldb: closed");
  EXPECT_TRUE(n.l0->Put("k", "w"));
  EXPECT_TRUE(n.l0->Batch({{"a", "b"}}, {}));
  EXPECT_TRUE(n.l0->Del("k"));
  EXPECT_FALSE(n.l0->Has("k"));
}

TEST(Level0Test, RestartKeepsIdAndHandlesNamespace) {
  TempDir dir;
  int64_t id = 0;
  {
    TestNode n(dir);
    ASSERT_FALSE(n.Start());
    id = n.node.UUID.load();
    ASSERT_FALSE(n.l0->Close());
  }
  struct Case {
    std::string ns, wantStored, wantLive;
  };
  const Case cases[] = {
      {"other", "other", "other"},  // a changed option overwrites the stored one
      {"", "other", "other"},       // an empty option takes the stored one
      {"vask", "vask", "vask"},
  };
  for (const Case& c : cases) {
    TestNode n(dir);
    n.node.EditOptions([&](sys::Options& o) { o.NAMESPACE = c.ns; });
    ASSERT_FALSE(n.Start());
    EXPECT_EQ(n.node.UUID.load(), id);
    EXPECT_EQ(n.l0->Get("0_0_NAMESPACE").value(), c.wantStored);
    EXPECT_EQ(n.node.live.NAMESPACE(), c.wantLive);
    EXPECT_EQ(n.node.opt.NAMESPACE, c.ns);  // the start-up setting stays as given
    ASSERT_FALSE(n.l0->Close());
  }
}

TEST(Level0Test, CountersAreRestored) {
  TempDir dir;
  Seed(dir, {{"3_1_del", util::Int64ToBytes(5)},
             {"3_1_del_cursor", util::Int64ToBytes(3)},
             {"1_4_seq_", util::Int64ToBytes(2)}});
  TestNode n(dir);
  ASSERT_FALSE(n.Start());
  EXPECT_EQ(n.node.MAXDELSEQ.load(), 5);
  EXPECT_EQ(n.node.MAXDELSEQCURSOR.load(), 3);
  EXPECT_EQ(n.node.STATSEQ.load(), 2);
}

TEST(Level0Test, InterruptedWriteMarkersAreResolved) {
  TempDir dir;
  Seed(dir, {{"1_1_a", ""},
             {"a", "gone"},
             {"1_0_b", ""},
             {"b", "old"},
             {"1_1_nokey", ""},
             {"1_0_nokey2", ""},
             {"c", "untouched"}});
  TestNode n(dir);
  ASSERT_FALSE(n.Start());
  EXPECT_TRUE(n.l0->GetKeysPrefix("1_1_").value().empty());
  EXPECT_TRUE(n.l0->GetKeysPrefix("1_0_").value().empty());
  EXPECT_FALSE(n.l0->Has("a"));
  EXPECT_EQ(n.l0->Get("b").value(), "old");
  EXPECT_FALSE(n.l0->Has("nokey2"));  // a marker never creates its key
  EXPECT_EQ(n.l0->Get("c").value(), "untouched");
}

TEST(Level0Test, SecondStartOnTheSameDirectoryFails) {
  TempDir dir;
  TestNode first(dir);
  ASSERT_FALSE(first.Start());
  TestNode second(dir);
  Error e = second.Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("init db error:", 0), 0u) << e.text();
  EXPECT_GT(second.exitStatus, 0);
  // Reported on standard error, not echoed to standard output.
  EXPECT_NE(second.StartErr().find("init db error:"), std::string::npos);
  EXPECT_EQ(second.Console().find("init db error:"), std::string::npos);
  // The first keeps running.
  EXPECT_FALSE(first.l0->Put("still", "here"));
  EXPECT_EQ(first.exitStatus, -1);
}

TEST(Level0Test, MissingPublicKeyEndsTheStartAfterTheLogs) {
  TempDir dir;
  TestNode n(dir);
  n.node.EditOptions([&](sys::Options& o) { o.PUBLICKEY = dir / "missing.pem"; });
  Error e = n.Start();
  EXPECT_EQ(e.text(), "publickey and privatekey authFailed");
  EXPECT_EQ(n.exitStatus, 1);
  EXPECT_NE(n.SysLogFile().find("publickey and privatekey authFailed"), std::string::npos);
  EXPECT_EQ(n.SysLogFile().find("UUID:"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "data/bin/binlog.vsk"));
}

TEST(Level0Test, RotationStatisticsSurviveRestart) {
  TempDir dir;
  auto record = [](int64_t t, size_t n) {
    return std::string(log::STEP) + util::Int32ToBytes(static_cast<int32_t>(n + 20)) +
           util::Int64ToBytes(t) + util::Int64ToBytes(t) + std::string(n, 'r');
  };
  {
    TestNode n(dir);
    n.node.EditOptions([&](sys::Options& o) { o.BINLOGSIZE = 1; });
    ASSERT_FALSE(n.Start());
    for (int64_t t = 1; t <= 3; t++) {
      ASSERT_FALSE(n.logs->BinLog->WriteBytes(record(t * 100, 600 * 1024), t * 100));
    }
    EXPECT_EQ(n.node.STATSEQ.load(), 1);
    n.logs->Binlog.WaitBackground();
    ASSERT_FALSE(n.l0->Close());
  }
  TestNode n(dir);
  ASSERT_FALSE(n.Start());
  EXPECT_EQ(n.node.STATSEQ.load(), 1);
  auto num = n.logs->LogStat->GetNum(0);
  ASSERT_TRUE(num.ok()) << num.error().text();
  EXPECT_EQ(num->time, 300);
  EXPECT_EQ(num->fileNum, 1);
  EXPECT_EQ(n.logs->BinLog->LastStat().lastTime, 300);
}

// After a first start: many more keys written straight into the store with a
// small write buffer, so that the store's data lies in several table files.
void FillTables(const TempDir& dir) {
  auto db = db::New(dir / "data/db", db::Settings{256 * 1024, false});
  ASSERT_TRUE(db.ok()) << db.error().text();
  for (int i = 0; i < 20000; i += 100) {
    db::KV kv;
    for (int j = i; j < i + 100; j++) kv["t_" + std::to_string(100000 + j)] = std::string(200, 'v');
    ASSERT_FALSE(db.value()->Batch(kv, {}));
  }
  ASSERT_FALSE(db.value()->Close());
}

// The table files of the store, split by whether their bytes hold `needle`
// (a key may be stored as the suffix it does not share with the key before it).
std::pair<std::vector<std::string>, std::vector<std::string>> TablesBy(const TempDir& dir,
                                                                       const std::string& needle) {
  std::vector<std::string> with, without;
  for (const auto& e : fs::directory_iterator(dir / "data/db")) {
    if (e.path().extension() != ".ldb") continue;
    (Slurp(e.path().string()).find(needle) != std::string::npos ? with : without)
        .push_back(e.path().string());
  }
  return {with, without};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A store that lost the table holding the node id is repaired at open, but the
// node does not take a new identity: the start fails, and fails again at the
// next start, with the repair logged at error level.
TEST(Level0Test, RepairThatLosesTheNodeIdRefusesToStart) {
  TempDir dir;
  {
    TestNode n(dir);
    ASSERT_FALSE(n.Start());
    ASSERT_FALSE(n.l0->Close());
  }
  FillTables(dir);
  auto [with, without] = TablesBy(dir, "UUID");
  ASSERT_EQ(with.size(), 1u);
  ASSERT_FALSE(without.empty());
  ASSERT_TRUE(fs::remove(with[0]));

  for (int start = 0; start < 2; start++) {
    TestNode n(dir);
    Error e = n.Start();
    ASSERT_TRUE(e) << "start " << start;
    EXPECT_EQ(e.text().rfind("Vask init failed:", 0), 0u) << e.text();
    EXPECT_NE(e.text().find("node id"), std::string::npos) << e.text();
    EXPECT_EQ(n.exitStatus, 1);
    const std::string console = n.Console();
    EXPECT_EQ(Count(console, "[ERROR]"), 1u) << console;
    EXPECT_NE(console.find("repaired"), std::string::npos) << console;
    EXPECT_NE(console.find("Corruption"), std::string::npos) << console;  // why
  }
  // No id was taken.
  auto db = db::New(dir / "data/db", db::Settings{});
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(db.value()->Has("0_0_UUID"));
}

// A repair that kept the node id lets the node start with its id; the repair is
// logged once at error level in the error log, and not again at the next start.
TEST(Level0Test, RepairThatKeepsTheNodeIdIsLoggedOnce) {
  TempDir dir;
  int64_t id = 0;
  {
    TestNode n(dir);
    ASSERT_FALSE(n.Start());
    id = n.node.UUID.load();
    ASSERT_FALSE(n.l0->Close());
  }
  FillTables(dir);
  auto [with, without] = TablesBy(dir, "UUID");
  ASSERT_EQ(with.size(), 1u);
  ASSERT_FALSE(without.empty());
  ASSERT_TRUE(fs::remove(without[0]));

  const std::string errLog = dir / "logs/vask_error.log";
  for (int start = 0; start < 2; start++) {
    TestNode n(dir);
    Error e = n.Start();
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(n.node.UUID.load(), id);
    ASSERT_FALSE(n.l0->Close());
    const std::string logged = Slurp(errLog);
    EXPECT_EQ(Count(logged, "repaired"), 1u) << logged;
    EXPECT_NE(logged.find("[ERROR]"), std::string::npos) << logged;
  }
}

TEST(Level0Test, OperationsBeforeServeFailCleanly) {
  TempDir dir;
  TestNode n(dir);
  auto logs = log::Init(n.node);
  auto l0 = Init(n.node, logs, keystore::Init(n.node, logs));
  EXPECT_TRUE(l0->Put("k", "v"));
  EXPECT_FALSE(l0->Get("k").ok());
  EXPECT_FALSE(l0->Has("k"));
  EXPECT_TRUE(l0->Batch({{"k", "v"}}, {}));
}

}  // namespace
}  // namespace vask::level0
