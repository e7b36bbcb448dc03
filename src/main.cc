// The vask server: one process is one node. main only starts the node: it parses
// the settings, runs each package's initialisation in package order, checks that
// every hook that sys and the registered services declared is filled, and calls
// Start. Every start-up failure is reported once on standard error.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keystore/keystore.h"
#include "level0/level0.h"
#include "level1/service/vnet_service.h"
#include "level2/init.h"
#include "log/log.h"
#include "main_run.h"
#include "sys/flag.h"
#include "sys/node.h"
#include "sys/recover.h"
#include "vkcli/init.h"

namespace {

[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// Runs a start-up step; a failure escaping it is reported once on standard
// error (and in the system log when open) and ends the process with status 1.
template <class Fn>
void OrExit(vask::sys::Node& node, Fn&& step) {
  if (vask::Error e = vask::Recover(std::forward<Fn>(step))) {
    node.StartFailed(e.Describe());
    Exit(1);
  }
}

// The objects of the packages above sys that make up this node; they live as
// long as the process.
struct Packages {
  std::shared_ptr<vask::log::Logs> logs;
  std::shared_ptr<vask::keystore::Keystore> keystore;
  std::shared_ptr<vask::level0::Level0> level0;
  std::shared_ptr<vask::level1::VnetService> cluster;
  std::shared_ptr<vask::level2::Level2> tables;
  std::shared_ptr<vask::vkcli::CliService> cli;
};

// Runs every package's initialisation in the system's package order: each
// registers its services under their fixed keys, fills the hooks it owns and
// starts its background sweeps. Packages after sys are added here in order:
//   lock, util, db, key, log, keystore, stub, level0, rell, level1, level2,
//   vkcli, vknet, vkmq, vc.
void InitPackages(vask::sys::Node& node, Packages& p, const vask::RunHooks& hooks) {
  // sys: the node object itself holds the empty registry, STARTTIME and the
  // empty TIME_DEVIATION_LIST; Flag() has made the settings final.
  // util: the node's worker pool, bounded by option go.
  node.goPool = vask::pimo::GoPool::ForNode(node.opt.GOMAXLIMIT);
  p.logs = vask::log::Init(node);  // fills hook Log
  p.keystore = vask::keystore::Init(node, p.logs);
  p.level0 = vask::level0::Init(node, p.logs, p.keystore);  // service key 1
  // level1: the cluster service (key 5); fills the cluster hooks and binds
  // Level0Put/Level0Get to the local store.
  vask::level1::ServiceConfig cluster;
  if (hooks.cluster) hooks.cluster(cluster);
  p.cluster = vask::level1::Init(node, p.logs, p.keystore, p.level0, std::move(cluster));
  // level2: the table operations; registers the catalogue reload, fills the
  // hooks Export, CcPut, CcGet, CountPut, CountGet and the cluster core's
  // forwarded-operation slots.
  p.tables = vask::level2::Init(node, *p.cluster, &p.logs->LoggerError);
  p.cli = vask::vkcli::Init(node, p.tables, p.keystore, p.logs);  // service key 4
  if (hooks.service && p.cluster && p.level0) hooks.service(node, *p.cluster, *p.level0);
}

}  // namespace

int vask::RunNode(int argc, char** argv, const vask::RunHooks& hooks) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every client connection and peer link takes a descriptor; the usual soft
  // limit of 1024 would refuse clients long before the service's own cap.
  if (struct rlimit rl; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // SIGINT and SIGTERM are taken by one waiting thread; block them before any
  // other thread exists so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Never destroyed: the process ends with _exit while service threads run.
  auto* node = new vask::sys::Node();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vask::Result<vask::sys::FlagAction> flag = vask::sys::Flag(*node, args, std::cerr);
  if (!flag.ok()) Exit(2);  // the error line and the usage are written already
  if (*flag == vask::sys::FlagAction::kHelp) Exit(0);
  // From here on other threads exist and read the settings without a lock.
  node->FreezeOptions();

  auto* packages = new Packages();  // never destroyed, like the node
  OrExit(*node, [&] { InitPackages(*node, *packages, hooks); });

  // Every hook that sys itself and the registered services declared they call.
  if (vask::Error e = node->CheckHooks()) {
    node->StartFailed(e.text());
    Exit(1);
  }

  std::thread([node, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // In command mode no service was started: nothing to close.
    if (node->opt.CMD) Exit(0);
    node->Stop();  // closes the services and ends the process with status 0
  }).detach();

  if (hooks.started) hooks.started(*node);
  OrExit(*node, [&] { node->Start(); });  // returns only in command mode, when the console ends
  Exit(0);
}

#ifndef VASK_NO_MAIN
int main(int argc, char** argv) { return vask::RunNode(argc, argv, {}); }
#endif
