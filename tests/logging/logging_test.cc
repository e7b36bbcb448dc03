#include "logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/cut_fault.h"
#include "logging/limits.h"

namespace vask::logging {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vask_log_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Touch(const std::string& path) { std::ofstream(path) << "old"; }

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Decompresses a gzip file; also returns the header's file-name field.
std::string Gunzip(const std::string& path, std::string* name) {
  const std::string gz = ReadAll(path);
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  char nameBuf[256] = {};
  gz_header head{};
  head.name = reinterpret_cast<Bytef*>(nameBuf);
  head.name_max = sizeof(nameBuf);
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  *name = nameBuf;
  return out;
}

// A logger whose console echo is captured instead of printed.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    log.SetConsoleSink([this](std::string_view s) {
      std::lock_guard l(mu);
      console.append(s);
    });
  }
  std::string Console() {
    std::lock_guard l(mu);
    return console;
  }

  TempDir dir;
  std::mutex mu;
  std::string console;
  Logging log;
};

TEST(LoggingDefaultsTest, NewLogger) {
  Logging log;
  EXPECT_EQ(log.Level(), LEVEL_DEBUG);
  EXPECT_EQ(log.Format(), 19);
  EXPECT_TRUE(log.IsConsole());
  WriteResult r = log.Write("x");
  EXPECT_EQ(r.err.text(), "log file is not set");  // no file: nothing written, but said so
}

TEST_F(LoggerTest, LevelFilter) {
  const char* tags[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[FATAL]"};
  for (int level = LEVEL_ALL; level <= LEVEL_OFF; level++) {
    SCOPED_TRACE(level);
    const std::string name = "l" + std::to_string(level) + ".log";
    Logging l;
    std::string out;
    l.SetConsoleSink([&](std::string_view s) { out.append(s); });
    l.SetFormat(FORMAT_TIME);
    l.SetLevel(level);
    ASSERT_FALSE(l.SetRollingFile(dir.path(), name, 1, MB));
    l.Debug("m");
    l.Info("m");
    l.Warn("m");
    l.Error("m");
    l.Fatal("m");  // written like any other line; the process goes on
    std::string want;
    for (int t = LEVEL_DEBUG; t <= LEVEL_FATAL; t++) {
      if (t >= level) want += tags[t - 1];
    }
    std::string got;
    for (size_t p = 0; (p = out.find('[', p)) != std::string::npos; p++) {
      got += out.substr(p, out.find(']', p) - p + 1);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(ReadAll(dir / name), out);  // the file holds the same lines
  }
}

TEST_F(LoggerTest, ConsoleOffWritesOnlyTheFile) {
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "c.log", 1, MB));
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  log.Info("only in the file");
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(ReadAll(dir / "c.log"), "only in the file\n");
}

TEST_F(LoggerTest, HeaderByFormat) {
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC-8", 1);  // POSIX notation for eight hours east of UTC
  ::tzset();
  // 2023-11-14 22:13:20.123456 UTC, which is 2023-11-15 06:13:20 local.
  log.SetClock([] {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  });
  const std::string self = vask::logging::SourceLoc::current().file_name();
  struct Case {
    int format;
    std::string want;  // "@" stands for "<file>:<line>: "
  };
  const Case cases[] = {
      {FORMAT_DATE, "[INFO]2023/11/15 hello\n"},
      {FORMAT_TIME, "[INFO]06:13:20 hello\n"},
      {FORMAT_MICROSECNDS, "[INFO]06:13:20.123456 hello\n"},
      {7, "[INFO]2023/11/15 06:13:20.123456 hello\n"},
      {FORMAT_SHORTFILENAME, "[INFO]@hello\n"},
      {19, "[INFO]2023/11/15 06:13:20 @hello\n"},
      {23, "[INFO]2023/11/15 06:13:20.123456 @hello\n"},
      {FORMAT_LONGFILENAME | FORMAT_TIME, "[INFO]06:13:20 !hello\n"},
  };
  for (const auto& c : cases) {
    log.SetFormat(c.format);
    {
      std::lock_guard l(mu);
      console.clear();
    }
    const int line = __LINE__ + 1;
    log.Info("hello");
    std::string want = c.want;
    const std::string at = ":" + std::to_string(line) + ": ";
    if (auto p = want.find('@'); p != std::string::npos) want.replace(p, 1, "logging_test.cc" + at);
    if (auto p = want.find('!'); p != std::string::npos) want.replace(p, 1, self + at);
    EXPECT_EQ(Console(), want) << c.format;
  }
  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(LoggerTest, MessageText) {
  log.SetFormat(FORMAT_SHORTFILENAME);
  // A blank only between two adjacent operands of which neither is a text.
  log.Info("a", 1, 2, "b", 3.5, true, std::string("c"), 'd');
  log.Info("ends with a line feed\n");
  log.Warn(7, -8);
  const std::string out = Console();
  EXPECT_NE(out.find(": a1 2b3.5 truecd\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": ends with a line feed\n[WARN]"), std::string::npos) << out;
  EXPECT_NE(out.find(": 7 -8\n"), std::string::npos) << out;

  // Format 0: no header, blanks between all operands.
  {
    std::lock_guard l(mu);
    console.clear();
  }
  log.SetFormat(FORMAT_NANO);
  log.Info("a", 1, "b");
  EXPECT_EQ(Console(), "a 1 b\n");
}

TEST_F(LoggerTest, WriteThatCrossesLimitStaysAndNextRolls) {
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "vask.log", 1, KB));
  struct stat st;
  ASSERT_EQ(::stat((dir / "vask.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string a(600, 'a'), b(600, 'b');
  WriteResult r = log.Write(a);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.rolled, "");
  r = log.Write(b);  // 1200 bytes now: over the limit, but still in this file
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.rolled, "");
  EXPECT_EQ(log.FileSize(), 1200);

  r = log.Write("c");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.rolled, "vask_1.log");
  EXPECT_EQ(ReadAll(dir / "vask_1.log"), a + b);
  EXPECT_EQ(ReadAll(dir / "vask.log"), "c");
  EXPECT_EQ(log.FileSize(), 1);

  // Log lines roll the same way.
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  log.Info(std::string(1100, 'd'));
  log.Info("e");
  EXPECT_EQ(ReadAll(dir / "vask_2.log"), "c" + std::string(1100, 'd') + "\n");
  EXPECT_EQ(ReadAll(dir / "vask.log"), "e\n");
}

TEST_F(LoggerTest, RolledNameNumbering) {
  struct Case {
    std::string name;
    bool gzip;
    std::vector<std::string> present;
    std::string want;
  };
  const Case cases[] = {
      {"binlog.vsk", true, {"binlog_1.vsk.gz", "binlog_2.vsk.gz"}, "binlog_3.vsk"},
      {"binlog.vsk", true, {"binlog_1.vsk.gz", "binlog_3.vsk.gz"}, "binlog_4.vsk"},
      {"binlog.vsk", true, {"binlog_2.vsk.gz"}, "binlog_3.vsk"},
      {"binlog.vsk", true, {}, "binlog_1.vsk"},
      // A plain rolled file still waiting for compression is not given out again.
      {"binlog.vsk", true, {"binlog_1.vsk.gz", "binlog_2.vsk"}, "binlog_3.vsk"},
      // Without compression a leftover ".gz" is not overwritten either.
      {"vask_sys.log", false, {"vask_sys_1.log", "vask_sys_2.log.gz"}, "vask_sys_3.log"},
      // Names that only look alike do not count.
      {"vask_sys.log",
       false,
       {"vask_sys_x.log", "vask_sys_.log", "vask_sys_1.logx"},
       "vask_sys_1.log"},
      {"noext", false, {"noext_1"}, "noext_2"},
      {".hidden", false, {}, ".hidden_1"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& p : c.present) Touch(d / p);
    EXPECT_EQ(RolledName(d.path(), c.name, c.gzip), c.want) << c.want;
  }
  EXPECT_EQ(SplitExt("binlog.vsk"), std::make_pair(std::string("binlog"), std::string(".vsk")));
  EXPECT_EQ(SplitExt("a.b.log"), std::make_pair(std::string("a.b"), std::string(".log")));
}

TEST_F(LoggerTest, RolledFileIsCompressedAndPlainRemoved) {
  Touch(dir / "binlog_1.vsk.gz");
  Touch(dir / "binlog_2.vsk.gz");
  log.SetGzipOn(true);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "binlog.vsk", 1, KB));
  std::string content;
  for (int i = 0; content.size() < 2000; i++) content += "record " + std::to_string(i) + ";";
  ASSERT_FALSE(log.Write(content).err);
  WriteResult r = log.Write("next");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rolled, "binlog_3.vsk");

  log.WaitBackground();
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"binlog.vsk", "binlog_1.vsk.gz",
                                                      "binlog_2.vsk.gz", "binlog_3.vsk.gz"}));
  std::string name;
  EXPECT_EQ(Gunzip(dir / "binlog_3.vsk.gz", &name), content);
  EXPECT_EQ(name, "binlog_3.vsk");
  struct stat st;
  ASSERT_EQ(::stat((dir / "binlog_3.vsk.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(dir / "binlog_1.vsk.gz"), "old");  // earlier files untouched
  EXPECT_EQ(ReadAll(dir / "binlog.vsk"), "next");
}

TEST_F(LoggerTest, OpenFailuresAreReported) {
  Error e = log.SetRollingFile(dir.path(), "", 1, MB);
  EXPECT_EQ(e.text(), "log filePath is null or error");

  Touch(dir / "plainfile");  // a file where a directory is needed
  e = log.SetRollingFile(dir / "plainfile/sub", "x.log", 1, MB);
  EXPECT_TRUE(e);
  // Each write tries to open the file again and reports why it cannot.
  EXPECT_NE(log.Write("data").err.text().find("Not a directory"), std::string::npos);

  // The logger goes on with the console alone.
  log.SetFormat(FORMAT_NANO);
  log.Info("still here");
  EXPECT_NE(Console().find("still here\n"), std::string::npos);

  // Missing parent directories are created.
  EXPECT_FALSE(log.SetRollingFile(dir / "a/b", "x.log", 1, MB));
  EXPECT_FALSE(log.Write("data").err);
  EXPECT_EQ(ReadAll(dir / "a/b/x.log"), "data");
}

// A roll whose rename fails is reported by Write, which then writes nothing; the
// logger reopens its file and the next write goes in.
TEST_F(LoggerTest, FailedRollIsReturnedAndLoggingGoesOn) {
  const std::string sub = dir / "gone";
  ASSERT_FALSE(log.SetRollingFile(sub, "r.log", 1, KB));
  ASSERT_FALSE(log.Write(std::string(KB, 'x')).err);
  fs::remove_all(sub);  // the full file vanishes with its directory: the rename fails

  WriteResult r = log.Write("lost");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.rolled, "");
  EXPECT_NE(Console().find("[ERROR]"), std::string::npos);  // printed on the console too

  EXPECT_FALSE(log.Write("kept").err);
  EXPECT_EQ(ReadAll(sub + "/r.log"), "kept");
}

// An append that fails part way is cut back: nothing of it stays in the file,
// and the next append follows the last complete one. Raw writes return the
// failure; a log line prints it on the console.
TEST_F(LoggerTest, FailedAppendLeavesNoPartialBytes) {
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "a.log", 1, MB));
  ASSERT_FALSE(log.Write("head;").err);
  const std::string big(200, 'b');
  {
    vask::testing::FileSizeLimit limit(5 + 50);  // room for 50 more bytes
    EXPECT_TRUE(log.Write(big).err);
    EXPECT_EQ(ReadAll(dir / "a.log"), "head;");
    log.Info(big);
    EXPECT_EQ(ReadAll(dir / "a.log"), "head;");
  }
  EXPECT_EQ(log.FileSize(), 5);
  EXPECT_NE(Console().find("File too large"), std::string::npos);
  ASSERT_FALSE(log.Write("tail;").err);
  log.Info("line");
  EXPECT_EQ(ReadAll(dir / "a.log"), "head;tail;line\n");
  EXPECT_EQ(log.FileSize(), 15);
}

// The file cut short by someone else (an operator emptying a full log):
// appends go on at its real end, a failed append is cut back to where it
// really began (not padded out to the size before the cut), and no roll comes
// of the size the file had before.
TEST_F(LoggerTest, FileCutShortOutsideIsFollowed) {
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "t.log", 1, KB));
  ASSERT_FALSE(log.Write(std::string(1000, 'o')).err);
  ASSERT_EQ(::truncate((dir / "t.log").c_str(), 0), 0);
  ASSERT_FALSE(log.Write("head;").err);
  {
    vask::testing::FileSizeLimit limit(5 + 10);
    EXPECT_TRUE(log.Write(std::string(100, 'b')).err);
  }
  EXPECT_EQ(ReadAll(dir / "t.log"), "head;");
  EXPECT_EQ(log.FileSize(), 5);
  WriteResult r = log.Write(std::string(100, 'c'));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rolled, "") << "the file holds 105 bytes of a 1 KB limit";
  EXPECT_EQ(ReadAll(dir / "t.log"), "head;" + std::string(100, 'c'));
  // Cut short again, then only appends that succeed: 1105 bytes by the count
  // of appends, 1000 in the file.
  ASSERT_EQ(::truncate((dir / "t.log").c_str(), 0), 0);
  ASSERT_FALSE(log.Write(std::string(1000, 'e')).err);
  r = log.Write("f");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rolled, "");
  EXPECT_EQ(ReadAll(dir / "t.log"), std::string(1000, 'e') + "f");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"t.log"});
  // A file that really is full still rolls.
  ASSERT_FALSE(log.Write(std::string(100, 'g')).err);
  r = log.Write("h");
  EXPECT_EQ(r.rolled, "t_1.log");
  EXPECT_EQ(ReadAll(dir / "t.log"), "h");
}

// When the cut-back of a failed append fails too, the torn bytes stay marked:
// no later append is written after them and no roll carries them into a rolled
// file; both wait until the cut succeeds.
TEST_F(LoggerTest, TornBytesThatCannotBeCutBackAreNeitherBuriedNorRolled) {
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "c.log", 1, MB));
  ASSERT_FALSE(log.Write("head;").err);
  {
    vask::testing::FileSizeLimit limit(5 + 10);
    vask::testing::FailCuts cuts;
    EXPECT_TRUE(log.Write(std::string(100, 'b')).err);
  }
  EXPECT_EQ(ReadAll(dir / "c.log"), "head;" + std::string(10, 'b'));
  {
    vask::testing::FailCuts cuts;
    EXPECT_TRUE(log.Write("lost;").err);
    WriteResult r = log.RollNow();
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.rolled, "");
  }
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"c.log"});
  ASSERT_FALSE(log.Write("tail;").err);
  EXPECT_EQ(ReadAll(dir / "c.log"), "head;tail;");
  WriteResult r = log.RollNow();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(ReadAll(dir / r.rolled), "head;tail;");
}

// A roll that renamed the full file but could not open a new one does not leave
// the logger without a file: the next write opens it again.
TEST_F(LoggerTest, FailedOpenAfterRollIsRetriedOnTheNextWrite) {
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "r.log", 1, KB));
  const std::string full(KB, 'x');
  ASSERT_FALSE(log.Write(full).err);
  {
    vask::testing::NoNewFiles noFiles(vask::testing::OpenDescriptorOf(dir / "r.log"));
    WriteResult r = log.Write("lost");
    EXPECT_EQ(r.rolled, "r_1.log");
    EXPECT_TRUE(r.err);
  }
  WriteResult r = log.Write("kept");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(ReadAll(dir / "r_1.log"), full);
  EXPECT_EQ(ReadAll(dir / "r.log"), "kept");

  // Log lines come back to the file the same way.
  ASSERT_FALSE(log.Write(full).err);
  {
    vask::testing::NoNewFiles noFiles(vask::testing::OpenDescriptorOf(dir / "r.log"));
    log.Info("lost line");
  }
  log.Info("kept line");
  EXPECT_EQ(ReadAll(dir / "r_2.log"), "kept" + full);
  EXPECT_EQ(ReadAll(dir / "r.log"), "kept line\n");
}

TEST_F(LoggerTest, KeepsOnlyMaxFileNumRolledFiles) {
  ASSERT_FALSE(log.SetRollingFileLoop(dir.path(), "p.log", 1, KB, 2));
  const std::string big(KB, 'x');
  for (int i = 0; i < 4; i++) ASSERT_FALSE(log.Write(big).err);
  ASSERT_FALSE(log.Write("last").err);  // the fourth roll
  log.WaitBackground();
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"p.log", "p_3.log", "p_4.log"}));
}

// Lines of one statement beyond the limit of a window are left out; once the
// window has passed, the next line of the logger is preceded by a line at the
// statement's site that counts them. Other statements keep their own count, and
// the destructor writes a count still open.
TEST_F(LoggerTest, RepeatedLinesOfOneSiteAreLimitedAndCounted) {
  using namespace std::chrono_literals;
  auto now = std::chrono::system_clock::time_point(1700000000s);
  std::string file;
  int site = 0, other = 0;
  {
    Logging l;
    l.SetConsole(false);
    l.SetFormat(FORMAT_SHORTFILENAME);
    l.SetClock([&] { return now; });
    ASSERT_FALSE(l.SetRollingFile(dir.path(), "r.log", 1, MB));
    l.SetRepeatLimit(3, 10s);
    site = __LINE__ + 2;
    auto flood = [&](int n) {
      for (int i = 0; i < n; i++) l.Error("refused ", i);  // one site
    };
    flood(1000);
    other = __LINE__ + 1;
    l.Warn("other site");
    now += 9s;
    flood(1);  // same window: left out too
    now += 2s;
    flood(2);  // a new window: its count line first
    flood(5);  // 4 more lines left out, counted when the logger ends
    file = ReadAll(dir / "r.log");
  }
  const std::string at = "logging_test.cc:" + std::to_string(site) + ": ";
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(dir / "r.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> want = {
      "[ERROR]" + at + "refused 0",
      "[ERROR]" + at + "refused 1",
      "[ERROR]" + at + "refused 2",
      "[WARN]logging_test.cc:" + std::to_string(other) + ": other site",
      "[ERROR]" + at + "998 more lines of this kind left out (at most 3 every 10000 ms)",
      "[ERROR]" + at + "refused 0",
      "[ERROR]" + at + "refused 1",
      "[ERROR]" + at + "refused 0",
      "[ERROR]" + at + "4 more lines of this kind left out (at most 3 every 10000 ms)",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(file + want.back() + "\n", ReadAll(dir / "r.log"));  // the count came at the end
}

// A flood that stops is still counted: once its window has passed, the count
// line is written although no other line of the logger follows.
TEST_F(LoggerTest, CountOfLeftOutLinesIsWrittenWhenNoLineFollows) {
  using namespace std::chrono_literals;
  log.SetConsole(false);
  log.SetFormat(FORMAT_NANO);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "q.log", 1, MB));
  log.SetRepeatLimit(2, 50ms);
  for (int i = 0; i < 7; i++) log.Error("refused", i);
  const std::string want =
      "refused 0\nrefused 1\n5 more lines of this kind left out (at most 2 every 50 ms)\n";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (ReadAll(dir / "q.log") != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ReadAll(dir / "q.log"), want);
}

TEST_F(LoggerTest, ConcurrentWritersLoseNoLineAcrossRolls) {
  constexpr int kThreads = 8, kLines = 200;
  log.SetFormat(FORMAT_NANO);
  log.SetConsole(false);
  ASSERT_FALSE(log.SetRollingFile(dir.path(), "c.log", 1, KB));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) log.Info("t", t, " line ", i, " ", std::string(40, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  log.WaitBackground();

  std::set<std::string> lines;
  int files = 0;
  for (const auto& name : Names(dir.path())) {
    const std::string body = ReadAll(dir / name);
    if (name != "c.log") {
      files++;
      EXPECT_GE(body.size(), static_cast<size_t>(KB)) << name;  // rolled only when full
    }
    std::istringstream in(body);
    for (std::string l; std::getline(in, l);) {
      EXPECT_EQ(l.substr(l.size() - 40), std::string(40, 'x')) << "torn line in " << name;
      lines.insert(l);
    }
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(files, 10);
}

TEST_F(LoggerTest, FmtLogCentresToEightyColumns) {
  struct Case {
    size_t n, left, right;
  };
  const Case cases[] = {{10, 35, 35}, {11, 34, 35}, {79, 0, 1}, {80, 0, 0}, {81, 0, 0}};
  for (const auto& c : cases) {
    const std::string text(c.n, 't');
    EXPECT_EQ(FmtCentre(text), std::string(c.left, '=') + text + std::string(c.right, '=')) << c.n;
  }

  log.SetFormat(FORMAT_NANO);
  FmtLog(log, "vask ", 2, " up");
  EXPECT_EQ(Console(), std::string(35, '=') + "vask 2 up" + std::string(36, '=') + "\n");
  log.SetLevel(LEVEL_WARN);  // FmtLog logs at INFO
  FmtLog(log, "dropped");
  EXPECT_EQ(Console().find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace vask::logging
