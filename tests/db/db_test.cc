#include "db/db.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "db/damaged_log.h"
#include "db/temp_dir.h"
#include "util/bounded_alloc.h"

namespace vask::db {
namespace {

namespace fs = std::filesystem;
using vask::testing::TempDir;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = New(dir_ / "db", Settings{});
    ASSERT_TRUE(r.ok()) << r.error().text();
    db_ = r.value();
  }
  TempDir dir_;
  std::shared_ptr<DBEngine> db_;
};

TEST_F(DbTest, GetOfAbsentKeyIsNotFoundAndHasIsFalse) {
  auto r = db_->Get("nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "leveldb: not found");
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_FALSE(db_->Has("nope"));
  EXPECT_FALSE(db_->GetString("nope").ok());

  ASSERT_FALSE(db_->Put("k", std::string("v\0w", 3)));
  EXPECT_TRUE(db_->Has("k"));
  EXPECT_EQ(db_->Get("k").value(), std::string("v\0w", 3));
  ASSERT_FALSE(db_->Del("k"));
  EXPECT_FALSE(db_->Has("k"));
}

TEST_F(DbTest, BatchAppliesPutsThenDeletes) {
  ASSERT_FALSE(db_->Put("old", "1"));
  ASSERT_FALSE(db_->Batch({{"a", "1"}, {"b", "2"}, {"both", "x"}}, {"both", "old", "missing"}));
  EXPECT_EQ(db_->Get("a").value(), "1");
  EXPECT_EQ(db_->Get("b").value(), "2");
  EXPECT_FALSE(db_->Has("both"));  // put and deleted in one write: deleted
  EXPECT_FALSE(db_->Has("old"));
  EXPECT_FALSE(db_->Batch({}, {}));  // an empty write succeeds
}

// Both forms of the write end the same way whatever the sizes of the values
// (the largest is written last) and whichever key is both put and deleted;
// the taking form leaves the keys with their values released.
TEST_F(DbTest, BatchFormsAgreeOnLargeValuesAndKeysPutAndDeleted) {
  const std::string big(1 << 20, 'b');
  struct Case {
    const char* name;
    bool take;
    std::string both;  // the value of the key that is put and deleted
  } cases[] = {{"const, small both", false, "x"},
               {"const, largest both", false, std::string(2 << 20, 'x')},
               {"take, small both", true, "x"},
               {"take, largest both", true, std::string(2 << 20, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_->Put("old", "1"));
    ASSERT_FALSE(db_->Put("both", "before"));
    KV put = {{"a", "1"}, {"big", big}, {"both", c.both}, {"c", "3"}};
    const std::vector<std::string> del = {"both", "old", "missing"};
    if (c.take) {
      ASSERT_FALSE(db_->BatchTake(std::move(put), del));
      ASSERT_EQ(put.size(), 4u);
      for (const auto& [k, v] : put) EXPECT_TRUE(v.empty()) << k;
    } else {
      ASSERT_FALSE(db_->Batch(put, del));
    }
    EXPECT_EQ(db_->Get("a").value(), "1");
    EXPECT_EQ(db_->Get("big").value(), big);
    EXPECT_EQ(db_->Get("c").value(), "3");
    EXPECT_FALSE(db_->Has("both"));
    EXPECT_FALSE(db_->Has("old"));
  }
}

TEST_F(DbTest, PrefixWalks) {
  const std::string ff = "p\xff";
  ASSERT_FALSE(db_->Batch({{"a", "0"},
                           {"p1", "1"},
                           {"p2", "2"},
                           {"p3", "3"},
                           {"q", "4"},
                           {ff, "5"},
                           {ff + "x", "6"},
                           {"p\xff\xff", "7"}},
                          {}));

  struct Case {
    std::string prefix;
    int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"p", 1, {"p1"}},
      {"p", 0, {}},
      {"p", -3, {}},
      {"p", 3, {"p1", "p2", "p3"}},
      {ff, 100, {ff, ff + "x", "p\xff\xff"}},  // a prefix ending in 0xFF
      {"zz", 5, {}},
  };
  for (const Case& c : cases) {
    auto r = db_->GetKeysPrefixLimit(c.prefix, c.limit);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.want) << c.prefix << " limit " << c.limit;
  }

  EXPECT_EQ(db_->GetKeysPrefix("p").value().size(), 6u);
  auto like = db_->GetLike(ff);
  ASSERT_TRUE(like.ok());
  EXPECT_EQ(like.value(), (KV{{ff, "5"}, {ff + "x", "6"}, {"p\xff\xff", "7"}}));
  auto none = db_->GetLike("zz");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(db_->GetKeys().value().front(), "a");
  EXPECT_EQ(db_->GetKeys().value().size(), 8u);

  // Lower bound included, upper excluded.
  auto range = db_->GetIterLimit("p2", "q");
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range.value().size(), 5u);
  EXPECT_EQ(range.value().count("p2"), 1u);
  EXPECT_EQ(range.value().count("q"), 0u);
}

TEST_F(DbTest, BackupRoundTrip) {
  ASSERT_FALSE(db_->Batch({{"t_1", std::string("\0\xff", 2)}, {"t_2", ""}, {"u", "x"}}, {}));
  auto* engine = static_cast<ldb*>(db_.get());
  const std::string file = dir_ / "backup";
  ASSERT_FALSE(engine->BackupToDisk(file, "t_"));
  auto recs = RecoverBackup(file);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Key, "t_1");
  EXPECT_EQ(recs[0].Value, std::string("\0\xff", 2));

  TempDir other;
  auto copy = New(other / "db", Settings{});
  ASSERT_TRUE(copy.ok());
  auto* target = static_cast<ldb*>(copy.value().get());
  ASSERT_FALSE(target->LoadDataFile(file));
  EXPECT_EQ(target->Get("t_1").value(), std::string("\0\xff", 2));
  EXPECT_TRUE(target->Has("t_2"));
  EXPECT_FALSE(target->Has("u"));
  EXPECT_TRUE(target->LoadBytes("\xc1 not a backup"));
  EXPECT_TRUE(RecoverBackup(dir_ / "missing").empty());
}

// Backup bytes whose map headers, nested in one another, announce together
// about 64 times the bytes there are fail with the decoder's shape error and
// put nothing, within an address-space limit far below what they announce.
TEST_F(DbTest, BackupAnnouncingMoreRecordsThanItsBytesIsRefused) {
  constexpr size_t kSize = size_t{1} << 20;
  std::string bytes;
  for (int i = 0; i < 64; ++i) {
    const size_t n = (kSize - bytes.size() - 5) / 2;  // pairs that fit after this header
    bytes += "\xdf";
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>(n >> s));
  }
  bytes.resize(kSize, '\xc0');
  auto* engine = static_cast<ldb*>(db_.get());
  std::string text;
  ASSERT_TRUE(vask::testing::RunsWithin(
      int64_t{128} << 20, [&] { return engine->LoadBytes(bytes).text(); }, &text));
  EXPECT_EQ(text, "decode: more elements announced than bytes left");
  EXPECT_TRUE(db_->GetKeys().value().empty());
}

TEST(PrefixEndTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "b"}, {"a\xff", "b"}, {"\xff\xff", ""}, {"1_4_", "1_4`"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(PrefixEnd(in), want) << in;
}

TEST(DbOpenTest, SecondOpenOfSameDirectoryFails) {
  TempDir dir;
  auto first = New(dir / "db", Settings{});
  ASSERT_TRUE(first.ok());
  auto second = New(dir / "db", Settings{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text().rfind("init db error:", 0), 0u) << second.error().text();
  // The first handle is untouched.
  EXPECT_FALSE(first.value()->Put("k", "v"));
  ASSERT_FALSE(first.value()->Close());
  EXPECT_TRUE(first.value()->Put("k", "v"));      // closed: fails instead of crashing
  EXPECT_TRUE(New(dir / "db", Settings{}).ok());  // free again after Close
}

TEST(DbOpenTest, FilesArePrivate) {
  TempDir dir;
  auto db = New(dir / "db", Settings{});
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(db.value()->Put("k", "v"));
  for (const auto& e : fs::directory_iterator(dir / "db")) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
}

TEST(DbOpenTest, DamagedManifestIsRepaired) {
  TempDir dir;
  const std::string path = dir / "db";
  {
    auto r = New(path, Settings{});
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < 100; i++) {
      ASSERT_FALSE(r.value()->Put("key" + std::to_string(i), std::string(1000, 'a' + i % 26)));
    }
    ASSERT_FALSE(r.value()->Close());
  }
  // Overwrite every manifest with garbage.
  int damaged = 0;
  for (const auto& e : fs::directory_iterator(path)) {
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << std::string(200, '\x5a');
      damaged++;
    }
  }
  ASSERT_GT(damaged, 0);

  auto engine = std::make_shared<ldb>(path, Settings{});
  ASSERT_FALSE(engine->Open());
  EXPECT_TRUE(engine->Repaired());
  for (int i = 0; i < 100; i++) {
    auto v = engine->Get("key" + std::to_string(i));
    ASSERT_TRUE(v.ok()) << i;
    EXPECT_EQ(v.value(), std::string(1000, 'a' + i % 26));
  }
}

TEST(DbOpenTest, UnopenableDirectoryFailsWithInitText) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";  // a regular file where the parent should be
  auto r = New(dir / "file/db", Settings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("init db error:", 0), 0u);
}

// A store small enough to build fast whose data sits in several table files:
// a 64 KiB write buffer and n keys of 200 bytes, closed (and so flushed).
std::string Key(int i) { return "key" + std::to_string(100000 + i); }
std::string Value(int i) { return std::string(200, static_cast<char>('a' + i % 26)); }
void Fill(const std::string& path, int n) {
  auto r = New(path, Settings{256 * 1024, false});
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (int i = 0; i < n; i += 100) {
    KV kv;
    for (int j = i; j < i + 100 && j < n; j++) kv[Key(j)] = Value(j);
    ASSERT_FALSE(r.value()->Batch(kv, {}));
  }
  ASSERT_FALSE(r.value()->Close());
}
std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}
// How many of Key(0..n-1) hold their value.
int Intact(DBEngine& db, int n) {
  int ok = 0;
  for (int i = 0; i < n; i++) {
    auto v = db.Get(Key(i));
    if (v.ok() && v.value() == Value(i)) ok++;
  }
  return ok;
}

// A store directory that lost its CURRENT file but still holds its tables is
// repaired, never opened as a new, empty store (which would delete the tables).
TEST(DbOpenTest, StoreWithoutCurrentKeepsItsData) {
  TempDir dir;
  const std::string path = dir / "db";
  constexpr int kKeys = 20000;
  Fill(path, kKeys);
  ASSERT_GT(FilesEndingIn(path, ".ldb").size(), 3u);
  ASSERT_TRUE(fs::remove(path + "/CURRENT"));

  auto engine = std::make_shared<ldb>(path, Settings{});
  Error e = engine->Open();
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(engine->Repaired());
  EXPECT_EQ(Intact(*engine, kKeys), kKeys);
  EXPECT_NE(engine->RepairReport().find("CURRENT"), std::string::npos) << engine->RepairReport();
}

// A store's write-ahead log is taken in at open; one that lost CURRENT is
// rebuilt from it by the store's recovery. A log neither can take in (two
// records under one sequence number) fails the open with an error naming the
// store, and leaves the calling process running; the next open fails the same
// way rather than starting an empty store. A well-formed hand-written log is
// the control.
TEST(DbOpenTest, LogThatCannotBeTakenInFailsTheOpen) {
  using vask::testing::BatchOfPuts;
  using vask::testing::LogOf;
  const std::string goodLog =
      LogOf({BatchOfPuts(7, {{"2_0_t_1", "v"}}), BatchOfPuts(8, {{"2_0_t_1", "w"}})});
  const std::string badLog = vask::testing::LogWithRepeatedSequence();
  struct Case {
    const char* name;
    const std::string& log;
    bool keepCurrent;   // the log is the live log of an intact store
    const char* error;  // nullptr: opens, with the log's last value
  } cases[] = {
      {"lost CURRENT, sequence numbers in order", goodLog, false, nullptr},
      {"lost CURRENT, one sequence number twice", badLog, false, "repair of the store "},
      {"intact store, sequence numbers in order", goodLog, true, nullptr},
      {"intact store, one sequence number twice", badLog, true, "taking in the log of the store "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "db";
    std::string logName = "000003.log";
    if (c.keepCurrent) {
      {
        ldb s(path, Settings{});
        ASSERT_FALSE(s.Open());
      }
      std::vector<std::string> logs = FilesEndingIn(path, ".log");
      ASSERT_EQ(logs.size(), 1u);
      logName = fs::path(logs[0]).filename().string();
    } else {
      fs::create_directories(path);
    }
    std::ofstream(path + "/" + logName, std::ios::binary | std::ios::trunc) << c.log;
    for (int attempt = 0; attempt < 2; attempt++) {
      auto engine = std::make_shared<ldb>(path, Settings{});
      Error e = engine->Open();
      if (c.error == nullptr) {
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(engine->Repaired(), !c.keepCurrent);
        auto v = engine->Get("2_0_t_1");
        ASSERT_TRUE(v.ok()) << v.error().text();
        EXPECT_EQ(*v, "w");
        break;
      }
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find(c.error + path + " failed"), std::string::npos) << e.text();
      EXPECT_TRUE(engine->Get("2_0_t_1").error());  // not open
      EXPECT_EQ(fs::exists(path + "/CURRENT"), c.keepCurrent) << "opened as a new store";
    }
  }
}

// The store's recovery takes no lock of its own: it must not run while another
// opener (another process) holds the store, whose files it would rewrite.
TEST(DbOpenTest, NoRepairWhileAnotherHoldsTheStore) {
  TempDir dir;
  const std::string path = dir / "db";
  constexpr int kKeys = 2000;
  Fill(path, kKeys);
  ASSERT_TRUE(fs::remove(path + "/CURRENT"));
  const auto before = FilesEndingIn(path, "");
  leveldb::FileLock* held = nullptr;
  ASSERT_TRUE(leveldb::Env::Default()->LockFile(path + "/LOCK", &held).ok());
  {
    auto engine = std::make_shared<ldb>(path, Settings{});
    EXPECT_TRUE(engine->Open());
    EXPECT_FALSE(engine->Repaired());
  }
  EXPECT_EQ(FilesEndingIn(path, ""), before);  // nothing written, nothing rewritten
  ASSERT_TRUE(leveldb::Env::Default()->UnlockFile(held).ok());

  auto engine = std::make_shared<ldb>(path, Settings{});
  ASSERT_FALSE(engine->Open());
  EXPECT_TRUE(engine->Repaired());
  EXPECT_EQ(Intact(*engine, kKeys), kKeys);
}

// Only a directory without store files becomes a new store.
TEST(DbOpenTest, NewStoreOnlyWhereNoStoreFilesAre) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"missing directory", [](const std::string&) {}},
      {"empty directory", [](const std::string& p) { fs::create_directories(p); }},
      {"only the store's own log and lock",
       [](const std::string& p) {
         fs::create_directories(p);
         std::ofstream(p + "/LOG") << "x";
         std::ofstream(p + "/LOCK");
       }},
      // The first open of a new store writes its first manifest, then CURRENT;
      // a crash in between leaves that manifest alone. Nothing was ever stored
      // (the store is not usable before CURRENT), so there is nothing to repair,
      // and a repair would refuse the node its first identity for ever.
      {"a creation cut short before CURRENT",
       [](const std::string& p) {
         fs::create_directories(p);
         std::ofstream(p + "/LOG") << "x";
         std::ofstream(p + "/LOCK");
         std::ofstream(p + "/MANIFEST-000001") << std::string(40, '\x01');
         std::ofstream(p + "/000001.dbtmp") << "MANIFEST-";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir / "db");
    auto engine = std::make_shared<ldb>(dir / "db", Settings{});
    Error e = engine->Open();
    ASSERT_FALSE(e) << c.name << ": " << e.text();
    EXPECT_FALSE(engine->Repaired()) << c.name;
    EXPECT_FALSE(engine->Put("k", "v")) << c.name;
  }
}

// A store that lost one table file is repaired at open; the repair is on
// record (with what was done) until its owner acknowledges it, across restarts.
TEST(DbOpenTest, RepairStaysOnRecordUntilAcknowledged) {
  TempDir dir;
  const std::string path = dir / "db";
  constexpr int kKeys = 20000;
  Fill(path, kKeys);
  const auto tables = FilesEndingIn(path, ".ldb");
  ASSERT_GT(tables.size(), 3u);
  ASSERT_TRUE(fs::remove(tables[tables.size() / 2]));
  {
    auto engine = std::make_shared<ldb>(path, Settings{});
    Error e = engine->Open();
    ASSERT_FALSE(e) << e.text();
    EXPECT_TRUE(engine->Repaired());
    const int kept = Intact(*engine, kKeys);
    EXPECT_LT(kept, kKeys);  // the lost table's keys are gone
    EXPECT_GT(kept, 0);
    const std::string report = engine->RepairReport();
    EXPECT_NE(report.find("Corruption"), std::string::npos) << report;  // why it was repaired
    EXPECT_NE(report.find("Repaired"), std::string::npos) << report;    // the store's own report
    ASSERT_FALSE(engine->Close());
  }
  {
    auto engine = std::make_shared<ldb>(path, Settings{});
    ASSERT_FALSE(engine->Open());
    EXPECT_TRUE(engine->Repaired());  // still on record after a clean open
    ASSERT_FALSE(engine->AckRepair());
    EXPECT_FALSE(engine->Repaired());
    ASSERT_FALSE(engine->Close());
  }
  auto engine = std::make_shared<ldb>(path, Settings{});
  ASSERT_FALSE(engine->Open());
  EXPECT_FALSE(engine->Repaired());
  EXPECT_EQ(engine->RepairReport(), "");
}

// Runs fn in a child that may not write to, or enter, directories it does not
// own (as root: under the user "nobody"), and returns the text fn returned.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("nobody");
      uid_t uid = pw != nullptr ? pw->pw_uid : 65534;
      gid_t gid = pw != nullptr ? pw->pw_gid : 65534;
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    }
    std::string out = fn();
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + std::to_string(status);
  return got;
}

// A directory the node may not write to is reported as such, not as the
// store's "not found".
TEST(DbOpenTest, PermissionErrorIsNamed) {
  struct Case {
    const char* name;
    mode_t dataMode;  // of the data directory holding "db"
    bool makeDb;      // "db" exists (mode 0700, not the child's)
  } cases[] = {
      {"data directory not writable", 0555, false},
      {"store directory not the node's", 0755, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string data = dir / "data";
    fs::create_directories(data);
    if (c.makeDb) {
      fs::create_directories(data + "/db");
      ::chmod((data + "/db").c_str(), 0700);
      if (::geteuid() != 0) ::chmod((data + "/db").c_str(), 0);
    }
    ::chmod(data.c_str(), c.dataMode);
    const std::string text = AsUnprivileged([&] {
      auto r = New(data + "/db", Settings{});
      return r.ok() ? std::string("opened") : r.error().text();
    });
    ::chmod(data.c_str(), 0755);
    if (c.makeDb) ::chmod((data + "/db").c_str(), 0700);
    EXPECT_EQ(text.rfind("init db error:", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("not found"), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace vask::db
