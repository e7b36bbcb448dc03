// The node's settings: the 46 command-line options and the JSON configuration
// record that may override them. A node's Options are filled once by Flag() at
// start and only read afterwards, except CLUSTER_NUM and STORENODENUM (atomics,
// changed by the cluster core) and the addresses MQADDR, WEBADMINADDR, ADDR and
// DEBUGADDR, which the services rewrite while others read them: once services
// run, those go through LoadAddr/StoreAddr.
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
  std::string NAMESPACE = "vask";   // ns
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
  std::string DEBUGADDR;            // debug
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
  std::atomic<int> CLUSTER_NUM{0};                     // clus
  std::atomic<int> STORENODENUM{0};                    // store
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
  std::string CLIADDR;                                 // cli
  std::string MQADDR;                                  // mq
  std::string ADDR;                                    // cs
  std::string WEBADMINADDR = ":4001";                  // admin
  std::string VASKJSON = "vask.json";                  // c
  bool CMD = false;                                    // cmd
  bool INIT = false;                                   // init

  Options() = default;
  // Copies every setting (not the lock); only while no other thread changes them.
  Options(const Options& o);
  Options& operator=(const Options& o);

  // Guarded access to the address options that change at run time, e.g.
  // opt.StoreAddr(&Options::MQADDR, trimmed).
  std::string LoadAddr(std::string Options::*field) const {
    std::lock_guard l(addrMu_);
    return this->*field;
  }
  void StoreAddr(std::string Options::*field, std::string value) {
    std::lock_guard l(addrMu_);
    this->*field = std::move(value);
  }

 private:
  mutable std::mutex addrMu_;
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
