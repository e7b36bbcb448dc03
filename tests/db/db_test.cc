#include "db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "db/temp_dir.h"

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

}  // namespace
}  // namespace vask::db
