#include "level1/core/vklog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include "key/key.h"
#include "level0/level0.h"
#include "level1/batch_log.h"
#include "level1/core/nodeware.h"
#include "level1/link/vkcontext.h"
#include "level1/row_envelope.h"
#include "level1/txmessage.h"
#include "lock/numlock.h"
#include "log/log.h"
#include "pimo/util/bytes.h"
#include "pimo/util/snappy.h"
#include "stub/byteio.h"
#include "sys/errcode.h"
#include "sys/failpoint.h"
#include "util/compress.h"
#include "util/thrift_codec.h"
#include "util/time.h"

namespace vask::level1 {

namespace {

constexpr int64_t kNanos = 1000000000;
constexpr int64_t kBackLogLife = 864000;  // seconds: 10 days
constexpr size_t kCacheHead = 16;         // time + txid after the marker

// A request for the next piece of a file that did not fit one answer is a
// request (Type 1) that carries an FBean: StatKey names the file (0: the live
// log), Size is the offset of the piece. Plain requests carry no FBean.

Error Code(ErrCodeType c) { return Error::Code(c); }

// Walks binary-log data record by record by the length fields. fn gets each
// record without its marker (the L bytes from the length field) and returns
// false to stop. A framing fault gives "522".
template <class Fn>
Error WalkRecords(std::string_view data, Fn&& fn) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < log::STEP.size() + 4 || data.substr(pos, 4) != log::STEP) {
      return Code(sys::ERR_LOADLOG);
    }
    const int64_t L = pimo::BytesToInt32(data.substr(pos + 4, 4));
    if (L < static_cast<int64_t>(kBatchLogHead) ||
        static_cast<uint64_t>(L) > data.size() - pos - log::STEP.size()) {
      return Code(sys::ERR_LOADLOG);
    }
    if (!fn(data.substr(pos + 4, static_cast<size_t>(L)))) return Error();
    pos += log::STEP.size() + static_cast<size_t>(L);
  }
  return Error();
}

bool IsCounterBatch(const BatchPacket& bp) {
  return bp.Kvmap.size() == 1 && bp.Dels.empty() && bp.Kvmap.begin()->second.size() == 8 &&
         !bp.Kvmap.begin()->first.starts_with(kRowKeyPrefix);
}

// Keys an import may touch.
bool ImportPutAllowed(const std::string& k) { return k.starts_with("2_") && k.size() <= 127; }
bool ImportDelAllowed(const std::string& k) {
  return (k.starts_with("2_") || k.starts_with("3_2_")) && k.size() <= 127;
}

// ------------------------------------------------------------- adapters

class LogsFiles final : public LogFiles {
 public:
  explicit LogsFiles(log::Logs& l) : l_(l) {}
  // The files exist once the local store's start ran LogInit; before that (or
  // after it failed) every call fails instead of reaching a missing file.
  Error AppendBinLog(std::string_view record, int64_t t) override {
    if (!l_.BinLog) return NotOpen();
    return l_.BinLog->WriteBytes(record, t);
  }
  int64_t LastTime() override { return l_.BinLog ? l_.BinLog->LastStat().lastTime : 0; }
  int64_t LastTxid() override { return l_.BinLog ? l_.BinLog->LastStat().lastTxid : 0; }
  Num FileAfter(int64_t t) override {
    if (!l_.LogStat) return Num{0, 0, NotOpen()};
    auto n = l_.LogStat->GetNum(t);
    if (!n.ok()) return Num{0, 0, n.error()};
    return Num{n->time, n->fileNum, Error()};
  }
  Result<std::string> ReadRotated(int32_t n) override {
    if (!l_.BinLog) return NotOpen();
    auto f = l_.BinLog->ReadGzipLogFile(n);
    if (f.err) return f.err;
    return std::move(f.bytes);
  }
  Result<std::string> ReadLiveGzip() override {
    if (!l_.BinLog) return NotOpen();
    return l_.BinLog->ReadCurrentLog2GzipByte();
  }
  Error AppendCache(std::string_view body, int64_t txid, int64_t t) override {
    if (!l_.CacheLog) return NotOpen();
    return l_.CacheLog->Write(body, txid, t);
  }
  Error ReplayCache(const std::function<Replayed(std::string_view)>& replay) override {
    if (!l_.CacheLog) return NotOpen();
    return l_.CacheLog->Read([&](std::string_view recs) {
      Replayed r = replay(recs);
      return log::_cacheLog::Replayed{r.bytes, r.err};
    });
  }

 private:
  static Error NotOpen() { return Error::Text("log files not open"); }
  log::Logs& l_;
};

class Level0Store final : public KVStore {
 public:
  explicit Level0Store(level0::Level0& l0) : l0_(l0) {}
  Error Batch(const db::KV& puts, const std::vector<std::string>& dels) override {
    return l0_.Batch(puts, dels);
  }
  Error BatchTake(db::KV&& puts, const std::vector<std::string>& dels) override {
    return l0_.BatchTake(std::move(puts), dels);
  }
  Error Put(const std::string& k, const std::string& v) override { return l0_.Put(k, v); }
  Result<std::string> Get(const std::string& k) override { return l0_.Get(k); }
  Error Del(const std::string& k) override { return l0_.Del(k); }
  Result<std::vector<std::string>> KeysPrefix(const std::string& p) override {
    return l0_.GetKeysPrefix(p);
  }
  Result<std::vector<std::string>> KeysPrefixLimit(const std::string& p, int64_t n) override {
    return l0_.GetKeysPrefixLimit(p, n);
  }

 private:
  level0::Level0& l0_;
};

class NodeWareLink final : public PeerLink {
 public:
  explicit NodeWareLink(NodeWare& nw) : nw_(nw) {}
  Result<LogDataBean> Request(int64_t uuid, const LogDataBean& req,
                              std::chrono::nanoseconds timeout) override {
    auto [ans, err] = nw_.pullData(uuid, 0, req, timeout, false);
    if (err) return err;
    if (!ans) return Code(sys::ERR_TIMEOUT);
    return std::move(*ans);
  }
  Error Answer(int64_t uuid, int64_t id, const LogDataBean& ans) override {
    auto vc = nw_.GetVkContext(uuid);
    if (!vc) return Code(sys::ERR_NODE_NOFOUND);
    return vc->Conn().PullData(vc.get(), id, ans);
  }

 private:
  NodeWare& nw_;
};

}  // namespace

std::unique_ptr<LogFiles> NewLogFiles(log::Logs& logs) { return std::make_unique<LogsFiles>(logs); }
std::unique_ptr<KVStore> NewLevel0Store(level0::Level0& l0) {
  return std::make_unique<Level0Store>(l0);
}
std::unique_ptr<PeerLink> NewPeerLink(NodeWare& nw) { return std::make_unique<NodeWareLink>(nw); }

// ------------------------------------------------------------- LogAdmin

struct LogAdmin::Impl {
  sys::Node& node;
  LogFiles& files;
  KVStore& store;
  PeerLink* peers;
  logging::Logging* logger;
  logging::Logging* errLog;
  LogAdminConfig cfg;
  std::mutex mux;             // whole pulls
  lock::Numlock backMu{256};  // back-log rewrites, by txid

  // The answering side keeps the body of a file that goes out in pieces, one
  // per requester, until its last piece was sent or another file replaces it.
  struct Outgoing {
    int64_t statKey = 0;
    std::string filename;
    std::string body;
  };
  std::mutex outMu;
  std::map<int64_t, Outgoing> outgoing;

  // Transactions applied from pulled binary-log data since the cache log was
  // last replayed: the pulled log already placed them among the records it
  // holds, so the replay skips them (replayed again, an old batch would land
  // after newer pulled ones, e.g. bring back a key that a later batch deleted).
  std::mutex pulledMu;
  std::unordered_set<int64_t> pulledTx;

  // Records logged before this time count as held by the store without an
  // applied mark (see vklog.h).
  std::atomic<int64_t> heldFloor{0};

  // Transactions whose marked store write failed (or threw) in this process,
  // with the oldest time it was logged at, until a marked write of the same
  // txid succeeds. Such a record is never held, whatever the floor: the floor
  // follows the newest log time, which a coordinator whose clock runs ahead
  // can move past them. unmarkedAny spares the commit path the lock.
  std::mutex unmarkedMu;
  std::map<int64_t, int64_t> unmarked;  // txid -> time
  std::atomic<bool> unmarkedAny{false};

  void NoteUnmarked(int64_t time, int64_t txid) {
    std::lock_guard l(unmarkedMu);
    auto [it, fresh] = unmarked.emplace(txid, time);
    if (!fresh) it->second = std::min(it->second, time);
    unmarkedAny.store(true);
  }
  void NoteMarked(int64_t txid) {
    if (!unmarkedAny.load()) return;
    std::lock_guard l(unmarkedMu);
    unmarked.erase(txid);
    unmarkedAny.store(!unmarked.empty());
  }
  bool IsUnmarked(int64_t txid) {
    if (!unmarkedAny.load()) return false;
    std::lock_guard l(unmarkedMu);
    return unmarked.count(txid) > 0;
  }
  // The oldest time of an unmarked record; none: max.
  int64_t OldestUnmarked() {
    int64_t oldest = std::numeric_limits<int64_t>::max();
    if (!unmarkedAny.load()) return oldest;
    std::lock_guard l(unmarkedMu);
    for (const auto& [txid, t] : unmarked) oldest = std::min(oldest, t);
    return oldest;
  }
  // A store write that carries the applied mark of (time, txid).
  Error MarkedBatch(const db::KV& puts, const std::vector<std::string>& dels, int64_t time,
                    int64_t txid) {
    return Marked(time, txid, [&] { return store.Batch(puts, dels); });
  }
  // The same, the stored forms taken over (each goes once the store's write
  // holds it).
  Error MarkedBatchTake(db::KV&& puts, const std::vector<std::string>& dels, int64_t time,
                        int64_t txid) {
    return Marked(time, txid, [&] { return store.BatchTake(std::move(puts), dels); });
  }
  template <class W>
  Error Marked(int64_t time, int64_t txid, W write) {
    Error e;
    try {
      e = write();
    } catch (...) {
      NoteUnmarked(time, txid);
      throw;
    }
    if (e) {
      NoteUnmarked(time, txid);
    } else {
      NoteMarked(txid);
    }
    return e;
  }

  template <class... A>
  void Info(const A&... a) {
    if (logger) logger->Info(a...);
  }
  template <class... A>
  void Warn(const A&... a) {
    if (logger) logger->Warn(a...);
  }
  template <class... A>
  void Err(const A&... a) {
    if (logger) logger->Error(a...);
    if (errLog) errLog->Error(a...);
  }
};

LogAdmin::LogAdmin(sys::Node& node, LogFiles& files, KVStore& store, PeerLink* peers,
                   logging::Logging* logger, logging::Logging* errLog, LogAdminConfig cfg)
    : impl_(new Impl{node, files, store, peers, logger, errLog, cfg}) {
  impl_->heldFloor.store(files.LastTime() + 1);
}

LogAdmin::~LogAdmin() = default;

namespace {
Error WriteToStore(LogAdmin::Impl& im, const PonBean& pb, int64_t time,
                   std::pair<std::string, std::string>* extra) {
  const int64_t self = im.node.UUID.load();
  const bool hasExec = pb.__isset.ExecNode;
  const bool isLocal =
      !hasExec || std::find(pb.ExecNode.begin(), pb.ExecNode.end(), self) != pb.ExecNode.end();
  static const std::map<std::string, std::string> kEmpty;
  const auto& kv = pb.__isset.Batch ? pb.Batch.Kvmap : kEmpty;
  auto puts = transfer(kv, isLocal, hasExec ? &pb.ExecNode : nullptr, im.node);
  if (!puts.ok()) return puts.error();
  if (extra != nullptr) (*puts)[extra->first] = std::move(extra->second);
  (*puts)[key::KeyLevel1.Applied(time, pb.Txid)] = std::string();
  static const std::vector<std::string> kNone;
  // The stored forms are this write's own: each goes as soon as the store's
  // write holds it.
  return im.MarkedBatchTake(std::move(*puts), pb.__isset.Batch ? pb.Batch.Dels : kNone, time,
                            pb.Txid);
}
}  // namespace

// ---- committed batches

Error LogAdmin::writeBatch(int64_t time, int64_t txid, const BatchPacket& bp) {
  auto buf = EncodeBatchLog(bp, txid, time);
  if (!buf.ok()) return buf.error();
  return impl_->files.AppendBinLog(*buf, time);
}

namespace {
// The batch of pb into the store in one atomic write, rows in their envelope,
// with the applied mark of its record logged at time; extra (when given, its
// value taken over) is put in the same write.
Error WriteToStore(LogAdmin::Impl& im, const PonBean& pb, int64_t time,
                   std::pair<std::string, std::string>* extra);
}  // namespace

Error LogAdmin::_writeToDB(const PonBean& pb, int64_t time) {
  return WriteToStore(*impl_, pb, time, nullptr);
}

bool LogAdmin::holds(int64_t time, int64_t txid) {
  if (impl_->IsUnmarked(txid)) return false;
  if (time < impl_->heldFloor.load()) return true;
  return impl_->store.Get(key::KeyLevel1.Applied(time, txid)).ok();
}

void LogAdmin::PruneApplied() {
  Impl& im = *impl_;
  const int64_t window = (im.cfg.overlapSeconds + im.cfg.recoverWindowSeconds) * kNanos;
  const int64_t cutoff = im.files.LastTime() - window;
  int64_t floor = im.heldFloor.load();
  while (cutoff > floor && !im.heldFloor.compare_exchange_weak(floor, cutoff)) {
  }
  floor = im.heldFloor.load();
  const std::string prefix = key::KeyLevel1.AppliedPrefix();
  constexpr int64_t kChunk = 1000;
  for (int round = 0; round < 100; round++) {
    auto keys = im.store.KeysPrefixLimit(prefix, kChunk);
    if (!keys.ok() || keys->empty()) return;
    std::vector<std::string> dels;
    for (const std::string& k : *keys) {
      if (k.size() != prefix.size() + 32) {
        dels.push_back(k);  // not a mark this node writes
        continue;
      }
      uint64_t t = 0;
      for (size_t i = prefix.size(); i < prefix.size() + 16; i++) {
        const char c = k[i];
        t = t * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      if (static_cast<int64_t>(t) >= floor) break;
      dels.push_back(k);
    }
    if (dels.empty()) return;
    if (Error e = im.store.Batch({}, dels)) {
      im.Err("applied marks: ", e.text());
      return;
    }
    if (dels.size() < keys->size()) return;
  }
}

namespace {
Error WritePonBeanUnlocked(LogAdmin& vk, int64_t time, const PonBean& pb) {
  BatchPacket empty;
  if (Error e = vk.writeBatch(time, pb.Txid, pb.__isset.Batch ? pb.Batch : empty)) return e;
  FAILPOINT("write-after-binlog");
  return vk._writeToDB(pb, time);
}
}  // namespace

Error LogAdmin::writePonBean(int64_t time, const PonBean& pb) {
  std::shared_lock l(commitMu_);
  return WritePonBeanUnlocked(*this, time, pb);
}

bool LogAdmin::catchUpReaches(int64_t time) {
  return time / kNanos + impl_->cfg.overlapSeconds >= impl_->files.LastTime() / kNanos;
}

Error LogAdmin::writeKV(const std::string& key, int64_t txid, std::string_view value) {
  BatchPacket bp;
  bp.Kvmap.emplace(key, std::string(value));
  bp.__isset.Kvmap = true;
  const int64_t t = impl_->node.TimeNano();
  if (Error e = writeBatch(t, txid, bp)) return e;
  FAILPOINT("write-after-binlog");
  return impl_->MarkedBatch({{key, std::string(value)}, {key::KeyLevel1.Applied(t, txid), ""}},
                            {}, t, txid);
}

namespace {
// Applies one decoded record: re-logged (its bytes as they came, which decode
// to the same record) with its own time, then stored in full on this node.
Error ApplyRecord(LogAdmin& vk, LogFiles& files, std::string_view record, const batchLog& bl) {
  std::string buf;
  buf.reserve(log::STEP.size() + record.size());
  buf.append(log::STEP).append(record);
  if (Error e = files.AppendBinLog(buf, bl.timenano)) return e;
  PonBean pb;
  pb.Txid = bl.txid;
  pb.Batch = bl.batch;
  pb.__isset.Batch = true;
  if (Error e = vk._writeToDB(pb, bl.timenano)) return e;
  if (vk.applied) vk.applied(bl.txid);
  return Error();
}
}  // namespace

Error LogAdmin::writeToDBbyBytes(std::string_view record) {
  auto bl = parseToBatchLog(record);
  if (!bl) return Code(sys::ERR_LOADLOG);
  return ApplyRecord(*this, impl_->files, record, *bl);
}

// ---- back log

namespace {
std::string BackValue(int64_t ctime, const std::vector<int64_t>& ids, std::string_view bean) {
  std::string v;
  v.reserve(12 + ids.size() * 8 + bean.size());
  stub::AppendBE64(v, static_cast<uint64_t>(ctime));
  stub::AppendBE32(v, static_cast<uint32_t>(ids.size() * 8));
  for (int64_t id : ids) stub::AppendBE64(v, static_cast<uint64_t>(id));
  v.append(bean);
  return v;
}
}  // namespace

void LogAdmin::WriteBackLog(const PonBean& pb, const std::vector<int64_t>& ids) {
  auto encoded = util::TEncode(pb);
  if (!encoded.ok()) {
    impl_->Err("back log ", pb.Txid, ": ", encoded.error().text());
    return;
  }
  (void)impl_->store.Put(key::KeyLevel1.BackKey(std::to_string(pb.Txid)),
                         BackValue(impl_->node.TimeNano(), ids, *encoded));
}

PonBean LogAdmin::BackLogForm(const PonBean& first, int64_t time) {
  PonBean pb = first;
  pb.IsFirst = true;
  pb.IsVerify = true;
  pb.DoCommit = true;
  pb.__set_Pbtime(pimo::Int64ToBytes(time));
  return pb;
}

Result<std::string> LogAdmin::EncodeBackLogForm(PonBean& first, int64_t time) {
  // Every field that BackLogForm sets is put back, also on a throw.
  struct Restore {
    PonBean& pb;
    const bool isFirst, isVerify, doCommit, hasPbtime;
    std::string pbtime;
    ~Restore() {
      pb.IsFirst = isFirst;
      pb.IsVerify = isVerify;
      pb.DoCommit = doCommit;
      pb.Pbtime = std::move(pbtime);
      pb.__isset.Pbtime = hasPbtime;
    }
  } restore{first,          first.IsFirst,        first.IsVerify,
            first.DoCommit, first.__isset.Pbtime, std::move(first.Pbtime)};
  first.IsFirst = true;
  first.IsVerify = true;
  first.DoCommit = true;
  first.__set_Pbtime(pimo::Int64ToBytes(time));
  return util::TEncode(first);
}

Error LogAdmin::commitWithBackLog(int64_t time, const PonBean& pb,
                                  const std::vector<int64_t>& peers) {
  if (peers.empty()) return commitEncoded(time, pb, peers, std::string());
  auto encoded = util::TEncode(BackLogForm(pb, time));
  if (!encoded.ok()) return encoded.error();
  return commitEncoded(time, pb, peers, *encoded);
}

Error LogAdmin::commitWithBackLog(int64_t time, PonBean& pb, const std::vector<int64_t>& peers) {
  if (peers.empty()) return commitEncoded(time, pb, peers, std::string());
  auto encoded = EncodeBackLogForm(pb, time);
  if (!encoded.ok()) return encoded.error();
  return commitEncoded(time, pb, peers, *encoded);
}

Error LogAdmin::commitEncoded(int64_t time, const PonBean& pb, const std::vector<int64_t>& peers,
                              std::string_view backBean) {
  BatchPacket empty;
  const BatchPacket& bp = pb.__isset.Batch ? pb.Batch : empty;
  if (peers.empty()) {
    // Nobody to owe it to: logged, then stored; a crash between the two is
    // mended at the next start from the log (RecoverTail).
    std::shared_lock l(commitMu_);
    if (Error e = writeBatch(time, pb.Txid, bp)) return e;
    FAILPOINT("batch-after-binlog");
    return WriteToStore(*impl_, pb, time, nullptr);
  }
  // The store first, then the binary log: a crash between the two leaves the
  // batch with its back-log record in the store, and the next start logs it
  // (RecoverTail) and resends it. The other order would leave a logged batch
  // that no store holds and no peer is owed, which a node pulling this log
  // would still apply.
  std::pair<std::string, std::string> record{key::KeyLevel1.BackKey(std::to_string(pb.Txid)),
                                             BackValue(time, peers, backBean)};
  std::shared_lock l(commitMu_);
  if (Error e = WriteToStore(*impl_, pb, time, &record)) return e;
  FAILPOINT("batch-after-store");
  if (Error e = writeBatch(time, pb.Txid, bp)) return e;
  FAILPOINT("batch-after-binlog");
  return Error();
}

namespace {
struct BackRecord {
  int64_t ctime = 0;
  std::vector<int64_t> ids;
  std::string_view bean;
};
Result<BackRecord> ParseBack(std::string_view v) {
  if (v.size() < 12) return Error::Text("back log record too short");
  BackRecord r;
  r.ctime = pimo::BytesToInt64(v.substr(0, 8));
  const int64_t L = pimo::BytesToInt32(v.substr(8, 4));
  if (L < 0 || static_cast<uint64_t>(L) > v.size() - 12) {
    return Error::Text("back log record: bad id list length");
  }
  for (int64_t i = 0; i + 8 <= L; i += 8) {
    r.ids.push_back(pimo::BytesToInt64(v.substr(12 + static_cast<size_t>(i), 8)));
  }
  r.bean = v.substr(12 + static_cast<size_t>(L));
  return r;
}
}  // namespace

LogAdmin::BackEntry LogAdmin::GetPonBeanByBack(const std::string& key) {
  BackEntry out;
  auto v = impl_->store.Get(key);
  if (!v.ok()) {
    out.err = v.error();
    return out;
  }
  auto r = ParseBack(*v);
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  if (r->ctime / kNanos + kBackLogLife < impl_->node.TimeNano() / kNanos) {
    out.err = Code(sys::ERR_TXOVER);
    return out;
  }
  out.ids = r->ids;
  out.err = util::TDecode(r->bean, out.pb);
  return out;
}

namespace {
// Rewrites the back-log record of txid with the ids that keep() accepts (same
// creation time and message); deletes it when none is left. Under the txid's
// stripe of the back-log lock.
template <class Keep>
void RewriteBack(LogAdmin::Impl& im, int64_t txid, Keep&& keep) {
  im.backMu.Lock(txid);
  struct Unlock {
    LogAdmin::Impl& im;
    int64_t txid;
    ~Unlock() { im.backMu.Unlock(txid); }
  } unlock{im, txid};
  const std::string k = key::KeyLevel1.BackKey(std::to_string(txid));
  auto v = im.store.Get(k);
  if (!v.ok()) return;
  auto r = ParseBack(*v);
  if (!r.ok()) return;
  std::vector<int64_t> rest;
  for (int64_t x : r->ids) {
    if (keep(x)) rest.push_back(x);
  }
  if (rest.size() == r->ids.size()) return;
  if (rest.empty()) {
    (void)im.store.Del(k);
    return;
  }
  (void)im.store.Put(k, BackValue(r->ctime, rest, r->bean));
}
}  // namespace

Error LogAdmin::RemoveBackLogUUid(int64_t txid, int64_t id) {
  RewriteBack(*impl_, txid, [id](int64_t x) { return x != id; });
  return Error();
}

void LogAdmin::RetainBackLogUUids(int64_t txid, const std::vector<int64_t>& keep) {
  if (keep.empty()) {  // no id can remain: no need to read the record
    impl_->backMu.Lock(txid);
    (void)impl_->store.Del(key::KeyLevel1.BackKey(std::to_string(txid)));
    impl_->backMu.Unlock(txid);
    return;
  }
  RewriteBack(*impl_, txid,
              [&keep](int64_t x) { return std::find(keep.begin(), keep.end(), x) != keep.end(); });
}

void LogAdmin::ReplayBackLog(const std::function<void(const PonBean&, int64_t)>& resend) {
  const std::string prefix = key::KeyLevel1.BackKey("");
  auto keys = impl_->store.KeysPrefix(prefix);
  if (!keys.ok()) {
    impl_->Err("back log keys: ", keys.error().text());
    return;
  }
  for (const std::string& k : *keys) {
    BackEntry e = GetPonBeanByBack(k);
    if (e.err) {
      impl_->Warn("back log dropped ", k, ": ", e.err.text());
      (void)impl_->store.Del(k);
      continue;
    }
    std::vector<int64_t> ids = e.ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int64_t id : ids) resend(e.pb, id);
  }
}

// ---- start-up recovery

namespace {
// The gzip bytes of the newest rotated binary-log file, if one was recorded.
std::optional<std::string> NewestRotated(LogAdmin::Impl& im) {
  const int64_t seq = im.node.STATSEQ.load();
  if (seq <= 0) return std::nullopt;
  auto stat = im.store.Get(key::KeyLevel1.StatKey(seq));
  if (!stat.ok() || stat->size() < 12) return std::nullopt;
  auto f = im.files.ReadRotated(pimo::BytesToInt32(std::string_view(*stat).substr(8, 4)));
  if (!f.ok()) return std::nullopt;
  return std::move(*f);
}

// A record applied to a key: its value, or none for a delete.
struct KeyState {
  std::optional<std::string> value;
  bool counter = false;  // written by a counter record (never moved back)
};
}  // namespace

LogAdmin::Recovery LogAdmin::RecoverTail() {
  std::unique_lock l(commitMu_);
  Impl& im = *impl_;
  Recovery out;
  // Once the store agrees with the log's tail (or nothing could be compared,
  // the old rule), every record logged so far counts as held.
  struct RaiseFloor {
    Impl& im;
    ~RaiseFloor() {
      const int64_t f = im.files.LastTime() + 1;
      int64_t cur = im.heldFloor.load();
      while (f > cur && !im.heldFloor.compare_exchange_weak(cur, f)) {
      }
    }
  } raiseFloor{im};
  // The recent files, oldest first, inflated. A torn tail (a crash during an
  // append) ends a file's walk; what precedes it counts.
  std::vector<std::string> files;
  if (auto rotated = NewestRotated(im)) {
    std::string data;
    if (Error e = util::UnGzip(*rotated, &data, im.cfg.maxInflated)) {
      im.Err("recovery: newest rotated binary log unreadable: ", e.text());
    } else {
      files.push_back(std::move(data));
    }
  }
  {
    auto live = im.files.ReadLiveGzip();
    std::string data;
    Error e = live.ok() ? util::UnGzip(*live, &data, im.cfg.maxInflated) : live.error();
    if (e) {
      // Nothing can be compared: leave everything as it is.
      im.Err("recovery: binary log unreadable: ", e.text());
      return out;
    }
    files.push_back(std::move(data));
  }
  std::set<int64_t> logged;
  int64_t first = std::numeric_limits<int64_t>::max(), last = 0;
  for (const std::string& data : files) {
    (void)WalkRecords(data, [&](std::string_view rec) {
      const int64_t t = pimo::BytesToInt64(rec.substr(4, 8));
      const int64_t txid = pimo::BytesToInt64(rec.substr(12, 8));
      if (logged.insert(txid).second) out.txids.push_back(txid);
      first = std::min(first, t);
      last = std::max(last, t);
      return true;
    });
  }
  const int64_t window = im.cfg.recoverWindowSeconds * kNanos;

  // 1. The coordinator's own commits: stored with their back-log record,
  // then logged. A record whose batch the recent files lack was stopped
  // between the two; one older than those files was logged in an older file
  // (logging it again would replay an old batch after newer ones).
  std::vector<batchLog> missing;
  if (auto keys = im.store.KeysPrefix(key::KeyLevel1.BackKey("")); keys.ok()) {
    for (const std::string& k : *keys) {
      auto v = im.store.Get(k);
      if (!v.ok()) continue;
      auto r = ParseBack(*v);
      if (!r.ok()) continue;  // the start's back-log replay drops it
      PonBean pb;
      if (util::TDecode(r->bean, pb) || logged.count(pb.Txid)) continue;
      if (first != std::numeric_limits<int64_t>::max() && r->ctime < first) continue;
      const int64_t t =
          pb.__isset.Pbtime && pb.Pbtime.size() == 8 ? pimo::BytesToInt64(pb.Pbtime) : r->ctime;
      missing.push_back(batchLog{pb.__isset.Batch ? pb.Batch : BatchPacket(), pb.Txid, t});
    }
  }
  // In commit-time order (the order of the store writes is not known).
  std::sort(missing.begin(), missing.end(),
            [](const batchLog& a, const batchLog& b) { return a.timenano < b.timenano; });
  std::vector<batchLog> appended;
  for (batchLog& b : missing) {
    if (Error e = writeBatch(b.timenano, b.txid, b.batch)) {
      im.Err("recovery: commit ", b.txid, " not logged: ", e.text());
      continue;
    }
    im.Warn("recovery: commit ", b.txid, " stored but not logged, logged now");
    out.txids.push_back(b.txid);
    out.logged++;
    last = std::max(last, b.timenano);
    appended.push_back(std::move(b));
  }

  // 2. Every other commit is logged, then stored: the newest logged state of
  // each key of the recent tail is what the store must hold.
  std::map<std::string, KeyState> newest;
  auto apply = [&](int64_t t, const BatchPacket& bp) {
    if (t < last - window) return;
    const bool counter = IsCounterBatch(bp);
    for (const auto& [k, v] : bp.Kvmap) {
      // Deletion records of the index cleanup leave the store without a log
      // record: never brought back.
      if (k.starts_with(key::KeyLevel3.SeqForDel(""))) continue;
      newest[k] = KeyState{v, counter};
    }
    for (const auto& k : bp.Dels) newest[k] = KeyState{std::nullopt, false};
  };
  for (const std::string& data : files) {
    (void)WalkRecords(data, [&](std::string_view rec) {
      if (pimo::BytesToInt64(rec.substr(4, 8)) < last - window) return true;
      auto bl = parseToBatchLog(rec);
      if (bl) apply(bl->timenano, bl->batch);
      return true;
    });
  }
  for (const batchLog& b : appended) apply(b.timenano, b.batch);
  std::map<std::string, std::string> puts;
  std::vector<std::string> dels;
  for (const auto& [k, st] : newest) {
    auto cur = im.store.Get(k);
    if (!st.value) {
      if (cur.ok()) dels.push_back(k);
      continue;
    }
    if (cur.ok()) {
      if (k.starts_with(kRowKeyPrefix)) {
        auto d = decodeDataBeen(*cur);
        if (d.ok() && d->Value == *st.value) continue;
      } else if (*cur == *st.value) {
        continue;
      } else if (st.counter && cur->size() == 8 &&
                 pimo::BytesToInt64(*cur) >= pimo::BytesToInt64(*st.value)) {
        continue;  // concurrent counter writes may be logged out of order
      }
    }
    puts[k] = *st.value;
  }
  if (puts.empty() && dels.empty()) return out;
  auto stored = transfer(puts, true, nullptr, im.node);
  if (!stored.ok()) {
    im.Err("recovery: ", stored.error().text());
    return out;
  }
  if (Error e = im.store.Batch(*stored, dels)) {
    im.Err("recovery: store write failed: ", e.text());
    return out;
  }
  out.restored = static_cast<int>(puts.size() + dels.size());
  im.Warn("recovery: ", out.restored, " keys of the binary log's tail written into the store");
  return out;
}

// ---- cache log

namespace {
Error WriteCacheLogUnlocked(LogAdmin::Impl& im, const PonBean& pb) {
  BatchPacket empty;
  auto packet = EncodeBatchPacket(pb.__isset.Batch ? pb.Batch : empty);
  if (!packet.ok()) return packet.error();
  const int64_t t = im.node.TimeNano();
  std::string body;
  const std::string block = pimo::SnappyEncode(*packet);
  body.reserve(kCacheHead + block.size());
  stub::AppendBE64(body, static_cast<uint64_t>(t));
  stub::AppendBE64(body, static_cast<uint64_t>(pb.Txid));
  body.append(block);
  return im.files.AppendCache(body, pb.Txid, t);
}
}  // namespace

Error LogAdmin::WriteCacheLog(const PonBean& pb) {
  std::shared_lock l(commitMu_);
  return WriteCacheLogUnlocked(*impl_, pb);
}

Error LogAdmin::commitOrCache(int64_t time, const PonBean& pb) {
  // The state is read and the commit cached in one hold of the shared side:
  // released in between, the replay that precedes RUN could run there, and a
  // record cached after it would stay in the cache log of a running node.
  std::shared_lock l(commitMu_);
  FAILPOINT("peer-commit-write");
  if (!impl_->node.IsREADY()) return WritePonBeanUnlocked(*this, time, pb);
  return WriteCacheLogUnlocked(*impl_, pb);
}

namespace {

// One record of the cache log: "||||", i64 time, i64 txid, a Snappy block.
struct CacheRecord {
  int64_t t = 0;
  int64_t txid = 0;
  std::string_view block;
  size_t len = 0;  // the whole record, marker included
};

// The record at the start of rest; an error when it is cut short or its block
// cannot be walked.
Result<CacheRecord> ReadCacheRecord(std::string_view rest) {
  if (rest.size() < log::STEP.size() + kCacheHead || rest.substr(0, 4) != log::STEP) {
    return Error::Text("record cut short");
  }
  CacheRecord r;
  r.t = pimo::BytesToInt64(rest.substr(4, 8));
  r.txid = pimo::BytesToInt64(rest.substr(12, 8));
  std::string_view blockStart = rest.substr(log::STEP.size() + kCacheHead);
  auto blen = pimo::SnappyBlockLen(blockStart);
  if (!blen.ok()) return blen.error();
  r.block = blockStart.substr(0, *blen);
  r.len = log::STEP.size() + kCacheHead + *blen;
  return r;
}

// How far the replay of the cache log got, kept in the store (CacheReplay) so
// that a replay cut short by a crash neither loses nor repeats a record:
//   u8 phase, i64 time, i64 txid (the record), i64 rotations recorded when the
//   phase began (node.STATSEQ).
// Phase kLogging is written before the record's binary-log write: the write
// may have happened. Phase kDone goes into the store in the same atomic write
// as the record's batch: the record and every one before it are replayed.
struct ReplayMark {
  uint8_t phase = 0;
  int64_t t = 0;
  int64_t txid = 0;
  int64_t rotations = 0;
};
constexpr uint8_t kLogging = 1;
constexpr uint8_t kDone = 2;

std::string EncodeMark(const ReplayMark& m) {
  std::string v(1, static_cast<char>(m.phase));
  stub::AppendBE64(v, static_cast<uint64_t>(m.t));
  stub::AppendBE64(v, static_cast<uint64_t>(m.txid));
  stub::AppendBE64(v, static_cast<uint64_t>(m.rotations));
  return v;
}

std::optional<ReplayMark> ReadMark(KVStore& store) {
  auto v = store.Get(key::KeyLevel1.CacheReplay());
  if (!v.ok() || v->size() != 25) return std::nullopt;
  ReplayMark m;
  m.phase = static_cast<uint8_t>((*v)[0]);
  m.t = pimo::BytesToInt64(std::string_view(*v).substr(1, 8));
  m.txid = pimo::BytesToInt64(std::string_view(*v).substr(9, 8));
  m.rotations = pimo::BytesToInt64(std::string_view(*v).substr(17, 8));
  if (m.phase != kLogging && m.phase != kDone) return std::nullopt;
  return m;
}

// Whether the binary log holds the record (t, txid): in the live file, or in a
// file rotated after `rotations` rotations were recorded (only those can have
// received it since). Read only after a crash interrupted a replay.
Result<bool> BinLogHolds(LogAdmin::Impl& im, int64_t t, int64_t txid, int64_t rotations) {
  auto holds = [&](std::string_view gz) -> Result<bool> {
    std::string data;
    if (Error e = util::UnGzip(gz, &data, im.cfg.maxInflated)) return e;
    bool found = false;
    Error frame = WalkRecords(data, [&](std::string_view rec) {
      found = pimo::BytesToInt64(rec.substr(4, 8)) == t &&
              pimo::BytesToInt64(rec.substr(12, 8)) == txid;
      return !found;
    });
    if (found) return true;
    if (frame) return frame;
    return false;
  };
  auto live = im.files.ReadLiveGzip();
  if (!live.ok()) return live.error();
  auto r = holds(*live);
  if (!r.ok() || *r) return r;
  // rotations comes from the store: rotations are numbered from 1, so a
  // damaged count below that names no file (and must not make the walk long).
  for (int64_t i = im.node.STATSEQ.load(); i > std::max<int64_t>(rotations, 0); --i) {
    auto stat = im.store.Get(key::KeyLevel1.StatKey(i));
    if (!stat.ok() || stat->size() < 12) continue;  // not recorded: nothing was handed to it
    auto f = im.files.ReadRotated(pimo::BytesToInt32(std::string_view(*stat).substr(8, 4)));
    if (!f.ok()) continue;
    r = holds(*f);
    if (!r.ok() || *r) return r;
  }
  return false;
}

}  // namespace

Error LogAdmin::LoadCacheLog(const std::function<void()>& thenUnderLock,
                             const std::function<void(const Error&)>& onFailure) {
  std::unique_lock l(commitMu_);
  Impl& im = *impl_;
  const std::string markKey = key::KeyLevel1.CacheReplay();
  // Replays records in order; reports how far it got. A record cut short (a
  // crash while caching) ends the part: it is dropped with what follows.
  auto replay = [&](std::string_view d) -> LogFiles::Replayed {
    // A replay that a crash interrupted left its mark on a record of these
    // bytes: the records before it are replayed, and it may be.
    const std::optional<ReplayMark> mark = ReadMark(im.store);
    size_t markAt = std::string_view::npos;
    if (mark) {
      for (size_t p = 0; p < d.size();) {
        auto r = ReadCacheRecord(d.substr(p));
        if (!r.ok()) break;
        if (r->t == mark->t && r->txid == mark->txid) {
          markAt = p;
          break;
        }
        p += r->len;
      }
    }
    size_t pos = markAt == std::string_view::npos ? 0 : markAt;
    while (pos < d.size()) {
      std::string_view rest = d.substr(pos);
      auto rec = ReadCacheRecord(rest);
      if (!rec.ok()) {
        im.Err("cache log: record at ", pos, " cut short or unreadable (", rec.error().text(),
               "), ", rest.size(), " bytes dropped");
        break;
      }
      const int64_t t = rec->t;
      const int64_t txid = rec->txid;
      const size_t recLen = rec->len;
      bool logged = false;
      if (pos == markAt) {
        if (mark->phase == kDone) {
          pos += recLen;
          continue;
        }
        auto held = BinLogHolds(im, t, txid, mark->rotations);
        if (!held.ok()) {
          im.Err("cache log replay of ", txid, ": binary log unreadable: ", held.error().text());
          return {pos, held.error()};
        }
        logged = *held;
      }
      bool pulledAlready;
      {
        std::lock_guard p(im.pulledMu);
        pulledAlready = im.pulledTx.count(txid) > 0;
      }
      if (pulledAlready) {
        pos += recLen;
        continue;
      }
      auto packet = pimo::SnappyDecode(rec->block);
      Result<BatchPacket> bp = packet.ok() ? DecodeBatchPacket(*packet) : packet.error();
      if (!bp.ok()) {
        im.Err("cache log: record ", txid, " skipped: ", Code(sys::ERR_LOADLOG).text());
        pos += recLen;
        continue;
      }
      // A cached counter broadcast never moves a stored counter back.
      if (IsCounterBatch(*bp)) {
        const auto& [k, v] = *bp->Kvmap.begin();
        auto cur = im.store.Get(k);
        if (cur.ok() && cur->size() == 8 && pimo::BytesToInt64(*cur) >= pimo::BytesToInt64(v)) {
          pos += recLen;
          continue;
        }
      }
      PonBean pb;
      pb.Txid = txid;
      pb.Batch = std::move(*bp);
      pb.__isset.Batch = true;
      const int64_t rotations = im.node.STATSEQ.load();
      if (!logged) {
        if (Error e = im.store.Put(markKey, EncodeMark({kLogging, t, txid, rotations}))) {
          im.Err("cache log replay of ", txid, " failed: ", e.text());
          return {pos, e};
        }
        FAILPOINT("cache-replay-before-binlog");
        if (Error e = writeBatch(t, txid, pb.Batch)) {
          im.Err("cache log replay of ", txid, " failed: ", e.text());
          return {pos, e};
        }
      }
      FAILPOINT("cache-replay-after-binlog");
      std::pair<std::string, std::string> done{markKey, EncodeMark({kDone, t, txid, rotations})};
      if (Error e = WriteToStore(im, pb, t, &done)) {
        im.Err("cache log replay of ", txid, " failed: ", e.text());
        return {pos, e};
      }
      FAILPOINT("cache-replay-after-store");
      if (applied) applied(txid);  // a later resend of it is refused
      pos += recLen;
    }
    return {d.size(), Error()};
  };
  if (Error e = im.files.ReplayCache(replay)) {
    if (onFailure) onFailure(e);
    return e;
  }
  {
    std::lock_guard p(im.pulledMu);
    im.pulledTx.clear();
  }
  if (thenUnderLock) thenUnderLock();
  return Error();
}

// ---- applying binary-log data

namespace {
int64_t EndTimeSeconds(const std::string& text) {
  if (text.empty()) return 0;
  auto tp = util::TimeStrToTime(text);
  if (!tp.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(tp->time_since_epoch()).count();
}

struct ApplyMode {
  bool forced = false;
  int64_t limit = 0;
  bool fromPeer = false;
};

// The txids of this node's own binary-log records: the whole live log, and the
// newest rotated file too when the live log does not reach back to second
// `from`. A peer may log a transaction later than this node did (a resend, a
// cache-log replay), so its copy can fall inside the overlap while this node's
// own record of it lies before: the set is not cut at the overlap. Each txid
// with the times it was logged at.
std::unordered_multimap<int64_t, int64_t> OwnLoggedTxids(LogAdmin::Impl& im, int64_t from) {
  std::unordered_multimap<int64_t, int64_t> out;
  bool reachesBack = false;
  auto walk = [&](std::string_view data) {
    (void)WalkRecords(data, [&](std::string_view rec) {
      const int64_t t = pimo::BytesToInt64(rec.substr(4, 8));
      if (t / kNanos < from) reachesBack = true;
      out.emplace(pimo::BytesToInt64(rec.substr(12, 8)), t);
      return true;
    });
  };
  auto live = im.files.ReadLiveGzip();
  std::string data;
  if (live.ok() && !util::UnGzip(*live, &data, im.cfg.maxInflated)) walk(data);
  if (!reachesBack) {
    if (auto rotated = NewestRotated(im)) {
      std::string older;
      if (!util::UnGzip(*rotated, &older, im.cfg.maxInflated)) walk(older);
    }
  }
  return out;
}

Error ApplyGz(LogAdmin& vk, LogAdmin::Impl& im, std::atomic<int64_t>& syncCount,
              std::string_view gz, const std::string& endTime, ApplyMode m) {
  // A peer's log is applied from the newest record the store holds.
  const int64_t T = (m.fromPeer ? vk.NewestHeld().first : im.files.LastTime()) / kNanos;
  const int64_t E = EndTimeSeconds(endTime);
  std::string data;
  if (Error e = util::UnGzip(gz, &data, im.cfg.maxInflated)) return e;
  Error stop;
  bool lastBad = false, refused = false;
  int64_t applied = 0;
  std::optional<std::unordered_multimap<int64_t, int64_t>> mine;  // read when first needed
  Error frame = WalkRecords(data, [&](std::string_view rec) {
    const int64_t t = pimo::BytesToInt64(rec.substr(4, 8)) / kNanos;
    if (!m.forced && t + im.cfg.overlapSeconds < T) return true;
    if (E > 0 && t > E) return false;
    if (m.forced && m.limit > 0 && applied > m.limit) return false;
    if (m.fromPeer) {
      // A record of the overlap that this node logged and stored itself is in
      // place already; applying it again would put an old batch over newer
      // ones that the peer lacks (a commit of this node's that never got
      // out). One it logged but whose store write failed is applied.
      if (!mine) mine = OwnLoggedTxids(im, T - im.cfg.overlapSeconds - im.cfg.recoverWindowSeconds);
      const int64_t txid = pimo::BytesToInt64(rec.substr(12, 8));
      bool held = false;
      for (auto [it, end] = mine->equal_range(txid); it != end && !held; ++it) {
        held = vk.holds(it->second, txid);
      }
      if (held) {
        {
          std::lock_guard p(im.pulledMu);
          im.pulledTx.insert(txid);
        }
        if (vk.applied) vk.applied(txid);
        return true;
      }
    }
    auto bl = parseToBatchLog(rec);
    if (!bl) {
      im.Err("record ", pimo::BytesToInt64(rec.substr(12, 8)),
             " unreadable: ", Code(sys::ERR_LOADLOG).text());
      lastBad = true;
      return true;
    }
    if (!m.fromPeer) {
      bool ok = true;
      for (const auto& [k, v] : bl->batch.Kvmap) ok = ok && ImportPutAllowed(k);
      for (const auto& k : bl->batch.Dels) ok = ok && ImportDelAllowed(k);
      if (!ok) {
        im.Err("import: record ", bl->txid,
               " refused, a key outside the table data: ", Code(sys::ERR_LOADLOG).text());
        refused = true;
        return true;
      }
    }
    if (Error e = ApplyRecord(vk, im.files, rec, *bl)) {
      stop = e;
      return false;
    }
    if (m.fromPeer) {
      std::lock_guard p(im.pulledMu);
      im.pulledTx.insert(bl->txid);
    }
    ++applied;
    syncCount.fetch_add(1);
    lastBad = false;
    return true;
  });
  if (stop) return stop;
  if (frame) {
    im.Err("binary-log data: bad record framing: ", frame.text());
    return frame;
  }
  if (lastBad || refused) return Code(sys::ERR_LOADLOG);
  return Error();
}
}  // namespace

Error LogAdmin::parseGzfile(std::string_view gz, const std::string& endTime, bool fromPeer) {
  return ApplyGz(*this, *impl_, syncCount_, gz, endTime, ApplyMode{false, 0, fromPeer});
}

Error LogAdmin::ForcedCoverageParseGzfile(std::string_view gz, const std::string& endTime,
                                          int64_t limit) {
  return ApplyGz(*this, *impl_, syncCount_, gz, endTime, ApplyMode{true, limit, false});
}

// ---- catch-up, answering side

namespace {
LogDataBean Answer2() {
  LogDataBean a;
  a.Type = 2;
  return a;
}
}  // namespace

void LogAdmin::ServePullData(int64_t requester, int64_t id, const LogDataBean& req) {
  if (req.Type != 1) return;
  if (!req.__isset.FBean) {
    (void)sendBinFile(id, req.LastTime, req.Txid, requester);
    return;
  }
  if (!impl_->peers) return;
  LogDataBean ans = Answer2();
  {
    std::lock_guard l(impl_->outMu);
    auto it = impl_->outgoing.find(requester);
    const int64_t off = req.FBean.Size;
    if (it == impl_->outgoing.end() || it->second.statKey != req.FBean.StatKey || off <= 0 ||
        static_cast<uint64_t>(off) >= it->second.body.size()) {
      ans.NotNull = true;  // the failure answer
    } else {
      Impl::Outgoing& o = it->second;
      const size_t n = std::min(impl_->cfg.transferChunk, o.body.size() - static_cast<size_t>(off));
      ans.FBean.Filename = o.filename;
      ans.FBean.Size = static_cast<int64_t>(o.body.size());
      ans.FBean.Body = o.body.substr(static_cast<size_t>(off), n);
      ans.FBean.StatKey = o.statKey;
      ans.__isset.FBean = true;
      ans.HasNext = o.statKey != 0;
      ans.NotNull = true;
      if (static_cast<size_t>(off) + n == o.body.size()) impl_->outgoing.erase(it);
    }
  }
  if (Error e = impl_->peers->Answer(requester, id, ans)) {
    impl_->Err("send BinFile error >> ", e.text());
  }
}

Error LogAdmin::sendBinFile(int64_t id, int64_t lastTime, int64_t txid, int64_t requester) {
  Impl& im = *impl_;
  if (!im.peers) return Code(sys::ERR_NODE_NOFOUND);
  im.Info("send BinFile >>", id, " ,", lastTime, " ,", txid, " ,", requester);
  LogDataBean ans = Answer2();
  auto withBody = [&](std::string body, std::string filename, int64_t statKey) {
    ans.FBean.Filename = std::move(filename);
    ans.FBean.Size = static_cast<int64_t>(body.size());
    ans.FBean.StatKey = statKey;
    ans.HasNext = statKey != 0;
    ans.NotNull = true;
    ans.__isset.FBean = true;
    if (body.size() > im.cfg.transferChunk) {
      // The rest goes in pieces on request; keep the body until then.
      ans.FBean.Body = body.substr(0, im.cfg.transferChunk);
      std::lock_guard l(im.outMu);
      im.outgoing[requester] = Impl::Outgoing{statKey, ans.FBean.Filename, std::move(body)};
    } else {
      ans.FBean.Body = std::move(body);
      std::lock_guard l(im.outMu);
      im.outgoing.erase(requester);
    }
  };
  LogFiles::Num num = im.files.FileAfter(lastTime + 1);
  if (num.err) {
    ans.NotNull = true;
  } else if (num.fileNum > 0) {
    im.Info("fileNum >>", num.fileNum);
    auto bytes = im.files.ReadRotated(num.fileNum);
    if (!bytes.ok()) {
      im.Err("send BinFile error >> ", bytes.error().text());
      ans.NotNull = true;
    } else {
      withBody(std::move(*bytes), "binlog_" + std::to_string(num.fileNum) + ".vsk.gz", num.time);
    }
  } else {
    im.Info("fileNum >>0");
    const int64_t myTxid = im.files.LastTxid();
    const int64_t myTime = im.files.LastTime();
    if (myTxid > 0) {
      im.Info("local  Txid>> ", myTxid, " | reqtxid >> ", txid);
      im.Info("lo lasttime>> ", myTime, " | reqlastTime >> ", lastTime);
      // Not "<": after a rotated file the puller asks from that file's
      // rotation time, which is the time of the live log's first record.
      if (txid != myTxid && lastTime <= myTime) {
        auto live = im.files.ReadLiveGzip();
        if (!live.ok()) {
          im.Err("send BinFile error >> ", live.error().text());
          ans.NotNull = true;
        } else {
          withBody(std::move(*live), "", 0);
        }
      }
    }
  }
  Error e = im.peers->Answer(requester, id, ans);
  if (e) im.Err("send BinFile error >> ", e.text());
  return e;
}

// ---- catch-up, requesting side

std::pair<int64_t, int64_t> LogAdmin::NewestHeld() {
  Impl& im = *impl_;
  const int64_t last = im.files.LastTime();
  const int64_t lastTx = im.files.LastTxid();
  // Never past a record whose store write failed: a newer record (a
  // coordinator's clock may run ahead) would make the catch-up skip it by age.
  const int64_t unheld = im.OldestUnmarked();
  if (last == 0 || (last < unheld && holds(last, lastTx))) return {last, lastTx};
  // Rare (after a failed store write): the newest held record of the recent
  // files before the oldest one not held.
  std::pair<int64_t, int64_t> best{0, 0};
  auto walk = [&](std::string_view gz) {
    std::string data;
    if (util::UnGzip(gz, &data, im.cfg.maxInflated)) return;
    (void)WalkRecords(data, [&](std::string_view rec) {
      const int64_t t = pimo::BytesToInt64(rec.substr(4, 8));
      const int64_t tx = pimo::BytesToInt64(rec.substr(12, 8));
      if (t > best.first && t < unheld && holds(t, tx)) best = {t, tx};
      return true;
    });
  };
  if (auto live = im.files.ReadLiveGzip(); live.ok()) walk(*live);
  if (best.first == 0) {
    if (auto rotated = NewestRotated(im)) walk(*rotated);
  }
  // None in those files: just before the unheld one.
  if (best.first == 0 && unheld != std::numeric_limits<int64_t>::max()) return {unheld - 1, 0};
  return best;
}

bool LogAdmin::pullData(int64_t peer) {
  std::lock_guard l(impl_->mux);
  Error e = _pullData(peer, 0);
  if (e) {
    impl_->Err("pullData ", peer, " failed: ", e.text());
    return false;
  }
  return true;
}

Error LogAdmin::_pullData(int64_t peer, int64_t from) {
  Impl& im = *impl_;
  im.Info("pullData:", im.node.UUID.load(), " ,uuid>> ", peer);
  struct End {
    Impl& im;
    int64_t peer;
    ~End() { im.Warn("pullData end << ", peer); }
  } end{im, peer};
  if (!im.peers) return Code(sys::ERR_NODE_NOFOUND);
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(im.node.opt.WaitTimeout);
  for (;;) {
    // From the newest record the store holds: one logged whose store write
    // failed is not taken for had (the peer would answer that nothing is new).
    const auto [heldTime, heldTxid] = NewestHeld();
    LogDataBean req;
    req.Type = 1;
    req.LastTime = from > 0 ? from : heldTime;
    req.Txid = heldTxid;
    auto ans = im.peers->Request(peer, req, wait);
    if (!ans.ok()) return ans.error();
    if (!ans->__isset.FBean) {
      return ans->NotNull ? Code(sys::ERR_SYNCDATA) : Error();
    }
    FileBean fb = std::move(ans->FBean);
    const bool hasNext = ans->HasNext;
    // A body larger than one answer arrives in pieces.
    if (fb.Size < 0 || static_cast<uint64_t>(fb.Size) > im.cfg.maxInflated ||
        fb.Body.size() > static_cast<uint64_t>(fb.Size)) {
      im.Err("pullData: file of ", fb.Size, " bytes refused");
      return Code(sys::ERR_SYNCDATA);
    }
    while (fb.Body.size() < static_cast<size_t>(fb.Size)) {
      LogDataBean more;
      more.Type = 1;
      more.FBean.StatKey = fb.StatKey;
      more.FBean.Size = static_cast<int64_t>(fb.Body.size());
      more.__isset.FBean = true;
      auto piece = im.peers->Request(peer, more, wait);
      if (!piece.ok()) return piece.error();
      if (!piece->__isset.FBean || piece->FBean.StatKey != fb.StatKey ||
          piece->FBean.Size != fb.Size || piece->FBean.Body.empty() ||
          piece->FBean.Body.size() > static_cast<size_t>(fb.Size) - fb.Body.size()) {
        im.Err("pullData: piece at ", fb.Body.size(), " of ", fb.Size, " refused");
        return Code(sys::ERR_SYNCDATA);
      }
      fb.Body.append(piece->FBean.Body);
    }
    im.Info("ldb.FBean.Body.len >>", fb.Body.size());
    if (Error e = parseGzfile(fb.Body, "", true)) return e;
    if (!hasNext) return Error();
    from = fb.StatKey;
  }
}

}  // namespace vask::level1
