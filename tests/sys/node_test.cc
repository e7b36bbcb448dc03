#include "sys/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sys/banner.h"
#include "sys/errcode.h"

namespace vask::sys {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `bound` has passed; the result of the last poll.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An ordered record of what the services did, shared by the fakes of one test.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  bool Has(const std::string& e) const {
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  size_t IndexOf(const std::string& e) const {
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) - ev.begin();
  }
  std::vector<std::string> Filter(char kind) const {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      if (e[0] == kind) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A service whose Serve and Close record themselves and then run an optional action.
class FakeServer : public Server {
 public:
  FakeServer(int key, Journal& j) : key_(key), j_(j) {}
  std::function<Error()> onServe = [] { return Error(); };
  std::function<Error()> onClose = [] { return Error(); };

  Error Serve() override {
    j_.Add("s" + std::to_string(key_));
    Error e = onServe();
    j_.Add("e" + std::to_string(key_));  // Serve returned
    return e;
  }
  Error Close() override {
    j_.Add("c" + std::to_string(key_));
    return onClose();
  }

 private:
  int key_;
  Journal& j_;
};

// A node with fast start gaps and an exit that records its status instead of
// ending the test process.
struct TestNode {
  Node node;
  std::mutex mu;
  std::vector<int> exits;
  TestNode() {
    node.timing.serviceStartGap = 1ms;
    node.exitProcess = [this](int status) {
      std::lock_guard l(mu);
      exits.push_back(status);
    };
    node.hooks.Log = [] { return static_cast<logging::Logging*>(nullptr); };
  }
  std::vector<int> Exits() {
    std::lock_guard l(mu);
    return exits;
  }
};

TEST(SetStatTest, ImmediateRequests) {
  Node node;
  EXPECT_TRUE(node.IsREADY());
  node.SetStat(RUN, 0);
  EXPECT_TRUE(node.IsRUN());
  node.SetStat(PROXY, -5);
  EXPECT_TRUE(node.IsPROXY());
  EXPECT_EQ(node._stat_seq.load(), 1);  // immediate requests leave the sequence alone
}

TEST(SetStatTest, DelayedRequestTakesEffectLater) {
  Node node;
  node.SetStat(RUN, std::chrono::nanoseconds(2ms).count());
  EXPECT_EQ(node._stat_seq.load(), 2);
  EXPECT_TRUE(WaitFor([&] { return node.IsRUN(); }));
}

TEST(SetStatTest, LaterShorterDelayedRequestCancelsEarlierLongerOne) {
  Node node;
  node.SetStat(RUN, std::chrono::nanoseconds(30ms).count());
  node.SetStat(PROXY, std::chrono::nanoseconds(1ms).count());
  ASSERT_TRUE(WaitFor([&] { return node.IsPROXY(); }));
  node.SetStat(READY, 0);
  // The superseded request's time passes without effect.
  EXPECT_FALSE(WaitFor([&] { return !node.IsREADY(); }, 300ms));
}

TEST(SetStatTest, LaterLongerDelayedRequestCancelsEarlierShorterOne) {
  Node node;
  // The first delay must not pass before the second request is made, even on a
  // loaded machine: keep it far above any scheduling pause.
  node.SetStat(RUN, std::chrono::nanoseconds(300ms).count());
  node.SetStat(PROXY, std::chrono::nanoseconds(600ms).count());
  bool sawRun = false;
  ASSERT_TRUE(WaitFor([&] {
    sawRun = sawRun || node.IsRUN();
    return node.IsPROXY();
  }));
  EXPECT_FALSE(sawRun);
}

TEST(SetStatTest, ImmediateRequestLeavesDelayedOnePending) {
  Node node;
  node.SetStat(RUN, std::chrono::nanoseconds(300ms).count());  // far above a scheduling pause
  node.SetStat(PROXY, 0);
  EXPECT_TRUE(node.IsPROXY());
  EXPECT_TRUE(WaitFor([&] { return node.IsRUN(); }));
}

TEST(SetStatTest, ConcurrentDelayedRequestsNeverLoseTheNewest) {
  // Whatever the interleaving, the newest of several delayed requests made at
  // once stays pending and takes effect.
  for (int round = 0; round < 100; ++round) {
    Node node;
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        node.SetStat(RUN, std::chrono::nanoseconds(1ms).count());
      });
    }
    go = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(node._stat_seq.load(), 5);
    ASSERT_TRUE(WaitFor([&] { return node.IsRUN(); })) << "round " << round;
  }
}

TEST(SetStatTest, DestroyingNodeWithPendingRequestDoesNotWait) {
  auto node = std::make_unique<Node>();
  node->SetStat(RUN, std::chrono::nanoseconds(std::chrono::hours(1)).count());
  // Destroyed on a thread of its own so that a destructor that waits for the
  // hour shows as a failure here, not as a hung test. The bound is far below the
  // hour and far above any scheduling pause.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> destroyed = done->get_future();
  std::thread([n = std::move(node), done]() mutable {
    n.reset();
    done->set_value();
  }).detach();
  ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready)
      << "the node waited for its pending state request";
}

TEST(StandAloneTest, FollowsClus) {
  Node node;
  EXPECT_TRUE(node.IsStandAlone());
  node.live.CLUSTER_NUM = 3;
  EXPECT_FALSE(node.IsStandAlone());
}

TEST(StartTest, ServicesStartInKeyOrderDespiteFailingServe) {
  TestNode t;
  Journal j;
  std::vector<std::shared_ptr<FakeServer>> s;
  for (int key : {3, 1, 5, 2, 4}) {
    auto f = std::make_shared<FakeServer>(key, j);
    t.node.Register(key, f, {});
    s.push_back(f);
  }
  // Service 2 throws, service 4 fails with an error: both are dropped.
  s[3]->onServe = []() -> Error { throw std::runtime_error("serve failed"); };
  s[4]->onServe = [] { return Error::Text("no listen"); };
  // The local store: waits a little for a later service to start; with Start
  // waiting for it, none does.
  s[1]->onServe = [&] {
    WaitFor([&] { return j.Has("s2"); }, 100ms);
    return Error();
  };

  std::thread starter([&] { t.node.Start(); });
  ASSERT_TRUE(WaitFor([&] { return j.Filter('s').size() == 5; }));
  // Every Serve ran once. Keys 2 to 5 run in tasks of their own launched a gap
  // apart, so the order in which their tasks get going is up to the scheduler;
  // the ascending walk shows in the local store coming first and being awaited.
  std::vector<std::string> started = j.Filter('s');
  EXPECT_EQ(started.front(), "s1");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  for (const char* later : {"s2", "s3", "s4", "s5"}) {
    EXPECT_LT(j.IndexOf("e1"), j.IndexOf(later)) << later;  // after the local store's Serve
  }

  t.node.Stop();
  starter.join();  // Start returns once the node is halted
  EXPECT_EQ(j.Filter('c'), (std::vector<std::string>{"c5", "c4", "c3", "c2", "c1"}));
  EXPECT_EQ(t.Exits(), std::vector<int>{0});
}

TEST(StartTest, EmptyRegistryBlocksUntilHalted) {
  TestNode t;
  int logCalls = 0;
  t.node.hooks.Log = [&] {
    ++logCalls;
    return static_cast<logging::Logging*>(nullptr);
  };
  std::thread starter([&] { t.node.Start(); });
  t.node.Halt();
  starter.join();
  EXPECT_EQ(logCalls, 1);  // the banner was logged through hook Log
}

TEST(StartTest, CommandModeRunsConsoleAndStartsNoService) {
  TestNode t;
  Journal j;
  t.node.Register(1, std::make_shared<FakeServer>(1, j), {});
  t.node.EditOptions([&](sys::Options& o) { o.CMD = true; });
  int cmdCalls = 0, logCalls = 0;
  t.node.hooks.Cmd = [&] { ++cmdCalls; };
  t.node.hooks.Log = [&] {
    ++logCalls;
    return static_cast<logging::Logging*>(nullptr);
  };
  t.node.Start();  // returns when the console ends
  EXPECT_EQ(cmdCalls, 1);
  EXPECT_EQ(logCalls, 0);  // no banner
  EXPECT_TRUE(j.Events().empty());
}

TEST(StopTest, FailingAndThrowingCloseStillClosesLowerKeysAndExitsZero) {
  TestNode t;
  Journal j;
  for (int key = 1; key <= 5; ++key) {
    auto f = std::make_shared<FakeServer>(key, j);
    if (key == 4) f->onClose = [] { return Error::Code(ERR_UNDEFINED); };
    if (key == 3) f->onClose = []() -> Error { throw std::runtime_error("close failed"); };
    t.node.Register(key, f, {});
  }
  t.node.Stop();
  EXPECT_EQ(j.Events(), (std::vector<std::string>{"c5", "c4", "c3", "c2", "c1"}));
  EXPECT_EQ(t.Exits(), std::vector<int>{0});
  EXPECT_TRUE(t.node.Halted());
}

TEST(StopTest, ServeBlockedUntilCloseIsReleasedByStop) {
  TestNode t;
  Journal j;
  auto f = std::make_shared<FakeServer>(2, j);
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  f->onServe = [&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closed; });
    return Error();
  };
  f->onClose = [&] {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
    return Error();
  };
  t.node.Register(2, f, {});
  std::thread starter([&] { t.node.Start(); });
  ASSERT_TRUE(WaitFor([&] { return j.Has("s2"); }));
  t.node.Stop();
  starter.join();
  EXPECT_TRUE(WaitFor([&] { return j.Has("e2"); }));
  EXPECT_EQ(t.Exits(), std::vector<int>{0});
}

// A console-only logger whose lines are captured.
struct CapturedLog {
  logging::Logging log;
  std::mutex mu;
  std::string out;
  CapturedLog() {
    log.SetFormat(logging::FORMAT_NANO);
    log.SetConsoleSink([this](std::string_view line) {
      std::lock_guard l(mu);
      out.append(line);
    });
  }
  std::string Text() {
    std::lock_guard l(mu);
    return out;
  }
};

TEST(SysLogTest, BannerAndCentredLinesGoThroughHookLog) {
  CapturedLog cap;
  TestNode t;
  t.node.hooks.Log = [&] { return &cap.log; };
  std::thread starter([&] { t.node.Start(); });
  ASSERT_TRUE(WaitFor([&] { return !cap.Text().empty(); }));
  t.node.Halt();
  starter.join();
  const std::string text = cap.Text();
  EXPECT_NE(text.find(StartBanner()), std::string::npos);

  CapturedLog cap2;
  t.node.hooks.Log = [&] { return &cap2.log; };
  t.node.FmtLog("UUID:", int64_t{42});
  EXPECT_EQ(cap2.Text(), std::string(36, '=') + "UUID:42" + std::string(37, '=') + "\n");
}

TEST(SysLogTest, EmptyHookLogsNothing) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "hook gives no logger" : "hook empty");
    Node node;
    if (filled) node.hooks.Log = [] { return static_cast<logging::Logging*>(nullptr); };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    node.FmtLog("nothing");  // no logger yet: must neither fail nor write anywhere
    node.BlankLine();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
}

// A start failure is written once to standard error and once into the log
// file, never echoed to standard output, whether a logger exists yet or not.
TEST(SysLogTest, StartFailureGoesToStandardErrorAndTheLogFileOnce) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("vask_node_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  for (bool withLog : {false, true}) {
    SCOPED_TRACE(withLog ? "log file open" : "no logger yet");
    Node node;
    std::string err;
    node.startErr = [&](std::string_view line) { err.append(line); };
    CapturedLog cap;  // its console sink stands for standard output
    if (withLog) {
      ASSERT_FALSE(cap.log.SetRollingFile(dir, "sys.log", 1, logging::MB));
      node.hooks.Log = [&] { return &cap.log; };
    }
    node.StartFailed("init db error:x");
    EXPECT_EQ(err, "vask: start failed: init db error:x\n");
    EXPECT_EQ(cap.Text(), "");
    if (withLog) {
      std::ifstream in(dir + "/sys.log");
      std::stringstream file;
      file << in.rdbuf();
      EXPECT_EQ(file.str(), logging::FmtCentre("init db error:x") + "\n");
      // The echo is on again for the lines that follow.
      EXPECT_TRUE(cap.log.IsConsole());
      node.FmtLog("after");
      EXPECT_NE(cap.Text().find("after"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

// Keeping the start failure off standard output must not take the echo away
// from the lines other threads log meanwhile. The logger's clock runs while the
// failure's line is formatted; another thread logs exactly then.
TEST(SysLogTest, StartFailureLeavesOtherThreadsEcho) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("vask_echo_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  CapturedLog cap;
  cap.log.SetFormat(logging::FORMAT_DATE);
  ASSERT_FALSE(cap.log.SetRollingFile(dir, "sys.log", 1, logging::MB));
  std::atomic<bool> armed{false};
  cap.log.SetClock([&] {
    if (armed.exchange(false)) std::thread([&] { cap.log.Info("other thread"); }).join();
    return std::chrono::system_clock::now();
  });
  Node node;
  node.startErr = [](std::string_view) {};
  node.hooks.Log = [&] { return &cap.log; };
  armed = true;
  node.StartFailed("init db error:x");
  EXPECT_NE(cap.Text().find("other thread"), std::string::npos) << cap.Text();
  EXPECT_EQ(cap.Text().find("init db error:x"), std::string::npos) << cap.Text();
  std::filesystem::remove_all(dir);
}

TEST(HooksTest, StartNeedsTheHooksOfEveryRegisteredService) {
  TestNode t;
  Journal j;
  t.node.hooks.Log = nullptr;
  EXPECT_EQ(t.node.RequiredHooks(), std::vector<std::string>{"Log"});
  EXPECT_EQ(t.node.CheckHooks().text(), "no package filled the hook(s) Log");

  t.node.Register(1, std::make_shared<FakeServer>(1, j), {"Log", "Level0Get"});
  t.node.Register(5, std::make_shared<FakeServer>(5, j), {"Level0Get", "CcGet", "Level0Put"});
  std::vector<std::string> req = t.node.RequiredHooks();
  std::sort(req.begin(), req.end());
  EXPECT_EQ(req, (std::vector<std::string>{"CcGet", "Level0Get", "Level0Put", "Log"}));

  struct Case {
    const char* name;
    std::function<void(Hooks&)> fill;
    std::string want;  // "" = may start
  };
  const Case cases[] = {
      {"none filled", [](Hooks&) {}, "CcGet, Level0Get, Level0Put, Log"},
      {"one missing",
       [](Hooks& h) {
         h.Log = [] { return static_cast<logging::Logging*>(nullptr); };
         h.Level0Get = [](const std::string&) -> Result<std::string> { return std::string(); };
         h.Level0Put = [](const std::string&, const std::string&) { return Error(); };
       },
       "CcGet"},
      {"all filled",
       [](Hooks& h) {
         h.Log = [] { return static_cast<logging::Logging*>(nullptr); };
         h.Level0Get = [](const std::string&) -> Result<std::string> { return std::string(); };
         h.Level0Put = [](const std::string&, const std::string&) { return Error(); };
         h.CcGet = [] { return int64_t{0}; };
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.node.hooks = Hooks();
    c.fill(t.node.hooks);
    Error e = t.node.CheckHooks();
    if (c.want.empty()) {
      EXPECT_TRUE(e.ok()) << e.text();
      continue;
    }
    ASSERT_TRUE(e);
    std::string names = e.text().substr(e.text().find(") ") + 2);
    // Every missing hook is named, each once, and no filled one.
    for (const std::string& h : {"CcGet", "Level0Get", "Level0Put", "Log"}) {
      EXPECT_EQ(names.find(h) != std::string::npos, c.want.find(h) != std::string::npos) << h;
    }
  }

  // A name that Hooks does not have can never be filled.
  t.node.Register(4, std::make_shared<FakeServer>(4, j), {"NoSuchHook"});
  EXPECT_NE(t.node.CheckHooks().text().find("no such hook(s) NoSuchHook"), std::string::npos);
}

TEST(HooksTest, CommandModeNeedsCmd) {
  Node node;
  node.EditOptions([](Options& o) { o.CMD = true; });
  node.hooks.Log = [] { return static_cast<logging::Logging*>(nullptr); };
  EXPECT_EQ(node.CheckHooks().text(), "no package filled the hook(s) Cmd");
  node.hooks.Cmd = [] {};
  EXPECT_TRUE(node.CheckHooks().ok());
}

TEST(HooksTest, MissingHooksNamesEmptySlots) {
  Node node;
  std::vector<std::string> all = node.MissingHooks();
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front(), "IsClusRun");
  EXPECT_EQ(all.back(), "Log");
  node.hooks.Log = [] { return static_cast<logging::Logging*>(nullptr); };
  node.hooks.Cmd = [] {};
  std::vector<std::string> rest = node.MissingHooks();
  EXPECT_EQ(rest.size(), 23u);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "Log"), 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "Cmd"), 0);
}

TEST(TimeTest, ClusterTimeAddsDeviation) {
  Node node;
  node.localClock = [] { return int64_t{1000}; };
  node.TIME_DEVIATION = -300;
  EXPECT_EQ(node.TimeNano(), 700);
  node.AddTimeDeviation(5);
  node.AddTimeDeviation(-7);
  EXPECT_EQ(node.TimeDeviationList(), (std::vector<int64_t>{5, -7}));
  node.ClearTimeDeviationList();
  EXPECT_TRUE(node.TimeDeviationList().empty());
}

}  // namespace
}  // namespace vask::sys
