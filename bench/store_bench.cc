// The local store against raw LevelDB with the same settings (bloom filter 10
// bits, 1024 open files, block cache half and write buffer a quarter of 64 MiB),
// and the row record codec. Run: build-bench/bench/vask_bench
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/db.h"
#include "raw_leveldb.h"
#include "stub/serialize.h"

namespace {

using vask::bench::TempDir;

// The number isn't zero-padded, so keys sort as text: _id_10 comes before _id_2, and counting
// upwards doesn't write in key order.
std::string Key(int64_t i) { return "2_0_123456789_id_" + std::to_string(i); }

struct Raw : vask::bench::RawLevelDB {
  // 16 MiB, the quarter of 64 MiB that the store is given as write buffer; change it together with
  // the 64 << 20 in Vask.
  Raw() : RawLevelDB(16 << 20) {}
};

struct Vask {
  std::string dir = TempDir();
  std::shared_ptr<vask::db::DBEngine> db;
  Vask() {
    auto r = vask::db::New(dir + "/db", vask::db::Settings{64 << 20, false});
    if (!r.ok()) abort();
    db = r.value();
  }
  ~Vask() {
    // The db member outlives this body, so the store has to be closed explicitly before its
    // directory is deleted.
    db->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_RawLevelDBPut(benchmark::State& st) {
  Raw raw;
  const std::string v(st.range(0), 'v');
  int64_t i = 0;
  for (auto _ : st) raw.db->Put(leveldb::WriteOptions(), Key(i++), v);
  // Counts value bytes only: 1000 iterations at size 100 report 100,000 bytes, keys left out.
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_StorePut(benchmark::State& st) {
  Vask s;
  const std::string v(st.range(0), 'v');
  int64_t i = 0;
  for (auto _ : st) s.db->Put(Key(i++), v);
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_RawLevelDBGet(benchmark::State& st) {
  Raw raw;
  const std::string v(st.range(0), 'v');
  // Filled before the timed loop. 10,000 rows of 100 bytes plus keys come to about 1.2 MB, well
  // under the write buffer, so these reads hardly touch table files or the block cache.
  for (int64_t i = 0; i < 10000; i++) raw.db->Put(leveldb::WriteOptions(), Key(i), v);
  int64_t i = 0;
  std::string out;
  for (auto _ : st) raw.db->Get(leveldb::ReadOptions(), Key(i++ % 10000), &out);
}

void BM_StoreGet(benchmark::State& st) {
  Vask s;
  const std::string v(st.range(0), 'v');
  for (int64_t i = 0; i < 10000; i++) s.db->Put(Key(i), v);
  int64_t i = 0;
  // The modulo wraps to stored keys (i = 10000 reads key 0), so lookups are for rows that exist.
  for (auto _ : st) benchmark::DoNotOptimize(s.db->Get(Key(i++ % 10000)));
}

void BM_RawLevelDBBatch100(benchmark::State& st) {
  Raw raw;
  const std::string v(100, 'v');
  int64_t i = 0;
  // One iteration writes 100 rows; divide its time by 100 to compare with the single Put runs.
  for (auto _ : st) {
    leveldb::WriteBatch b;
    for (int k = 0; k < 100; k++) b.Put(Key(i++), v);
    raw.db->Write(leveldb::WriteOptions(), &b);
  }
}

void BM_StoreBatch100(benchmark::State& st) {
  Vask s;
  const std::string v(100, 'v');
  int64_t i = 0;
  for (auto _ : st) {
    // Building the map is timed, as is filling the WriteBatch on the raw side.
    vask::db::KV kv;
    for (int k = 0; k < 100; k++) kv.emplace(Key(i++), v);
    s.db->Batch(kv, {});
  }
}

vask::stub::TableStub Row() {
  vask::stub::TableStub ts;
  ts.Tablename = "users";
  ts.ID = 42;
  // Thrift's setters also mark the field as set, which an optional field needs to be encoded.
  ts.__set_Idx({{"email", 0}});
  ts.__set_Field(
      {{"email", "someone@example.org"}, {"name", "Someone"}, {"age", std::string(8, 1)}});
  return ts;
}

void BM_RowRecordEncode(benchmark::State& st) {
  const auto ts = Row();
  for (auto _ : st) benchmark::DoNotOptimize(vask::stub::EncodeTableStub(ts));
}

void BM_RowRecordDecode(benchmark::State& st) {
  // Encoded once outside the loop, so only decoding is timed.
  const std::string bs = vask::stub::EncodeTableStub(Row()).value();
  for (auto _ : st) benchmark::DoNotOptimize(vask::stub::DecodeTableStub(bs));
}

}  // namespace

BENCHMARK(BM_RawLevelDBPut)->Arg(100)->Arg(1000);
BENCHMARK(BM_StorePut)->Arg(100)->Arg(1000);
BENCHMARK(BM_RawLevelDBGet)->Arg(100);
BENCHMARK(BM_StoreGet)->Arg(100);
BENCHMARK(BM_RawLevelDBBatch100);
BENCHMARK(BM_StoreBatch100);
BENCHMARK(BM_RowRecordEncode);
BENCHMARK(BM_RowRecordDecode);
