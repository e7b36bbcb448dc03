#include "level2/export.h"

#include <zlib.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "key/key.h"
#include "sys/errcode.h"

namespace vask::level2 {

namespace {

// One gzip stream written piece by piece: the same bytes GzipWrite gives for
// the whole input (default level, gzip header without a name), without ever
// holding the whole uncompressed input.
class GzipStream {
 public:
  GzipStream() {
    zs_ = {};
    rc_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    live_ = rc_ == Z_OK;
  }
  ~GzipStream() {
    if (live_) deflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  Error Append(std::string_view bs) { return run(bs, Z_NO_FLUSH); }
  // Ends the stream; the output is complete afterwards.
  Result<std::string> Finish() {
    if (Error e = run({}, Z_FINISH)) return e;
    return std::move(out_);
  }

 private:
  Error run(std::string_view bs, int flush) {
    if (!live_) return fail(rc_);
    // zlib's input counter is 32-bit: feed large inputs in slices.
    constexpr size_t kSlice = size_t{1} << 30;
    size_t fed = 0;
    do {
      const size_t n = std::min(kSlice, bs.size() - fed);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bs.data() + fed));
      zs_.avail_in = static_cast<uInt>(n);
      fed += n;
      const int f = fed == bs.size() ? flush : Z_NO_FLUSH;
      char buf[64 * 1024];
      int rc = Z_OK;
      do {
        zs_.next_out = reinterpret_cast<Bytef*>(buf);
        zs_.avail_out = sizeof buf;
        rc = deflate(&zs_, f);
        if (rc == Z_STREAM_ERROR) return fail(rc);
        out_.append(buf, sizeof buf - zs_.avail_out);
      } while (zs_.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
    } while (fed < bs.size());
    return Error();
  }
  Error fail(int rc) const {
    return Error::Text("gzip: " + std::string(zs_.msg != nullptr ? zs_.msg : "deflate error") +
                       " (" + std::to_string(rc) + ")");
  }

  z_stream zs_;
  int rc_ = Z_OK;
  bool live_ = false;
  std::string out_;
};

Error tooLarge(size_t maxBytes) {
  return Error::Text(kExportTooLarge)
      .WithCause(Error::Text("the export would exceed " + std::to_string(maxBytes) + " bytes"));
}

// One key family: a prefix ("2_0_" c "_", ...) or one whole key ("2_5_" c).
struct Family {
  std::string text;
  bool prefix = true;
  bool rows = false;  // values are row records out of their envelopes
  // The shortest value a key of the family holds as the row writes store it
  // (a row record of the table, an 8-byte number, an encoded stub).
  size_t minValue = 0;
};

// What one batch-packet entry costs: key-length byte, key, i32 value length,
// value.
size_t entryCost(size_t keyLen, size_t valueLen) { return 1 + keyLen + 4 + valueLen; }

// The packet's two section totals (puts, empty deletes).
constexpr size_t kPacketFrame = 8;

}  // namespace

Result<std::string> Export(const ClusterApi& api, const std::string& table,
                           const ExportLimits& limits) {
  if (!api.WriteBatchLogRecord) {
    return util::Errors(sys::ERR_UNDEFINED).WithCause(Error::Text("no binary-log record writer"));
  }
  const std::vector<std::string> texts = key::KeyLevel2.Tables(table);
  std::vector<Family> families;
  // A row record: name length, name, id, two section totals.
  const size_t minRow = 2 + table.size() + 8 + 4 + 4;
  const size_t minValue[] = {minRow, 8, 8, 1, 0, 0};
  for (size_t i = 0; i < texts.size(); ++i) {
    families.push_back(Family{texts[i], i < 4, i == 0, i < 6 ? minValue[i] : 0});
  }

  GzipStream gz;
  size_t total = 0;  // packet bytes so far, all families
  bool any = false;
  for (const Family& f : families) {
    std::vector<std::string> keys;
    if (f.prefix) {
      // The shortest entry of this family costs its prefix, one more key
      // byte, the length fields and its shortest value: that bounds how many
      // keys can fit, so the listing itself stays within the bound.
      const size_t room =
          limits.maxBytes > total + kPacketFrame ? limits.maxBytes - total - kPacketFrame : 0;
      const int64_t maxKeys = static_cast<int64_t>(room / entryCost(f.text.size() + 1, f.minValue));
      Result<std::vector<std::string>> listed = api.GetLocalKeysLikeLimit
                                                    ? api.GetLocalKeysLikeLimit(f.text, maxKeys)
                                                    : api.GetLocalKeysLike(f.text);
      if (!listed.ok()) continue;  // a family whose listing fails is left out
      if (static_cast<int64_t>(listed->size()) > maxKeys) return tooLarge(limits.maxBytes);
      keys = std::move(listed).value();
    } else {
      keys.push_back(f.text);
    }
    if (keys.empty()) continue;

    db::KV puts;
    size_t cost = kPacketFrame;
    for (const std::string& k : keys) {
      std::optional<std::string> value;
      if (f.rows) {
        Result<std::optional<std::string>> v = api.GetValue(k);
        if (v.ok() && v->has_value()) value = std::move(**v);
      } else {
        Result<std::string> v = api.GetLocal(k);
        if (v.ok()) value = std::move(*v);
      }
      if (!value) continue;  // unreadable (or gone meanwhile): left out
      cost += entryCost(k.size(), value->size());
      if (total + cost > limits.maxBytes) return tooLarge(limits.maxBytes);
      puts.emplace(k, std::move(*value));
    }
    if (puts.empty()) continue;
    total += cost;

    Result<std::string> record = api.WriteBatchLogRecord(puts, {});
    if (!record.ok()) return record.error();
    puts.clear();
    if (Error e = gz.Append(*record)) return e;
    any = true;
  }
  if (!any) return util::Errors(sys::ERR_TABLE_NOEXIST);
  return gz.Finish();
}

}  // namespace vask::level2
