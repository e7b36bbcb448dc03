#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/temp_dir.h"
#include "key/key.h"
#include "logging/cut_fault.h"
#include "logging/limits.h"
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
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(n->time, c.wantTime) << c.t;
    EXPECT_EQ(n->fileNum, c.wantNum) << c.t;
  }
  // A record missing from the walk aborts it with the store's error.
  node_.STATSEQ.store(4);
  auto n = logs_->LogStat->GetNum(1000);
  EXPECT_EQ(n.error().text(), "leveldb: not found");
}

TEST_F(LogTest, FailedStatisticsWriteLeavesNoHole) {
  Start();
  logs_->Level0Batch = [](const db::KV&) { return Error::Text("disk full"); };
  logs_->LogStat->saveLogStat(1, 100);
  EXPECT_EQ(node_.STATSEQ.load(), 0);
  EXPECT_FALSE(db_->Has(key::KeyLevel1.StatSeq()));
}

// A rotation is on record before it is made. When its record cannot be stored
// the live file is not rotated and the append fails: a rotated file that no
// rotation record names would never be handed to a peer catching up, which would
// silently miss its records. (Recording first also makes a crash between the two
// steps harmless: the record then names the file the next rotation makes.)
TEST_F(LogTest, RotationWhoseRecordCannotBeStoredIsNotMade) {
  node_.EditOptions([&](sys::Options& o) { o.BINLOGSIZE = 1; });
  Start();
  const std::string big(600 * 1024, 'x');
  const std::string r1 = Record(100, 11, big), r2 = Record(200, 22, big), r3 = Record(300, 33, big);
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r1, 100));
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r2, 200));

  logs_->Level0Batch = [](const db::KV&) { return Error::Text("disk full"); };
  Error e = logs_->BinLog->WriteBytes(r3, 300);
  EXPECT_NE(e.text().find("disk full"), std::string::npos) << e.text();
  logs_->Binlog.WaitBackground();
  EXPECT_EQ(node_.STATSEQ.load(), 0);
  EXPECT_TRUE(Slurp(live()) == r1 + r2);
  EXPECT_FALSE(fs::exists(bin() + "/binlog_1.vsk"));
  EXPECT_FALSE(fs::exists(bin() + "/binlog_1.vsk.gz"));
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, 200);

  logs_->Level0Batch = [this](const db::KV& kv) { return db_->Batch(kv, {}); };
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r3, 300));
  ASSERT_EQ(node_.STATSEQ.load(), 1);
  EXPECT_EQ(db_->Get(key::KeyLevel1.StatKey(1)).value(),
            util::Int64ToBytes(300) + util::Int32ToBytes(1));
  auto gz = logs_->BinLog->ReadGzipLogFile(1);
  ASSERT_FALSE(gz.err) << gz.err.text();
  EXPECT_TRUE(Gunzip(gz.bytes) == r1 + r2);
  EXPECT_TRUE(Slurp(live()) == r3);
}

TEST(ScanLastRecordTest, FindsTheLastRecordAndWhereTheWalkStops) {
  const std::string small = Record(10, 1, "abc");
  const std::string second = Record(20, 2, std::string(5000, 'q'));
  const int64_t s1 = static_cast<int64_t>(small.size());
  const int64_t s2 = s1 + static_cast<int64_t>(second.size());
  // The payload holds the marker and something that looks like a length.
  const std::string tricky =
      Record(30, 3, "ab||||" + util::Int32ToBytes(24) + std::string(40, 'z') + "||||");
  // A torn record whose payload holds what looks like a whole record: it cannot
  // be told from damage, so nothing is cut.
  const std::string hiding = Record(40, 4, std::string(20, 'h') + Record(1, 1, "x") + "more");
  struct Case {
    std::string name, content;
    int64_t time, txid;
    int64_t cutAt = -1, badAt = -1;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"one", small, 10, 1},
      {"large last record", small + second, 20, 2},
      {"marker in payload", small + tricky, 30, 3},
      {"marker only", std::string(STEP), 0, 0, 0},
      {"torn header", small + second + "||||" + std::string(2, '\0'), 20, 2, s2},
      {"torn payload", small + second + tricky.substr(0, 30), 20, 2, s2},
      {"torn payload with a record inside", small + hiding.substr(0, hiding.size() - 2), 10, 1, -1,
       s1},
      // What the last record's length leads to is no marker: that record is not
      // trusted either.
      {"garbage after the records", small + second + "ab", 10, 1, -1, s2},
      {"length below 20", small + std::string(STEP) + util::Int32ToBytes(19) + second, 10, 1, -1,
       s1},
  };
  for (const Case& c : cases) {
    TempDir d;
    Spit(d / "f", c.content);
    LastRecord r = ScanLastRecord(d / "f", true);
    EXPECT_EQ(r.time, c.time) << c.name;
    EXPECT_EQ(r.txid, c.txid) << c.name;
    EXPECT_EQ(r.size, static_cast<int64_t>(c.content.size())) << c.name;
    EXPECT_EQ(r.cutAt, c.cutAt) << c.name;
    EXPECT_EQ(r.badAt, c.badAt) << c.name;
    // Only a torn last record is cut off.
    const size_t want = c.cutAt >= 0 ? static_cast<size_t>(c.cutAt) : c.content.size();
    EXPECT_EQ(fs::file_size(d / "f"), want) << c.name;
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

// An append that fails part way (the file may not grow past a limit) leaves no
// bytes behind: the next record follows the last complete one.
TEST_F(LogTest, FailedAppendLeavesNoTornRecord) {
  Start();
  const std::string r1 = Record(10, 1, "one"), r2 = Record(20, 2, "two");
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r1, 10));
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r2, 20));
  {
    vask::testing::FileSizeLimit limit(r1.size() + r2.size() + 30);
    EXPECT_TRUE(logs_->BinLog->WriteBytes(Record(30, 3, std::string(100, 'x')), 30));
  }
  EXPECT_EQ(Slurp(live()), r1 + r2);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, 20);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTxid, 2);

  ASSERT_FALSE(logs_->BinLog->WriteBytes(Record(40, 4, "four"), 40));
  auto recs = Walk(Slurp(live()));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].txid, 4);
  EXPECT_EQ(recs[2].payload, "four");
}

// Torn bytes whose cut-back failed are never handed out: the live file read for
// a peer holds the whole records only, and no record is appended after them.
TEST_F(LogTest, TornBytesThatCannotBeCutBackAreNotHandedOut) {
  Start();
  const std::string r1 = Record(10, 1, "one");
  ASSERT_FALSE(logs_->BinLog->WriteBytes(r1, 10));
  {
    vask::testing::FileSizeLimit limit(r1.size() + 30);
    vask::testing::FailCuts cuts;
    EXPECT_TRUE(logs_->BinLog->WriteBytes(Record(20, 2, std::string(100, 'x')), 20));
  }
  ASSERT_EQ(fs::file_size(live()), r1.size() + 30);
  {
    vask::testing::FailCuts cuts;
    EXPECT_TRUE(logs_->BinLog->WriteBytes(Record(30, 3, "three"), 30));
    auto cur = logs_->BinLog->ReadCurrentLog2GzipByte();
    ASSERT_TRUE(cur.ok()) << cur.error().text();
    EXPECT_EQ(Gunzip(cur.value()), r1);
  }
  ASSERT_FALSE(logs_->BinLog->WriteBytes(Record(40, 4, "four"), 40));
  EXPECT_EQ(Slurp(live()), r1 + Record(40, 4, "four"));
}

// A live file damaged anywhere but in a torn last record keeps every byte: it is
// moved aside as the next rotated file, and the node goes on in a fresh file.
struct Damage {
  std::string name, content;
  int64_t lastTime, lastTxid;  // of the last record that can be trusted
};

std::vector<Damage> DamagedFiles() {
  // Ten records of 1024 bytes; record i has time 100 i and transaction id i.
  std::vector<std::string> recs;
  for (int i = 1; i <= 10; i++) {
    recs.push_back(Record(100 * i, i, std::string(1000, static_cast<char>('a' + i))));
  }
  auto join = [&](int from, int to) {
    std::string out;
    for (int i = from; i <= to; i++) out += recs[i - 1];
    return out;
  };
  const std::string torn10 = recs[9].substr(0, recs[9].size() - 10);
  std::string highBit = join(1, 9) + torn10;
  highBit[1024 + 4] ^= 0x01;  // record 2's length now runs far past the end
  std::string lowBit = join(1, 9) + torn10;
  lowBit[1024 + 7] ^= 0x04;  // record 2's length now ends inside its payload
  return {
      {"HighLengthBitAndTornTail", highBit, 100, 1},
      {"LowLengthBitAndTornTail", lowBit, 100, 1},
      // As a failed append used to leave it: record 4 cut short, more after it.
      {"TornRecordInside", join(1, 3) + recs[3].substr(0, 500) + join(5, 9), 300, 3},
  };
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedLiveFileTest : public LogTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedLiveFileTest, IsMovedAsideWhole) {
  const Damage& c = GetParam();
  fs::create_directories(bin());
  Spit(live(), c.content);
  Start();
  EXPECT_EQ(fs::file_size(live()), 0u);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTime, c.lastTime);
  EXPECT_EQ(logs_->BinLog->LastStat().lastTxid, c.lastTxid);
  logs_->Binlog.WaitBackground();
  auto moved = logs_->BinLog->ReadGzipLogFile(1);
  ASSERT_FALSE(moved.err) << moved.err.text();
  EXPECT_TRUE(Gunzip(moved.bytes) == c.content) << "the moved file lost bytes";
  // Peers catching up from before its last trusted record are handed it.
  ASSERT_EQ(node_.STATSEQ.load(), 1);
  EXPECT_EQ(db_->Get(key::KeyLevel1.StatKey(1)).value(),
            util::Int64ToBytes(c.lastTime + 1) + util::Int32ToBytes(1));
  for (const std::string& f :
       {node_.opt.ROOTPATHLOG + "/vask_sys.log", node_.opt.ROOTPATHLOG + "/vask_error.log"}) {
    const std::string text = Slurp(f);
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << f;
    EXPECT_NE(text.find("binlog_1.vsk"), std::string::npos) << f;
  }
  ASSERT_FALSE(logs_->BinLog->WriteBytes(Record(2000, 20, "fresh"), 2000));
  auto after = Walk(Slurp(live()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, "fresh");
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedLiveFileTest, ::testing::ValuesIn(DamagedFiles()),
                         [](const auto& info) { return info.param.name; });

// Under 8 appending threads the exclusive read of the live file still gets its
// turn: the read-write lock lets a waiting writer in before new readers.
TEST_F(LogTest, ExclusiveReadIsNotStarvedByAppenders) {
  node_.EditOptions([](sys::Options& o) { o.BINLOGSIZE = 1; });
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> appended{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      const std::string rec = Record(i + 1, i + 1, std::string(40, 'p'));
      while (!stop.load(std::memory_order_relaxed)) {
        if (!logs_->BinLog->WriteBytes(rec, i + 1)) appended.fetch_add(1);
      }
    });
  }
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (appended.load() < 10000 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  auto read =
      std::async(std::launch::async, [&] { return logs_->BinLog->ReadCurrentLog2GzipByte(); });
  const bool done = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const int64_t during = appended.load();
  stop.store(true);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(done) << "the exclusive read still waited after 20 s and " << during << " appends";
  auto r = read.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const Rec& rec : Walk(Gunzip(r.value()))) EXPECT_EQ(rec.payload, std::string(40, 'p'));
}

// Rotations under concurrent writers are recorded in the order they happened.
// Each is recorded before the file is rotated (so before any record goes into the
// next file), and no later rotation can be recorded ahead of it.
TEST_F(LogTest, ConcurrentRotationsAreRecordedInOrder) {
  node_.EditOptions([](sys::Options& o) { o.BINLOGSIZE = 1; });
  Start();
  struct Seen {
    int32_t n;
    uintmax_t liveSize;  // of the live file when the rotation was recorded
    bool rotatedExists;  // whether the file it names existed then
  };
  std::mutex mu;
  std::vector<Seen> seen;
  logs_->Level0Batch = [&](const db::KV& kv) {
    for (const auto& [k, v] : kv) {
      if (k == key::KeyLevel1.StatSeq()) continue;
      const int32_t n = util::BytesToInt32(std::string_view(v).substr(8));
      const std::string rotated = bin() + "/binlog_" + std::to_string(n) + ".vsk";
      std::lock_guard g(mu);
      seen.push_back(
          {n, fs::file_size(live()), fs::exists(rotated) || fs::exists(rotated + ".gz")});
    }
    return db_->Batch(kv, {});
  };
  constexpr int kThreads = 8, kEach = 10;
  const std::string payload(sys::MB, 'r');  // every record fills a file
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kEach; j++) {
        const int64_t id = i * 100 + j + 1;
        ASSERT_FALSE(logs_->BinLog->WriteBytes(Record(id, id, payload), id));
      }
    });
  }
  for (auto& t : ts) t.join();
  logs_->Binlog.WaitBackground();
  const int64_t rotations = node_.STATSEQ.load();
  EXPECT_GT(rotations, 3);
  ASSERT_EQ(seen.size(), static_cast<size_t>(rotations));
  int32_t prev = 0;
  for (int64_t s = 1; s <= rotations; s++) {
    auto v = db_->Get(key::KeyLevel1.StatKey(s));
    ASSERT_TRUE(v.ok());
    const int32_t n = util::BytesToInt32(v.value().substr(8));
    EXPECT_GT(n, prev) << "rotation record " << s;
    prev = n;
    EXPECT_EQ(seen[s - 1].n, n);
    EXPECT_FALSE(seen[s - 1].rotatedExists) << "file " << n << " was rotated before its record";
    EXPECT_GE(seen[s - 1].liveSize, static_cast<uintmax_t>(sys::MB))
        << "file " << n << " was recorded after the next file was started";
  }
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

// A replay that records what it was handed, and fails from the record that
// begins with `failAt` on (reporting the records before it as replayed).
struct FakeReplay {
  std::vector<std::string> calls;
  std::string failAt;
  std::function<void(std::string_view)> during;

  _cacheLog::ReplayFn Fn() {
    return [this](std::string_view records) {
      calls.emplace_back(records);
      if (during) during(records);
      _cacheLog::Replayed r;
      if (size_t p = failAt.empty() ? std::string_view::npos : records.find(failAt);
          p != std::string_view::npos) {
        r.bytes = p;
        r.err = Error::Text("replay failed");
      }
      return r;
    };
  }
};

TEST_F(LogTest, CacheLogDrain) {
  Start();
  _cacheLog& cache = *logs_->CacheLog;
  FakeReplay replay;
  EXPECT_FALSE(cache.Read(replay.Fn()));
  EXPECT_TRUE(replay.calls.empty());
  EXPECT_EQ(cache.FristStat().fristTime, 0);

  ASSERT_FALSE(cache.Write("one", 7, 70));
  ASSERT_FALSE(cache.Write("two", 8, 80));
  EXPECT_EQ(cache.FristStat().fristTime, 70);
  EXPECT_EQ(cache.FristStat().fristTxid, 7);

  // While the replay runs, the records are on disk under the name a restart
  // looks at first: a crash now loses nothing.
  replay.during = [&](std::string_view records) {
    EXPECT_EQ(Slurp(cache.asideName()), records);
    EXPECT_EQ(fs::file_size(cache.fname()), 0u);
  };
  EXPECT_FALSE(cache.Read(replay.Fn()));
  EXPECT_EQ(replay.calls, std::vector<std::string>{"||||one||||two"});
  EXPECT_EQ(fs::file_size(cache.fname()), 0u);
  EXPECT_FALSE(fs::exists(cache.asideName()));
  EXPECT_EQ(cache.FristStat().fristTime, 0);
  EXPECT_EQ(cache.FristStat().fristTxid, 0);

  ASSERT_FALSE(cache.Write("three", 9, 90));
  EXPECT_EQ(cache.FristStat().fristTime, 90);
  replay.calls.clear();
  replay.during = nullptr;
  EXPECT_FALSE(cache.Read(replay.Fn()));
  EXPECT_EQ(replay.calls, std::vector<std::string>{"||||three"});
  struct stat st;
  ASSERT_EQ(::stat(cache.fname().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A replay that fails keeps what it did not replay, ahead of newer records; the
// next drain hands those over first.
TEST_F(LogTest, CacheLogKeepsWhatWasNotReplayed) {
  Start();
  _cacheLog& cache = *logs_->CacheLog;
  ASSERT_FALSE(cache.Write("one", 7, 70));
  ASSERT_FALSE(cache.Write("two", 8, 80));
  ASSERT_FALSE(cache.Write("three", 9, 90));
  FakeReplay replay;
  replay.failAt = "||||two";
  EXPECT_EQ(cache.Read(replay.Fn()).text(), "replay failed");
  EXPECT_EQ(Slurp(cache.asideName()), "||||two||||three");
  EXPECT_EQ(cache.FristStat().fristTime, 70);  // not drained

  ASSERT_FALSE(cache.Write("four", 10, 100));
  // Failing again at once keeps everything, the newer record included.
  replay.calls.clear();
  replay.failAt = "||||two";
  EXPECT_TRUE(cache.Read(replay.Fn()));
  EXPECT_EQ(replay.calls, std::vector<std::string>{"||||two||||three"});
  EXPECT_EQ(Slurp(cache.asideName()), "||||two||||three");
  EXPECT_EQ(Slurp(cache.fname()), "||||four");

  replay.calls.clear();
  replay.failAt.clear();
  EXPECT_FALSE(cache.Read(replay.Fn()));
  EXPECT_EQ(replay.calls, (std::vector<std::string>{"||||two||||three", "||||four"}));
  EXPECT_FALSE(fs::exists(cache.asideName()));
  EXPECT_EQ(fs::file_size(cache.fname()), 0u);
  EXPECT_EQ(cache.FristStat().fristTime, 0);
}

// Records a crash left aside are replayed at the next start before those that
// were written to the log after them.
TEST_F(LogTest, CacheLogLeftAsideByACrashGoesFirst) {
  Spit(node_.opt.DBFILEDIR + "/cache.replay", "||||old");
  Spit(node_.opt.DBFILEDIR + "/cache", "||||new");
  Start();
  FakeReplay replay;
  EXPECT_FALSE(logs_->CacheLog->Read(replay.Fn()));
  EXPECT_EQ(replay.calls, (std::vector<std::string>{"||||old", "||||new"}));
  EXPECT_FALSE(fs::exists(logs_->CacheLog->asideName()));
  EXPECT_EQ(fs::file_size(logs_->CacheLog->fname()), 0u);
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

// A cache-log record has no length field: a record written after the torn bytes
// of a failed one could not be told from them. When the cut-back of a failed
// write fails too, later writes (and drains) wait until the cut succeeds.
TEST(CacheLogTest, TornBytesThatCannotBeCutBackHoldBackLaterRecords) {
  TempDir d;
  auto opened = _cacheLog::Open(d.path(), "cache");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  _cacheLog& cache = *opened.value();
  ASSERT_FALSE(cache.Write("one", 1, 10));
  {
    vask::testing::FileSizeLimit limit(7 + 5);
    vask::testing::FailCuts cuts;
    EXPECT_TRUE(cache.Write(std::string(100, 't'), 2, 20));
  }
  const std::string torn = "||||one||||t";
  EXPECT_EQ(Slurp(cache.fname()), torn);
  FakeReplay replay;
  {
    vask::testing::FailCuts cuts;
    EXPECT_TRUE(cache.Write("two", 3, 30));
    EXPECT_TRUE(cache.Read(replay.Fn()));
  }
  EXPECT_EQ(Slurp(cache.fname()), torn);
  EXPECT_TRUE(replay.calls.empty());

  ASSERT_FALSE(cache.Write("three", 4, 40));
  EXPECT_EQ(Slurp(cache.fname()), "||||one||||three");
  EXPECT_FALSE(cache.Read(replay.Fn()));
  EXPECT_EQ(replay.calls, std::vector<std::string>{"||||one||||three"});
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
