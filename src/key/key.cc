/*
 * Builds the text keys of the store and takes index keys apart again. Table names are hashed by tr
 * and the parts joined through cat, so a changed separator or order would leave stored data
 * unreachable. Longer keys extend shorter ones: SeqKey appends a number to SeqName and IndexKey to
 * IndexName, so the shorter text works as a prefix for finding entries. The parsing functions at
 * the end rely on that same layout, so builders and parsers must change together.
 */
#include "key/key.h"

#include <charconv>

#include "pimo/util/checksum.h"

namespace vask::key {
namespace {

// Sums the sizes first so that the result is allocated once. The parts are views, and temporaries
// such as tr(table) live until the caller's full expression ends, after their bytes are copied
// here.
std::string cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string tr(std::string_view name) { return std::to_string(pimo::CRC32(name)); }

std::string Topic(std::string_view topic) { return cat({topic, topicSuffix}); }

std::string idxValue(std::string_view bs) {
  if (bs.size() < 20) return std::string(bs);
  return std::to_string(pimo::CRC64(bs));
}

std::string keyLevel1::StatKey(int64_t seq) const { return "1_4_id_" + std::to_string(seq); }

std::string keyLevel1::BackKey(std::string_view txid) const { return cat({"1_2_", txid}); }

std::string keyLevel1::Applied(int64_t time, int64_t txid) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = AppliedPrefix();
  for (uint64_t v : {static_cast<uint64_t>(time), static_cast<uint64_t>(txid)}) {
    // Highest four bits first and 16 digits per number, so text order equals numeric order for
    // non-negative values: 255 becomes 00000000000000ff.
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
  }
  return out;
}

std::string keyLevel2::SeqName(std::string_view table) const {
  return cat({"2_0_", tr(table), "_id_"});
}

std::string keyLevel2::SeqKey(std::string_view table, int64_t seq) const {
  return SeqName(table) + std::to_string(seq);
}

std::string keyLevel2::IndexName(std::string_view table, std::string_view index,
                                 std::string_view v) const {
  return cat({"2_1_", tr(table), "_", index, "_", v, "_"});
}

std::string keyLevel2::IndexKey(std::string_view table, std::string_view index, std::string_view v,
                                int64_t seq) const {
  return IndexName(table, index, v) + std::to_string(seq);
}

std::string keyLevel2::MaxSeqForId(std::string_view table) const {
  return cat({"2_2_", tr(table), "_id"});
}

std::string keyLevel2::MaxSeqForIdx(std::string_view table, std::string_view index,
                                    std::string_view v) const {
  return cat({"2_2_", tr(table), "_", index, "_", v});
}

std::string keyLevel2::PteToIdxStub(std::string_view table, int64_t id) const {
  return cat({"2_3_", tr(table), "_id_", std::to_string(id)});
}

std::string keyLevel2::Table(std::string_view table) const { return cat({"2_5_", tr(table)}); }

std::string keyLevel2::TableMQ(std::string_view name) const { return cat({"2_6_", tr(name)}); }

std::vector<std::string> keyLevel2::Tables(std::string_view table) const {
  const std::string c = tr(table);
  // The closing "_" keeps the prefix of hash 12 from also matching keys of hash 123.
  return {cat({"2_0_", c, "_"}), cat({"2_1_", c, "_"}), cat({"2_2_", c, "_"}),
          cat({"2_3_", c, "_"}), cat({"2_5_", c}),      cat({"2_6_", c})};
}

int64_t keyLevel2::GetIdxSeqByKeySubName(std::string_view idx_key,
                                         std::string_view idx_name) const {
  if (idx_name.size() > idx_key.size()) return 0;
  if (idx_key.find(idx_name) == std::string_view::npos) return 0;
  // The cut goes by length, so idx_name is expected at the front: "2_1_77_age_30_5" with
  // "2_1_77_age_30_" leaves "5".
  std::string_view rest = idx_key.substr(idx_name.size());
  // A leading "+" is accepted like the usual decimal parsers do.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Trailing characters and numbers beyond int64_t also give 0, which looks the same as a stored
  // 0.
  if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty()) return 0;
  return n;
}

std::string IndexCounterKey(std::string_view idx_key) {
  constexpr std::string_view pre = "2_1_";
  if (idx_key.substr(0, pre.size()) != pre) return "";
  // Searching from the end lets the value itself contain "_". "2_1_77_age_30_5" gives
  // "2_2_77_age_30", the text MaxSeqForIdx builds.
  size_t last = idx_key.rfind('_');
  if (last == std::string_view::npos || last < pre.size()) return "";
  return cat({"2_2_", idx_key.substr(pre.size(), last - pre.size())});
}

std::string IndexEntryPrefix(std::string_view idx_key) {
  constexpr std::string_view pre = "2_1_";
  if (idx_key.substr(0, pre.size()) != pre) return "";
  size_t last = idx_key.rfind('_');
  if (last == std::string_view::npos || last < pre.size()) return "";
  // Keeps the last "_", so "2_1_77_age_30_5" gives "2_1_77_age_30_", the same text as IndexName.
  return std::string(idx_key.substr(0, last + 1));
}

}  // namespace vask::key
