// The storage key scheme: the one place that fixes every key of the store.
//
// A key is a four-character prefix (level digit, "_", kind digit, "_") followed
// by parts joined with "_" without escaping: c = tr(table name), decimal numbers,
// index names and indexed-value texts (idxValue). The keys are a storage and a
// wire format at once (binary log, batches to peers), so their texts bind every
// node of a cluster and must never change.
//
// Everything here is stateless; the builder objects are constants and may be used
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vask::key {

// Appended to a queue topic's name to name the table holding the topic; the same
// on every node of a cluster.
inline constexpr std::string_view topicSuffix = ".vask-mq:topic@table#2f1c9e07b5";
static_assert(topicSuffix.size() == 31);

// Marker prefixes of interrupted local writes, resolved by the local store service
// at start: "1_1_" + k drops the marker and k, "1_0_" + k drops the marker and
// keeps k. Nothing in the system writes them.
inline constexpr std::string_view kMarkDrop = "1_1_";
inline constexpr std::string_view kMarkKeep = "1_0_";

// The name of a table in keys: CRC-32 (IEEE) of the name, unsigned decimal.
std::string tr(std::string_view name);
// The name of the table that holds a queue topic: topic + topicSuffix.
std::string Topic(std::string_view topic);
// The text standing for an indexed value: the bytes unchanged when fewer than 20,
// otherwise their CRC-64 (XZ) as an unsigned decimal number.
std::string idxValue(std::string_view bs);

// Level 0: the node's identity.
struct keyLevel0 {
  std::string UUID() const { return "0_0_UUID"; }
  std::string NAMESPACE() const { return "0_0_NAMESPACE"; }
};

// Level 1: the node's own bookkeeping of the cluster and its log.
struct keyLevel1 {
  // Number of recorded binary-log rotations.
  std::string StatSeq() const { return "1_4_seq_"; }
  // The seq-th rotation record.
  std::string StatKey(int64_t seq) const;
  // Back-log record of an unconfirmed commit; txid is the id's decimal text.
  std::string BackKey(std::string_view txid) const;
  // How far the replay of the cache log got: the record being replayed and
  // whether its binary-log record may already be written.
  std::string CacheReplay() const { return "1_5_cache"; }
  // The mark that the store holds the batch logged at time (ns) under txid:
  // written in the same atomic store write as the batch. Ordered by time
  // (fixed-width hexadecimal), so the oldest are found first.
  std::string Applied(int64_t time, int64_t txid) const;
  std::string AppliedPrefix() const { return "1_6_"; }
};

// Level 2: table data. Every builder takes the table's name and applies tr.
struct keyLevel2 {
  std::string SeqName(std::string_view table) const;              // "2_0_" c "_id_"
  std::string SeqKey(std::string_view table, int64_t seq) const;  // row key
  // "2_1_" c "_" index "_" v "_": the entries of one index value.
  std::string IndexName(std::string_view table, std::string_view index, std::string_view v) const;
  std::string IndexKey(std::string_view table, std::string_view index, std::string_view v,
                       int64_t seq) const;
  std::string MaxSeqForId(std::string_view table) const;  // "2_2_" c "_id"
  std::string MaxSeqForIdx(std::string_view table, std::string_view index,
                           std::string_view v) const;                  // "2_2_" c "_" index "_" v
  std::string PteToIdxStub(std::string_view table, int64_t id) const;  // "2_3_" c "_id_" id
  std::string Table(std::string_view table) const;                     // "2_5_" c
  std::string TableMQ(std::string_view name) const;                    // "2_6_" c
  // The six key families of a table: the prefixes "2_0_", "2_1_", "2_2_", "2_3_"
  // each + c + "_", then the whole keys "2_5_" c and "2_6_" c.
  std::vector<std::string> Tables(std::string_view table) const;
  // The signed decimal number that follows idx_name's length in idx_key; 0 when
  // idx_key is shorter, does not contain idx_name, or the rest is not a number.
  int64_t GetIdxSeqByKeySubName(std::string_view idx_key, std::string_view idx_name) const;
};

// Level 3: the bookkeeping of index cleanup.
struct keyLevel3 {
  std::string SeqForDel(std::string_view seq) const { return "3_2_" + std::string(seq); }
  std::string KeyMaxDelSeq() const { return "3_1_del"; }
  std::string KeyMaxDelSeqCursor() const { return "3_1_del_cursor"; }
};

inline constexpr keyLevel0 KeyLevel0{};
inline constexpr keyLevel1 KeyLevel1{};
inline constexpr keyLevel2 KeyLevel2{};
inline constexpr keyLevel3 KeyLevel3{};

// For an index key "2_1_" c "_" index "_" v "_" n, cut at its last "_": the key of
// the value's counter ("2_2_" + the text between the prefix and the last "_") and
// the prefix of all entries of that value (up to and including the last "_").
// Both are empty when idx_key is not a "2_1_" key with a "_" after the prefix.
std::string IndexCounterKey(std::string_view idx_key);
std::string IndexEntryPrefix(std::string_view idx_key);

}  // namespace vask::key
