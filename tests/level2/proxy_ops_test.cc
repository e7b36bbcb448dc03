// The table layer bound into the cluster core's forwarded-operation slots:
// the core's handler runs the operations it names with call origin 1.
#include <gtest/gtest.h>

#include "level1/core/handlers.h"
#include "level2/fake_cluster.h"
#include "level2/level2.h"

namespace vask::level2 {
namespace {

TEST(ProxyOpsTest, TheCoreRunsTheBoundOperations) {
  testing::FakeCluster fc;
  Level2 l2(fc.node, fc.api(), nullptr);
  level1::ProxyOps ops;
  BindProxyOps(l2, ops);

  stub::TableParam create;
  stub::TableStub def;
  def.Tablename = "t";
  def.__set_Field({{"a", ""}});
  create.__set_Stub(def);
  EXPECT_EQ(level1::RunProxyOp(ops, OP_CreateTable, create).Err, "");
  EXPECT_EQ(level1::RunProxyOp(ops, OP_CreateTable, create).Err, "409");
  stub::TableParam list = level1::RunProxyOp(ops, OP_LoadTableInfo, stub::TableParam());
  ASSERT_EQ(list.StubArray.size(), 1u);
  EXPECT_EQ(list.StubArray[0].Tablename, "t");

  // The same answers as the table layer's own serving side.
  stub::TableParam drop;
  drop.__set_Stub(def);
  stub::TableParam viaCore = level1::RunProxyOp(ops, OP_DropTable, drop);
  EXPECT_TRUE(viaCore == l2.ServeProxy(OP_DropTable, drop));
  EXPECT_TRUE(fc.Keys("2_").empty());
}

}  // namespace
}  // namespace vask::level2
