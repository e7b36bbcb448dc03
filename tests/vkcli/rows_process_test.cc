// Row writes through every node of a cluster of processes (vask-testnode with
// its client service on 127.0.0.1), over real sockets: clients on every node
// update the same rows at once (each its own column, all of them the indexed
// one), delete rows others are updating, and insert. Afterwards every node
// holds the same keys (rows, stubs, index entries, counters), no acknowledged
// update is lost, no acknowledged delete is undone, every index entry is the
// one its row's stub names, and every node's index answers match its rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "key/key.h"
#include "level1/node_proc.h"
#include "pimo/util/bytes.h"
#include "stub/serialize.h"
#include "stub/stub_types.h"
#include "sys/node.h"
#include "util/thrift_codec.h"
#include "vkcli/cli_client.h"

namespace vask::vkcli {
namespace {

using level1::testing::FreePort;
using level1::testing::NodeProc;
using testing::Client;
using testing::WaitFor;

constexpr std::chrono::seconds kBound{60};
const std::string kUser = "rows";
const std::string kTable = "hot";
constexpr int kRows = 4;     // rows every writer updates
constexpr int kRounds = 30;  // rounds of each writer
constexpr int kPerNode = 2;  // writers per node
const char* const kValues[] = {"v0", "v1", "v2"};

struct Cluster {
  explicit Cluster(int n) : pw("pw-" + std::to_string(::getpid())) {
    for (int i = 0; i < n; i++) {
      cli.push_back("127.0.0.1:" + std::to_string(FreePort()));
      nodes.push_back(std::make_unique<NodeProc>(
          pw, std::vector<std::string>{"-clus", "2", "-clus_final", "-timescale", "20", "-read",
                                       "5", "-wait", "5", "-cli", cli.back(), "-cliaccount",
                                       kUser + "=" + pw}));
    }
  }
  std::string pw;
  std::vector<std::string> cli;
  std::vector<std::unique_ptr<NodeProc>> nodes;

  bool AllRunLinked() {
    for (auto& n : nodes) {
      level1::testing::NodeStatus s = n->Status();
      if (s.stat != sys::RUN || s.peers != static_cast<int>(nodes.size()) - 1) return false;
    }
    return true;
  }
  // Same replicated keys everywhere, and still so a moment later.
  bool Quiet() {
    auto same = [&](std::string* d) {
      if (!AllRunLinked()) return false;
      const level1::testing::NodeStatus first = nodes[0]->Status();
      for (auto& n : nodes) {
        const level1::testing::NodeStatus s = n->Status();
        if (s.digest.empty() || s.digest != first.digest || s.keys != first.keys) return false;
      }
      *d = first.digest;
      return true;
    };
    std::string a, b;
    if (!same(&a)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few status periods
    return same(&b) && a == b;
  }
  std::unique_ptr<Client> Login(int i) {
    std::unique_ptr<Client> c = Client::Dial(cli[i]);
    idl::Ack a;
    c->cli->Auth(a, kUser + "=" + pw);
    EXPECT_TRUE(a.ok) << a.errorDesc;
    return c;
  }
};

idl::TableBean Bean(int64_t id, std::map<std::string, std::string> cols) {
  idl::TableBean tb;
  tb.name = kTable;
  tb.__set_id(id);
  tb.__set_columns(std::move(cols));
  tb.__set_Idx({{"k", 0}});
  return tb;
}

bool Acked(const idl::AckBean& a) { return !a.__isset.ack || a.ack.ok; }

// What the stopped node's store says is wrong with the index of the table:
// an entry its row's stub does not name, a stub entry that is missing.
std::string IndexFaults(const testnode::ReplicatedRows& rows) {
  const std::string entries = "2_1_" + key::tr(kTable) + "_";
  const std::string stubs = "2_3_" + key::tr(kTable) + "_id_";
  std::map<std::string, int64_t> named;  // entry key -> row id whose stub names it
  for (auto it = rows.lower_bound(stubs); it != rows.end() && it->first.starts_with(stubs); ++it) {
    const int64_t id = std::stoll(it->first.substr(stubs.size()));
    stub::IdxStub st;
    if (util::TDecode(it->second, st)) return "undecodable stub " + it->first;
    for (const auto& [idx, ek] : st.IdxMap) {
      if (rows.count(ek) == 0) return "stub " + it->first + " names absent " + ek;
      if (rows.count(key::KeyLevel2.SeqKey(kTable, id)) == 0)
        return "stub without row " + it->first;
      named[ek] = id;
    }
  }
  for (auto it = rows.lower_bound(entries); it != rows.end() && it->first.starts_with(entries);
       ++it) {
    auto n = named.find(it->first);
    if (n == named.end()) return "entry no stub names: " + it->first;
    if (pimo::BytesToInt64(it->second) != n->second) return "entry names another row " + it->first;
  }
  return "";
}

class RowsAcrossNodes : public ::testing::TestWithParam<int> {};

TEST_P(RowsAcrossNodes, ConcurrentWritesGiveOneOrderOnEveryNode) {
  ASSERT_TRUE(std::filesystem::exists(level1::testing::TestNodeBinary()));
  const int n = GetParam();
  Cluster c(n);
  c.nodes[0]->Start();
  for (int i = 1; i < n; i++) c.nodes[i]->Start({c.nodes[0]->Addr()});
  ASSERT_TRUE(WaitFor([&] { return c.AllRunLinked(); }, kBound));

  std::vector<std::string> cols;
  for (int w = 0; w < n * kPerNode; w++) cols.push_back("c" + std::to_string(w));
  {
    std::unique_ptr<Client> admin = c.Login(0);
    idl::TableBean def;
    def.name = kTable;
    std::map<std::string, std::string> all{{"k", ""}};
    for (const std::string& col : cols) all[col] = "";
    def.__set_columns(all);
    def.__set_Idx({{"k", 0}});
    idl::Ack a;
    admin->cli->Create(a, def);
    ASSERT_TRUE(a.ok) << a.errorDesc;
  }
  // Every node knows the table before any writer starts.
  for (int i = 0; i < n; i++) {
    std::unique_ptr<Client> cl = c.Login(i);
    ASSERT_TRUE(WaitFor(
        [&] {
          idl::TableBean t;
          cl->cli->ShowTable(t, kTable);
          return t.name == kTable;
        },
        kBound));
  }
  // The hot rows, and per node one row its first writer deletes half-way
  // while every writer goes on updating it.
  std::vector<int64_t> hot, doomed;
  {
    std::unique_ptr<Client> cl = c.Login(0);
    for (int r = 0; r < kRows + n; r++) {
      idl::AckBean a;
      cl->cli->Insert(a, Bean(0, {{"k", "v0"}}));
      ASSERT_TRUE(Acked(a));
      (r < kRows ? hot : doomed).push_back(a.seq);
    }
  }

  std::mutex mu;
  std::map<std::pair<int64_t, int>, std::string> last;  // (row, writer) -> last acked value
  std::set<int64_t> deleted, inserted;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < n * kPerNode; w++) {
    ts.emplace_back([&, w] {
      const int node = w % n;
      std::unique_ptr<Client> cl = c.Login(node);
      for (int r = 0; r < kRounds; r++) {
        std::vector<int64_t> targets = {hot[r % kRows], hot[(r + 1) % kRows]};
        targets.insert(targets.end(), doomed.begin(), doomed.end());
        for (int64_t id : targets) {
          const std::string v = std::to_string(r);
          idl::AckBean a;
          cl->cli->Update(a, Bean(id, {{cols[w], v}, {"k", kValues[(r + w) % 3]}}));
          if (Acked(a)) {
            std::lock_guard g(mu);
            last[{id, w}] = v;
          } else if (a.ack.errCode != 410) {
            failed++;
          }
        }
        if (w < n && r == kRounds / 2) {
          idl::AckBean a;
          cl->cli->Delete(a, Bean(doomed[w], {{"k", ""}}));
          if (Acked(a)) {
            std::lock_guard g(mu);
            deleted.insert(doomed[w]);
          }
        }
        if (r % 10 == 0) {
          idl::AckBean a;
          cl->cli->Insert(a, Bean(0, {{"k", kValues[w % 3]}, {cols[w], "new"}}));
          if (Acked(a)) {
            std::lock_guard g(mu);
            inserted.insert(a.seq);
            last[{a.seq, w}] = "new";
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0) << "updates refused other than for a deleted row";
  EXPECT_EQ(deleted.size(), static_cast<size_t>(n));
  ASSERT_TRUE(WaitFor([&] { return c.Quiet(); }, kBound)) << "the nodes' keys stay different";

  // Every node's answers: the rows as written last, each row once under its value.
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    std::unique_ptr<Client> cl = c.Login(i);
    std::vector<idl::DataBean> rows;
    cl->cli->SelectsByIdLimit(rows, kTable, 1, 1000);
    std::map<int64_t, std::map<std::string, std::string>> byId;
    for (const idl::DataBean& d : rows) byId[d.id] = d.vBean;
    for (int64_t id : deleted) EXPECT_EQ(byId.count(id), 0u) << "deleted row " << id << " is back";
    EXPECT_EQ(byId.size(), hot.size() + doomed.size() - deleted.size() + inserted.size());
    for (const auto& [rw, v] : last) {
      if (deleted.count(rw.first) != 0) continue;
      ASSERT_EQ(byId.count(rw.first), 1u) << rw.first;
      EXPECT_EQ(byId[rw.first][cols[rw.second]], v) << "lost update of row " << rw.first;
    }
    for (const char* v : kValues) {
      std::multiset<int64_t> want, all, paged;
      for (const auto& [id, f] : byId) {
        if (f.count("k") != 0 && f.at("k") == v) want.insert(id);
      }
      std::vector<idl::DataBean> got;
      cl->cli->SelectAllByIdx(got, kTable, "k", v);
      for (const idl::DataBean& d : got) all.insert(d.id);
      EXPECT_EQ(all, want) << "SelectAllByIdx " << v;
      for (int64_t start = 0;; start += 3) {
        std::vector<idl::DataBean> page;
        cl->cli->SelectByIdxLimit(page, kTable, "k", {v}, start, 3);
        for (const idl::DataBean& d : page) paged.insert(d.id);
        if (page.empty() || start > 1000) break;
      }
      EXPECT_EQ(paged, want) << "SelectByIdxLimit " << v;
    }
  }

  // Key by key, node against node, and each node's index against its stubs.
  std::vector<testnode::ReplicatedRows> stores;
  for (auto& node : c.nodes) {
    EXPECT_TRUE(node->Stop(kBound));
    Result<testnode::ReplicatedRows> r = node->Rows();
    ASSERT_TRUE(r.ok()) << r.error().text();
    stores.push_back(std::move(r).value());
  }
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(IndexFaults(stores[i]), "") << "node " << i;
    if (i == 0) continue;
    std::string diff;
    for (const auto& [k, v] : stores[0]) {
      auto it = stores[i].find(k);
      if (it == stores[i].end() || it->second != v) {
        diff = k;
        break;
      }
    }
    EXPECT_TRUE(diff.empty() && stores[0].size() == stores[i].size())
        << "node " << i << " differs from node 0 at " << diff;
  }
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, RowsAcrossNodes, ::testing::Values(2, 3));

}  // namespace
}  // namespace vask::vkcli
