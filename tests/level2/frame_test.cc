// The operation frame: slots, routing, forwarding both ways, checks, catcher.
#include <gtest/gtest.h>

#include "level2/fake_cluster.h"
#include "level2/level2.h"

namespace vask::level2 {
namespace {

using testing::FakeCluster;

TEST(FrameTest, FakeClusterCountsFromOne) {
  FakeCluster fc;
  ClusterApi a = fc.api();
  EXPECT_EQ(a.GetAndIncrKey("2_2_1_id").value(), 1);
  EXPECT_EQ(a.GetAndIncrKey("2_2_1_id").value(), 2);
}

}  // namespace
}  // namespace vask::level2
