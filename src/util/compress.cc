#include "util/compress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vask::util {

namespace {

constexpr size_t kChunk = 1024;  // UnGzip's read size

Error ZErr(const char* what, const z_stream& zs, int rc) {
  std::string t = std::string(what) + ": ";
  t += zs.msg != nullptr ? zs.msg : zError(rc);
  return Error::Text(t);
}

Error CapErr(const char* what, size_t cap) {
  return Error::Text(std::string(what) + ": output exceeds " + std::to_string(cap) + " bytes");
}

// Feeds in to zs in slices zlib's uInt can hold.
void SetInput(z_stream& zs, std::string_view in, size_t& fed) {
  size_t take = std::min<size_t>(in.size() - fed, UINT_MAX);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
  zs.avail_in = static_cast<uInt>(take);
  fed += take;
}

struct Deflater {
  z_stream zs{};
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&zs);
  }
};

struct Inflater {
  z_stream zs{};
  bool live = false;
  ~Inflater() {
    if (live) inflateEnd(&zs);
  }
};

// Runs deflate over all of in, then the given flush, appending to out.
Error DeflateAll(Deflater& d, std::string_view in, int flush, std::string* out) {
  size_t fed = 0;
  SetInput(d.zs, in, fed);
  char buf[16384];
  for (;;) {
    const bool last = fed == in.size();  // every byte handed to zlib
    int rc;
    do {
      d.zs.next_out = reinterpret_cast<Bytef*>(buf);
      d.zs.avail_out = sizeof buf;
      rc = deflate(&d.zs, last ? flush : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return ZErr("deflate", d.zs, rc);
      out->append(buf, sizeof buf - d.zs.avail_out);
    } while (d.zs.avail_out == 0);  // room left over: input consumed, flush done
    if (last) {
      if (flush == Z_FINISH && rc != Z_STREAM_END) return ZErr("deflate", d.zs, rc);
      return Error();
    }
    SetInput(d.zs, in, fed);
  }
}

// Reads the gzip member header at bs; on success *len is its length.
Error ParseGzipHeader(std::string_view bs, size_t* len) {
  const auto* p = reinterpret_cast<const uint8_t*>(bs.data());
  const size_t n = bs.size();
  if (n == 0) return Error::Text("gzip: empty input");
  if (n < 10) return Error::Text("gzip: unexpected end of header");
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return Error::Text("gzip: invalid header");
  const uint8_t flg = p[3];
  if (flg & 0xe0) return Error::Text("gzip: invalid header");
  size_t pos = 10;
  if (flg & 0x04) {  // FEXTRA
    if (n - pos < 2) return Error::Text("gzip: unexpected end of header");
    size_t xlen = p[pos] | (p[pos + 1] << 8);
    pos += 2;
    if (n - pos < xlen) return Error::Text("gzip: unexpected end of header");
    pos += xlen;
  }
  for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT: zero-terminated
    if (flg & bit) {
      const void* z = std::memchr(p + pos, 0, n - pos);
      if (z == nullptr) return Error::Text("gzip: unexpected end of header");
      pos = static_cast<const uint8_t*>(z) - p + 1;
    }
  }
  if (flg & 0x02) {  // FHCRC: low 16 bits of the CRC-32 of the header so far
    if (n - pos < 2) return Error::Text("gzip: unexpected end of header");
    uint32_t want = p[pos] | (p[pos + 1] << 8);
    uint32_t got = crc32(0L, p, static_cast<uInt>(pos)) & 0xffff;
    if (want != got) return Error::Text("gzip: invalid header checksum");
    pos += 2;
  }
  *len = pos;
  return Error();
}

}  // namespace

Result<std::string> ZlibCz(std::string_view bs) {
  Deflater d;
  int rc = deflateInit(&d.zs, 9);
  if (rc != Z_OK) return ZErr("zlib", d.zs, rc);
  d.live = true;
  std::string out;
  if (Error e = DeflateAll(d, bs, Z_SYNC_FLUSH, &out)) return e;
  return out;
}

Result<std::string> ZlibUnCz(std::string_view bs, size_t maxOut) {
  Inflater f;
  int rc = inflateInit(&f.zs);
  if (rc != Z_OK) return ZErr("zlib", f.zs, rc);
  f.live = true;
  std::string out;
  size_t fed = 0;
  SetInput(f.zs, bs, fed);
  char buf[16384];
  // Whether the last call that made progress stopped at a block boundary (bit
  // 128 of data_type). A later call without input does not tell: inflate leaves
  // that state on entry.
  bool boundary = false;
  for (;;) {
    f.zs.next_out = reinterpret_cast<Bytef*>(buf);
    f.zs.avail_out = sizeof buf;
    const uInt inBefore = f.zs.avail_in;
    rc = inflate(&f.zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - f.zs.avail_out;
    if (got > 0 || f.zs.avail_in != inBefore) boundary = (f.zs.data_type & 128) != 0;
    if (out.size() + got > maxOut) return CapErr("zlib", maxOut);
    out.append(buf, got);
    if (rc == Z_STREAM_END) return out;  // complete stream, Adler-32 checked
    if (rc == Z_NEED_DICT) return Error::Text("zlib: preset dictionary not supported");
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      return ZErr("zlib", f.zs, rc);
    }
    if (f.zs.avail_in == 0 && fed < bs.size()) {
      SetInput(f.zs, bs, fed);
      continue;
    }
    if (f.zs.avail_in == 0 && f.zs.avail_out != 0) {
      // All input consumed, all output flushed. A stream may end at a block
      // boundary (after the header or a sync flush); anywhere else it was cut.
      if (boundary) return out;
      return Error::Text("zlib: unexpected end of stream");
    }
    if (f.zs.avail_out != 0) return ZErr("zlib", f.zs, rc);  // no progress possible
  }
}

Result<std::string> GzipWrite(std::string_view bs) {
  Deflater d;
  int rc = deflateInit2(&d.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZErr("gzip", d.zs, rc);
  d.live = true;
  std::string out;
  if (Error e = DeflateAll(d, bs, Z_FINISH, &out)) return e;
  return out;
}

Error CheckGzip(std::string_view bs) {
  size_t len = 0;
  return ParseGzipHeader(bs, &len);
}

Error UnGzip(std::string_view bs, std::string* out, size_t maxOut) {
  out->clear();
  size_t hlen = 0;
  if (Error e = ParseGzipHeader(bs, &hlen)) return e;

  size_t pos = 0;  // start of the current member
  char buf[kChunk];
  while (pos < bs.size()) {
    std::string_view member = bs.substr(pos);
    if (pos > 0) {
      if (Error e = ParseGzipHeader(member, &hlen)) return e;
    }
    Inflater f;
    int rc = inflateInit2(&f.zs, 15 + 16);  // gzip wrapper only
    if (rc != Z_OK) return ZErr("gzip", f.zs, rc);
    f.live = true;
    size_t fed = 0;
    SetInput(f.zs, member, fed);
    for (;;) {
      f.zs.next_out = reinterpret_cast<Bytef*>(buf);
      f.zs.avail_out = sizeof buf;
      rc = inflate(&f.zs, Z_NO_FLUSH);
      const size_t got = sizeof buf - f.zs.avail_out;
      if (out->size() + got > maxOut) return CapErr("gzip", maxOut);
      out->append(buf, got);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR || rc == Z_NEED_DICT) {
        return ZErr("gzip", f.zs, rc);
      }
      if (f.zs.avail_in == 0 && fed < member.size()) {
        SetInput(f.zs, member, fed);
        continue;
      }
      if (f.zs.avail_in == 0 && f.zs.avail_out != 0) {
        return Error::Text("gzip: unexpected end of stream");
      }
      if (f.zs.avail_out != 0) return ZErr("gzip", f.zs, rc);  // no progress possible
    }
    // Bytes of this member that inflate consumed.
    pos += fed - f.zs.avail_in;
  }
  return Error();
}

}  // namespace vask::util
