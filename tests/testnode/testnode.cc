// vask-testnode: a test-only program. It takes the options of vask followed by
// any number of "-join ADDR", starts the node exactly as vask does, and then
// joins each address with the hook Client2Serve, retrying until the address is
// linked or the process ends. Tests run nodes as separate processes with it.
// "-timescale N" divides the cluster link's heartbeat and pauses, the state
// driver's periods and the repeat window of the general and error logs by N.
//
// Options of its own for crash tests (taken out before vask's options are read):
//   -load N        N writers run batches through the cluster facade while the
//                  node is RUN (each batch: a row key and a plain key of its
//                  own, and the delete of the writer's previous plain key);
//   -loadlog FILE  where the writers record them: "B id" before a batch is
//                  handed over, "A id" once it is acknowledged, "E id code"
//                  when it failed. Each line is one write(2) on an O_APPEND
//                  file, so it survives kill -9 of this process;
//   -loadpause MS  pause of each writer between two batches (default 10);
//   -loadpeers N   the writers start only once N peers are linked (default 0);
//   -counters N    N threads step the cluster counters "3_1_ctr0" and
//                  "3_1_ctr1" (all threads both keys, so their steps share
//                  grouped writes) while the node is RUN, and record each value
//                  handed out in the load log: "C key value";
//   -status FILE   every 100 ms, the node's state, peer count, a digest of its
//                  replicated keys (see store_digest.h) and its clock deviation
//                  (ns), replaced atomically;
//   -forcerun      sets the node RUN once its cluster service listens (for
//                  builds whose nodes do not reach RUN by themselves);
//   -cliaccount USER=PASSWORD
//                  (may repeat) puts a client account of the client service
//                  into the key store of the node's data directory before the
//                  node starts (stored as the password's digest only, never
//                  printed);
//   -dump DIR      does not start a node: prints the replicated keys of the
//                  stopped node whose option -dir is DIR, one
//                  "key<TAB>value-digest" a line, then their count and digest.
// The writers stop once the file "<loadlog>.stop" exists.
// Failure points are armed through the environment (VASK_FAILPOINT=name[:n]).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keystore/keystore.h"
#include "level1/core/level1.h"
#include "main_run.h"
#include "rell/socket.h"
#include "store_digest.h"
#include "sys/node.h"
#include "util/checksum.h"

namespace {

// True once a registered peer has the address (the handshake went through).
bool Registered(vask::sys::Node& node, const std::string& addr) {
  if (!node.hooks.GetRemoteNode) return false;
  for (const auto& r : node.hooks.GetRemoteNode()) {
    if (r.Addr == addr) return true;
  }
  return false;
}

// True once the node's own cluster listener takes a connection: the cluster
// service starts last, after the local store has loaded the node id and the
// cluster keys that a join uses.
bool Serving(vask::sys::Node& node) {
  vask::rell::TConfiguration c;
  c.ConnectTimeout = std::chrono::seconds(1);
  vask::rell::TSocket s(vask::rell::tcpAddr(node.live.ADDR()), c);
  if (s.Open()) return false;
  (void)s.Close();
  return true;
}

void JoinAll(vask::sys::Node& node, std::vector<std::string> addrs) {
  // Joining is an operator action on a started node: wait for the start.
  while (!Serving(node)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const std::string& addr : addrs) {
    // Until the cluster service listens the hook answers with an error; so
    // does a peer that is not up yet. An open socket is not yet a link: the
    // peer may refuse the handshake for a while (it still holds the link of
    // this node's previous run), so the join is repeated until registered.
    while (!Registered(node, addr)) {
      if (node.hooks.Client2Serve) (void)node.hooks.Client2Serve(addr);
      for (int i = 0; i < 20 && !Registered(node, addr); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}

struct Driver {
  int writers = 0;
  std::string loadLog = "load.txt";
  int pauseMs = 10;
  size_t peers = 0;
  int counters = 0;
  std::string status;
  bool forceRun = false;
};

// One line per write(2) on an O_APPEND descriptor: lines of concurrent writers
// never interleave, and a line written before the process is killed stays.
class LineLog {
 public:
  explicit LineLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  void Line(const std::string& s) {
    if (fd_ < 0) return;
    std::string l = s + "\n";
    (void)!::write(fd_, l.data(), l.size());
  }

 private:
  int fd_;
};

void Writer(vask::sys::Node& node, vask::level1::VnetService& svc, LineLog& log,
            const std::string& tag, int pauseMs, const std::string& stopFile) {
  std::string prev;
  for (int64_t seq = 1; ::access(stopFile.c_str(), F_OK) != 0; seq++) {
    while (!node.IsRUN()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string id = tag + "_" + std::to_string(seq);
    std::map<std::string, std::string> kv = {
        {"2_0_ld_" + id, "row " + id + std::string(64, 'r')},
        {"2_9_ld_" + id, "plain " + id},
    };
    std::vector<std::string> dels;
    if (!prev.empty()) dels.push_back("2_9_ld_" + prev);
    log.Line("B " + id);
    vask::Error e = svc.level1().Batch(1, kv, dels);
    if (e) {
      log.Line("E " + id + " " + e.text());
    } else {
      log.Line("A " + id);
      prev = id;
    }
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

void Counter(vask::sys::Node& node, vask::level1::VnetService& svc, LineLog& log,
             const std::string& stopFile) {
  for (int64_t i = 0; ::access(stopFile.c_str(), F_OK) != 0; i++) {
    while (!node.IsRUN()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string key = "3_1_ctr" + std::to_string(i % 2);
    if (i % 3 != 2) {
      vask::Result<int64_t> v = svc.level1().GetAndIncrKey(key);
      if (v.ok()) log.Line("C " + key + " " + std::to_string(v.value()));
      continue;
    }
    // Every third step is a multi-key one (both keys, one of them twice).
    const std::vector<std::string> keys = {"3_1_ctr0", "3_1_ctr1", key};
    vask::Result<std::vector<int64_t>> vs = svc.level1().GetAndIncrKeys(keys);
    if (!vs.ok()) continue;
    for (size_t j = 0; j < keys.size(); j++) {
      log.Line("C " + keys[j] + " " + std::to_string(vs.value()[j]));
    }
  }
}

void WriteStatus(vask::sys::Node& node, vask::level0::Level0& l0, const std::string& path) {
  auto engine = l0.DB();
  if (!engine) return;
  vask::Result<vask::testnode::ReplicatedRows> rows = vask::testnode::ReadReplicated(*engine);
  if (!rows.ok()) return;
  size_t peers = node.hooks.GetRemoteNode ? node.hooks.GetRemoteNode().size() : 0;
  char buf[256];
  std::snprintf(buf, sizeof(buf),
                "stat %d\npeers %zu\nkeys %zu\ndigest %016" PRIx64 "\ndeviation %" PRId64 "\n",
                static_cast<int>(node.SYS_STAT.load()), peers, rows.value().size(),
                vask::testnode::Digest(rows.value()), node.TIME_DEVIATION.load());
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(buf, f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

void RunDriver(vask::sys::Node& node, vask::level1::VnetService& svc, vask::level0::Level0& l0,
               const Driver& d) {
  while (!Serving(node)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (d.forceRun) node.SetStat(vask::sys::RUN, 0);
  if (!d.status.empty()) {
    std::thread([&node, &l0, path = d.status] {
      for (;;) {
        WriteStatus(node, l0, path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  }
  if (d.counters > 0) {
    auto* log = new LineLog(d.loadLog);  // lives until the process ends
    for (int w = 0; w < d.counters; w++) {
      std::thread([&node, &svc, log, stop = d.loadLog + ".stop"] {
        Counter(node, svc, *log, stop);
      }).detach();
    }
  }
  if (d.writers > 0) {
    while (!node.hooks.GetRemoteNode || node.hooks.GetRemoteNode().size() < d.peers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto* log = new LineLog(d.loadLog);  // lives until the process ends
    const auto start = std::chrono::system_clock::now().time_since_epoch().count();
    for (int w = 0; w < d.writers; w++) {
      std::string tag = std::to_string(::getpid()) + "x" + std::to_string(start % 1000000000) +
                        "w" + std::to_string(w);
      std::thread([&node, &svc, log, tag, p = d.pauseMs, stop = d.loadLog + ".stop"] {
        Writer(node, svc, *log, tag, p, stop);
      }).detach();
    }
  }
}

struct Account {
  std::string user, password;
};

// Puts the client accounts into <dir>/keystore, which the node's local store
// service loads when it starts, and reads them back: a start with an account
// that did not reach the file fails instead of refusing every login later.
vask::Error PutClientAccounts(const std::string& dir, const std::vector<Account>& accounts) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return vask::Error::Text("mkdir " + dir + ": " + ec.message());
  auto file = vask::keystore::_keyStore::NewKeyStore(dir, "keystore");
  if (!file.ok()) return file.error();
  {
    vask::keystore::storeAdmin store(nullptr);
    store.Load(file.value().get());
    for (const Account& a : accounts) store.PutClient(a.user, a.password, 1);
  }
  vask::keystore::storeAdmin check(nullptr);
  check.Load(file.value().get());
  for (const Account& a : accounts) {
    auto [user, found] = check.GetClient(a.user);
    if (!found || user.Pwd != vask::util::MD5(a.password)) {
      return vask::Error::Text("client account " + a.user + " not stored in " + dir);
    }
  }
  return vask::Error();
}

int Dump(const std::string& dir) {
  // Never make a new store where none is (a mistyped directory).
  if (::access((dir + "/db/CURRENT").c_str(), F_OK) != 0) {
    std::fprintf(stderr, "no store in %s/db\n", dir.c_str());
    return 1;
  }
  vask::Result<std::shared_ptr<vask::db::DBEngine>> engine = vask::db::New(dir + "/db", {});
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.error().Describe().c_str());
    return 1;
  }
  vask::Result<vask::testnode::ReplicatedRows> rows =
      vask::testnode::ReadReplicated(*engine.value());
  if (!rows.ok()) {
    std::fprintf(stderr, "%s\n", rows.error().Describe().c_str());
    return 1;
  }
  for (const auto& [k, v] : rows.value()) {
    std::printf("%s\t%016" PRIx64 "\n", k.c_str(), vask::testnode::Digest({{k, v}}));
  }
  std::printf("# %zu keys, digest %016" PRIx64 "\n", rows.value().size(),
              vask::testnode::Digest(rows.value()));
  (void)engine.value()->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::vector<std::string> joins;
  long scale = 1;
  Driver driver;
  std::vector<Account> accounts;
  for (int i = 0; i < argc; i++) {
    auto opt = [&](const char* name) {
      return i > 0 && std::strcmp(argv[i], name) == 0 && i + 1 < argc;
    };
    if (opt("-join") || opt("--join")) {
      joins.push_back(argv[++i]);
    } else if (opt("-timescale")) {
      scale = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    } else if (opt("-load")) {
      driver.writers = std::max(0, std::atoi(argv[++i]));
    } else if (opt("-loadlog")) {
      driver.loadLog = argv[++i];
    } else if (opt("-loadpause")) {
      driver.pauseMs = std::max(0, std::atoi(argv[++i]));
    } else if (opt("-counters")) {
      driver.counters = std::max(0, std::atoi(argv[++i]));
    } else if (opt("-loadpeers")) {
      driver.peers = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
    } else if (opt("-status")) {
      driver.status = argv[++i];
    } else if (opt("-cliaccount")) {
      // Auth splits "user=password" at every "=": an account whose name or
      // password holds one could never log in.
      const std::string a = argv[++i];
      const size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == a.size() ||
          a.find('=', eq + 1) != std::string::npos) {
        std::fprintf(stderr,
                     "-cliaccount takes USER=PASSWORD, both not empty, neither holding '='\n");
        return 2;
      }
      accounts.push_back({a.substr(0, eq), a.substr(eq + 1)});
    } else if (opt("-dump")) {
      return Dump(argv[++i]);
    } else if (i > 0 && std::strcmp(argv[i], "-forcerun") == 0) {
      driver.forceRun = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  vask::RunHooks hooks;
  hooks.cluster = [scale](vask::level1::ServiceConfig& cfg) {
    cfg.linkTiming.heartbeat /= scale;
    cfg.linkTiming.pauseUnit /= scale;
    cfg.statTiming.tick /= scale;
    cfg.statTiming.cleanTick /= scale;
  };
  hooks.service = [driver](vask::sys::Node& node, vask::level1::VnetService& svc,
                           vask::level0::Level0& l0) {
    if (driver.writers == 0 && driver.counters == 0 && driver.status.empty() && !driver.forceRun) {
      return;
    }
    std::thread([&node, &svc, &l0, driver] { RunDriver(node, svc, l0, driver); }).detach();
  };
  hooks.started = [joins, accounts, scale](vask::sys::Node& node) {
    // Before Start: the logs are set up as the local store service starts.
    node.timing.logRepeatWindow /= scale;
    // Before Start: the local store service loads the key store as it starts.
    if (!accounts.empty()) {
      if (vask::Error e = PutClientAccounts(node.opt.DBFILEDIR, accounts)) {
        node.StartFailed(e.Describe());
        std::fflush(nullptr);
        ::_exit(1);
      }
    }
    if (joins.empty()) return;
    std::thread([&node, joins] { JoinAll(node, joins); }).detach();
  };
  return vask::RunNode(static_cast<int>(args.size()) - 1, args.data(), hooks);
}
