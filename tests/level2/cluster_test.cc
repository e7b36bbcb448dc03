// The table layer on three linked nodes in one process (each with its own
// store, binary log and cluster service on 127.0.0.1, bound by level2::Init):
// a table created on one node reaches the others' catalogues through the
// re-initialisation, rows inserted on every node get distinct ids and read
// back the same everywhere, and a node that is not running serves through a
// running peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "key/key.h"
#include "level1/cluster_fixture.h"
#include "level1/link/vkcontext.h"
#include "level1/row_envelope.h"
#include "level2/init.h"
#include "level2/level2.h"
#include "level2/rows.h"
#include "stub/serialize.h"
#include "testnode/store_digest.h"

namespace vask::level2 {
namespace {

using level1::testing::ClusterNode;
using level1::testing::ClusterOpts;
using level1::testing::WaitFor;

const std::string kTable = "orders";

Stub Row(std::map<std::string, std::string> fields, int64_t id = 0) {
  Stub s;
  s.Tablename = kTable;
  s.ID = id;
  s.__set_Field(std::move(fields));
  return s;
}

struct Member {
  explicit Member(const ClusterOpts& o) : n(o) {}
  ClusterNode n;
  std::shared_ptr<Level2> l2;
};

// Three nodes in a full mesh, every one RUN (the state driver is off: tests set
// the states), each with its table layer bound before its service serves.
// Option clus is a majority, as the state driver would make it: a node cut off
// from the others (it stays RUN here) issues no counter value on its own.
class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      ClusterOpts o;
      o.clus = 2;
      o.maxUnansweredPings = 50;  // a loaded machine does not cut the links
      o.attempt = std::chrono::milliseconds(200);
      // The table layer is bound before the service serves, as the node's start does.
      auto holder = std::make_shared<Member*>(nullptr);
      o.beforeServe = [holder](level1::VnetService& svc) {
        Member* x = *holder;
        x->l2 = Init(x->n.node, svc, &x->n.logs->LoggerError);
      };
      auto m = std::make_unique<Member>(o);
      *holder = m.get();
      m->n.node.EditOptions([this](sys::Options& op) {
        op.ReadTimeout = std::chrono::seconds(2);
        op.WaitTimeout = std::chrono::seconds(2);
        Tune(op);
      });
      m->n.Start();
      ASSERT_NE(m->l2, nullptr);
      m->n.node.SYS_STAT.store(sys::RUN);
      m_.push_back(std::move(m));
    }
    for (int i = 1; i < 3; i++) ASSERT_FALSE(m_[i]->n.svc->client2Serve(m_[0]->n.Addr()));
    std::vector<ClusterNode*> all;
    for (auto& m : m_) all.push_back(&m->n);
    ASSERT_TRUE(level1::testing::WaitMeshSettled(all));
    ASSERT_TRUE(WaitFor([&] {
      for (auto& m : m_) {
        if (m->n.svc->nodeWare().GetAllRunUUID().size() != 3) return false;
      }
      return true;
    }));
  }
  void TearDown() override {
    for (auto& m : m_) m->l2.reset();
    for (auto& m : m_) m->n.Stop();
  }
  // Options of every node beyond the fixture's, before it starts.
  virtual void Tune(sys::Options&) {}
  Level2& L(int i) { return *m_[i]->l2; }
  // Every node answers "410" for each of ids.
  void ExpectGoneEverywhere(const std::vector<int64_t>& ids) {
    for (int n = 0; n < 3; n++) {
      for (int64_t id : ids) {
        EXPECT_EQ(L(n).SelectById(0, Row({}, id)).error().text(), "410")
            << "node " << n << " row " << id;
      }
    }
  }
  ClusterNode& N(int i) { return m_[i]->n; }
  // The fixture index of the node that executes the row key of id.
  int ExcuIndex(int64_t id) {
    const int64_t e = L(0).api.ExcuNode(key::KeyLevel2.SeqKey(kTable, id));
    for (int i = 0; i < 3; i++) {
      if (N(i).node.UUID.load() == e) return i;
    }
    return -1;
  }

  void Create(int on) {
    Stub def;
    def.Tablename = kTable;
    def.__set_Field({{"item", ""}, {"shop", ""}, {"qty", ""}});
    def.__set_Idx({{"item", 0}, {"shop", 0}});
    ASSERT_FALSE(L(on).CreateTable(def));
    // The others learn it from the re-initialisation (their reload runs as a job).
    ASSERT_TRUE(WaitFor([&] {
      for (int i = 0; i < 3; i++) {
        if (L(i).Vask.GetTable(kTable) == nullptr) return false;
      }
      return true;
    }));
  }

  std::vector<std::unique_ptr<Member>> m_;
};

TEST_F(ThreeNodes, TableCreatedOnOneIsKnownToAllAndRowsAreSharedWithDistinctIds) {
  Create(1);
  for (int i = 0; i < 3; i++) {
    auto t = L(i).Vask.GetTable(kTable);
    ASSERT_NE(t, nullptr) << i;
    EXPECT_EQ(t->Fields.size(), 3u);
    EXPECT_EQ(t->Idx.size(), 2u);
  }
  // Every node inserts concurrently (two writers each).
  constexpr int kPer = 40;
  std::mutex mu;
  std::map<int64_t, std::string> items;  // id -> item
  std::atomic<int> failures{0}, repeats{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    for (int w = 0; w < 2; w++) {
      ts.emplace_back([&, i, w] {
        for (int j = 0; j < kPer; j++) {
          const std::string item =
              "i" + std::to_string(i) + "_" + std::to_string(w) + "_" + std::to_string(j);
          Result<int64_t> id = L(i).Insert(
              0, Row({{"item", item}, {"shop", "s" + std::to_string(i)}, {"qty", "1"}}));
          if (!id.ok()) {
            failures++;
            continue;
          }
          std::lock_guard l(mu);
          if (!items.emplace(id.value(), item).second) repeats++;
        }
      });
    }
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(repeats.load(), 0) << "an id given to two rows";
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(items.size(), 3u * 2 * kPer);
  EXPECT_EQ(items.begin()->first, 1);
  EXPECT_EQ(items.rbegin()->first, static_cast<int64_t>(items.size()));
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(L(i).SelectId(0, Row({})).value(), static_cast<int64_t>(items.size()));
    for (const auto& [id, item] : items) {
      Result<Stub> r = L(i).SelectById(0, Row({}, id));
      ASSERT_TRUE(r.ok()) << id << " " << r.error().text();
      EXPECT_EQ(r->Field.at("item"), item);
      Result<Stub> x = L(i).SelectByIdx(0, kTable, "item", item);
      ASSERT_TRUE(x.ok()) << item;
      EXPECT_EQ(x->ID, id);
    }
    for (int s = 0; s < 3; s++) {
      EXPECT_EQ(L(i).SelectsByIdx(0, kTable, "shop", "s" + std::to_string(s))->size(), 2u * kPer);
    }
  }
}

// A node cut off from both others runs fewer nodes than option clus: its
// inserts get no id ("502"), while the other two, still a quorum, go on with
// distinct ids.
TEST_F(ThreeNodes, CutOffNodeDrawsNoIdWhileTheOthersGoOn) {
  Create(0);
  std::set<int64_t> ids;
  for (int i = 0; i < 3; i++) {
    Result<int64_t> id = L(i).Insert(0, Row({{"item", "a" + std::to_string(i)}, {"shop", "x"}}));
    ASSERT_TRUE(id.ok()) << i << " " << id.error().text();
    ids.insert(id.value());
  }
  level1::testing::CutOff(N(2), {&N(0), &N(1)});
  ASSERT_TRUE(WaitFor([&] {
    return N(2).Peers() == 0 && N(0).svc->nodeWare().GetAllRunUUID().size() == 2 &&
           N(1).svc->nodeWare().GetAllRunUUID().size() == 2;
  }));
  for (int j = 0; j < 3; j++) {
    Result<int64_t> cut = L(2).Insert(0, Row({{"item", "c" + std::to_string(j)}, {"shop", "x"}}));
    ASSERT_FALSE(cut.ok()) << "id " << cut.value();
    EXPECT_EQ(cut.error().text(), "502");
    for (int i = 0; i < 2; i++) {
      Result<int64_t> id = L(i).Insert(
          0, Row({{"item", "b" + std::to_string(i) + std::to_string(j)}, {"shop", "x"}}));
      ASSERT_TRUE(id.ok()) << i << " " << id.error().text();
      EXPECT_TRUE(ids.insert(id.value()).second) << "repeated id " << id.value();
    }
  }
}

TEST_F(ThreeNodes, ReadyNodeForwardsToARunningPeerAndAnswersTheSame) {
  Create(0);
  const Result<int64_t> first = L(0).Insert(0, Row({{"item", "a"}, {"shop", "x"}, {"qty", "3"}}));
  ASSERT_TRUE(first.ok());
  N(2).node.SYS_STAT.store(sys::READY);
  // The running nodes see it leave RUN (heartbeat) before they write without it.
  ASSERT_TRUE(WaitFor([&] {
    return N(0).svc->nodeWare().GetAllRunUUID().size() == 2 &&
           N(1).svc->nodeWare().GetAllRunUUID().size() == 2;
  }));
  auto served = [&] {
    return L(0).getCount() + L(1).getCount() + L(0).putCount() + L(1).putCount();
  };

  // Reads: the same answers as a running node's, served by a peer.
  int64_t before = served();
  Result<Stub> r = L(2).SelectById(0, Row({}, first.value()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Field, L(0).SelectById(0, Row({}, first.value()))->Field);
  EXPECT_GT(served(), before + 1);
  EXPECT_EQ(L(2).SelectsByIdx(0, kTable, "shop", "x")->size(), 1u);
  EXPECT_EQ(L(2).SelectById(0, Row({}, 999)).error().text(), "410");
  EXPECT_EQ(L(2).SelectIdByIdxSeq(0, kTable, "item", "a", 1).value(), first.value());

  // Writes through the peer land everywhere; errors come back as codes.
  before = served();
  Result<int64_t> second = L(2).Insert(0, Row({{"item", "b"}, {"shop", "x"}, {"qty", "4"}}));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second.value(), first.value() + 1);
  EXPECT_GT(served(), before);
  ASSERT_FALSE(L(2).Update(0, Row({{"shop", "y"}}, second.value())));
  EXPECT_EQ(L(1).SelectByIdx(0, kTable, "shop", "y")->ID, second.value());
  EXPECT_EQ(L(2).CreateTable([] {
                  Stub d;
                  d.Tablename = kTable;
                  d.__set_Field({{"item", ""}});
                  return d;
                }())
                .text(),
            "409");
  ASSERT_FALSE(L(2).DeleteBatches(0, kTable, first.value(), second.value()));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(L(i).SelectById(0, Row({}, second.value())).error().text(), "410");
  }

  // No running peer left: the forwarded operation has no one to answer it.
  N(0).node.SYS_STAT.store(sys::READY);
  N(1).node.SYS_STAT.store(sys::READY);
  ASSERT_TRUE(WaitFor([&] { return N(2).svc->nodeWare().GetAllRunUUID().empty(); }));
  Result<Stub> none = L(2).SelectById(0, Row({}, first.value()));
  EXPECT_FALSE(none.ok());
}

// The replicated keys of node i's table data ("2_"), row values out of their
// envelopes.
testnode::ReplicatedRows Replicated(Level2& l2) {
  testnode::ReplicatedRows out;
  Result<db::KV> kv = l2.api.GetLocalLike("2_");
  if (!kv.ok()) return out;
  for (const auto& [k, v] : kv.value()) out.emplace(k, testnode::ComparableValue(k, v));
  return out;
}

// The first key whose value differs between a and b (or that only one holds).
std::string FirstDifference(const testnode::ReplicatedRows& a, const testnode::ReplicatedRows& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) return k + " only on the first";
    if (it->second != v) return k + " differs";
  }
  for (const auto& [k, v] : b) {
    if (a.count(k) == 0) return k + " only on the second";
  }
  return "";
}

// One row updated at once through all three nodes, each writer changing a
// column of its own (two of them indexed): every acknowledged update stays
// (no column goes back), every node ends with the same keys, and the index
// finds the row once, under its value only.
TEST_F(ThreeNodes, ConcurrentUpdatesOfOneRowThroughEveryNodeKeepEveryWrite) {
  Create(0);
  Result<int64_t> id = L(0).Insert(0, Row({{"item", "i"}, {"shop", "s"}, {"qty", "q"}}));
  ASSERT_TRUE(id.ok());
  const std::string cols[3] = {"qty", "shop", "item"};
  std::string last[3];
  constexpr int kRounds = 30;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) {
        const std::string v = cols[i] + "-" + std::to_string(r);
        Stub up = Row({{cols[i], v}}, id.value());
        up.__set_Idx({{"item", 0}, {"shop", 0}});
        if (!L(i).Update(0, up)) last[i] = v;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 3; i++)
    ASSERT_FALSE(last[i].empty()) << "no update of " << cols[i] << " went through";
  // Commits reach the peers after the writers are answered.
  ASSERT_TRUE(WaitFor([&] {
    return Replicated(L(0)) == Replicated(L(1)) && Replicated(L(0)) == Replicated(L(2));
  })) << FirstDifference(Replicated(L(0)), Replicated(L(1)))
      << " / " << FirstDifference(Replicated(L(0)), Replicated(L(2)));
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    Result<Stub> r = L(n).SelectById(0, Row({}, id.value()));
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < 3; i++) EXPECT_EQ(r->Field.at(cols[i]), last[i]) << "lost update";
    for (const char* idx : {"shop", "item"}) {
      const std::string& held = r->Field.at(idx);
      Result<Stubs> found = L(n).SelectsByIdx(0, kTable, idx, held);
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u) << idx << " " << held;
      EXPECT_EQ(found->front().ID, id.value());
    }
  }
}

// An update racing the delete of its row through another node: once the
// delete is acknowledged the row stays gone on every node.
TEST_F(ThreeNodes, RowDeletedThroughOneNodeStaysGoneWhileAnotherUpdatesIt) {
  Create(0);
  std::vector<int64_t> ids;
  for (int j = 0; j < 20; j++) {
    Result<int64_t> id = L(0).Insert(0, Row({{"item", "i"}, {"shop", "s"}, {"qty", "0"}}));
    ASSERT_TRUE(id.ok());
    ids.push_back(id.value());
  }
  std::atomic<bool> done{false};
  std::thread updater([&] {
    for (int r = 0; !done.load(); r++) {
      for (int64_t id : ids) {
        Stub up = Row({{"qty", std::to_string(r)}, {"shop", "s" + std::to_string(r % 3)}}, id);
        up.__set_Idx({{"shop", 0}});
        (void)L(2).Update(0, up);
      }
    }
  });
  std::vector<int64_t> deleted;
  for (int64_t id : ids) {
    if (!L(1).Delete(0, Row({}, id))) deleted.push_back(id);
  }
  done.store(true);
  updater.join();
  ASSERT_FALSE(deleted.empty());
  ASSERT_TRUE(WaitFor([&] {
    return Replicated(L(0)) == Replicated(L(1)) && Replicated(L(0)) == Replicated(L(2));
  })) << FirstDifference(Replicated(L(0)), Replicated(L(1)));
  ExpectGoneEverywhere(deleted);
}

// Two Alters of one table through two nodes at once, round after round: every
// node holds the same definition afterwards.
TEST_F(ThreeNodes, ConcurrentAltersOfOneTableLeaveOneDefinitionEverywhere) {
  Create(0);
  const std::string defKey = key::KeyLevel2.Table(kTable);
  for (int r = 0; r < 10; r++) {
    SCOPED_TRACE(r);
    std::vector<std::thread> ts;
    for (int i = 1; i < 3; i++) {
      ts.emplace_back([&, i] {
        Stub d;
        d.Tablename = kTable;
        d.__set_Field({{"item", ""}, {"shop", ""}, {"qty", ""}, {"by" + std::to_string(i), ""}});
        d.__set_Idx({{"item", 0}});
        (void)L(i).AlterTable(d);
      });
    }
    for (auto& t : ts) t.join();
    auto def = [&](int n) {
      Result<std::string> v = L(n).api.GetLocal(defKey);
      return v.ok() ? v.value() : std::string();
    };
    ASSERT_TRUE(WaitFor([&] { return def(0) == def(1) && def(0) == def(2); }));
  }
}

// Index entries of the table on node n that no row's stub names: an entry left
// behind by writes of one row applied out of order.
std::vector<std::string> OrphanEntries(Level2& l2) {
  const std::vector<std::string> fam = key::KeyLevel2.Tables(kTable);
  std::set<std::string> named;
  Result<db::KV> stubs = l2.api.GetLocalLike(fam[3]);
  if (!stubs.ok()) return {"<stubs unreadable>"};
  for (const auto& [k, v] : stubs.value()) {
    Result<std::map<std::string, std::string>> m = DecodeIdxStub(kTable, v);
    if (!m.ok()) return {k + " does not decode"};
    for (const auto& [idx, entry] : m.value()) named.insert(entry);
  }
  Result<std::vector<std::string>> entries = l2.api.GetLocalKeysLike(fam[1]);
  if (!entries.ok()) return {"<entries unreadable>"};
  std::vector<std::string> out;
  for (const std::string& e : entries.value()) {
    if (named.count(e) == 0) out.push_back(e);
  }
  return out;
}

// DeleteBatch and DeleteBatches through one node racing updates of the same
// rows through the two others: a row whose delete was acknowledged stays gone
// everywhere, the nodes end alike, and no index entry outlives its row.
TEST_F(ThreeNodes, DeleteBatchRacingUpdatesThroughOtherNodesLeavesNoRowOrEntryBehind) {
  Create(0);
  struct Case {
    const char* name;
    std::function<Error(Level2&, const std::vector<int64_t>&)> del;  // ids ascending
  };
  const Case cases[] = {
      {"DeleteBatch", [](Level2& l, const std::vector<int64_t>& part) {
         return l.DeleteBatch(0, kTable, part);
       }},
      {"DeleteBatches", [](Level2& l, const std::vector<int64_t>& part) {
         return l.DeleteBatches(0, kTable, part.front(), part.back());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> ids;
    for (int j = 0; j < 60; j++) {
      Result<int64_t> id = L(j % 3).Insert(0, Row({{"item", "i"}, {"shop", "s"}, {"qty", "0"}}));
      ASSERT_TRUE(id.ok());
      ids.push_back(id.value());
    }
    std::sort(ids.begin(), ids.end());
    std::atomic<bool> done{false};
    std::vector<std::thread> updaters;
    for (int n : {0, 2}) {
      updaters.emplace_back([&, n] {
        for (int r = 0; !done.load(); r++) {
          for (int64_t id : ids) {
            Stub up = Row({{"qty", std::to_string(r)}, {"shop", "s" + std::to_string((r + n) % 5)}},
                          id);
            up.__set_Idx({{"shop", 0}});
            (void)L(n).Update(0, up);
          }
        }
      });
    }
    std::vector<int64_t> deleted;
    for (size_t j = 0; j < ids.size(); j += 3) {
      const std::vector<int64_t> part(ids.begin() + j, ids.begin() + j + 3);
      if (!c.del(L(1), part)) deleted.insert(deleted.end(), part.begin(), part.end());
    }
    done.store(true);
    for (auto& t : updaters) t.join();
    ASSERT_FALSE(deleted.empty());
    ASSERT_TRUE(WaitFor([&] {
      return Replicated(L(0)) == Replicated(L(1)) && Replicated(L(0)) == Replicated(L(2));
    })) << FirstDifference(Replicated(L(0)), Replicated(L(1))) << " / "
        << FirstDifference(Replicated(L(0)), Replicated(L(2)));
    for (int n = 0; n < 3; n++) {
      SCOPED_TRACE(n);
      for (int64_t id : deleted) {
        Result<Stub> r = L(n).SelectById(0, Row({}, id));
        EXPECT_FALSE(r.ok()) << "row " << id << " came back";
      }
      const std::vector<std::string> orphans = OrphanEntries(L(n));
      EXPECT_TRUE(orphans.empty()) << orphans.size() << " orphan entries, first "
                                   << orphans.front();
    }
  }
}

// Few write slots per node and every writer updating rows that the other
// nodes execute: the callers waiting for their forwarded calls must not hold
// up the forwarded calls they wait for (each node's slots taken by callers
// whose calls wait for a slot on another node). Every update goes through.
class ThreeNodesFewSlots : public ThreeNodes {
 protected:
  void Tune(sys::Options& op) override { op.COCURRENT_PUT = 2; }
};

TEST_F(ThreeNodesFewSlots, UpdatesForwardedBothWaysDoNotWaitOnEachOthersSlots) {
  Create(0);
  std::vector<int64_t> byExcu[3];
  for (int j = 0; j < 60 && (byExcu[0].size() < 2 || byExcu[1].size() < 2 || byExcu[2].size() < 2);
       j++) {
    Result<int64_t> id = L(0).Insert(0, Row({{"item", "i"}, {"shop", "s"}, {"qty", "0"}}));
    ASSERT_TRUE(id.ok());
    const int e = ExcuIndex(id.value());
    ASSERT_GE(e, 0);
    byExcu[e].push_back(id.value());
  }
  for (int i = 0; i < 3; i++) ASSERT_GE(byExcu[i].size(), 2u) << "node " << i << " executes few rows";
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstFailure;
  std::vector<std::thread> ts;
  for (int n = 0; n < 3; n++) {
    for (int w = 0; w < 4; w++) {
      ts.emplace_back([&, n, w] {
        for (int r = 0; r < 8; r++) {
          for (int e = 0; e < 3; e++) {
            if (e == n) continue;
            const int64_t id = byExcu[e][(w + r) % byExcu[e].size()];
            Error err = L(n).Update(0, Row({{"qty", std::to_string(r)}}, id));
            if (err) {
              failed.fetch_add(1);
              std::lock_guard<std::mutex> g(mu);
              if (firstFailure.empty()) firstFailure = err.Describe();
            }
          }
        }
      });
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0) << "first failure: " << firstFailure;
}

// Option store below the node count: a batch is kept in full (plain, read as
// the row) only on its storing nodes, and the executing node of a row key is
// often not one of them. Rows whose executing node does not store them are
// updated and deleted through every node: every call goes through, the update
// reads back on every node, and the nodes end alike. Then one such row is
// updated at once through all three nodes: no column update is lost.
class ThreeNodesStoringFew : public ThreeNodes, public ::testing::WithParamInterface<int> {
 protected:
  void Tune(sys::Options& op) override { op.STORENODENUM = GetParam(); }
  // Whether node i keeps the row of id as a storing node (its plain copy).
  bool Stores(int i, int64_t id) {
    Result<std::string> v = L(i).api.GetLocal(key::KeyLevel2.SeqKey(kTable, id));
    if (!v.ok()) return false;
    Result<stub::DataBeen> d = level1::decodeDataBeen(v.value());
    return d.ok() && d->IsLocal;
  }
  // Rows inserted through node 0 until `want` of them are stored on nodes
  // without their executing node. (A batch of the row key alone is stored on
  // its executing node among others: the same scores choose both. Batches
  // with stub and entry keys are not.)
  std::vector<int64_t> RowsNotStoredByExecutor(size_t want) {
    std::vector<int64_t> out;
    for (int j = 0; j < 200 && out.size() < want; j++) {
      Result<int64_t> id =
          L(0).Insert(0, Row({{"item", "i" + std::to_string(j)}, {"shop", "s"}, {"qty", "0"}}));
      EXPECT_TRUE(id.ok());
      if (!id.ok()) break;
      const std::string k = key::KeyLevel2.SeqKey(kTable, id.value());
      EXPECT_TRUE(WaitFor([&] { return L(1).api.Has(k) && L(2).api.Has(k); }));
      const int e = ExcuIndex(id.value());
      EXPECT_GE(e, 0);
      if (e >= 0 && !Stores(e, id.value())) out.push_back(id.value());
    }
    return out;
  }
  bool NodesAlike() {
    return WaitFor([&] {
      return Replicated(L(0)) == Replicated(L(1)) && Replicated(L(0)) == Replicated(L(2));
    });
  }
};

TEST_P(ThreeNodesStoringFew, RowsTheirExecutorDoesNotStoreAreUpdatedAndDeletedThroughEveryNode) {
  Create(0);
  const std::vector<int64_t> ids = RowsNotStoredByExecutor(6);
  ASSERT_EQ(ids.size(), 6u) << "too few rows stored away from their executing node";
  for (size_t j = 0; j < ids.size(); j++) {
    const int via = static_cast<int>(j % 3);
    SCOPED_TRACE("update of " + std::to_string(ids[j]) + " through node " + std::to_string(via));
    Stub up = Row({{"qty", "u" + std::to_string(j)}, {"shop", "t" + std::to_string(j)}}, ids[j]);
    up.__set_Idx({{"shop", 0}});
    Error e = L(via).Update(0, up);
    ASSERT_FALSE(e) << e.Describe();
  }
  ASSERT_TRUE(NodesAlike()) << FirstDifference(Replicated(L(0)), Replicated(L(1))) << " / "
                            << FirstDifference(Replicated(L(0)), Replicated(L(2)));
  for (int n = 0; n < 3; n++) {
    for (size_t j = 0; j < ids.size(); j++) {
      Result<Stub> r = L(n).SelectById(0, Row({}, ids[j]));
      ASSERT_TRUE(r.ok()) << "node " << n << " row " << ids[j] << " " << r.error().text();
      EXPECT_EQ(r->Field.at("qty"), "u" + std::to_string(j));
      Result<Stub> x = L(n).SelectByIdx(0, kTable, "shop", "t" + std::to_string(j));
      ASSERT_TRUE(x.ok()) << "node " << n << " shop t" << j;
      EXPECT_EQ(x->ID, ids[j]);
    }
  }
  // Fresh rows for the deletes (the updates chose storing nodes of their own).
  const std::vector<int64_t> gone = RowsNotStoredByExecutor(6);
  ASSERT_EQ(gone.size(), 6u);
  for (size_t j = 0; j < gone.size(); j++) {
    const int via = static_cast<int>(j % 3);
    Error e = L(via).Delete(0, Row({}, gone[j]));
    ASSERT_FALSE(e) << "delete of " << gone[j] << " through node " << via << ": "
                    << e.Describe();
  }
  ASSERT_TRUE(NodesAlike()) << FirstDifference(Replicated(L(0)), Replicated(L(1)));
  ExpectGoneEverywhere(gone);
}

TEST_P(ThreeNodesStoringFew, ConcurrentUpdatesThroughEveryNodeKeepEveryWrite) {
  Create(0);
  const std::vector<int64_t> ids = RowsNotStoredByExecutor(1);
  ASSERT_EQ(ids.size(), 1u);
  const int64_t id = ids.front();
  const std::string cols[3] = {"qty", "shop", "item"};
  std::string last[3];
  constexpr int kRounds = 30;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) {
        const std::string v = cols[i] + "-" + std::to_string(r);
        Stub up = Row({{cols[i], v}}, id);
        up.__set_Idx({{"item", 0}, {"shop", 0}});
        if (!L(i).Update(0, up)) last[i] = v;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 3; i++)
    ASSERT_FALSE(last[i].empty()) << "no update of " << cols[i] << " went through";
  ASSERT_TRUE(NodesAlike()) << FirstDifference(Replicated(L(0)), Replicated(L(1))) << " / "
                            << FirstDifference(Replicated(L(0)), Replicated(L(2)));
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    Result<Stub> r = L(n).SelectById(0, Row({}, id));
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < 3; i++) EXPECT_EQ(r->Field.at(cols[i]), last[i]) << "lost update";
    for (const char* idx : {"shop", "item"}) {
      Result<Stubs> found = L(n).SelectsByIdx(0, kTable, idx, r->Field.at(idx));
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u) << idx;
      EXPECT_EQ(found->front().ID, id);
    }
  }
}

// The executing node orders every write of the row and holds each of them
// (every node keeps every batch, the storing nodes in plain form), so its own
// copy is the newest. Storing nodes may lag behind it (a commit that timed out
// and waits for its resend) or be out of reach; an update made on the
// executing node keeps every column of the updates before it all the same.
TEST_P(ThreeNodesStoringFew, UpdateOnTheExecutorKeepsEarlierColumnsWhenStoringNodesLag) {
  Create(0);
  // A row whose update of an indexed column, made on its executing node,
  // is stored on other nodes only.
  int64_t id = 0;
  int e = -1;
  std::string k, before;
  for (int j = 0; j < 100 && id == 0; j++) {
    Result<int64_t> r = L(0).Insert(0, Row({{"item", "i"}, {"shop", "s"}, {"qty", "0"}}));
    ASSERT_TRUE(r.ok());
    k = key::KeyLevel2.SeqKey(kTable, r.value());
    ASSERT_TRUE(WaitFor([&] { return L(1).api.Has(k) && L(2).api.Has(k); }));
    e = ExcuIndex(r.value());
    ASSERT_GE(e, 0);
    before = testnode::ComparableValue(k, L(e).api.GetLocal(k).value());
    Stub up = Row({{"shop", "moved"}}, r.value());
    up.__set_Idx({{"shop", 0}});
    ASSERT_FALSE(L(e).Update(0, up));
    ASSERT_TRUE(NodesAlike());
    if (!Stores(e, r.value())) id = r.value();
  }
  ASSERT_NE(id, 0) << "no row stored away from its executing node";

  // Every storing node set back to the row before that update, as a node
  // whose commit timed out holds it until the resend.
  for (int i = 0; i < 3; i++) {
    if (!Stores(i, id)) continue;
    Result<stub::DataBeen> d = level1::decodeDataBeen(L(i).api.GetLocal(k).value());
    ASSERT_TRUE(d.ok());
    d->Value = before;
    Result<std::string> enc = level1::EncodeDataBean(d.value());
    ASSERT_TRUE(enc.ok());
    const std::string stale = std::string(1, static_cast<char>(level1::DTYPE_T)) + enc.value();
    ASSERT_FALSE(L(i).api.LocalBatch({{k, stale}}, {}));
  }

  // The next update through another node runs on the executing node.
  Error err = L((e + 1) % 3).Update(0, Row({{"qty", "7"}}, id));
  ASSERT_FALSE(err) << err.Describe();
  Result<Stub> row =
      stub::DecodeTableStub(testnode::ComparableValue(k, L(e).api.GetLocal(k).value()));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Field.at("shop"), "moved") << "the earlier update was lost";
  EXPECT_EQ(row->Field.at("qty"), "7");
  ASSERT_TRUE(NodesAlike()) << FirstDifference(Replicated(L(0)), Replicated(L(1))) << " / "
                            << FirstDifference(Replicated(L(0)), Replicated(L(2)));
}

TEST_P(ThreeNodesStoringFew, UpdateOnTheExecutorGoesThroughWhileItsStoringNodeIsCutOff) {
  if (GetParam() != 1) {
    GTEST_SKIP() << "two storing nodes beside the executor: cutting both off leaves one node";
  }
  Create(0);
  const std::vector<int64_t> ids = RowsNotStoredByExecutor(1);
  ASSERT_EQ(ids.size(), 1u);
  const int64_t id = ids.front();
  const int e = ExcuIndex(id);
  int s = -1;
  for (int i = 0; i < 3; i++) {
    if (Stores(i, id)) s = i;
  }
  ASSERT_GE(s, 0);
  ASSERT_NE(s, e);
  const int third = 3 - e - s;
  level1::testing::CutOff(N(s), {&N(e), &N(third)});
  ASSERT_TRUE(WaitFor([&] {
    return N(e).svc->nodeWare().GetAllRunUUID().size() == 2 &&
           N(third).svc->nodeWare().GetAllRunUUID().size() == 2;
  }));
  const std::string k = key::KeyLevel2.SeqKey(kTable, id);
  for (int i : {e, third}) {
    ASSERT_EQ(L(i).api.ExcuNode(k), N(e).node.UUID.load()) << "the executing node moved";
  }
  for (int via : {third, e}) {
    const std::string v = "q" + std::to_string(via);
    Error err = L(via).Update(0, Row({{"qty", v}}, id));
    ASSERT_FALSE(err) << "through node " << via << ": " << err.Describe();
  }
  for (int i : {e, third}) {
    Result<Stub> row =
        stub::DecodeTableStub(testnode::ComparableValue(k, L(i).api.GetLocal(k).value()));
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Field.at("qty"), "q" + std::to_string(e)) << "node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Store, ThreeNodesStoringFew, ::testing::Values(1, 2));

}  // namespace
}  // namespace vask::level2
