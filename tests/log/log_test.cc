#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/temp_dir.h"
#include "key/key.h"
#include "util/bytes.h"
#include "util/compress.h"
#include "util/file.h"

namespace vask::log {
namespace {

namespace fs = std::filesystem;
using vask::testing::TempDir;

std::string Record(int64_t t, int64_t txid, const std::string& payload) {
  return std::string(STEP) + util::Int32ToBytes(static_cast<int32_t>(payload.size() + 20)) +
         util::Int64ToBytes(t) + util::Int64ToBytes(txid) + payload;
}

struct Rec {
  int64_t t, txid;
  std::string payload;
};

// Walks binary-log bytes by their framing; fails the test on a bad record.
std::vector<Rec> Walk(const std::string& bs) {
  std::vector<Rec> out;
  size_t p = 0;
  while (p < bs.size()) {
    EXPECT_GE(bs.size() - p, kRecordHeader) << "short record at " << p;
    if (bs.size() - p < kRecordHeader) break;
    EXPECT_EQ(bs.substr(p, 4), STEP) << "no marker at " << p;
    int32_t len = util::BytesToInt32(std::string_view(bs).substr(p + 4, 4));
    EXPECT_GE(len, 20);
    EXPECT_LE(p + 4 + len, bs.size());
    if (len < 20 || p + 4 + len > bs.size()) break;
    out.push_back({util::BytesToInt64(std::string_view(bs).substr(p + 8, 8)),
                   util::BytesToInt64(std::string_view(bs).substr(p + 16, 8)),
                   bs.substr(p + 24, len - 20)});
    p += 4 + len;
  }
  return out;
}

std::string Slurp(const std::string& path) {
  auto r = util::ReadFile(path);
  return r.ok() ? r.value() : std::string();
}

std::string Gunzip(const std::string& gz) {
  std::string out;
  EXPECT_FALSE(util::UnGzip(gz, &out));
  return out;
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A node with a real store bound to the log's statistics.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.EditOptions([&](sys::Options& o) {
      o.DBFILEDIR = dir_ / "data";
      o.ROOTPATHLOG = dir_ / "logs";
    });
    auto db = db::New(dir_ / "store", db::Settings{});
    ASSERT_TRUE(db.ok());
    db_ = db.value();
    node_.hooks.Level0Put = [this](const std::string& k, const std::string& v) {
      return db_->Put(k, v);
    };
    node_.hooks.Level0Get = [this](const std::string& k) { return db_->Get(k); };
    fs::create_directories(node_.opt.DBFILEDIR);
  }

  // Makes the Logs as the local store service would, with quiet consoles.
  void Start() {
    logs_ = std::make_unique<Logs>(node_);
    for (auto* l : {&logs_->loggerSys, &logs_->Logger, &logs_->LoggerError}) {
      l->SetConsoleSink([this](std::string_view s) {
        std::lock_guard g(consoleMu_);
        console_.append(s);
      });
    }
    logs_->Level0Batch = [this](const db::KV& kv) { return db_->Batch(kv, {}); };
    ASSERT_FALSE(logs_->LogInit());
  }

  std::string bin() const { return node_.opt.DBFILEDIR + "/bin"; }
  std::string live() const { return bin() + "/binlog.vsk"; }

  TempDir dir_;
  sys::Node node_;
  std::shared_ptr<db::DBEngine> db_;
  std::unique_ptr<Logs> logs_;
  std::mutex consoleMu_;
  std::string console_;
};

TEST_F(LogTest, FirstStartCreatesPrivateFilesWithEmptyStatistics) {
  Start();
  EXPECT_TRUE(fs::is_directory(bin()));
  EXPECT_EQ(fs::file_size(live()), 0u);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, 0);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTxid, 0);
  logs_->loggerSys.Info("hello");
  for (const std::string& f :
       {live(), node_.opt.DBFILEDIR + "/cache", node_.opt.DBFILEDIR + "/back",
        node_.opt.ROOTPATHLOG + "/vask_sys.log", node_.opt.ROOTPATHLOG + "/vask.log",
        node_.opt.ROOTPATHLOG + "/vask_error.log"}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  EXPECT_NE(logs_->SysLog().find("hello"), std::string::npos);
}

TEST_F(LogTest, GeneralLogIsSilentWithoutOptionLog) {
  Start();
  logs_->Logger.Info("general-line");
  logs_->LoggerError.Error("error-line");
  logs_->loggerSys.Info("sys-line");
  EXPECT_EQ(Slurp(node_.opt.ROOTPATHLOG + "/vask.log"), "");
  EXPECT_NE(Slurp(node_.opt.ROOTPATHLOG + "/vask_error.log").find("error-line"), std::string::npos);
  std::lock_guard g(consoleMu_);
  EXPECT_EQ(console_.find("general-line"), std::string::npos);
  EXPECT_NE(console_.find("error-line"), std::string::npos);
  EXPECT_NE(console_.find("sys-line"), std::string::npos);
}

TEST_F(LogTest, GeneralLogWritesWithOptionLog) {
  node_.EditOptions([&](sys::Options& o) { o.LOGON = true; });
  Start();
  logs_->Logger.Info("general-line");
  EXPECT_NE(Slurp(node_.opt.ROOTPATHLOG + "/vask.log").find("general-line"), std::string::npos);
}

TEST_F(LogTest, SetupFailureNamesTheFile) {
  Spit(node_.opt.DBFILEDIR + "/bin", "not a directory");
  logs_ = std::make_unique<Logs>(node_);
  logs_->loggerSys.SetConsoleSink([](std::string_view) {});
  Error e = logs_->LogInit();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("bin log init failed:", 0), 0u) << e.text();
}

TEST_F(LogTest, RotationBySizeRecordsTheClosedFile) {
  node_.EditOptions([&](sys::Options& o) { o.BINLOGSIZE = 1; });
  Start();
  const std::string big(600 * 1024, 'x');
  const std::string r1 = Record(100, 11, big), r2 = Record(200, 22, big), r3 = Record(300, 33, big);
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r1, 100));
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r2, 200));
  EXPECT_EQ(node_.STATSEQ.load(), 0);  // 1.2 MB in the live file, not rotated yet
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r3, 300));

  EXPECT_EQ(node_.STATSEQ.load(), 1);
  EXPECT_EQ(db_->Get(key::KeyLevel1.StatSeq()).value(), util::Int64ToBytes(1));
  EXPECT_EQ(db_->Get(key::KeyLevel1.StatKey(1)).value(),
            util::Int64ToBytes(300) + util::Int32ToBytes(1));
  EXPECT_EQ(Slurp(live()), r3);
  auto last = logs_->BinLog->LastStat();
  EXPECT_EQ(last.lastTime, 300);
  EXPECT_EQ(last.lastTxid, 33);

  // Served while possibly not compressed yet, and after compression.
  auto early = logs_->BinLog->ReadGzipLogFile(1);
  ASSERT_FALSE(early.err) << early.err.text();
  EXPECT_EQ(Gunzip(early.bytes), r1 + r2);
  logs_->Binlog.WaitBackground();
  EXPECT_TRUE(fs::exists(bin() + "/binlog_1.vsk.gz"));
  EXPECT_FALSE(fs::exists(bin() + "/binlog_1.vsk"));
  auto gz = logs_->BinLog->ReadGzipLogFile(1);
  ASSERT_FALSE(gz.err);
  EXPECT_EQ(gz.path, bin() + "/binlog_1.vsk.gz");
  EXPECT_EQ(gz.bytes, Slurp(gz.path));
  EXPECT_EQ(Gunzip(gz.bytes), r1 + r2);

  auto missing = logs_->BinLog->ReadGzipLogFile(7);
  EXPECT_EQ(missing.err.text(), "201");
  EXPECT_TRUE(missing.bytes.empty());
  EXPECT_EQ(missing.path, bin() + "/binlog_7.vsk.gz");

  auto cur = logs_->BinLog->ReadCurrentLog2GzipByte();
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ(Gunzip(cur.value()), r3);
}

TEST_F(LogTest, RotationNumbering) {
  struct Case {
    std::vector<std::string> present;
    int32_t want;
  };
  const Case cases[] = {
      {{}, 1},
      {{"binlog_1.vsk.gz", "binlog_2.vsk.gz"}, 3},
      {{"binlog_2.vsk.gz"}, 3},  // count 1 + 1 = 2 is taken
      {{"binlog_1.vsk.gz", "binlog_3.vsk.gz"}, 4},
      {{"binlog_1.vsk"}, 2},  // still being compressed: never renamed over
  };
  for (const Case& c : cases) {
    TempDir d;
    sys::Node node;
    node.EditOptions([&](sys::Options& o) {
      o.DBFILEDIR = d / "data";
      o.ROOTPATHLOG = d / "logs";
      o.BINLOGSIZE = 1;
    });
    fs::create_directories(d / "data/bin");
    for (const auto& f : c.present) Spit(d / ("data/bin/" + f), "old");
    Spit(d / "data/bin/binlog.vsk", Record(1, 1, std::string(sys::MB, 'a')));
    db::KV stored;
    Logs logs(node);
    logs.loggerSys.SetConsoleSink([](std::string_view) {});
    logs.Level0Batch = [&](const db::KV& kv) {
      stored.insert(kv.begin(), kv.end());
      return Error();
    };
    ASSERT_FALSE(logs.LogInit());
    ASSERT_FALSE(logs.BinLog->WriteBytes(Record(5, 5, "p"), 5));
    logs.Binlog.WaitBackground();
    ASSERT_EQ(stored.count(key::KeyLevel1.StatKey(1)), 1u);
    EXPECT_EQ(util::BytesToInt32(stored[key::KeyLevel1.StatKey(1)].substr(8)), c.want);
    for (const auto& f : c.present) EXPECT_EQ(Slurp(d / ("data/bin/" + f)), "old") << f;
  }
}

TEST_F(LogTest, GetNumFindsTheFirstRotationAfterATime) {
  Start();
  logs_->LogStat->saveLogStat(4, 100);
  logs_->LogStat->saveLogStat(5, 200);
  logs_->LogStat->saveLogStat(6, 300);
  ASSERT_EQ(node_.STATSEQ.load(), 3);
  struct Case {
    int64_t t, wantTime;
    int32_t wantNum;
  };
  for (const Case& c : {Case{50, 100, 4}, Case{150, 200, 5}, Case{299, 300, 6}, Case{300, 0, 0}}) {
    auto n = logs_->LogStat->GetNum(c.t);
    EXPECT_FALSE(n.err);
    EXPECT_EQ(n.time, c.wantTime) << c.t;
    EXPECT_EQ(n.fileNum, c.wantNum) << c.t;
  }
  // A record missing from the walk aborts it with the store's error.
  node_.STATSEQ.store(4);
  auto n = logs_->LogStat->GetNum(1000);
  EXPECT_EQ(n.err.text(), "leveldb: not found");
  EXPECT_EQ(n.time, 0);
}

TEST_F(LogTest, FailedStatisticsWriteLeavesNoHole) {
  Start();
  logs_->Level0Batch = [](const db::KV&) { return Error::Text("disk full"); };
  logs_->LogStat->saveLogStat(1, 100);
  EXPECT_EQ(node_.STATSEQ.load(), 0);
  EXPECT_FALSE(db_->Has(key::KeyLevel1.StatSeq()));
}

TEST(ScanLastRecordTest, FindsTheLastRecord) {
  const std::string small = Record(10, 1, "abc");
  // The payload holds the marker and something that looks like a length.
  const std::string tricky =
      Record(30, 3, "ab||||" + util::Int32ToBytes(24) + std::string(40, 'z') + "||||");
  struct Case {
    std::string name, content;
    int64_t time, txid;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"one", small, 10, 1},
      {"large last record", small + Record(20, 2, std::string(5000, 'q')), 20, 2},
      {"marker in payload", small + tricky, 30, 3},
      {"marker only", std::string(STEP), 0, 0},
  };
  for (const Case& c : cases) {
    TempDir d;
    Spit(d / "f", c.content);
    LastRecord r = ScanLastRecord(d / "f", true);
    EXPECT_EQ(r.time, c.time) << c.name;
    EXPECT_EQ(r.txid, c.txid) << c.name;
  }
  TempDir d;
  EXPECT_EQ(ScanLastRecord(d / "missing", true).time, 0);
}

TEST_F(LogTest, TornTailIsCutAndLaterRecordsStayReachable) {
  const std::string a = Record(10, 1, "first"), b = Record(20, 2, std::string(3000, 'b'));
  const std::string c = Record(30, 3, std::string(3000, 'c'));
  fs::create_directories(bin());
  Spit(live(), a + b + c.substr(0, 1500));
  Start();
  EXPECT_EQ(fs::file_size(live()), a.size() + b.size());
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, 20);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTxid, 2);
  EXPECT_NE(logs_->SysLog().find("torn record"), std::string::npos);

  ASSERT_FALSE(logs_->BinLog->WriteBytes(Record(40, 4, "after"), 40));
  auto recs = Walk(Slurp(live()));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].txid, 4);
  EXPECT_EQ(recs[2].payload, "after");
}

TEST_F(LogTest, ConcurrentWritersProduceExactlyTheRecordsWritten) {
  node_.EditOptions([&](sys::Options& o) { o.BINLOGSIZE = 1; });
  Start();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kEach; j++) {
        int64_t id = i * 1000 + j + 1;
        std::string payload(40000 + id % 7, static_cast<char>('a' + i));
        ASSERT_FALSE(logs_->BinLog->WriteBytes(Record(id, id, payload), id));
      }
    });
  }
  for (auto& t : ts) t.join();
  logs_->Binlog.WaitBackground();

  std::set<int64_t> seen;
  size_t records = 0;
  auto take = [&](const std::string& bytes) {
    for (const Rec& r : Walk(bytes)) {
      records++;
      seen.insert(r.txid);
      EXPECT_EQ(r.t, r.txid);
      EXPECT_EQ(r.payload.size(), 40000u + r.txid % 7);
      EXPECT_EQ(r.payload.find_first_not_of(r.payload[0]), std::string::npos);
    }
  };
  const int64_t rotations = node_.STATSEQ.load();
  EXPECT_GT(rotations, 3);
  std::set<int32_t> nums;
  for (int64_t s = 1; s <= rotations; s++) {
    auto v = db_->Get(key::KeyLevel1.StatKey(s));
    ASSERT_TRUE(v.ok());
    int32_t n = util::BytesToInt32(v.value().substr(8));
    nums.insert(n);
    auto gz = logs_->BinLog->ReadGzipLogFile(n);
    ASSERT_FALSE(gz.err) << n;
    take(Gunzip(gz.bytes));
  }
  EXPECT_EQ(nums.size(), static_cast<size_t>(rotations));
  take(Slurp(live()));
  EXPECT_EQ(records, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, 7025);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTxid, 7025);
}

TEST_F(LogTest, CacheLogDrain) {
  Start();
  _cacheLog& cache = *logs_->CacheLog;
  auto empty = cache.Read();
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(cache.FristStat().fristTime, 0);

  ASSERT_FALSE(cache.Write("one", 7, 70));
  ASSERT_FALSE(cache.Write("two", 8, 80));
  EXPECT_EQ(cache.FristStat().fristTime, 70);
  EXPECT_EQ(cache.FristStat().fristTxid, 7);

  auto d = cache.Read();
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.bytes, "||||one||||two");
  EXPECT_EQ(fs::file_size(cache.fname()), 0u);
  EXPECT_EQ(cache.FristStat().fristTime, 0);
  EXPECT_EQ(cache.FristStat().fristTxid, 0);

  ASSERT_FALSE(cache.Write("three", 9, 90));
  EXPECT_EQ(cache.FristStat().fristTime, 90);
  EXPECT_EQ(cache.Read().bytes, "||||three");
}

TEST(CacheLogTest, FailedWriteLeavesTheStatistics) {
  // A device whose every write fails for want of space.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto cache = _cacheLog::Open("/dev", "full");
  ASSERT_TRUE(cache.ok()) << cache.error().text();
  EXPECT_TRUE(cache.value()->Write("rec", 5, 50));
  EXPECT_EQ(cache.value()->FristStat().fristTime, 0);
  EXPECT_EQ(cache.value()->FristStat().fristTxid, 0);
}

TEST_F(LogTest, EmptyRecordWritesNothing) {
  Start();
  ASSERT_FALSE(logs_->BinLog->WriteBytes("", 99));
  EXPECT_EQ(fs::file_size(live()), 0u);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, 0);
}

TEST_F(LogTest, InitFillsTheLogHook) {
  auto logs = Init(node_);
  ASSERT_TRUE(node_.hooks.Log);
  EXPECT_EQ(node_.hooks.Log(), &logs->loggerSys);
}

}  // namespace
}  // namespace vask::log
