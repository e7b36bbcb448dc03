#include "level1/txid.h"

#include <string>

#include "stub/byteio.h"
#include "util/id.h"

namespace vask::level1 {

namespace {
std::string Key(int64_t id) {
  std::string k;
  stub::AppendBE64(k, static_cast<uint64_t>(id));
  return k;
}
}  // namespace

TxIds::TxIds(const sys::Node& node) : TxIds(node, nullptr) {}

TxIds::TxIds(const sys::Node& node, std::function<int64_t()> draw)
    : node_(node), draw_(std::move(draw)) {
  for (auto& f : reTxId) {
    f = std::move(container::Bloomfilter::New(2 * kRecentIds / kStripes).value());
  }
}

container::Bloomfilter& TxIds::stripe(int64_t id) const {
  static_assert(kStripes == 8, "three bits pick the stripe");
  // The high bits of a multiplicative hash: ids that differ anywhere spread.
  const uint64_t h = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL;
  return *reTxId[h >> 61];
}

int64_t TxIds::_newTxId() {
  for (;;) {
    int64_t id = draw_ ? draw_() : util::NewTxId(node_);
    if (id <= 0) continue;  // never 0 or negative
    std::string k = Key(id);
    // One hold of the stripe's lock: two callers never both take one id.
    if (!stripe(id).AddIfAbsent(k)) continue;  // seen recently: draw again
    return id;
  }
}

void TxIds::Seen(int64_t txid) { stripe(txid).Add(Key(txid)); }

bool TxIds::Contains(int64_t txid) const { return stripe(txid).Contains(Key(txid)); }

}  // namespace vask::level1
