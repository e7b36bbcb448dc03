// A node killed -9 in the middle of replaying its cache log and started again
// ends with every cached batch exactly once in its binary log and its store.
// The kill comes from a failure point in a child process (stopped at a chosen
// step of a chosen record); the parent then restarts the node over the same
// files.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "db/temp_dir.h"
#include "level1/binlog_files.h"
#include "level1/cluster_fixture.h"
#include "pimo/util/bytes.h"
#include "sys/failpoint.h"

namespace vask::level1 {
namespace {

using testing::ClusterNode;
using testing::ClusterOpts;

constexpr int kRecords = 4;

PonBean Cached(int i) {
  PonBean pb;
  pb.Txid = 7000 + i;
  pb.Batch.__set_Kvmap({{"2_0_t_id_" + std::to_string(i), "row||||" + std::to_string(i)}});
  pb.__isset.Batch = true;
  return pb;
}

std::vector<int64_t> Txids(ClusterNode& n) {
  return testing::LoggedTxids(n.node.opt.DBFILEDIR + "/bin");
}

struct Crash {
  const char* point;
  int record;  // the record (1..kRecords) at whose step the process is killed
};
void PrintTo(const Crash& c, std::ostream* os) { *os << c.point << " of record " << c.record; }

class CacheReplayCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(CacheReplayCrash, RestartReplaysEveryBatchExactlyOnce) {
#ifndef VASK_FAILPOINTS
  GTEST_SKIP() << "built without failure points";
#endif
  vask::testing::TempDir root;
  ClusterOpts o;
  o.clus = 0;  // the replay is local: no link needed
  o.root = root.path();
  std::vector<int64_t> want;
  {
    ClusterNode n(o);
    n.Start();
    for (int i = 1; i <= kRecords; i++) {
      ASSERT_FALSE(n.svc->vklog()->WriteCacheLog(Cached(i)));
      want.push_back(Cached(i).Txid);
    }
  }

  const Crash c = GetParam();
  EXPECT_EXIT(
      {
        ClusterNode n(o);
        n.Start();
        sys::failpoint::Arm(c.point, c.record, sys::failpoint::KillSelf);
        (void)n.svc->vklog()->LoadCacheLog();
        std::_Exit(0);  // not killed: the point was never reached
      },
      ::testing::KilledBySignal(SIGKILL), "");

  ClusterNode n(o);
  n.Start();
  ASSERT_FALSE(n.svc->vklog()->LoadCacheLog([&] { n.node.SYS_STAT.store(sys::RUN); }));
  EXPECT_TRUE(n.node.IsRUN());
  EXPECT_EQ(Txids(n), want);
  for (int i = 1; i <= kRecords; i++) {
    EXPECT_TRUE(n.l0->Get("2_0_t_id_" + std::to_string(i)).ok()) << i;
  }
  // Drained: nothing is replayed again.
  ASSERT_FALSE(n.svc->vklog()->LoadCacheLog());
  EXPECT_EQ(Txids(n), want);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CacheReplayCrash,
    ::testing::Values(Crash{"cache-replay-before-binlog", 1},
                      Crash{"cache-replay-before-binlog", 3}, Crash{"cache-replay-after-binlog", 1},
                      Crash{"cache-replay-after-binlog", 3}, Crash{"cache-replay-after-store", 2},
                      Crash{"cache-replay-after-store", kRecords}),
    [](const ::testing::TestParamInfo<Crash>& i) {
      std::string n = std::string(i.param.point).substr(13) + "_" + std::to_string(i.param.record);
      for (char& ch : n) {
        if (ch == '-') ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace vask::level1
