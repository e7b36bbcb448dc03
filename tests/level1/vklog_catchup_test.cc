// Catch-up between two nodes of one process over real links: the second node
// pulls the first one's rotated binary-log files and its live log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "level1/binlog_files.h"
#include "level1/cluster_fixture.h"
#include "level1/core/vklog.h"
#include "level1/link/ivnet_serv.h"
#include "pimo/util/bytes.h"
#include "util/compress.h"
#include "util/file.h"

namespace vask::level1 {
namespace {

namespace fs = std::filesystem;
using testing::ClusterNode;
using testing::WaitFor;

// Serves PullData requests with the node's log administrator.
class PullHandlers : public MessageHandlers {
 public:
  explicit PullHandlers(LogAdmin& vk) : vk_(vk) {}
  void PullData(const std::shared_ptr<vkContext>& vc, int64_t id, const LogDataBean& ldb) override {
    if (ldb.Type != 2) vk_.ServePullData(vc->RemoteUuid(), id, ldb);
  }

 private:
  LogAdmin& vk_;
};

// Counts the requests for further pieces of a file.
class CountingLink : public PeerLink {
 public:
  explicit CountingLink(std::unique_ptr<PeerLink> in) : in_(std::move(in)) {}
  Result<LogDataBean> Request(int64_t uuid, const LogDataBean& req,
                              std::chrono::nanoseconds timeout) override {
    (req.__isset.FBean ? pieces : files).fetch_add(1);
    return in_->Request(uuid, req, timeout);
  }
  Error Answer(int64_t uuid, int64_t id, const LogDataBean& ans) override {
    return in_->Answer(uuid, id, ans);
  }
  std::atomic<int> files{0}, pieces{0};

 private:
  std::unique_ptr<PeerLink> in_;
};

struct Node {
  ClusterNode n;
  std::unique_ptr<LogFiles> files;
  std::unique_ptr<KVStore> store;
  CountingLink* link = nullptr;
  std::unique_ptr<LogAdmin> vk;
  std::unique_ptr<PullHandlers> handlers;

  void Start(LogAdminConfig cfg) {
    n.node.EditOptions([](sys::Options& o) { o.BINLOGSIZE = 1; });  // rotate at 1 MB
    n.Start();
    files = NewLogFiles(*n.logs);
    store = NewLevel0Store(*n.l0);
    auto l = std::make_unique<CountingLink>(NewPeerLink(n.svc->nodeWare()));
    link = l.get();
    peerLink = std::move(l);
    vk = std::make_unique<LogAdmin>(n.node, *files, *store, peerLink.get(), &n.logs->Logger,
                                    &n.logs->LoggerError, cfg);
    handlers = std::make_unique<PullHandlers>(*vk);
    n.svc->link().SetHandlers(handlers.get());
  }
  ~Node() { n.Stop(); }

  std::string BinDir() { return n.node.opt.DBFILEDIR + "/bin"; }

  std::vector<int64_t> LoggedTxids() { return testing::LoggedTxids(BinDir()); }
  size_t RotatedFiles() { return testing::RotatedFiles(BinDir()); }

  db::KV Table() { return n.l0->GetByPrefix("2_").value(); }

 private:
  std::unique_ptr<PeerLink> peerLink;
};

// Values Snappy cannot shorten, with the record marker inside.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 24);
  }
  return s.replace(n / 2, 4, "||||");
}

void PullCase(size_t chunk) {
  Node a, b;
  LogAdminConfig cfg;
  cfg.transferChunk = chunk;
  a.Start(cfg);
  b.Start(cfg);
  // Ten records of 400 KB: three rotated files of three records, one record live.
  for (int i = 1; i <= 10; i++) {
    PonBean pb;
    pb.Txid = 1000 + i;
    pb.Batch.__set_Kvmap({{"2_0_t_id_" + std::to_string(i), Noise(400 << 10, i)},
                          {"2_2_t_id", pimo::Int64ToBytes(i)}});
    pb.__isset.Batch = true;
    ASSERT_FALSE(a.vk->writePonBean(a.n.node.TimeNano(), pb));
  }
  ASSERT_EQ(a.RotatedFiles(), 3u);
  ASSERT_FALSE(b.n.svc->client2Serve(a.n.Addr()));
  ASSERT_TRUE(WaitFor([&] { return a.n.Peers() == 1 && b.n.Peers() == 1; }));

  ASSERT_TRUE(b.vk->pullData(a.n.Id()));
  EXPECT_EQ(b.vk->SyncCount(), 10);
  EXPECT_EQ(b.link->files.load(), 4);  // three rotated files, then the live log
  if (chunk < (400u << 10)) {
    EXPECT_GT(b.link->pieces.load(), 4 * 3);
  } else {
    EXPECT_EQ(b.link->pieces.load(), 0);
  }
  EXPECT_EQ(b.Table(), a.Table());
  EXPECT_EQ(b.Table().size(), 11u);
  EXPECT_EQ(b.LoggedTxids(), a.LoggedTxids());
  EXPECT_EQ(a.LoggedTxids().size(), 10u);

  // Pulling again: the peer's last transaction id is ours, nothing is sent.
  ASSERT_TRUE(b.vk->pullData(a.n.Id()));
  EXPECT_EQ(b.vk->SyncCount(), 10);
  EXPECT_EQ(b.Table(), a.Table());
}

TEST(VklogCatchUp, PullsRotatedFilesAndTheLiveLog) { PullCase(size_t{64} << 20); }

// Files larger than one answer may carry go in pieces.
TEST(VklogCatchUp, PullsFilesLargerThanOneAnswer) { PullCase(size_t{64} << 10); }

TEST(VklogCatchUp, UnlinkedPeerFails) {
  Node b;
  b.Start({});
  EXPECT_FALSE(b.vk->pullData(424242));
  EXPECT_EQ(b.vk->SyncCount(), 0);
}

}  // namespace
}  // namespace vask::level1
