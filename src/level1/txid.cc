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
    : node_(node),
      draw_(std::move(draw)),
      reTxId(std::move(container::Bloomfilter::New(kRecentIds).value())) {}

int64_t TxIds::_newTxId() {
  for (;;) {
    int64_t id = draw_ ? draw_() : util::NewTxId(node_);
    if (id <= 0) continue;  // never 0 or negative
    std::string k = Key(id);
    // One hold of the filter's lock: concurrent callers (every batch draws an
    // id) do not queue twice per id.
    if (!reTxId->AddIfAbsent(k)) continue;  // seen recently: draw again
    return id;
  }
}

void TxIds::Seen(int64_t txid) { reTxId->Add(Key(txid)); }

bool TxIds::Contains(int64_t txid) const { return reTxId->Contains(Key(txid)); }

}  // namespace vask::level1
