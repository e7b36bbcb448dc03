// Writes the seed inputs of every fuzz target into DIR/<target>/ (each target's
// directory is replaced): the values of the unit tests, encoded by the system's
// own encoders, and a few malformed inputs the tests use. A handful per target:
// the fuzzer grows its own corpus from them.
//
//   make_fuzz_seeds DIR
//
// Key files are made fresh; no private key is written except a textbook RSA key
// (n = 3233) that only gives the private-key parser a well-formed input.
#include <openssl/evp.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "fuzz/scratch.h"
#include "fuzz/store_files.h"
#include "key/key.h"
#include "keystore/keystore.h"
#include "level1/batch_log.h"
#include "level1/internode_codec.h"
#include "level1/link/codec.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "level2/rows.h"
#include "pimo/util/snappy.h"
#include "stub/bean.h"
#include "stub/serialize.h"
#include "util/bytes.h"
#include "util/compress.h"
#include "util/file.h"
#include "util/thrift_codec.h"
#include "vkcli/Icli.h"

namespace fs = std::filesystem;
using namespace vask;

namespace {

// Set once from the command line in main, before a seed function runs, because Put builds its
// paths from it.
fs::path gDir;
// Targets whose directory this run has already replaced. Its size is also the target count in
// main's closing message.
std::set<std::string> gStarted;
// Counts calls of Put, not files on disk, so a name used twice for one target would count twice.
int gCount = 0;

// The first seed of a target clears that target's directory and later ones add to it. A target for
// which nothing is put keeps its old directory.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path d = gDir / target;
  // insert().second is true just once per target. Without that test each seed would wipe the ones
  // written before it.
  if (gStarted.insert(target).second) {
    fs::remove_all(d);
    fs::create_directories(d);
  }
  fuzz::WriteBytes(d / name, bytes);
  gCount++;
}

// Unwraps a result, or ends the program with status 1 after printing what failed. Taking the
// result by value lets the payload be moved out, so no caller has to handle an error.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(r.value());
}

// Puts the one-byte selector in front of a body. Only the low eight bits survive the cast, so 0x81
// becomes that single byte, top bit included.
std::string Sel(int selector, const std::string& body) {
  return std::string(1, static_cast<char>(selector)) + body;
}

// Turns pairs of hex digits into bytes: "1f8b" gives the two bytes 0x1f 0x8b. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The casts in these two helpers keep the bit pattern, so callers can pass sizes and times as
// unsigned values.
std::string BE32(uint32_t v) { return util::Int32ToBytes(static_cast<int32_t>(v)); }
std::string BE64(uint64_t v) { return util::Int64ToBytes(static_cast<int64_t>(v)); }

// ---------------------------------------------------------------------------

level1::PonBean FullPon() {
  // The __set_ calls also raise Thrift's isset flag. An optional field assigned directly, without
  // that flag, would be left out of the Thrift encoding.
  level1::PonBean pb;
  pb.Ptype = 2;
  pb.OpType = 3;
  pb.Txid = 0x0102030405060708;
  pb.Fromuuid = -9;
  pb.IsPass = true;
  pb.IsVerify = true;
  pb.DoCommit = true;
  pb.Mode = -1;
  pb.__set_ExecNode({1, 2});
  pb.__set_ClusterNode({3});
  level1::BatchPacket b;
  b.__set_Kvmap({{"2_0_1_1", "row"}, {"k", ""}});
  b.__set_Dels({"gone"});
  pb.__set_Batch(b);
  pb.__set_SyncId(99);
  pb.__set_Key("key");
  // The explicit length keeps the NUL inside the value; built from the bare literal, the string
  // would end after the first "v".
  pb.__set_Value(std::string("v\0v", 3));
  pb.__set_Pbtime(std::string(8, '\x01'));
  return pb;
}

// The marker text inside the value matters to readers that look for records by their marker, since
// they can hit it in the middle of a packet. The empty value and the deletion cover the other
// shapes a batch can have.
level1::BatchPacket Batch() {
  level1::BatchPacket b;
  b.__set_Kvmap({{"2_0_1_1", "row|||| with the marker inside"}, {"k", ""}});
  b.__set_Dels({"old"});
  return b;
}

// Encodes one whole binary-log record, its four-byte marker included. The time comes before the
// transaction id in the arguments, and both are int64_t, so swapping them would compile.
std::string BinRecord(int64_t t, int64_t txid, const level1::BatchPacket& b) {
  level1::batchLog l;
  l.batch = b;
  l.txid = txid;
  l.timenano = t;
  return Must(l.toBuffer(), "batch log record");
}

void BatchLog() {
  const std::string rec = BinRecord(1700000000000000000, 0x1122334455667788, Batch());
  // Drops the record's first four bytes, so the seed starts right behind the marker. The seeds
  // made from the deletion record are cut the same way.
  Put("fuzz_batch_log", "record", rec.substr(4));
  level1::batchLog dels;
  dels.batch.__set_Dels({"a", "b"});
  const std::string body = Must(dels.toBuffer(), "dels record").substr(4);
  Put("fuzz_batch_log", "dels_only", body);
  // Three bytes are missing at the end, so the head is whole but the compressed packet behind it
  // stops early.
  Put("fuzz_batch_log", "cut", body.substr(0, body.size() - 3));
  Put("fuzz_batch_log", "bad_packet", body.substr(0, 20) + pimo::SnappyEncode("\x00\x00\x00\x05"));
}

void BatchPacket() {
  Put("fuzz_batch_packet", "empty", Must(level1::EncodeBatchPacket({}), "empty batch"));
  Put("fuzz_batch_packet", "puts_and_dels", Must(level1::EncodeBatchPacket(Batch()), "batch"));
  level1::BatchPacket longKey;
  longKey.__set_Kvmap({{std::string(127, 'k'), "v"}});
  Put("fuzz_batch_packet", "key_127", Must(level1::EncodeBatchPacket(longKey), "long key"));
}

void PonBean() {
  Put("fuzz_pon_bean", "all_absent", Must(level1::EncodePonBean({}), "empty pon"));
  Put("fuzz_pon_bean", "full", Must(level1::EncodePonBean(FullPon()), "pon"));
  // Built by hand, because an encoder fed with whole ids cannot produce this length. The result is
  // 54 + 12 + 4 = 70 bytes.
  std::string partial(54, '\0');
  partial[29] = 12;  // one whole id and 4 bytes
  // The twelve bytes go in right behind the length byte at offset 29: the 8-byte id 7, then 01 02
  // 03 04, which is half an id. The explicit count is needed because the literal starts with NUL
  // bytes.
  partial.insert(30, std::string("\0\0\0\0\0\0\0\x07\x01\x02\x03\x04", 12));
  Put("fuzz_pon_bean", "partial_id", partial + "tail");
}

void Compress() {
  // The unit tests' streams made by another compressor (zlib level 6; gzip with
  // a name field).
  Put("fuzz_compress", "zlib_other",
      Unhex("789c0bc94855282ccd4cce56482aca2fcf5348cbaf50c82acd2d2856c82f4b2d5228014ae7245655"
            "2aa4e4a7eb2984d04c3100f93c3076"));
  Put("fuzz_compress", "gzip_named",
      Unhex("1f8b08080000000002ff646174612e62696e00cb4bcc4d4d51c84dcd4d4a2d0200acb73b430c0000"
            "00"));
  // The sentence is 45 bytes long. Repeating it, as the zlib and Snappy seeds do, gives the
  // compressor earlier text to refer back to, so those streams need not be plain literals.
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  Put("fuzz_compress", "zlib_own", Must(util::ZlibCz(text + text), "zlib"));
  Put("fuzz_compress", "gzip_own", Must(util::GzipWrite(text), "gzip"));
  Put("fuzz_compress", "snappy", pimo::SnappyEncode(text + text + text));
}

void Conf() {
  Put("fuzz_conf", "keys", R"({"publickey": "a.pem", "privatekey": "b.pem", "gc": 100})");
  Put("fuzz_conf", "numbers", R"({"clus": 4, "binsize": 16, "store": 1, "memlimit": 100})");
  Put("fuzz_conf", "texts",
      R"({"pwd": "", "namespace": "ns2", "dir": "d2", "logdir": "l2", "clitls": true})");
  // Keys that the other seeds give with a fitting type come here with another one: "clus" as text,
  // "dir" as null and "gc" as a fraction.
  Put("fuzz_conf", "wrong_types", R"({"clus": "3", "dir": null, "gc": 1.5, "cs": ":7000"})");
  // The brackets and the escaped quote within "z" are text, not structure. A reader that counted
  // them while skipping "x" would lose its place and miss the "dir" that follows.
  Put("fuzz_conf", "nested", R"({"x": [[[{"y": [1, {"z": "[[[\"{{"}]}]]], "dir": "d2"})");
}

void Frames() {
  // Both lambdas write a four-byte length and then the bytes; they differ in level. Entries are
  // the single messages, and a frame wraps a run of them: entry("bc") is 00 00 00 02 and the two
  // letters.
  auto entry = [](const std::string& p) { return BE32(static_cast<uint32_t>(p.size())) + p; };
  auto frame = [](const std::string& b) { return BE32(static_cast<uint32_t>(b.size())) + b; };
  // 5 + 4 + 6 = 15 bytes with an empty entry in the middle, so the frame around them is 19 bytes
  // long.
  const std::string entries = entry("a") + entry("") + entry("bc");
  // First byte: 1 Snappy bodies, 2 8-byte lengths, 4 plain (unmerged) frames.
  Put("fuzz_frames", "merged_plain", Sel(0, frame(entries) + frame(entry("d"))));
  Put("fuzz_frames", "merged_snappy", Sel(1, frame(pimo::SnappyEncode(entries))));
  // With 8-byte lengths the inner entries change as well as the frame, giving 8 + 2 + 8 = 18 bytes
  // before compression. The selector 3 is flags 1 and 2 together.
  const std::string wide = BE64(2) + "hi" + BE64(0);
  const std::string body = pimo::SnappyEncode(wide);
  Put("fuzz_frames", "merged_snappy_64", Sel(3, BE64(body.size()) + body));
  Put("fuzz_frames", "plain", Sel(4, entry("hello") + entry("") + entry("x")));
  // Selector 6 is flags 2 and 4: unmerged frames with 8-byte lengths, the second of them empty.
  Put("fuzz_frames", "plain_64", Sel(6, BE64(5) + "hello" + BE64(0)));
}

void Internode() {
  level1::Node n;
  n.Addr = ":4646";
  n.UUID = 1234567890123;
  n.Stat = 2;
  n.MqAddr = ":4003";
  n.CliAddr = ":4002";
  n.AdminAddr = ":4001";
  n.__set_Nodekv({{7, "h:1"}, {8, "h:2"}});
  n.Ns = "vask";
  level1::LogDataBean ld;
  ld.Type = 2;
  ld.LastTime = 5;
  ld.Txid = 6;
  level1::FileBean fb;
  fb.Filename = "bin/binlog_1.vsk.gz";
  fb.Size = 3;
  // The length is given because the third byte is NUL. It agrees with the Size set above.
  fb.Body = std::string("\x1f\x8b\x00", 3);
  fb.StatKey = 99;
  ld.__set_FBean(fb);
  ld.HasNext = true;
  ld.NotNull = true;
  level1::SysBean sb;
  sb.DBMode = 1;
  sb.STORENODENUM = 3;
  sb.REMOVEUUID = -4;
  level1::TokenTrans tt;
  tt.ReqType = 1;
  tt.Str = "lock";
  tt.TokenFlag = 7;
  tt.Token = "t";
  tt.__set_Extra({{"k", "v"}});
  // The argument is a copy made before List is assigned, so the inner element has no List of its
  // own and the nesting stops after one level.
  tt.__set_List({tt});
  // First byte: 0 Pon2, 1 SyncNode, 2 PullData, 3 ReInit, 4 TokenTrans, 5 back-log PonBean.
  const std::string t = "fuzz_internode_msg";
  // The selector has to match the bean's type and the encoder used. The same full PonBean goes out
  // twice, by EncodeMessage behind 0 and by EncodeCompact behind 5.
  Put(t, "pon2", Sel(0, Must(level1::EncodeMessage(FullPon()), "pon2")));
  Put(t, "sync_node", Sel(1, Must(level1::EncodeMessage(n), "node")));
  Put(t, "pull_data", Sel(2, Must(level1::EncodeMessage(ld), "pull data")));
  Put(t, "reinit", Sel(3, Must(level1::EncodeMessage(sb), "reinit")));
  Put(t, "token", Sel(4, Must(level1::EncodeCompact(tt), "compact")));
  Put(t, "backlog_pon", Sel(5, Must(level1::EncodeCompact(FullPon()), "compact")));
}

void RowEnvelope() {
  stub::DataBeen d;
  d.IsLocal = true;
  d.Uuids = std::vector<int64_t>{1, -2};
  d.Value = "record";
  const std::string env = Must(level1::EncodeDataBean(d), "envelope");
  // decodeDataBeen reads a kind byte first (0 plain, 1 zlib); DecodeDataBeen none.
  Put("fuzz_row_envelope", "plain", std::string(1, '\0') + env);
  // Only the envelope is compressed. The kind byte stays in front in the clear, because the reader
  // needs it to know whether to inflate.
  Put("fuzz_row_envelope", "zlib", std::string(1, '\1') + Must(util::ZlibCz(env), "zlib env"));
  Put("fuzz_row_envelope", "bare", env);
  // The length 0x0c promises 12 bytes of ids, which is the 8-byte id 9 and half of another, so it
  // is not a multiple of the id size.
  Put("fuzz_row_envelope", "partial_id",
      std::string("\x01\x00\x00\x00\x0c", 5) + BE64(9) + "\x01\x02\x03\x04");
}

void RowRecord() {
  stub::TableStub ts;
  ts.Tablename = "t";
  ts.ID = 1;
  ts.__set_Field({{"a", "\x01\x02"}});
  ts.__set_Idx({{"a", 5}});
  Put("fuzz_row_record", "one_column", Must(stub::EncodeTableStub(ts), "row"));
  stub::TableStub users;
  users.Tablename = "users";
  // A negative id, an empty column value and indexes on names that are not among the columns: a
  // record can be well formed without being consistent.
  users.ID = -1;
  users.__set_Field({{"name", "bob"}, {"empty", ""}});
  users.__set_Idx({{"a", 0}, {"b", 0}});
  Put("fuzz_row_record", "users", Must(stub::EncodeTableStub(users), "users"));
  Put("fuzz_row_record", "empty", Must(stub::EncodeTableStub(stub::TableStub()), "empty row"));
}

void StubBeans() {
  stub::TableStub row;
  row.Tablename = "t";
  row.ID = 9;
  row.__set_Field({{"c", "v"}});
  stub::TableParam tp;
  tp.TableName = "t";
  tp.__set_IdxValues({"a", ""});
  // The row is nested both as a single stub and twice in the array, so the decoder meets a struct
  // inside a struct and a list of structs.
  tp.__set_Stub(row);
  tp.__set_StubArray({row, row});
  tp.__set_Ids({1, 2});
  stub::IdxStub idx;
  idx.__set_IdxMap({{"i", "2_1_k"}});
  stub::MqBean mq;
  mq.Topic = "topic";
  mq.__set_Msg("m");
  stub::MergeBean mb;
  mb.BeanList = {"f1", "f2"};
  // First byte: 0 TableParam, 1 TableStub, 2 IdxStub, 3 MqBean, 4 MergeBean.
  const std::string t = "fuzz_stub_beans";
  Put(t, "table_param", Sel(0, Must(util::TEncode(tp), "tp")));
  Put(t, "table_stub", Sel(1, Must(util::TEncode(row), "row")));
  Put(t, "idx_stub", Sel(2, Must(util::TEncode(idx), "idx")));
  Put(t, "mq_bean", Sel(3, Must(util::TEncode(mq), "mq")));
  Put(t, "merge_bean", Sel(4, Must(util::TEncode(mb), "mb")));
}

void KeyStore() {
  keystore::KeyBean kb;
  keystore::UserBean u;
  u.Name = "admin";
  u.Pwd = "00112233445566778899AABBCCDDEEFF";
  u.Type = 1;
  kb.__set_Admin({{"admin", u}});
  // The bean already holds its own copy of u, so renaming it here leaves the admin entry alone.
  // The client entry shares the password text and type.
  u.Name = "cli";
  kb.__set_Client({{"cli", u}});
  // Marks the map as present but empty, which is a different input from a map that was never set.
  kb.__set_Mq({});
  kb.__set_Other({{"admintls", "1"}});
  const std::string plain = Must(util::TEncode(kb), "keystore");
  // The same bean is given compressed here and bare in the next seed, so both forms start from
  // identical content.
  Put("fuzz_keystore", "zlib", Must(util::ZlibCz(plain), "keystore zlib"));
  Put("fuzz_keystore", "plain", plain);
  Put("fuzz_keystore", "garbage", "\xff\xfe\xfd garbage that is neither zlib nor a bean");
}

void BinlogScan() {
  level1::BatchPacket small;
  small.__set_Kvmap({{"k", "v"}});
  const std::string a = BinRecord(1, 10, Batch()), b = BinRecord(2, 11, small);
  const std::string t = "fuzz_binlog_scan";
  Put(t, "two_records", a + b);
  // The second record loses its last five bytes: its head is still there, but its content ends too
  // soon.
  Put(t, "torn_tail", a + b.substr(0, b.size() - 5));
  // Six bytes keep the four-byte marker and two bytes of what follows, so the tail looks like a
  // record start with an incomplete head.
  Put(t, "short_tail", a + b.substr(0, 6));
  // Replaces the marker of the second record and keeps the rest, so a good record is followed by
  // one that cannot be recognised by its start.
  Put(t, "bad_marker", a + "####" + b.substr(4));
  // Records across the 1024-byte steps of the backward search.
  level1::BatchPacket big;
  std::string noise(1500, '\0');  // bytes that Snappy cannot shorten
  uint32_t x = 12345;
  // A fixed linear congruential sequence, so each run writes the same seed. The unsigned
  // arithmetic wraps modulo 2^32 and the top byte is taken: the first x is 3554416254, which gives
  // 0xd3.
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The false marker sits 1500 bytes into the value, so a backward search meets it first and has
  // to go on for more than one 1024-byte step to reach the real one.
  big.__set_Kvmap({{"k", noise + "||||"}});
  Put(t, "long_records", BinRecord(3, 12, big) + BinRecord(4, 13, small));
}

void Backup() {
  fuzz::ScratchDir tmp;
  // Declared after tmp, so the store is destroyed before the directory object that holds its
  // files.
  db::ldb store(tmp / "db", db::Settings{});
  // The || stops at the first error, so the batch is not tried on a store that failed to open. The
  // values include a NUL with 0xff and an empty string.
  if (store.Open() ||
      store.Batch({{"t_1", std::string("\0\xff", 2)}, {"t_2", ""}, {"u", "x"}}, {})) {
    std::fprintf(stderr, "backup store failed\n");
    std::exit(1);
  }
  // Each call writes to the same path and reads the bytes back at once, before the next call
  // reuses it.
  auto file = [&](const std::string& prefix) {
    if (store.BackupToDisk(tmp / "backup", prefix)) std::exit(1);
    return Must(util::ReadFile(tmp / "backup"), "backup file");
  };
  // "t_" fits two of the three keys, the empty prefix in the next seed fits each key, and "none"
  // fits none, which gives a backup without records.
  Put("fuzz_backup", "prefix", file("t_"));
  Put("fuzz_backup", "all", file(""));
  Put("fuzz_backup", "empty", file("none"));
  Put("fuzz_backup", "not_a_backup", "\xc1 not a backup");
}

std::string Pem(const std::string& label, const std::string& der) {
  // Base64 needs four characters for each started group of three bytes, and EVP_EncodeBlock also
  // writes a closing NUL, hence the extra one. For 31 bytes that is 4 * 11 + 1 = 45, of which 44
  // are returned and kept.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + label + "-----\n";
  // PEM bodies are broken into lines of 64 characters; the last line may be shorter.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// The toy key holds together: 61 * 53 = 3233, and 17 * 2753 = 46801 = 15 * 3120 + 1, where 3120 is
// 60 * 52. A parser therefore gets numbers that really belong to one key.
void Keys() {
  // The textbook RSA key (p 61, q 53, e 17, d 2753) in the PKCS #1 form.
  const std::string toy = Pem("RSA PRIVATE KEY", Unhex("301d02010002020ca102011102020ac1"
                                                       "02013d020135020135020131020126"));
  // New keys on each run, so the public-key, cipher and certificate seeds differ between runs. The
  // private halves stay in memory.
  auto kp = Must(keystore::GenerateRsaKeyPair(2048), "key pair");
  auto id = Must(keystore::GenerateSelfSignedCert(2048, "vask"), "certificate");
  auto cipher = Must(keystore::RsaEncryptPem("probe", kp.publicPem), "cipher");
  // First byte: 0 public key, 1 private key, 2 cipher text, 3 server.crt,
  // 4 server.key, 5/6 the data directory's public/private key, 7/8 the
  // configured public/private key.
  const std::string t = "fuzz_keys";
  Put(t, "public_key", Sel(0, kp.publicPem));
  // The private-key selectors 1, 4, 6 and 8 take the toy key, never the private part of kp or id.
  // Keep it so when adding a selector, since these seeds end up on disk.
  Put(t, "private_key", Sel(1, toy));
  Put(t, "cipher", Sel(2, cipher));
  Put(t, "server_crt", Sel(3, id.certPem));
  Put(t, "server_key", Sel(4, toy));
  Put(t, "default_public", Sel(5, kp.publicPem));
  Put(t, "default_private", Sel(6, toy));
  Put(t, "configured_public", Sel(7, kp.publicPem));
  Put(t, "configured_private", Sel(8, toy));
}

// The table layer: forwarded requests of each operation, stored definitions.
void TableLayer() {
  stub::TableStub row;
  row.Tablename = "t";
  row.ID = 3;
  row.__set_Field({{"a", "x"}, {"b", std::string(25, 'y')}});
  row.__set_Idx({{"a", 0}});
  const std::string t = "fuzz_table_param_serve";
  // The serving target reduces its first byte modulo 24, so 1 to 22 pass through unchanged and
  // each picks its own operation.
  for (int op = 1; op <= 22; ++op) {
    stub::TableParam tp;
    tp.TableName = "t";
    // Refers to the index that the serving target creates on column "a" of the table named by the
    // request's stub. Each request fills every parameter set here, whatever its operation reads.
    tp.IdxName = "a";
    tp.__set_IdxValue("x");
    tp.__set_IdxValues({"x", ""});
    tp.Start = 1;
    tp.Limit = 5;
    tp.Seq = 1;
    tp.__set_Stub(row);
    // The repeated id checks that an operation on a list copes with a duplicate.
    tp.__set_Ids({1, 2, 2});
    Put(t, "op" + std::to_string(op), Sel(op, Must(util::TEncode(tp), "table param")));
  }
  stub::TableStub def;
  def.Tablename = "orders";
  // A column name that is a single space, and below it an index on "z", which is not a column: the
  // encoding is valid although the definition is odd.
  def.__set_Field({{"a", ""}, {" ", ""}, {"c", "\x05"}});
  def.__set_Idx({{"a", 0}, {"z", 0}});
  stub::TableStub topic;
  topic.Tablename = "news";
  topic.__set_Field({{"m", ""}});
  const std::string d = Must(stub::EncodeTableStub(def), "definition");
  const std::string q = Must(stub::EncodeTableStub(topic), "topic definition");
  Put("fuzz_table_definitions", "one", d);
  // FF FE is the pair at which the target cuts its input. The first part is stored under "2_5_0"
  // as a data table, the second under "2_6_1" as a topic table.
  Put("fuzz_table_definitions", "two", d + "\xff\xfe" + q);
  // The cut falls inside the first definition and the separator follows it, so the damaged part
  // does not take the second, whole one with it.
  Put("fuzz_table_definitions", "cut", d.substr(0, d.size() - 3) + "\xff\xfe" + q);
}

// A table-name length byte, the name, then a stored index stub.
void IdxStub() {
  const std::string t = "fuzz_idx_stub";
  const std::string table = "users";
  // One length byte, here 5, then the name without a terminator.
  const std::string head = std::string(1, static_cast<char>(table.size())) + table;
  const std::string c = key::tr(table);
  // The second key has underscores in both the index name "a_b" and the value "x_1". Splitting at
  // each underscore would misread it; the known table and index names are needed to find the value
  // and the id 17.
  Put(t, "two_entries",
      head + Must(level2::EncodeIdxStub({{"name", "2_1_" + c + "_name_bob_1"},
                                         {"a_b", "2_1_" + c + "_a_b_x_1_17"}}),
                  "idx stub"));
  // The doubled underscore is an empty value between the index name and the id 3.
  Put(t, "empty_value", head + Must(level2::EncodeIdxStub({{"e", "2_1_" + c + "_e__3"}}), "idx"));
  // The key starts with "2_5_" instead of the "2_1_" of the index entries, so it does not belong
  // to the index it is listed under.
  Put(t, "foreign_key", head + Must(level2::EncodeIdxStub({{"name", "2_5_" + c}}), "idx"));
  Put(t, "no_map", head + Must(util::TEncode(stub::IdxStub()), "idx"));
}

// Link packets of every kind as the link's encoders write them, behind the
// target's selector byte (the kind's place in its list); one raw (0xf0).
void LinkPacket() {
  const std::string t = "fuzz_link_packet";
  // The position in this string becomes the selector, from _Ping at 0 to _BroadToken at 15. The
  // order has to stay the same as in the target's list, or seeds reach the wrong reader.
  const std::string kinds = {level1::_Ping,     level1::_Pong,      level1::_Auth,
                             level1::_Auth2,    level1::_Pon,       level1::_Pon2,
                             level1::_Pon3,     level1::_Time,      level1::_SyncNode,
                             level1::_SyncTx,   level1::_SyncTxMerge, level1::_PubMq,
                             level1::_PullData, level1::_ReInit,    level1::_ProxyCall,
                             level1::_BroadToken};
  auto put = [&](const std::string& name, const std::string& packet) {
    // An encoded packet starts with the byte 1 and its kind. Both are checked and then replaced by
    // the selector; a packet with another head ends the run instead of giving a mislabelled seed.
    const size_t i = kinds.find(packet.at(1));
    if (packet.at(0) != '\x01' || i == std::string::npos) std::exit(1);
    Put(t, name, Sel(static_cast<int>(i), packet.substr(2)));
  };
  const std::string pon = Must(level1::EncodePonBean(FullPon()), "pon");
  level1::Node n;
  n.Addr = ":4646";
  n.UUID = 12345;
  n.Ns = "vask";
  n.__set_Nodekv({{7, "h:1"}});
  level1::LogDataBean ld;
  ld.Type = 1;
  ld.LastTime = 5;
  level1::SysBean sb;
  sb.DBMode = 1;
  level1::TokenTrans tt;
  tt.ReqType = 1;
  tt.Str = "lock";
  stub::TableParam tp;
  tp.TableName = "t";
  tp.__set_Ids({1, 2});
  put("ping", level1::EncodePing(77));
  put("pong", level1::EncodeBytes(level1::_Pong, BE64(1) + BE64(2) + BE64(3)));
  put("auth", level1::EncodeBytes(level1::_Auth, std::string(256, '\x5a')));
  put("auth2", level1::EncodeBytes(level1::_Auth2, std::string(256, '\xa5')));
  put("pon", level1::EncodePon(9, pon));
  put("pon2", Must(level1::EncodePon2(10, FullPon()), "pon2"));
  put("pon3", level1::EncodePon3(11, true, pon));
  put("time", level1::EncodeTime(1, 2, 3, true));
  put("sync_node", Must(level1::EncodeSyncNode(n, true), "sync node"));
  put("sync_tx", level1::EncodeSyncTx(12, 1));
  put("sync_tx_merge", level1::EncodeSyncTxMerge({{1, 0}, {2, 1}, {3, 0}}));
  put("pub_mq", level1::EncodePubMq(13, 2, pimo::SnappyEncode("message")));
  put("pull_data", Must(level1::EncodePullData(14, ld), "pull data"));
  put("reinit", Must(level1::EncodeReInit(15, sb), "reinit"));
  put("proxy_call", level1::EncodeProxyCall(16, Must(util::TEncode(tp), "tp"), 5, 1));
  put("broad_token", Must(level1::EncodeBroadToken(17, tt, false), "token"));
  // Goes past the put helper so that the packet keeps its two head bytes behind 0xf0.
  Put(t, "raw_ping", std::string(1, '\xf0') + level1::EncodePing(78));
}

// The link's handlers: selector byte, then the body each reads.
void LinkHandlers() {
  const std::string t = "fuzz_link_handlers";
  level1::PonBean batch = FullPon();
  batch.Fromuuid = 2;  // the scripted link's peer
  batch.IsFirst = true;
  batch.IsVerify = false;
  // Each bean is copied from the one before, so what is changed in batch also reaches read and
  // incr. Only the differences are set below.
  level1::PonBean read = batch;
  read.Ptype = 3;
  read.__set_SyncId(5);
  // Has the layout of a stored row envelope: kind byte 0 for plain, a byte 1, a four-byte id
  // length of 0, then the value "row". That makes 9 bytes, which must be counted by hand because
  // of the NULs.
  read.__set_Key(std::string("\0\x01\0\0\0\0row", 9));  // the stored value read back
  level1::PonBean incr = read;
  incr.Ptype = 1;
  // The same kind of key under which the binary-log seeds keep an 8-byte counter, rather than a
  // row key.
  incr.__set_Key("2_2_t");
  stub::TableStub row;
  row.Tablename = "t";
  row.ID = 3;
  row.__set_Field({{"a", "x"}});
  stub::TableParam tp;
  tp.TableName = "t";
  tp.IdxName = "a";
  tp.__set_IdxValues({"x"});
  tp.__set_Stub(row);
  tp.__set_Ids({1, 2});
  const std::string param = Must(util::TEncode(tp), "table param");
  Put(t, "pong", Sel(0, BE64(1) + BE64(2) + BE64(3)));
  Put(t, "pon_batch", Sel(1, Must(level1::EncodePonBean(batch), "pon")));
  Put(t, "pon3_read", Sel(2, Must(level1::EncodePonBean(read), "pon3")));
  Put(t, "pon3_incr", Sel(2, Must(level1::EncodePonBean(incr), "pon3")));
  Put(t, "pon3_answer", Sel(3, Must(level1::EncodePonBean(read), "pon3")));
  Put(t, "pub_mq", Sel(4, "\x02" + pimo::SnappyEncode("message")));
  // The byte before the parameters is the operation number, 1 here and 5 and 9 in the next two.
  // The reply seed has no such byte and is Snappy-compressed.
  Put(t, "proxy_insert", Sel(5, "\x01" + param));
  Put(t, "proxy_select", Sel(5, "\x05" + param));
  Put(t, "proxy_limit", Sel(5, "\x09" + param));
  Put(t, "proxy_reply", Sel(6, pimo::SnappyEncode(param)));
  Put(t, "handshake", Sel(7, BE64(9) + "cluster password"));
}

// A two-byte length, high byte first, then the bytes: the 19 characters of a time give 00 13. More
// than 65535 bytes do not fit; the upper bits would be lost and the reader would cut the piece too
// early.
std::string Piece(std::string_view bytes) {
  return std::string(1, static_cast<char>(bytes.size() >> 8)) +
         std::string(1, static_cast<char>(bytes.size() & 0xff)) + std::string(bytes);
}

// Binary-log data: flags, the end time, the records (gzipped by the target
// unless flag 4).
void BinlogApply() {
  const std::string t = "fuzz_binlog_apply";
  level1::BatchPacket rows;
  rows.__set_Kvmap({{"2_0_t_1", "row"}, {"2_1_t_a_x_1", "1"}});
  rows.__set_Dels({"2_0_t_0"});
  level1::BatchPacket counter;
  counter.__set_Kvmap({{"2_2_t", BE64(5)}});
  level1::BatchPacket system;
  system.__set_Kvmap({{"1_0_x", "not a table key"}});
  const int64_t s = 1700000000;
  // Three records one second apart, in time order, so that an end time can fall between them.
  const std::string recs = BinRecord(s * 1000000000, 21, rows) +
                           BinRecord((s + 1) * 1000000000, 22, counter) +
                           BinRecord((s + 2) * 1000000000, 23, system);
  // Second 1700000001 is 22:13:21 UTC on the 14th, which is this text at UTC+8. Read in that zone
  // it is the time of the second record, with the third one later; read as UTC it lies after all
  // three.
  const std::string when = "2023-11-15 06:13:21";
  Put(t, "import", std::string(1, '\0') + Piece("") + recs);
  Put(t, "peer", std::string(1, '\1') + Piece(when) + recs);
  Put(t, "forced", std::string(1, '\2') + Piece(when) + recs);
  Put(t, "peer_recent", std::string(1, '\x09') + Piece("") + recs);
  // Flags 1 and 4 together: the target passes this body on as it is, so it has to be gzipped here.
  Put(t, "gzip_stream", std::string(1, '\x05') + Piece(when) + Must(util::GzipWrite(recs), "gz"));
  Put(t, "torn", std::string(1, '\1') + Piece("") + recs.substr(0, recs.size() - 3));
}

// Start-up reads: the cache log, the tail recovery, back-log records.
void VklogStartup() {
  const std::string t = "fuzz_vklog_startup";
  level1::BatchPacket rows;
  rows.__set_Kvmap({{"2_0_t_1", "row"}, {"k", "v"}});
  rows.__set_Dels({"gone"});
  level1::BatchPacket counter;
  counter.__set_Kvmap({{"2_2_t", BE64(5)}});
  // A cache-log record is the marker, the time, the transaction id and the compressed packet,
  // which makes a 20-byte head. It carries no length field, so it is written out here instead of
  // through BinRecord.
  auto cacheRec = [](int64_t time, int64_t txid, const level1::BatchPacket& b) {
    return std::string("||||") + BE64(static_cast<uint64_t>(time)) +
           BE64(static_cast<uint64_t>(txid)) +
           pimo::SnappyEncode(Must(level1::EncodeBatchPacket(b), "batch"));
  };
  const std::string cache = cacheRec(100, 31, rows) + cacheRec(101, 32, counter);
  std::string mark(1, '\1');
  // The mark is 25 bytes and carries the time 101 and id 32 of the second cached record.
  mark += BE64(101) + BE64(32) + BE64(0);
  Put(t, "cache", Sel(0, Piece("") + Piece("") + cache));
  // The marked record is also in the live binary log, while the first cached one, with id 31, is
  // not.
  Put(t, "cache_marked",
      Sel(0, Piece(mark) + Piece(BinRecord(101, 32, counter)) + cache));
  Put(t, "cache_cut", Sel(0, Piece("") + Piece("") + cache.substr(0, cache.size() - 4)));

  // The int64_t factor makes the multiplication 64 bits wide; the product does not fit in an int.
  const int64_t now = 1700000000 * int64_t{1000000000};
  const std::string log = BinRecord(now, 41, rows) + BinRecord(now + 1, 42, counter);
  level1::PonBean first = FullPon();
  first.Txid = 43;
  // A plain assignment is enough here, since FullPon has already raised the flag for Batch. The id
  // 43 and the later time match neither of the two logged records.
  first.Batch = rows;
  first.__set_Pbtime(BE64(static_cast<uint64_t>(now + 2)));
  const std::string bean = Must(util::TEncode(first), "back bean");
  // Creation time, the length of the id list in bytes, the ids, then the bean. Two ids give a
  // length of 16 and put the bean at offset 28.
  auto back = [&](int64_t ctime, std::vector<int64_t> ids) {
    std::string v = BE64(static_cast<uint64_t>(ctime)) + BE32(static_cast<uint32_t>(ids.size() * 8));
    for (int64_t id : ids) v += BE64(static_cast<uint64_t>(id));
    return v + bean;
  };
  const int64_t fresh = int64_t{4102444800} * 1000000000;  // far ahead: never expires
  Put(t, "tail", Sel(1, Piece("") + log));
  Put(t, "tail_back", Sel(1, Piece(back(now + 2, {2, 3})) + log));
  // The low seven bits of 0x81 choose the tail recovery; the top bit tells the target to take the
  // rest as a finished gzip stream.
  Put(t, "tail_gzip", Sel(0x81, Piece("") + Must(util::GzipWrite(log), "gz")));
  // The target removes the first id, 3, and expects both of its entries to go, leaving just 2.
  Put(t, "back", Sel(2, back(fresh, {3, 2, 3})));
  // With a single id, removing it empties the list, and the target then expects the whole record
  // to be gone from the store.
  Put(t, "back_one", Sel(2, back(fresh, {5})));
  Put(t, "back_old", Sel(2, back(now, {5})));
}

// The store's files as they are, each behind its place in the file list.
void StoreScan() {
  fuzz::ScratchDir tmp;
  const std::string dir = tmp / "store";
  if (!fuzz::MakeStoreFiles(dir)) {
    std::fprintf(stderr, "store files failed\n");
    std::exit(1);
  }
  const std::vector<std::string> names = fuzz::StoreFileNames(dir);
  // The index is the selector, so the target has to number the store's files in the same order as
  // StoreFileNames does here.
  for (size_t i = 0; i < names.size(); i++) {
    std::string seed = names[i];  // no file suffix: logs are not committed
    for (char& c : seed) c = c == '.' ? '_' : c;
    Put("fuzz_store_scan", seed, Sel(static_cast<int>(i), Must(util::ReadFile(dir + "/" + names[i]), "store file")));
  }
}

}  // namespace

// Client calls as the generated client writes them, behind the byte that says
// whether the connection has logged in; some back to back, some malformed.
void CliDispatch() {
  const std::string t = "fuzz_cli_dispatch";
  // The send_ methods write a request without waiting for a reply, so a memory buffer is enough
  // and no server is needed. Several sends on one client end up back to back in the same bytes.
  auto calls = [](const std::function<void(vkcli::idl::IcliClient&)>& send) {
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto p = std::make_shared<apache::thrift::protocol::TCompactProtocol>(buf);
    vkcli::idl::IcliClient c(p);
    send(c);
    return buf->getBufferAsString();
  };
  vkcli::idl::TableBean tb;
  tb.name = "t";
  tb.__set_id(3);
  tb.__set_columns({{"a", "1"}, {"b", std::string("\0\1", 2)}});
  tb.__set_Idx({{"a", 0}});
  Put(t, "ping", Sel(0, calls([](auto& c) { c.send_Ping(1); })));
  // Starts as not logged in, so the calls after send_Auth depend on how that login is answered.
  Put(t, "auth_then_calls", Sel(0, calls([&](auto& c) {
                                  c.send_Auth("u=p");
                                  c.send_Insert(tb);
                                  c.send_SelectById("t", 3);
                                  c.send_ShowTable("t");
                                  c.send_ShowAllTables();
                                })));
  Put(t, "logged_in_lists", Sel(1, calls([](auto& c) {
                                  c.send_SelectByIdxLimit("t", "a", {"1", "2"}, 0, 10);
                                  c.send_DeleteBatch("t", {1, 2, 3});
                                  c.send_SelectsByIdLimit("t", 1, 5);
                                  c.send_SelectIdByIdxSeq("t", "a", "1", 0);
                                })));
  Put(t, "create_update", Sel(1, calls([&](auto& c) {
                                c.send_Create(tb);
                                c.send_Update(tb);
                                c.send_Delete(tb);
                                c.send_Alter(tb);
                              })));
  std::string lower = calls([](auto& c) { c.send_Ping(1); });
  // The method name stands as plain text in the message header. Its replacement has the same
  // length, so the length in front of it still fits and the name is the one thing wrong.
  lower.replace(lower.find("Ping"), 4, "ping");
  Put(t, "unknown_name", Sel(1, lower));
  std::string cut = calls([&](auto& c) { c.send_Insert(tb); });
  // Half of one request: the header can be read, but the data ends inside the arguments.
  Put(t, "cut_short", Sel(1, cut.substr(0, cut.size() / 2)));
}

// The connection stack with the real handler: the first byte picks the
// request budget (bits 0-2: 64 KiB << n) and whether a login finds room (bit
// 3 clear); the account "u" has the password "p".
void CliConn() {
  const std::string t = "fuzz_cli_conn";
  auto calls = [](const std::function<void(vkcli::idl::IcliClient&)>& send) {
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto p = std::make_shared<apache::thrift::protocol::TCompactProtocol>(buf);
    vkcli::idl::IcliClient c(p);
    send(c);
    return buf->getBufferAsString();
  };
  vkcli::idl::TableBean tb;
  tb.name = "t";
  tb.__set_id(3);
  tb.__set_columns({{"a", "1"}, {"b", std::string("\0\1", 2)}});
  tb.__set_Idx({{"a", 0}});
  // Selector 7 gives a budget of 64 KiB << 7 = 8 MiB with bit 3 clear, so neither size nor room
  // gets in the way of these calls.
  Put(t, "login_and_calls", Sel(7, calls([&](auto& c) {
                                  c.send_Ping(1);
                                  c.send_Auth("u=p");
                                  c.send_Create(tb);
                                  c.send_Insert(tb);
                                  c.send_Update(tb);
                                  c.send_SelectById("t", 3);
                                  c.send_SelectByIdxLimit("t", "a", {"1", "2"}, 0, 10);
                                  c.send_DeleteBatch("t", {1, 2, 3});
                                  c.send_ShowTable("t");
                                  c.send_ShowAllTables();
                                  c.send_SelectIdByIdxSeq("t", "a", "1", 2);
                                })));
  // A wrong password, a second "=" and a text without "=" come before the right login, which shows
  // whether a refused attempt affects a later one on the same connection.
  Put(t, "refused_logins", Sel(7, calls([](auto& c) {
                                 c.send_Auth("u=x");
                                 c.send_Auth("u=p=p");
                                 c.send_Auth("nobody");
                                 c.send_Auth("u=p");
                               })));
  Put(t, "call_before_login", Sel(7, calls([&](auto& c) {
                                    c.send_Auth("u=");
                                    c.send_Insert(tb);
                                  })));
  // 8 | 7 keeps the large budget but sets bit 3, so the account is right and yet the login finds
  // no room.
  Put(t, "no_room_after_login", Sel(8 | 7, calls([](auto& c) {
                                      c.send_Auth("u=p");
                                      c.send_Ping(2);
                                    })));
  // A value larger than the smallest budget (64 KiB), then one within it.
  vkcli::idl::TableBean big = tb;
  big.columns["b"] = std::string(100 * 1024, 'v');
  // The value has 102400 bytes against a budget of 65536. The small insert behind it shows what
  // happens to the connection after the oversized one.
  Put(t, "over_budget", Sel(0, calls([&](auto& c) {
                              c.send_Auth("u=p");
                              c.send_Insert(big);
                              c.send_Insert(tb);
                            })));
  // Selector 2 gives 64 KiB << 2 = 262144 bytes, more than both large values together (204800).
  Put(t, "within_budget", Sel(2, calls([&](auto& c) {
                                c.send_Auth("u=p");
                                c.send_Insert(big);
                                c.send_Update(big);
                              })));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  gDir = argv[1];
  // The order of these calls does not matter, because Put clears each target at its first seed. If
  // one fails, the program exits there: targets done so far are new and the rest keep their old
  // directories.
  BatchLog();
  BatchPacket();
  PonBean();
  Compress();
  Conf();
  Frames();
  Internode();
  RowEnvelope();
  RowRecord();
  StubBeans();
  KeyStore();
  BinlogScan();
  Backup();
  Keys();
  TableLayer();
  IdxStub();
  CliDispatch();
  CliConn();
  LinkPacket();
  LinkHandlers();
  BinlogApply();
  VklogStartup();
  StoreScan();
  std::printf("%d seeds in %zu targets\n", gCount, gStarted.size());
  return 0;
}
