// The node's settings: the 47 command-line options and the JSON configuration
// record that may override them.
//
// Options are the settings as start-up made them: Flag() fills a node's Options
// once (Node::SetOptions), main freezes them (Node::FreezeOptions) before any
// other thread runs, and from then on they are only read, from any thread,
// without a lock. The few settings that change while the node runs live in
// LiveSettings (Node::live), seeded from the Options: the minimum cluster size
// and the number of storing nodes (atomics, changed by the cluster core), the
// namespace (restored by the local store's start) and the addresses the
// services report (rewritten by each service to what it serves). Their fields
// here keep the start-up value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vask::sys {

inline constexpr int64_t MB = 1048576;
inline constexpr int64_t GB = 1073741824;

using Duration = std::chrono::nanoseconds;

struct Options {
  std::string PWD;                  // pwd: cluster password, an installation setting (no default)
  std::string PUBLICKEY;            // publickey
  std::string PRIVATEKEY;           // privatekey
  std::string NAMESPACE = "vask";   // ns: start value, see LiveSettings
  std::string DBFILEDIR = "_data";  // dir
  std::string ROOTPATHLOG;          // logdir ("" = working directory)
  int64_t BINLOGSIZE = 1024;        // binsize, MB
  bool LOGON = false;               // log
  bool SYNC = false;                // sync
  int64_t DBBUFFER = 64;            // buffer: MB on the command line, bytes after Flag()
  int64_t MERGETIME = 1000;         // mt
  int ZLV = 9;                      // zlv, clamped to [-1, 9]
  bool TZLIB = true;                // tzlib
  bool DATAZLIB = false;            // dz
  std::string DEBUGADDR;            // debug: start value, see LiveSettings
  Duration WaitTimeout = std::chrono::seconds(30);     // wait
  Duration TransTimeout = std::chrono::seconds(30);    // trans
  Duration ConnectTimeout = std::chrono::seconds(10);  // connect
  Duration SocketTimeout = std::chrono::seconds(15);   // socket
  Duration ReadTimeout = std::chrono::seconds(10);     // read
  int64_t COCURRENT_PUT = 500;                         // put
  int64_t COCURRENT_GET = 200;                         // get
  int64_t GOMAXLIMIT = 512;                            // go
  int64_t FREELOCKTIME = 65536;                        // freelock
  bool CLUSTER_NUM_FINAL = false;                      // clus_final
  int CLUSTER_NUM = 0;                                 // clus: start value, see LiveSettings
  int STORENODENUM = 0;                                // store: start value, see LiveSettings
  int64_t MEMLIMIT = 1580;                             // memlimit, MB
  int GOGC = -1;                                       // gc
  bool CLITLS = false;                                 // clitls
  bool ADMINTLS = false;                               // admintls
  bool MQTLS = false;                                  // mqtls
  std::string WSORIGIN;                                // origin: an installation setting
  std::string CLICRT;                                  // clicrt
  std::string CLIKEY;                                  // clikey
  std::string MQCRT;                                   // mqcrt
  std::string MQKEY;                                   // mqkey
  std::string ADMINCRT;                                // admincrt
  std::string ADMINKEY;                                // adminkey
  std::string CLIADDR;                                 // cli: start value, see LiveSettings
  int64_t CLIBUDGET = 256;                             // clibudget, MB of client calls in flight
  std::string MQADDR;                                  // mq: start value, see LiveSettings
  std::string ADDR;                                    // cs: start value, see LiveSettings
  std::string WEBADMINADDR = ":4001";                  // admin: start value, see LiveSettings
  std::string VASKJSON = "vask.json";                  // c
  bool CMD = false;                                    // cmd
  bool INIT = false;                                   // init
};

// The settings that change while the node runs, each readable from any thread
// while another changes it: two atomics and six texts behind one mutex. Seed()
// copies the start-up values from the Options.
class LiveSettings {
 public:
  std::atomic<int> CLUSTER_NUM{0};   // minimum cluster size; 0 = stand-alone
  std::atomic<int> STORENODENUM{0};  // storing nodes per batch; 0 = every node

  std::string NAMESPACE() const { return load(ns_); }
  void SetNAMESPACE(std::string v) { store(ns_, std::move(v)); }
  std::string ADDR() const { return load(addr_); }  // cluster service address
  void SetADDR(std::string v) { store(addr_, std::move(v)); }
  std::string CLIADDR() const { return load(cliAddr_); }
  void SetCLIADDR(std::string v) { store(cliAddr_, std::move(v)); }
  std::string MQADDR() const { return load(mqAddr_); }
  void SetMQADDR(std::string v) { store(mqAddr_, std::move(v)); }
  std::string WEBADMINADDR() const { return load(adminAddr_); }
  void SetWEBADMINADDR(std::string v) { store(adminAddr_, std::move(v)); }
  std::string DEBUGADDR() const { return load(debugAddr_); }
  void SetDEBUGADDR(std::string v) { store(debugAddr_, std::move(v)); }

  void Seed(const Options& o) {
    CLUSTER_NUM.store(o.CLUSTER_NUM);
    STORENODENUM.store(o.STORENODENUM);
    std::lock_guard l(mu_);
    ns_ = o.NAMESPACE;
    addr_ = o.ADDR;
    cliAddr_ = o.CLIADDR;
    mqAddr_ = o.MQADDR;
    adminAddr_ = o.WEBADMINADDR;
    debugAddr_ = o.DEBUGADDR;
  }
  // Seeds only the values whose setting differs between `before` and `after`:
  // a value taken at run time (a restored namespace) survives an edit of
  // another setting.
  void Reseed(const Options& before, const Options& after) {
    if (before.CLUSTER_NUM != after.CLUSTER_NUM) CLUSTER_NUM.store(after.CLUSTER_NUM);
    if (before.STORENODENUM != after.STORENODENUM) STORENODENUM.store(after.STORENODENUM);
    std::lock_guard l(mu_);
    auto changed = [](std::string& f, const std::string& was, const std::string& now) {
      if (was != now) f = now;
    };
    changed(ns_, before.NAMESPACE, after.NAMESPACE);
    changed(addr_, before.ADDR, after.ADDR);
    changed(cliAddr_, before.CLIADDR, after.CLIADDR);
    changed(mqAddr_, before.MQADDR, after.MQADDR);
    changed(adminAddr_, before.WEBADMINADDR, after.WEBADMINADDR);
    changed(debugAddr_, before.DEBUGADDR, after.DEBUGADDR);
  }

 private:
  std::string load(const std::string& f) const {
    std::lock_guard l(mu_);
    return f;
  }
  void store(std::string& f, std::string v) {
    std::lock_guard l(mu_);
    f = std::move(v);
  }
  mutable std::mutex mu_;
  std::string ns_, addr_, cliAddr_, mqAddr_, adminAddr_, debugAddr_;
};

// The decoded configuration file "vask.json". Optional texts (and GOGC) tell an
// absent key from a present one; the plain numbers and switches count 0/false as
// not given.
struct ConfBean {
  std::optional<std::string> PWD, PUBLICKEY, PRIVATEKEY, NAMESPACE, DBFILEDIR, ROOTPATHLOG;
  int64_t BINLOGSIZE = 0;
  bool CLUSTER_NUM_FINAL = false;
  int CLUSTER_NUM = 0;
  std::optional<int> GOGC;
  int STORENODENUM = 0;
  int64_t MEMLIMIT = 0;
  bool CLITLS = false, ADMINTLS = false, MQTLS = false;
  std::optional<std::string> WSORIGIN, CLICRT, CLIKEY, MQCRT, MQKEY, ADMINCRT, CLIADDR, MQADDR,
      ADDR, WEBADMINADDR;
};

}  // namespace vask::sys
