/*
 * Runs the option parser on argument lists and small JSON configuration files, then checks the
 * options left in the node, the outcome and the text printed. The command line fills the options
 * first and the file is laid over it, so many cases give the same setting in both places to show
 * which one wins. Later tests follow the settings into the node's run-time values, which start
 * from the parsed options and then move on their own. Freezing the options ends changes to them
 * but not to the run-time values. The last test covers the unit conversions at the limits of 64
 * bits.
 */
#include "sys/flag.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sys/node.h"

namespace vask::sys {
namespace {

using std::chrono::seconds;

// A temporary directory holding the configuration file of one test.
class FlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal. A unique directory keeps tests that run at the same time out of each other's files.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vask_flag_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    conf_ = (std::filesystem::path(dir_) / "vask.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConf(const std::string& text) {
    // The stream is closed when this method returns, so the whole text is on disk before the
    // parser opens the file. Binary mode keeps the bytes as given.
    std::ofstream out(conf_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Runs Flag with `args` and "-c <the test's file>" prepended.
  Result<FlagAction> Run(Node& node, std::vector<std::string> args) {
    // The file option goes in front because parsing stops at the first non-option: behind
    // arguments such as "x extra" it would never be read. The path is passed even when no file was
    // written, which is how the tests cover a missing file.
    args.insert(args.begin(), {"-c", conf_});
    // Clears the output of an earlier run, so the text compared is that of this run alone.
    err_.str("");
    return Flag(node, args, err_);
  }

  std::string dir_;
  std::string conf_;
  std::ostringstream err_;
};

TEST_F(FlagTest, DefaultsWithoutFileKeepEveryOptionAndPrintUsageOnce) {
  Node node;
  Result<FlagAction> r = Run(node, {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, FlagAction::kRun);
  // Comparing the whole output, rather than searching it, shows that the usage is printed once and
  // that a missing file causes no message.
  EXPECT_EQ(err_.str(), UsageText());
  const Options& o = node.opt;
  EXPECT_EQ(o.PWD, "");  // installation setting: no built-in password
  EXPECT_EQ(o.WSORIGIN, "");
  EXPECT_EQ(o.NAMESPACE, "vask");
  EXPECT_EQ(o.DBFILEDIR, "_data");
  EXPECT_EQ(o.BINLOGSIZE, 1024);
  // The option is given in megabytes but held in bytes.
  EXPECT_EQ(o.DBBUFFER, 64 * MB);
  EXPECT_EQ(o.ZLV, 9);
  EXPECT_TRUE(o.TZLIB);
  EXPECT_EQ(o.WaitTimeout, seconds(30));
  EXPECT_EQ(o.ConnectTimeout, seconds(10));
  EXPECT_EQ(o.SocketTimeout, seconds(15));
  EXPECT_EQ(o.ReadTimeout, seconds(10));
  EXPECT_EQ(o.WEBADMINADDR, ":4001");
  EXPECT_EQ(o.MEMLIMIT, 1580);
  EXPECT_EQ(o.GOGC, -1);
  EXPECT_EQ(o.CLUSTER_NUM, 0);
  // The fields of the decoded file are optional values: with no file they hold nothing, which is
  // different from holding an empty text or a zero.
  EXPECT_FALSE(node.Conf.PWD.has_value());
  EXPECT_FALSE(node.Conf.GOGC.has_value());
}

TEST(OptionTableTest, FortySevenOptionsInDefinitionOrder) {
  std::vector<OptionInfo> t = OptionTable();
  ASSERT_EQ(t.size(), 47u);
  EXPECT_EQ(t.front().name, "pwd");
  // A fixed position in the middle of the table catches an option inserted or moved before it,
  // which the first and last names would not show.
  EXPECT_EQ(t[15].name, "wait");
  EXPECT_EQ(t[15].kind, OptionKind::kTimeout);
  EXPECT_EQ(t.back().name, "init");
  std::set<std::string> names;
  for (const auto& o : t) {
    names.insert(o.name);
    EXPECT_FALSE(o.help.empty()) << o.name;
  }
  // A set drops duplicates, so a size of 47 means that no two options share a name.
  EXPECT_EQ(names.size(), 47u);
}

TEST(UsageTest, Text) {
  // The other tests compare with UsageText() itself, so a changed wording fails here and not in
  // each of them.
  EXPECT_EQ(UsageText(),
            "vask version: 0.0.3\nServer Mode  Usage: vask.exe [-dir data path] [-cs cluster "
            "service addr] [-cli client service addr] [-admin admin addr] [-mq mq service "
            "addr]\nCommand Mode Usage: vask.exe [-dir data path] [-cmd]\n");
}

// A command line that must be accepted. The check runs after the common expectations and looks
// only at the options the case is about.
struct SyntaxCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
};

TEST_F(FlagTest, AcceptedSyntax) {
  const std::vector<SyntaxCase> cases = {
      {"stops at first non-option",
       {"-dir", "x", "extra", "-cs", "y"},
       [](const Options& o) {
         // The word "extra" ends the options, so "-cs y" is left unread and the address stays
         // empty.
         EXPECT_EQ(o.DBFILEDIR, "x");
         EXPECT_EQ(o.ADDR, "");
       }},
      {"two dashes and equals",
       {"--wait=5"},
       [](const Options& o) { EXPECT_EQ(o.WaitTimeout, seconds(5)); }},
      {"value as next argument",
       {"-read", "7", "--socket", "0"},
       [](const Options& o) {
         // Zero is a valid time-out, unlike the sizes and limits that the refused cases reject at
         // zero.
         EXPECT_EQ(o.ReadTimeout, seconds(7));
         EXPECT_EQ(o.SocketTimeout, seconds(0));
       }},
      {"switch alone",
       {"-log", "-sync"},
       [](const Options& o) {
         EXPECT_TRUE(o.LOGON);
         EXPECT_TRUE(o.SYNC);
       }},
      {"switch set false",
       {"-log=false", "--tzlib=false"},
       [](const Options& o) {
         // A switch takes a value only when it is joined by an equals sign. For tzlib, which is on
         // by default, this is the way to turn it off.
         EXPECT_FALSE(o.LOGON);
         EXPECT_FALSE(o.TZLIB);
       }},
      {"switch set true", {"-cmd=true"}, [](const Options& o) { EXPECT_TRUE(o.CMD); }},
      // A switch never takes the next argument: "false" is the first non-option.
      {"switch does not eat next argument",
       {"-log", "false", "-dir", "z"},
       [](const Options& o) {
         EXPECT_TRUE(o.LOGON);
         EXPECT_EQ(o.DBFILEDIR, "_data");
       }},
      {"double dash ends options",
       {"--", "-dir", "z"},
       [](const Options& o) { EXPECT_EQ(o.DBFILEDIR, "_data"); }},
      {"empty text value", {"-admin="}, [](const Options& o) { EXPECT_EQ(o.WEBADMINADDR, ""); }},
      {"value may start with a dash",
       {"-ns", "-x"},
       [](const Options& o) { EXPECT_EQ(o.NAMESPACE, "-x"); }},
      {"buffer in megabytes",
       {"-buffer", "2"},
       [](const Options& o) { EXPECT_EQ(o.DBBUFFER, 2 * MB); }},
      {"negative integer",
       {"-gc", "-1", "-clus=3", "-store", "+2"},
       [](const Options& o) {
         // The argument "-1" follows an option that needs a value, so it is taken as that value
         // and not as an unknown option, which would be refused. A leading plus sign is accepted
         // too.
         EXPECT_EQ(o.GOGC, -1);
         EXPECT_EQ(o.CLUSTER_NUM, 3);
         EXPECT_EQ(o.STORENODENUM, 2);
       }},
      {"zlv above 9", {"-zlv", "12"}, [](const Options& o) { EXPECT_EQ(o.ZLV, 9); }},
      {"zlv below 0", {"-zlv", "-3"}, [](const Options& o) { EXPECT_EQ(o.ZLV, -1); }},
      {"zlv in range", {"-zlv", "0"}, [](const Options& o) { EXPECT_EQ(o.ZLV, 0); }},
      {"huge time-out saturates",
       {"-wait", "9223372036854775807"},
       [](const Options& o) { EXPECT_EQ(o.WaitTimeout, Duration::max()); }},
      {"huge buffer saturates",
       {"-buffer", "9223372036854775807"},
       [](const Options& o) { EXPECT_EQ(o.DBBUFFER, std::numeric_limits<int64_t>::max()); }},
      {"later value wins",
       {"-dir", "a", "-dir", "b"},
       [](const Options& o) { EXPECT_EQ(o.DBFILEDIR, "b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new node, so a setting left by one case cannot make the next one pass.
    Node node;
    Result<FlagAction> r = Run(node, c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, FlagAction::kRun);
    EXPECT_EQ(err_.str(), UsageText());
    c.check(node.opt);
  }
}

// A command line that must be refused, with what the error line has to contain and, for secrets,
// what it must leave out.
struct RefusedCase {
  std::vector<std::string> args;
  const char* option;            // must be named in the error line
  const char* hidden = nullptr;  // a value that must not be echoed (a password)
};

TEST_F(FlagTest, RefusedCommandLineEndsWithStatusTwo) {
  // The cases cover unknown names, text that is not wholly a number ("12x"), an empty number, a
  // number too large for its option, a missing value and a wrong number of dashes. For
  // "---pwd=s3cret" the message may repeat the part before the equals sign but not what follows
  // it.
  const std::vector<RefusedCase> cases = {
      {{"-nosuch"}, "nosuch"},
      {{"--nosuch=1"}, "nosuch"},
      {{"-wait", "abc"}, "wait"},
      {{"-binsize", "12x"}, "binsize"},
      {{"-clus", "99999999999"}, "clus"},
      {{"-put", ""}, "put"},
      {{"-dir"}, "dir"},
      {{"-log=yes"}, "log"},
      {{"---dir", "x"}, "---dir"},
      {{"---pwd=s3cret"}, "---pwd", "s3cret"},
      {{"-=s3cret"}, "-", "s3cret"},
      // Sizes and limits must be above 0: -buffer -1 would make an unbounded cache.
      {{"-buffer", "-1"}, "buffer"},
      {{"-buffer", "0"}, "buffer"},
      {{"-binsize=0"}, "binsize"},
      {{"-binsize", "-5"}, "binsize"},
      {{"-put", "0"}, "put"},
      {{"-get", "-3"}, "get"},
      {{"--go=0"}, "go"},
      {{"-go", "-512"}, "go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Node node;
    Result<FlagAction> r = Run(node, c.args);
    ASSERT_FALSE(r.ok());  // main ends with status 2
    const std::string out = err_.str();
    const size_t nl = out.find('\n');
    // This has to hold before the text is split: with no line feed, nl + 1 would wrap round to 0
    // and the usage would be compared with the whole output.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(out.substr(0, nl).find(c.option), std::string::npos) << out;
    // The returned error carries the same text as the printed line, so a caller that printed it as
    // well would show it twice.
    EXPECT_EQ(out.substr(0, nl), r.error().text());
    EXPECT_EQ(out.substr(nl + 1), UsageText());  // one error line, then the usage
    if (c.hidden != nullptr) EXPECT_EQ(out.find(c.hidden), std::string::npos) << out;
    // The node keeps its settings.
    EXPECT_EQ(node.opt.DBBUFFER, Options().DBBUFFER);
    // Comparing with freshly built options keeps this check right if a default is changed.
    EXPECT_EQ(node.opt.BINLOGSIZE, Options().BINLOGSIZE);
  }
}

TEST_F(FlagTest, HelpEndsWithStatusZeroAfterUsage) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    Node node;
    // Help comes after a valid option here, so it has to be recognised in any position and not
    // just as the first argument.
    Result<FlagAction> r = Run(node, {"-dir", "x", h});
    ASSERT_TRUE(r.ok());
    // Help is a success with its own action, not an error, so callers must look at the action
    // before they start the server.
    EXPECT_EQ(*r, FlagAction::kHelp);  // main ends with status 0
    EXPECT_EQ(err_.str(), UsageText());
  }
}

// A file and a command line that are parsed together. The arguments give the values that the file
// should either replace or leave alone.
struct ConfCase {
  const char* name;
  std::string json;
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
};

TEST_F(FlagTest, ConfigurationFileOverrides) {
  const std::vector<ConfCase> cases = {
      {"empty admin turns the console off",
       R"({"admin": ""})",
       {"-admin", ":5000"},
       [](const Options& o) { EXPECT_EQ(o.WEBADMINADDR, ""); }},
      {"publickey alone changes nothing",
       R"({"publickey": "other.pem"})",
       {"-publickey", "pub.pem", "-privatekey", "priv.pem"},
       [](const Options& o) {
         // The two keys are taken from the file only as a pair. Using "other.pem" alone would join
         // the file's public key to the private key of the command line.
         EXPECT_EQ(o.PUBLICKEY, "pub.pem");
         EXPECT_EQ(o.PRIVATEKEY, "priv.pem");
       }},
      {"privatekey alone changes nothing",
       R"({"privatekey": "other.pem"})",
       {},
       [](const Options& o) {
         // With no arguments either, half a pair leaves both settings empty.
         EXPECT_EQ(o.PUBLICKEY, "");
         EXPECT_EQ(o.PRIVATEKEY, "");
       }},
      {"both keys set both",
       R"({"publickey": "a.pem", "privatekey": "b.pem"})",
       {"-publickey", "x"},
       [](const Options& o) {
         EXPECT_EQ(o.PUBLICKEY, "a.pem");
         EXPECT_EQ(o.PRIVATEKEY, "b.pem");
       }},
      {"false does not turn a switch off",
       R"({"clitls": false, "admintls": false, "mqtls": false, "clus_final": false})",
       {"-clitls", "-admintls", "-mqtls", "-clus_final"},
       [](const Options& o) {
         // In the file, false has the same effect as leaving the key out: a switch turned on by
         // the command line stays on.
         EXPECT_TRUE(o.CLITLS);
         EXPECT_TRUE(o.ADMINTLS);
         EXPECT_TRUE(o.MQTLS);
         EXPECT_TRUE(o.CLUSTER_NUM_FINAL);
       }},
      {"true turns switches on",
       R"({"clitls": true, "mqtls": true, "clus_final": true})",
       {},
       [](const Options& o) {
         EXPECT_TRUE(o.CLITLS);
         // The file does not name this switch, so it stays off while its neighbours are turned on.
         EXPECT_FALSE(o.ADMINTLS);
         EXPECT_TRUE(o.MQTLS);
         EXPECT_TRUE(o.CLUSTER_NUM_FINAL);
       }},
      {"gc always applied",
       R"({"gc": 100})",
       {"-gc", "50"},
       [](const Options& o) { EXPECT_EQ(o.GOGC, 100); }},
      {"gc zero applied",
       R"({"gc": 0})",
       {"-gc", "50"},
       [](const Options& o) { EXPECT_EQ(o.GOGC, 0); }},
      {"numbers not above zero ignored",
       R"({"clus": 0, "binsize": -5, "store": 0, "memlimit": -1})",
       {"-clus", "3", "-binsize", "7", "-store", "2", "-memlimit", "9"},
       [](const Options& o) {
         // The arguments differ from the defaults, for example 7 against 1024 for binsize and 9
         // against 1580 for memlimit. A value that was reset to its default would therefore fail
         // here, as would one taken from the file.
         EXPECT_EQ(o.CLUSTER_NUM, 3);
         EXPECT_EQ(o.BINLOGSIZE, 7);
         EXPECT_EQ(o.STORENODENUM, 2);
         EXPECT_EQ(o.MEMLIMIT, 9);
       }},
      {"positive numbers applied",
       R"({"clus": 4, "binsize": 16, "store": 1, "memlimit": 100})",
       {"-clus", "3"},
       [](const Options& o) {
         // The file's 4 replaces the 3 of the command line; the other numbers replace defaults.
         EXPECT_EQ(o.CLUSTER_NUM, 4);
         EXPECT_EQ(o.BINLOGSIZE, 16);
         EXPECT_EQ(o.STORENODENUM, 1);
         EXPECT_EQ(o.MEMLIMIT, 100);
       }},
      {"every text key, empty texts included",
       R"({"pwd": "", "namespace": "ns2", "dir": "d2", "logdir": "l2", "origin": "o2",
           "clicrt": "c1", "clikey": "c2", "mqcrt": "m1", "mqkey": "m2", "admincrt": "a1",
           "cli": ":1", "mq": ":2", "cs": ":3"})",
       {"-pwd", "secret1", "-ns", "n"},
       [](const Options& o) {
         // A text needs only to be present to apply, so the empty one replaces "secret1". Numbers
         // such as clus follow another rule and must be above zero.
         EXPECT_EQ(o.PWD, "");
         EXPECT_EQ(o.NAMESPACE, "ns2");
         EXPECT_EQ(o.DBFILEDIR, "d2");
         EXPECT_EQ(o.ROOTPATHLOG, "l2");
         EXPECT_EQ(o.WSORIGIN, "o2");
         EXPECT_EQ(o.CLICRT, "c1");
         EXPECT_EQ(o.CLIKEY, "c2");
         EXPECT_EQ(o.MQCRT, "m1");
         EXPECT_EQ(o.MQKEY, "m2");
         EXPECT_EQ(o.ADMINCRT, "a1");
         EXPECT_EQ(o.CLIADDR, ":1");
         EXPECT_EQ(o.MQADDR, ":2");
         EXPECT_EQ(o.ADDR, ":3");
       }},
      {"keys without a file field are ignored",
       R"({"adminkey": "k", "ns": "x", "wait": 1})",
       {"-adminkey", "mine"},
       [](const Options& o) {
         // File keys are a separate set from option names: "-ns" works on the command line, but
         // the file knows that setting as "namespace". The wait time is likewise not taken from
         // the file, so the default of 30 seconds stays.
         EXPECT_EQ(o.ADMINKEY, "mine");
         EXPECT_EQ(o.NAMESPACE, "vask");
         EXPECT_EQ(o.WaitTimeout, seconds(30));
       }},
      {"null counts as absent",
       R"({"dir": null, "gc": null})",
       {"-dir", "mine", "-gc", "7"},
       [](const Options& o) {
         // Any whole number given for gc applies, even 0, so null must not be read as 0: the 7 of
         // the command line stays.
         EXPECT_EQ(o.DBFILEDIR, "mine");
         EXPECT_EQ(o.GOGC, 7);
       }},
      {"invalid JSON ignored",
       R"({"dir": "d2", )",
       {"-dir", "mine"},
       [](const Options& o) { EXPECT_EQ(o.DBFILEDIR, "mine"); }},
      {"JSON null ignored",
       "null",
       {"-dir", "mine"},
       [](const Options& o) { EXPECT_EQ(o.DBFILEDIR, "mine"); }},
      {"no object ignored",
       R"(["dir", "d2"])",
       {"-dir", "mine"},
       [](const Options& o) { EXPECT_EQ(o.DBFILEDIR, "mine"); }},
      {"keys match without regard to case",
       R"({"DIR": "d2", "NameSpace": "n2", "CLUS": 5})",
       {},
       [](const Options& o) {
         EXPECT_EQ(o.DBFILEDIR, "d2");
         EXPECT_EQ(o.NAMESPACE, "n2");
         EXPECT_EQ(o.CLUSTER_NUM, 5);
       }},
      {"a wrongly typed key is skipped alone",
       R"({"clus": "3", "dir": "d2", "pwd": 5, "clitls": "yes", "gc": 1.5, "cs": ":7000"})",
       {"-pwd", "secret1"},
       [](const Options& o) {
         // Each key is judged on its own. The wrong types before and between the good keys do not
         // stop "dir" and "cs" from being applied, and 1.5 is not rounded to fit a whole number.
         EXPECT_EQ(o.CLUSTER_NUM, 0);
         EXPECT_EQ(o.DBFILEDIR, "d2");
         EXPECT_EQ(o.PWD, "secret1");
         EXPECT_FALSE(o.CLITLS);
         EXPECT_EQ(o.GOGC, -1);
         EXPECT_EQ(o.ADDR, ":7000");
       }},
      {"out of range number skipped",
       R"({"clus": 4294967296, "dir": "d2"})",
       {},
       [](const Options& o) {
         // The number is 2 to the power 32, beyond what 32 bits hold. Its key is dropped, and the
         // next key still applies.
         EXPECT_EQ(o.CLUSTER_NUM, 0);
         EXPECT_EQ(o.DBFILEDIR, "d2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file must be written before the run, because it is read during the parse.
    WriteConf(c.json);
    Node node;
    Result<FlagAction> r = Run(node, c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, FlagAction::kRun);
    EXPECT_EQ(err_.str(), UsageText());  // no message about the file, ever
    c.check(node.opt);
  }
}

TEST(ParseConfTest, NestingDepth) {
  // Builds matched brackets: a depth of 2 gives "[[]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Moderate nesting in an unknown key, with brackets inside a string, hides nothing.
  ConfBean c = ParseConf(R"({"x": )" + nested(100) + R"(, "y": "[[[\"{{", "dir": "d2"})");
  // The text of "y" holds five opening brackets and an escaped quote. A depth count that looked
  // inside strings, or ended the string at that quote, would find the brackets unbalanced and lose
  // "dir", which comes last.
  EXPECT_EQ(c.DBFILEDIR, "d2");
  // A file nested a million deep is ignored like invalid JSON instead of
  // exhausting the stack; so is an unclosed one.
  c = ParseConf(R"({"dir": "d2", "x": )" + nested(1000000) + "}");
  // Here "dir" stands before the deep part, so its absence shows that the whole file is dropped
  // and not just the rest of it.
  EXPECT_FALSE(c.DBFILEDIR.has_value());
  c = ParseConf(R"({"dir": "d2", "x": )" + std::string(1000000, '['));
  EXPECT_FALSE(c.DBFILEDIR.has_value());
}

TEST_F(FlagTest, DecodedFileStaysAvailable) {
  WriteConf(R"({"admin": "", "gc": 100, "clus": 2})");
  Node node;
  Run(node, {});
  // An empty text in the file counts as present. This difference is what lets the file turn the
  // console off, while a key that is left out changes nothing.
  ASSERT_TRUE(node.Conf.WEBADMINADDR.has_value());
  EXPECT_EQ(*node.Conf.WEBADMINADDR, "");
  EXPECT_EQ(node.Conf.GOGC, 100);
  EXPECT_EQ(node.Conf.CLUSTER_NUM, 2);
  EXPECT_FALSE(node.Conf.DBFILEDIR.has_value());
}

TEST_F(FlagTest, UnreadableFileIsIgnored) {
  // A directory where the file should be.
  std::filesystem::create_directory(conf_);
  // The path exists but cannot be read as a file; this is treated like a missing file, without a
  // message.
  Node node;
  EXPECT_TRUE(Run(node, {"-dir", "mine"}).ok());
  EXPECT_EQ(node.opt.DBFILEDIR, "mine");
  EXPECT_EQ(err_.str(), UsageText());
}

// The settings that change at run time start from the parsed ones and then
// change apart from the frozen options.
TEST_F(FlagTest, LiveSettingsStartFromTheParsedOnes) {
  WriteConf(R"({"cs": ":7001", "clus": 4})");
  Node node;
  ASSERT_TRUE(Run(node, {"-clus", "3", "-store", "2", "-mq", ":9", "-ns", "n1", "-admin", ":8",
                         "-cli", ":6", "-debug", ":5"})
                  .ok());
  node.FreezeOptions();
  EXPECT_EQ(node.live.CLUSTER_NUM.load(), 4);  // the file beats the command line
  EXPECT_EQ(node.live.STORENODENUM.load(), 2);
  EXPECT_EQ(node.live.NAMESPACE(), "n1");
  // The file key "cs" sets the option ADDR, and its value reaches the run-time address too.
  EXPECT_EQ(node.live.ADDR(), ":7001");
  EXPECT_EQ(node.live.MQADDR(), ":9");
  EXPECT_EQ(node.live.WEBADMINADDR(), ":8");
  EXPECT_EQ(node.live.CLIADDR(), ":6");
  EXPECT_EQ(node.live.DEBUGADDR(), ":5");
  EXPECT_FALSE(node.IsStandAlone());

  node.live.CLUSTER_NUM = 0;
  node.live.SetMQADDR("0.0.0.0:9");
  // The options still say 4 here, so the answer comes from the run-time cluster size and not from
  // the parsed one.
  EXPECT_TRUE(node.IsStandAlone());
  EXPECT_EQ(node.live.MQADDR(), "0.0.0.0:9");
  // Changes at run time never flow back: the frozen options keep what was parsed.
  EXPECT_EQ(node.opt.CLUSTER_NUM, 4);
  EXPECT_EQ(node.opt.MQADDR, ":9");
}

// Editing settings before the freeze re-seeds only the run-time values whose
// setting it changed: what the node took meanwhile (a namespace restored from
// its store, a cluster size raised) stays.
TEST(LiveSettingsTest, EditKeepsTheRunTimeValuesOfUnchangedSettings) {
  Node node;
  node.live.SetNAMESPACE("restored");
  node.live.CLUSTER_NUM.store(3);
  node.live.SetADDR("127.0.0.1:7001");
  // This edit leaves the namespace, cluster size and address settings as they were. Copying all
  // settings over instead would put back "vask" and 0 in place of "restored" and 3.
  node.EditOptions([](Options& o) { o.DBBUFFER = 8 * MB; });
  EXPECT_EQ(node.live.NAMESPACE(), "restored");
  EXPECT_EQ(node.live.CLUSTER_NUM.load(), 3);
  EXPECT_EQ(node.live.ADDR(), "127.0.0.1:7001");
  node.EditOptions([](Options& o) {
    o.NAMESPACE = "given";
    o.CLUSTER_NUM = 2;
  });
  EXPECT_EQ(node.live.NAMESPACE(), "given");
  EXPECT_EQ(node.live.CLUSTER_NUM.load(), 2);
  // The second edit did not touch the address setting, so the address set at run time outlives
  // both edits.
  EXPECT_EQ(node.live.ADDR(), "127.0.0.1:7001");
}

using FlagDeathTest = FlagTest;

TEST_F(FlagDeathTest, FrozenOptionsCannotChange) {
  // In this style the child process runs the test program anew instead of going on from a fork,
  // which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Node node;
  ASSERT_TRUE(Run(node, {"-dir", "a"}).ok());
  node.FreezeOptions();
  EXPECT_TRUE(node.OptionsFrozen());
  // The statement runs in a child process that has to die with "frozen" in its error output. The
  // parent goes on, so a direct edit and a second parse can both be tried on one node.
  EXPECT_DEATH(node.EditOptions([](Options& o) { o.DBFILEDIR = "b"; }), "frozen");
  EXPECT_DEATH(Run(node, {"-dir", "b"}), "frozen");
  EXPECT_EQ(node.opt.DBFILEDIR, "a");
}

TEST(ConversionTest, Saturating) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(SecondsToDuration(5), seconds(5));
  EXPECT_EQ(SecondsToDuration(-2), seconds(-2));
  // Durations count nanoseconds, so 9223372036 seconds is the largest whole number that fits in 64
  // bits. One second more stops at the maximum instead of wrapping to a negative time.
  EXPECT_EQ(SecondsToDuration(kMax / 1000000000), seconds(kMax / 1000000000));
  EXPECT_EQ(SecondsToDuration(kMax / 1000000000 + 1).count(), kMax);
  EXPECT_EQ(SecondsToDuration(kMin).count(), kMin);
  EXPECT_EQ(MegabytesToBytes(64), 64 * MB);
  EXPECT_EQ(MegabytesToBytes(-1), -MB);
  // Here kMax >> 20 is 2 to the power 43, less one. Shifted back it still fits, while one megabyte
  // more would be exactly 2 to the power 63, one past the maximum, and so saturates.
  EXPECT_EQ(MegabytesToBytes(kMax >> 20), (kMax >> 20) << 20);
  EXPECT_EQ(MegabytesToBytes((kMax >> 20) + 1), kMax);
  EXPECT_EQ(MegabytesToBytes(kMin), kMin);
  EXPECT_EQ(ClampZlv(12), 9);
  // The lowest level is -1, so -3 is raised to it, while -1 itself and 5 pass unchanged.
  EXPECT_EQ(ClampZlv(-3), -1);
  EXPECT_EQ(ClampZlv(-1), -1);
  EXPECT_EQ(ClampZlv(5), 5);
}

}  // namespace
}  // namespace vask::sys
