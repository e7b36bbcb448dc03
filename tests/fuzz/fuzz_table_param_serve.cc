// The serving side of a forwarded table operation on arbitrary bytes: the
// request as it arrives from a peer (compact TableParam), then the operation
// its number names run on a stand-alone node over a real store, whose answer
// must encode again. The first byte chooses the operation number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "level2/fake_cluster.h"
#include "level2/level2.h"
#include "util/thrift_codec.h"

namespace {

struct Node {
  vask::level2::testing::FakeCluster fc;
  vask::level2::Level2 l2{fc.node, fc.api(), nullptr};
  // Starts every input from an empty store and empty catalogues.
  void Reset() {
    std::vector<std::string> keys = fc.Keys("");
    if (!keys.empty() && fc.store.Batch({}, keys)) __builtin_trap();
    l2.loadtableInfo();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Node* node = new Node();  // lives for the process: one store, one node
  const auto op = static_cast<int8_t>(data[0] % 24);
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  vask::stub::TableParam req;
  if (vask::util::TDecode(in, req)) return 0;
  node->Reset();
  // A table for the row operations to find.
  vask::stub::TableStub def;
  def.Tablename = req.__isset.Stub ? req.Stub.Tablename : req.TableName;
  def.__set_Field({{"a", ""}, {"b", ""}});
  def.__set_Idx({{"a", 0}});
  (void)node->l2.CreateTable(def);
  const vask::stub::TableParam out = node->l2.ServeProxy(op, req);
  if (!vask::util::TEncode(out).ok()) __builtin_trap();
  return 0;
}
