// vask_load: the load tool of the client service. It logs in over the client
// protocol (Thrift compact, unframed, plain TCP or TLS), one connection per
// thread, creates its table when missing, runs one operation (or a mix) with a
// chosen number of connections and requests or seconds, and prints operations
// per second, latency percentiles and the errors by answer.
//
//   vask_load -addr 127.0.0.1:3434 -user load -op insert -c 50 -n 200000
//   vask_load ... -op selectbyid -c 200 -t 10 -size 400 -idx 2
//   vask_load ... -op selectbyid -c 50 -t 10 -pipeline 16
//       each connection keeps 16 calls in flight: it sends 16 calls in one
//       write, then reads their 16 answers (in order), and so on
//   vask_load ... -compare 1,50,200 -ops insert,selectbyid -t 5
//       the same work over the client service and through the table API of a
//       stand-alone node in this process, side by side, with the ratio (with
//       -pipeline only the client side pipelines: in process every caller
//       makes one call at a time)
//   vask_load ... -hold 1000 -pid <node pid>
//       1,000 connections open at once, each logged in, then Ping and
//       SelectById on every one; the node's memory before, with all open and
//       after (read from /proc/<pid>/status)
//
// Each run prints the CPU time per answered request of this process and, with
// -pid, of the node (from /proc/<pid>/stat).
//
// The password comes from -password or, kept off the command line, from the
// environment variable VASK_PASSWORD. With -tls the server's certificate is
// checked against -cafile (for a node's own generated certificate: its
// server.crt); -insecure skips the check.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "level1/cluster_fixture.h"
#include "level2/init.h"
#include "level2/level2.h"
#include "pimo/pool/gopool.h"
#include "vkcli/Icli.h"
#include "vkcli/vkcli_types.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace idl = vask::vkcli::idl;
namespace at = apache::thrift;

// ---------------------------------------------------------------------------
// Settings

enum class Op { Insert, SelectById, SelectByIdx, Update, Delete };
constexpr int kOps = 5;
const char* const kOpNames[kOps] = {"insert", "selectbyid", "selectbyidx", "update", "delete"};

std::optional<Op> ParseOp(const std::string& s) {
  for (int i = 0; i < kOps; i++) {
    if (s == kOpNames[i]) return static_cast<Op>(i);
  }
  return std::nullopt;
}

struct Config {
  std::string host = "127.0.0.1";
  int port = 0;
  bool tls = false;
  std::string cafile;
  bool insecure = false;
  std::string user;
  std::string password;
  int conns = 50;
  int64_t requests = 100000;
  double seconds = 0;  // > 0: run for this long instead of `requests`
  std::string op = "insert";
  std::map<Op, int> mix = {
      {Op::Insert, 2}, {Op::SelectById, 5}, {Op::SelectByIdx, 2}, {Op::Update, 1}};
  int size = 100;       // bytes of the data column
  int idx = 1;          // indexed columns i0 .. i<idx-1>
  int64_t preload = 0;  // rows written before a read/update/delete run (0: automatic)
  std::string table = "vask_load";
  bool drop = false;      // drop the table first
  int timeoutMs = 30000;  // connect, send and receive time-out of the client
  int pipeline = 1;       // calls in flight per connection (client side only)
  // -compare
  std::vector<int> compare;
  std::vector<std::string> compareOps = {"insert", "selectbyid"};
  bool inproc = false;  // one run through the table API only
  // -hold
  int hold = 0;
  int pid = 0;
};

[[noreturn]] void Usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "vask_load: %s\n", why);
  std::fprintf(stderr,
               "usage: vask_load -addr HOST:PORT -user NAME [-password PW | env VASK_PASSWORD]\n"
               "  [-tls (-cafile CRT | -insecure)] [-c CONNS] [-n REQUESTS | -t SECONDS]\n"
               "  [-op insert|selectbyid|selectbyidx|update|delete|mix] [-mix op=w,...]\n"
               "  [-size BYTES] [-idx N] [-preload ROWS] [-table NAME] [-drop] [-timeout MS]\n"
               "  [-pipeline DEPTH]\n"
               "  [-compare C1,C2,... [-ops op,...]] [-inproc] [-hold N] [-pid PID]\n");
  std::exit(2);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

int64_t Number(const std::string& s, const char* what, int64_t min) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < min) {
    std::string m = std::string("bad value for ") + what + ": " + s;
    Usage(m.c_str());
  }
  return v;
}

Config Parse(int argc, char** argv) {
  Config c;
  bool needAddr = true;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "-addr" || a == "-h") {
      const std::string v = value();
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) Usage("-addr takes HOST:PORT");
      c.host = colon == 0 ? "127.0.0.1" : v.substr(0, colon);
      c.port = static_cast<int>(Number(v.substr(colon + 1), "port", 1));
      needAddr = false;
    } else if (a == "-tls") {
      c.tls = true;
    } else if (a == "-cafile") {
      c.cafile = value();
    } else if (a == "-insecure") {
      c.insecure = true;
    } else if (a == "-user" || a == "-u") {
      c.user = value();
    } else if (a == "-password" || a == "-p") {
      c.password = value();
    } else if (a == "-c") {
      c.conns = static_cast<int>(Number(value(), "-c", 1));
    } else if (a == "-n") {
      c.requests = Number(value(), "-n", 1);
    } else if (a == "-t") {
      c.seconds = static_cast<double>(Number(value(), "-t", 1));
    } else if (a == "-op") {
      c.op = value();
    } else if (a == "-mix") {
      c.mix.clear();
      for (const std::string& kv : Split(value(), ',')) {
        const size_t eq = kv.find('=');
        auto op = ParseOp(kv.substr(0, eq));
        if (eq == std::string::npos || !op) Usage("-mix takes op=weight,...");
        int w = static_cast<int>(Number(kv.substr(eq + 1), "-mix weight", 0));
        if (w > 0) c.mix[*op] = w;
      }
      if (c.mix.empty()) Usage("-mix has no weight above 0");
    } else if (a == "-size") {
      c.size = static_cast<int>(Number(value(), "-size", 0));
    } else if (a == "-idx") {
      c.idx = static_cast<int>(Number(value(), "-idx", 0));
    } else if (a == "-preload") {
      c.preload = Number(value(), "-preload", 1);
    } else if (a == "-table") {
      c.table = value();
    } else if (a == "-drop") {
      c.drop = true;
    } else if (a == "-timeout") {
      c.timeoutMs = static_cast<int>(Number(value(), "-timeout", 1));
    } else if (a == "-pipeline") {
      c.pipeline = static_cast<int>(Number(value(), "-pipeline", 1));
    } else if (a == "-compare") {
      for (const std::string& n : Split(value(), ',')) {
        c.compare.push_back(static_cast<int>(Number(n, "-compare", 1)));
      }
    } else if (a == "-ops") {
      c.compareOps = Split(value(), ',');
    } else if (a == "-inproc") {
      c.inproc = true;
    } else if (a == "-hold") {
      c.hold = static_cast<int>(Number(value(), "-hold", 1));
    } else if (a == "-pid") {
      c.pid = static_cast<int>(Number(value(), "-pid", 1));
    } else if (a == "-help" || a == "--help") {
      Usage(nullptr);
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (c.password.empty()) {
    if (const char* p = std::getenv("VASK_PASSWORD")) c.password = p;
  }
  if (!c.inproc) {
    if (needAddr) Usage("-addr is required");
    if (c.user.empty()) Usage("-user is required");
    if (c.tls && c.cafile.empty() && !c.insecure) {
      Usage("-tls needs -cafile (the server's certificate or its CA) or -insecure");
    }
  }
  if (c.op != "mix" && !ParseOp(c.op)) Usage("unknown -op");
  for (const std::string& o : c.compareOps) {
    if (!ParseOp(o)) Usage("unknown operation in -ops");
  }
  if (c.idx == 0 && (c.op == "selectbyidx" || c.mix.count(Op::SelectByIdx) != 0)) {
    if (c.op == "mix") {
      c.mix.erase(Op::SelectByIdx);
    } else {
      Usage("selectbyidx needs -idx 1 or more");
    }
  }
  return c;
}

// ---------------------------------------------------------------------------
// Latency: a log-linear histogram of nanoseconds, 32 buckets per power of two
// (about 3% resolution), mergeable across threads.

class Histogram {
 public:
  void Add(uint64_t ns) {
    counts_[Bucket(ns)]++;
    n_++;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); i++) counts_[i] += o.counts_[i];
    n_ += o.n_;
  }
  uint64_t Count() const { return n_; }
  // The value below which the fraction q of the samples lies (bucket middle).
  double Quantile(double q) const {
    if (n_ == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n_ - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); i++) {
      seen += counts_[i];
      if (seen >= rank) return (Low(i) + Low(i + 1)) / 2.0;
    }
    return Low(counts_.size());
  }

 private:
  static constexpr int kSub = 32;
  static size_t Bucket(uint64_t v) {
    if (v < 2 * kSub) return v;
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - 5;
    return 2 * kSub + (shift - 1) * kSub + ((v >> shift) - kSub);
  }
  static double Low(size_t i) {
    if (i < 2 * kSub) return static_cast<double>(i);
    const size_t shift = (i - 2 * kSub) / kSub + 1;
    const double sub = static_cast<double>((i - 2 * kSub) % kSub + kSub);
    return sub * static_cast<double>(uint64_t{1} << shift);
  }
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(2 * kSub + 58 * kSub, 0);
  uint64_t n_ = 0;
};

// ---------------------------------------------------------------------------
// The work: rows of one data column of `size` bytes and `idx` indexed columns
// i0 .. i<idx-1> whose values are unique per row ("<run>_<j>_<n>").

class Workload {
 public:
  Workload(const Config& c, std::string run) : c_(c), run_(std::move(run)) {
    data_.resize(static_cast<size_t>(c.size));
    std::mt19937 r(7);
    for (char& ch : data_) ch = static_cast<char>('a' + r() % 26);
  }
  const std::string& table() const { return c_.table; }
  int idx() const { return c_.idx; }

  std::map<std::string, std::string> Columns(int64_t n) const {
    std::map<std::string, std::string> cols;
    cols["data"] = data_;
    for (int j = 0; j < c_.idx; j++) cols["i" + std::to_string(j)] = IndexValue(j, n);
    return cols;
  }
  std::string IndexValue(int j, int64_t n) const {
    return run_ + "_" + std::to_string(j) + "_" + std::to_string(n);
  }
  // The data column of an update: same size, a different value.
  std::map<std::string, std::string> UpdateColumns(int64_t n) const {
    std::string d = data_;
    const std::string tag = std::to_string(n);
    d.replace(0, std::min(d.size(), tag.size()), tag.substr(0, std::min(d.size(), tag.size())));
    return {{"data", std::move(d)}};
  }
  // The table definition: every column, the indexed ones in Idx.
  std::map<std::string, std::string> DefColumns() const {
    std::map<std::string, std::string> cols = {{"data", ""}};
    for (int j = 0; j < c_.idx; j++) cols["i" + std::to_string(j)] = "";
    return cols;
  }
  std::map<std::string, int8_t> DefIdx() const {
    std::map<std::string, int8_t> idx;
    for (int j = 0; j < c_.idx; j++) idx["i" + std::to_string(j)] = 0;
    return idx;
  }

 private:
  const Config& c_;
  std::string run_;
  std::string data_;
};

// What one request came to: empty on success, else a short label of the
// failure ("ack 411", "exception: ...", "missing row", "transport: ...").
using Outcome = std::string;

// One request: its operation and arguments (n: the row's number for its
// index values; id: the row; value: an update's tag) and, for an insert, the
// id the answer gave.
struct Request {
  Op op = Op::Insert;
  int64_t n = 0;
  int64_t id = 0;
  int64_t value = 0;
  int64_t gotId = 0;
};

// One connection (or, in process, one caller) doing requests. Not shared
// between threads. Requests are sent (Send), pushed out together (Flush) and
// their answers read in the same order (Recv): over the client protocol
// several calls are then in flight on the connection; in process each
// request runs in its Recv, one at a time.
class Session {
 public:
  virtual ~Session() = default;
  // Opens the connection and logs in; an error text, empty when it worked.
  virtual std::string Open() = 0;
  virtual void Send(const Workload& w, const Request& r) = 0;
  virtual void Flush() {}
  virtual Outcome Recv(const Workload& w, Request& r) = 0;
  virtual Outcome Ping() = 0;
  // True when the last failure lost the connection (the runner opens it again).
  virtual bool Broken() const = 0;

  // One request on its own.
  Outcome Do(const Workload& w, Request& r) {
    Send(w, r);
    Flush();
    return Recv(w, r);
  }
};

// ---------------------------------------------------------------------------
// Over the client protocol.

// A long-lived connection must never run out of the transport's message-size
// budget (the buffered transport of the 0.17 runtime does not reset it per
// message by itself): reset it after each answer. While held, flush (which
// every generated send_* calls) writes nothing: the calls sent meanwhile go
// out together at Release.
class BufferedTransport : public at::transport::TBufferedTransport {
 public:
  using TBufferedTransport::TBufferedTransport;
  void ResetBudget() { resetConsumedMessageSize(); }
  void Hold() { held_ = true; }
  void Release() {
    held_ = false;
    TBufferedTransport::flush();
  }
  void flush() override {
    if (!held_) TBufferedTransport::flush();
  }

 private:
  bool held_ = false;
};

// Numbers the calls of a connection (the generated client sends every call
// with sequence id 0) and checks that each answer carries the number and the
// name of the call it answers, in order: an answer that is missing, extra or
// out of order fails the connection (counted as errors) instead of being
// taken for the answer of another call.
class SequencedProtocol : public at::protocol::TProtocolDecorator {
 public:
  using TProtocolDecorator::TProtocolDecorator;
  uint32_t writeMessageBegin_virt(const std::string& name, const at::protocol::TMessageType type,
                                  const int32_t /*seqid*/) override {
    const int32_t seq = ++sent_;
    pending_.push_back({seq, name});
    return TProtocolDecorator::writeMessageBegin_virt(name, type, seq);
  }
  uint32_t readMessageBegin_virt(std::string& name, at::protocol::TMessageType& type,
                                 int32_t& seqid) override {
    const uint32_t n = TProtocolDecorator::readMessageBegin_virt(name, type, seqid);
    if (pending_.empty()) {
      throw at::protocol::TProtocolException(at::protocol::TProtocolException::INVALID_DATA,
                                             "an answer to no call: " + name);
    }
    const auto want = pending_.front();
    pending_.pop_front();
    if (seqid != want.first || name != want.second) {
      throw at::protocol::TProtocolException(at::protocol::TProtocolException::INVALID_DATA,
                                             "answer " + name + " #" + std::to_string(seqid) +
                                                 " where " + want.second + " #" +
                                                 std::to_string(want.first) + " was due");
    }
    return n;
  }

 private:
  int32_t sent_ = 0;
  std::deque<std::pair<int32_t, std::string>> pending_;
};

class ClientSession : public Session {
 public:
  ClientSession(const Config& c, std::shared_ptr<at::transport::TSSLSocketFactory> tls)
      : c_(c), tls_(std::move(tls)) {}
  ~ClientSession() override { Close(); }

  std::string Open() override {
    Close();
    try {
      std::shared_ptr<at::transport::TSocket> sock;
      if (tls_) {
        sock = tls_->createSocket(c_.host, c_.port);
      } else {
        sock = std::make_shared<at::transport::TSocket>(c_.host, c_.port);
      }
      sock->setConnTimeout(c_.timeoutMs);
      sock->setRecvTimeout(c_.timeoutMs);
      sock->setSendTimeout(c_.timeoutMs);
      sock->setNoDelay(true);
      trans_ = std::make_shared<BufferedTransport>(sock, 8192);
      auto proto = std::make_shared<SequencedProtocol>(
          std::make_shared<at::protocol::TCompactProtocol>(trans_));
      client_ = std::make_unique<idl::IcliClient>(proto);
      trans_->open();
      idl::Ack ack;
      client_->Auth(ack, c_.user + "=" + c_.password);
      trans_->ResetBudget();
      if (!ack.ok) {
        Close();
        return "login refused (" + std::to_string(ack.errCode) + " " + ack.errorDesc + ")";
      }
      broken_ = false;
      failure_.clear();
      return "";
    } catch (const at::TException& e) {
      Close();
      return std::string("connect: ") + e.what();
    }
  }

  void Send(const Workload& w, const Request& r) override {
    if (!client_ || broken_) return;  // Recv says why
    try {
      trans_->Hold();
      switch (r.op) {
        case Op::Insert: {
          idl::TableBean tb;
          tb.__set_name(w.table());
          tb.__set_columns(w.Columns(r.n));
          client_->send_Insert(tb);
          break;
        }
        case Op::SelectById:
          client_->send_SelectById(w.table(), r.id);
          break;
        case Op::SelectByIdx:
          client_->send_SelectByIdx(w.table(), "i0", w.IndexValue(0, r.n));
          break;
        case Op::Update: {
          idl::TableBean tb;
          tb.__set_name(w.table());
          tb.__set_id(r.id);
          tb.__set_columns(w.UpdateColumns(r.value));
          client_->send_Update(tb);
          break;
        }
        case Op::Delete: {
          idl::TableBean tb;
          tb.__set_name(w.table());
          tb.__set_id(r.id);
          client_->send_Delete(tb);
          break;
        }
      }
    } catch (const at::TException& e) {
      Broke(std::string("transport: ") + e.what());
    }
  }

  void Flush() override {
    if (!client_ || broken_) return;
    try {
      trans_->Release();
    } catch (const at::TException& e) {
      Broke(std::string("transport: ") + e.what());
    }
  }

  Outcome Recv(const Workload& /*w*/, Request& r) override {
    return Call([&]() -> Outcome {
      switch (r.op) {
        case Op::Insert: {
          idl::AckBean a;
          client_->recv_Insert(a);
          r.gotId = a.seq;
          return AckOutcome(a);
        }
        case Op::SelectById:
        case Op::SelectByIdx: {
          idl::DataBean d;
          if (r.op == Op::SelectById) {
            client_->recv_SelectById(d);
          } else {
            client_->recv_SelectByIdx(d);
          }
          return d.id == r.id ? Outcome() : Outcome("missing row");
        }
        case Op::Update: {
          idl::AckBean a;
          client_->recv_Update(a);
          return AckOutcome(a);
        }
        case Op::Delete: {
          idl::AckBean a;
          client_->recv_Delete(a);
          return AckOutcome(a);
        }
      }
      return "unknown operation";
    });
  }

  Outcome Ping() override {
    return Call([&] {
      idl::Ack r;
      client_->Ping(r, 1);
      return r.ok ? Outcome() : Outcome("ack " + std::to_string(r.errCode));
    });
  }
  bool Broken() const override { return broken_; }

  // Table set-up over the client protocol (the session is open).
  std::string Setup(const Workload& w, bool drop) {
    try {
      idl::Ack a;
      if (drop) {
        client_->Drop(a, w.table());
        if (!a.ok && a.errCode != 411) return "drop: " + std::to_string(a.errCode);
      }
      idl::TableBean def;
      def.__set_name(w.table());
      def.__set_columns(w.DefColumns());
      def.__set_Idx(w.DefIdx());
      // A node that has just started answers 501 or 502 until it runs.
      const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
      for (;;) {
        client_->Create(a, def);
        trans_->ResetBudget();
        if (a.ok || (a.errCode != 501 && a.errCode != 502) || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (a.ok) return "";
      if (a.errCode != 409) return "create: " + std::to_string(a.errCode) + " " + a.errorDesc;
      // The table exists: it must have the columns and indexes of this run.
      idl::TableBean have;
      client_->ShowTable(have, w.table());
      trans_->ResetBudget();
      if (have.columns.size() != def.columns.size() || have.Idx.size() != def.Idx.size()) {
        return "table " + w.table() + " exists with other columns or indexes: use -drop or -table";
      }
      return "";
    } catch (const at::TException& e) {
      return std::string("set-up: ") + e.what();
    }
  }

 private:
  static Outcome AckOutcome(const idl::AckBean& r) {
    if (!r.__isset.ack || r.ack.ok) return "";
    return "ack " + std::to_string(r.ack.errCode);
  }
  // The connection is lost: the answers still awaited fail with `why`.
  void Broke(std::string why) {
    broken_ = true;
    if (failure_.empty()) failure_ = std::move(why);
  }
  template <class Fn>
  Outcome Call(Fn&& fn) {
    if (!client_) {
      broken_ = true;
      return "not connected";
    }
    if (broken_) return failure_.empty() ? "not connected" : failure_;
    try {
      Outcome o = fn();
      trans_->ResetBudget();
      return o;
    } catch (const at::transport::TTransportException& e) {
      Broke(std::string("transport: ") + e.what());
      return failure_;
    } catch (const at::TApplicationException& e) {
      // The call failed on the server; the connection stays usable and the
      // answers to later calls follow in order.
      trans_->ResetBudget();
      return std::string("exception: ") + e.what();
    } catch (const at::TException& e) {
      Broke(std::string("protocol: ") + e.what());
      return failure_;
    }
  }
  void Close() {
    if (trans_) {
      try {
        trans_->close();
      } catch (...) {
      }
    }
    client_.reset();
    trans_.reset();
  }

  const Config& c_;
  std::shared_ptr<at::transport::TSSLSocketFactory> tls_;
  std::shared_ptr<BufferedTransport> trans_;
  std::unique_ptr<idl::IcliClient> client_;
  bool broken_ = true;
  std::string failure_;  // what broke the connection
};

// ---------------------------------------------------------------------------
// The same work through the table API of a stand-alone node in this process.

struct InProcNode {
  vask::level1::testing::ClusterNode n{[] {
    vask::level1::testing::ClusterOpts o;
    o.clus = 0;
    return o;
  }()};
  std::shared_ptr<vask::level2::Level2> l2;
  InProcNode() {
    // As a node runs: its worker pool and its default write buffer.
    n.node.goPool = vask::pimo::GoPool::ForNode(n.node.opt.GOMAXLIMIT);
    n.node.EditOptions(
        [](vask::sys::Options& o) { o.DBBUFFER = vask::sys::Options{}.DBBUFFER * vask::sys::MB; });
    n.Start();
    l2 = vask::level2::Init(n.node, *n.svc, &n.logs->LoggerError);
    n.node.SYS_STAT.store(vask::sys::RUN);
  }
  ~InProcNode() {
    l2.reset();
    n.node.goPool->Close();  // its jobs use the cluster core: they end first
    n.Stop();
  }
  std::string Setup(const Workload& w, bool drop) {
    vask::level2::Stub def;
    def.Tablename = w.table();
    if (drop) (void)l2->DropTable(def);
    def.__set_Field(w.DefColumns());
    def.__set_Idx(w.DefIdx());
    vask::Error e = l2->CreateTable(def);
    if (e && e.text() != "409") return "create: " + e.text();
    return "";
  }
};

class InProcSession : public Session {
 public:
  explicit InProcSession(vask::level2::Level2& l2) : l2_(l2) {}
  std::string Open() override { return ""; }
  void Send(const Workload&, const Request&) override {}
  Outcome Recv(const Workload& w, Request& r) override {
    switch (r.op) {
      case Op::Insert: {
        vask::level2::Stub s;
        s.Tablename = w.table();
        s.__set_Field(w.Columns(r.n));
        vask::Result<int64_t> res = l2_.Insert(0, s);
        if (!res.ok()) return "ack " + res.error().text();
        r.gotId = res.value();
        return "";
      }
      case Op::SelectById: {
        vask::level2::Stub s;
        s.Tablename = w.table();
        s.ID = r.id;
        vask::Result<vask::level2::Stub> res = l2_.SelectById(0, s);
        return res.ok() && res.value().ID == r.id ? Outcome() : Outcome("missing row");
      }
      case Op::SelectByIdx: {
        vask::Result<vask::level2::Stub> res =
            l2_.SelectByIdx(0, w.table(), "i0", w.IndexValue(0, r.n));
        return res.ok() && res.value().ID == r.id ? Outcome() : Outcome("missing row");
      }
      case Op::Update: {
        vask::level2::Stub s;
        s.Tablename = w.table();
        s.ID = r.id;
        s.__set_Field(w.UpdateColumns(r.value));
        vask::Error e = l2_.Update(0, s);
        return e ? "ack " + e.text() : "";
      }
      case Op::Delete: {
        vask::level2::Stub s;
        s.Tablename = w.table();
        s.ID = r.id;
        vask::Error e = l2_.Delete(0, s);
        return e ? "ack " + e.text() : "";
      }
    }
    return "unknown operation";
  }
  Outcome Ping() override { return ""; }
  bool Broken() const override { return false; }

 private:
  vask::level2::Level2& l2_;
};

// ---------------------------------------------------------------------------
// Running

using SessionFactory = std::function<std::unique_ptr<Session>()>;

struct Stats {
  double seconds = 0;
  int64_t done = 0;     // requests answered without failure
  double toolCpu = 0;   // CPU seconds of this process over the run
  double nodeCpu = -1;  // CPU seconds of the node (-pid) over the run; < 0: unknown
  std::map<Op, Histogram> latency;
  std::map<std::string, int64_t> errors;
  int64_t Errors() const {
    int64_t n = 0;
    for (const auto& [k, v] : errors) n += v;
    return n;
  }
  void Merge(const Stats& o) {
    done += o.done;
    for (const auto& [op, h] : o.latency) latency[op].Merge(h);
    for (const auto& [k, v] : o.errors) errors[k] += v;
  }
  Histogram All() const {
    Histogram h;
    for (const auto& [op, x] : latency) h.Merge(x);
    return h;
  }
};

// Rows written for the read, update and delete runs: row n has id ids[n].
struct Rows {
  std::vector<int64_t> ids;
};

// CPU seconds (user + system) used so far by this process.
double SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by process pid (from /proc/<pid>/stat); < 0: unknown.
double ProcCpu(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t close = line.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream f(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Runner {
 public:
  Runner(const Config& c, const Workload& w) : c_(c), w_(w) {}

  // Runs `conns` sessions until `requests` are done (or `seconds` passed).
  // pick(rng) chooses each request's operation. rows: the preloaded rows
  // (reads pick among them; deletes take them in turn, once each).
  // depth: the requests each session keeps in flight (1: one at a time).
  Stats Run(const SessionFactory& make, int conns, int depth, int64_t requests, double seconds,
            const std::function<Op(std::mt19937_64&)>& pick, const Rows* rows) {
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> deleteCursor{0};
    std::vector<Stats> per(static_cast<size_t>(conns));
    std::vector<std::unique_ptr<Session>> sessions(static_cast<size_t>(conns));
    // Every session is open (logged in) before the clock starts.
    {
      std::vector<std::thread> openers;
      std::mutex mu;
      std::string firstFailure;
      for (int t = 0; t < conns; t++) {
        openers.emplace_back([&, t] {
          auto s = make();
          std::string e = s->Open();
          if (!e.empty()) {
            std::lock_guard l(mu);
            if (firstFailure.empty()) firstFailure = e;
          }
          sessions[static_cast<size_t>(t)] = std::move(s);
        });
      }
      for (auto& th : openers) th.join();
      if (!firstFailure.empty()) {
        std::fprintf(stderr, "vask_load: %s\n", firstFailure.c_str());
        std::exit(1);
      }
    }
    const double cpu0 = SelfCpu(), node0 = ProcCpu(c_.pid);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        seconds > 0 ? start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6))
                    : Clock::time_point::max();
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; t++) {
      threads.emplace_back([&, t] {
        Session& s = *sessions[static_cast<size_t>(t)];
        Stats& st = per[static_cast<size_t>(t)];
        std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
        std::vector<int64_t> mine;  // rows this session inserted (deletes in a mix)
        // Each batch: up to `depth` requests sent together, then their
        // answers read in order; a request's latency runs from the batch's
        // send to its answer.
        std::vector<Request> batch;
        std::vector<Outcome> early;  // a request that fails before it is sent
        bool last = false;
        while (!last) {
          batch.clear();
          early.clear();
          if (seconds > 0 && Clock::now() >= deadline) break;
          for (int k = 0; k < depth; k++) {
            if (seconds <= 0 && next.fetch_add(1) >= requests) {
              last = true;
              break;
            }
            Request r;
            r.op = pick(rng);
            Outcome o;
            switch (r.op) {
              case Op::Insert:
                r.n = insertSeq_.fetch_add(1);
                break;
              case Op::SelectById:
              case Op::SelectByIdx:
                r.n = static_cast<int64_t>(rng() % rows->ids.size());
                r.id = rows->ids[static_cast<size_t>(r.n)];
                break;
              case Op::Update:
                r.n = static_cast<int64_t>(rng() % rows->ids.size());
                r.id = rows->ids[static_cast<size_t>(r.n)];
                r.value = static_cast<int64_t>(rng());
                break;
              case Op::Delete:
                if (c_.op == "mix") {
                  // Deletes in a mix remove rows the session inserted (and
                  // has had answered), so the rows the reads pick stay.
                  if (mine.empty()) {
                    r.op = Op::Insert;
                    r.n = insertSeq_.fetch_add(1);
                    break;
                  }
                  r.id = mine.back();
                  mine.pop_back();
                } else {
                  int64_t k2 = deleteCursor.fetch_add(1);
                  if (k2 >= static_cast<int64_t>(rows->ids.size())) {
                    o = "no row left to delete";
                    break;
                  }
                  r.id = rows->ids[static_cast<size_t>(k2)];
                }
                break;
            }
            batch.push_back(r);
            early.push_back(std::move(o));
          }
          if (batch.empty()) break;
          const Clock::time_point t0 = Clock::now();
          for (size_t k = 0; k < batch.size(); k++) {
            if (early[k].empty()) s.Send(w_, batch[k]);
          }
          s.Flush();
          for (size_t k = 0; k < batch.size(); k++) {
            Request& r = batch[k];
            const Outcome o = early[k].empty() ? s.Recv(w_, r) : early[k];
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
            if (o.empty()) {
              st.done++;
              st.latency[r.op].Add(static_cast<uint64_t>(ns.count()));
              if (r.op == Op::Insert) mine.push_back(r.gotId);
            } else {
              st.errors[o]++;
            }
          }
          if (s.Broken() && !s.Open().empty()) {
            st.errors["connection lost, not reopened"]++;
            break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    Stats total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total.toolCpu = SelfCpu() - cpu0;
    const double node1 = ProcCpu(c_.pid);
    if (node0 >= 0 && node1 >= 0) total.nodeCpu = node1 - node0;
    for (const Stats& s : per) total.Merge(s);
    return total;
  }

  // Writes `count` rows with `conns` sessions; row n gets index values of n.
  Rows Preload(const SessionFactory& make, int conns, int64_t count) {
    Rows rows;
    rows.ids.assign(static_cast<size_t>(count), 0);
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; t++) {
      threads.emplace_back([&] {
        auto s = make();
        if (!s->Open().empty()) {
          failed++;
          return;
        }
        for (int64_t n; (n = next.fetch_add(1)) < count;) {
          Request r;
          r.op = Op::Insert;
          r.n = n;
          if (!s->Do(w_, r).empty() || r.gotId < 1) {
            failed++;
            return;
          }
          rows.ids[static_cast<size_t>(n)] = r.gotId;
        }
      });
    }
    for (auto& th : threads) th.join();
    if (failed > 0) {
      std::fprintf(stderr, "vask_load: preloading %" PRId64 " rows failed\n", count);
      std::exit(1);
    }
    return rows;
  }

 private:
  const Config& c_;
  const Workload& w_;
  // Rows inserted by timed runs number from here: their index values never
  // equal those of preloaded rows (0, 1, ...), which the index reads look up.
  std::atomic<int64_t> insertSeq_{int64_t{1} << 40};
};

std::string Ms(double ns) {
  char b[32];
  std::snprintf(b, sizeof(b), "%.3f", ns / 1e6);
  return b;
}

// depth: the calls each connection kept in flight.
void PrintStats(const char* side, const std::string& op, int conns, int depth, const Stats& s) {
  const Histogram all = s.All();
  std::printf("%-10s %-12s conns %4d  depth %2d  requests %9" PRId64
              "  %7.2f s  %10.0f ops/s  "
              "p50 %s ms  p99 %s ms  p99.9 %s ms  errors %" PRId64 "\n",
              side, op.c_str(), conns, depth, s.done + s.Errors(), s.seconds,
              static_cast<double>(s.done) / s.seconds, Ms(all.Quantile(0.50)).c_str(),
              Ms(all.Quantile(0.99)).c_str(), Ms(all.Quantile(0.999)).c_str(), s.Errors());
  if (s.done > 0) {
    // CPU per answered request: this process's (for a client run, the load
    // tool's own), and the node's when -pid names it.
    const double n = static_cast<double>(s.done);
    std::printf("    cpu per request: this process %.1f us", 1e6 * s.toolCpu / n);
    if (s.nodeCpu >= 0) std::printf(", node %.1f us", 1e6 * s.nodeCpu / n);
    std::printf("\n");
  }
  if (s.latency.size() > 1) {
    for (const auto& [op2, h] : s.latency) {
      std::printf("    %-12s %9" PRIu64 " ok  p50 %s ms  p99 %s ms  p99.9 %s ms\n",
                  kOpNames[static_cast<int>(op2)], h.Count(), Ms(h.Quantile(0.50)).c_str(),
                  Ms(h.Quantile(0.99)).c_str(), Ms(h.Quantile(0.999)).c_str());
    }
  }
  int shown = 0;
  for (const auto& [what, n] : s.errors) {
    if (shown++ == 10) {
      std::printf("    ... %zu kinds of error in all\n", s.errors.size());
      break;
    }
    std::printf("    error x%" PRId64 ": %s\n", n, what.c_str());
  }
  std::fflush(stdout);
}

std::shared_ptr<at::transport::TSSLSocketFactory> TlsFactory(const Config& c) {
  if (!c.tls) return nullptr;
  auto f = std::make_shared<at::transport::TSSLSocketFactory>(at::transport::SSLTLS);
  if (c.insecure) {
    f->authenticate(false);
  } else {
    f->loadTrustedCertificates(c.cafile.c_str());
    f->authenticate(true);
  }
  return f;
}

// One process-unique tag for this run's index values.
std::string RunTag() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(::getpid()) + "x" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() %
                        100000000);
}

std::function<Op(std::mt19937_64&)> Picker(const Config& c, const std::string& op) {
  if (op != "mix") {
    const Op o = *ParseOp(op);
    return [o](std::mt19937_64&) { return o; };
  }
  std::vector<Op> table;
  for (const auto& [o, w] : c.mix) table.insert(table.end(), static_cast<size_t>(w), o);
  return [table](std::mt19937_64& r) { return table[r() % table.size()]; };
}

bool NeedsRows(const Config& c, const std::string& op) {
  if (op == "mix") {
    for (const auto& [o, w] : c.mix) {
      if (o != Op::Insert && o != Op::Delete) return true;
    }
    return false;
  }
  return op != "insert";
}

int64_t PreloadCount(const Config& c, const std::string& op) {
  if (c.preload > 0) return c.preload;
  if (op == "delete") {
    if (c.seconds > 0) Usage("-op delete with -t needs -preload (rows to delete)");
    return c.requests;
  }
  return 10000;
}

// Opens the set-up session; a node that is still starting refuses the
// connection for a while: retried for up to a minute.
std::string OpenFirst(ClientSession& s) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string e = s.Open();
    if (e.empty() || e.rfind("connect:", 0) != 0 || Clock::now() >= until) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// ---------------------------------------------------------------------------
// Modes

int RunOne(const Config& c) {
  const Workload w(c, RunTag());
  Runner runner(c, w);
  std::unique_ptr<InProcNode> node;
  SessionFactory make;
  const char* side = "client";
  if (c.inproc) {
    node = std::make_unique<InProcNode>();
    if (std::string e = node->Setup(w, c.drop); !e.empty()) {
      std::fprintf(stderr, "vask_load: %s\n", e.c_str());
      return 1;
    }
    make = [&] { return std::make_unique<InProcSession>(*node->l2); };
    side = "in-process";
  } else {
    auto tls = TlsFactory(c);
    ClientSession admin(c, tls);
    if (std::string e = OpenFirst(admin); !e.empty()) {
      std::fprintf(stderr, "vask_load: %s\n", e.c_str());
      return 1;
    }
    if (std::string e = admin.Setup(w, c.drop); !e.empty()) {
      std::fprintf(stderr, "vask_load: %s\n", e.c_str());
      return 1;
    }
    make = [&c, tls] { return std::make_unique<ClientSession>(c, tls); };
  }
  Rows rows;
  if (NeedsRows(c, c.op) || c.op == "delete") {
    rows = runner.Preload(make, std::min(c.conns, 50), PreloadCount(c, c.op));
  }
  // In process every caller makes one call at a time.
  const int depth = c.inproc ? 1 : c.pipeline;
  if (c.inproc && c.pipeline > 1) std::printf("-inproc: -pipeline ignored (one call at a time)\n");
  Stats s = runner.Run(make, c.conns, depth, c.requests, c.seconds, Picker(c, c.op), &rows);
  PrintStats(side, c.op, c.conns, depth, s);
  return s.Errors() == 0 ? 0 : 1;
}

int RunCompare(const Config& c) {
  const Workload w(c, RunTag());
  Runner runner(c, w);
  auto tls = TlsFactory(c);
  ClientSession admin(c, tls);
  if (std::string e = OpenFirst(admin); !e.empty()) {
    std::fprintf(stderr, "vask_load: %s\n", e.c_str());
    return 1;
  }
  if (std::string e = admin.Setup(w, c.drop); !e.empty()) {
    std::fprintf(stderr, "vask_load: %s\n", e.c_str());
    return 1;
  }
  InProcNode node;
  if (std::string e = node.Setup(w, true); !e.empty()) {
    std::fprintf(stderr, "vask_load: %s\n", e.c_str());
    return 1;
  }
  SessionFactory client = [&c, tls] { return std::make_unique<ClientSession>(c, tls); };
  SessionFactory inproc = [&node] { return std::make_unique<InProcSession>(*node.l2); };

  struct Line {
    std::string op;
    int conns;
    Stats cli, in;
  };
  std::vector<Line> lines;
  bool errors = false;
  std::optional<Rows> cliRows, inRows;
  for (const std::string& op : c.compareOps) {
    if (op == "delete") Usage("-compare does not take delete (each run needs fresh rows)");
    if (NeedsRows(c, op) && !cliRows) {
      const int64_t n = PreloadCount(c, op);
      cliRows = runner.Preload(client, 50, n);
      inRows = runner.Preload(inproc, 50, n);
    }
    for (int conns : c.compare) {
      Line l{op, conns, {}, {}};
      l.cli = runner.Run(client, conns, c.pipeline, c.requests, c.seconds, Picker(c, op),
                         cliRows ? &*cliRows : nullptr);
      PrintStats("client", op, conns, c.pipeline, l.cli);
      l.in = runner.Run(inproc, conns, 1, c.requests, c.seconds, Picker(c, op),
                        inRows ? &*inRows : nullptr);
      PrintStats("in-process", op, conns, 1, l.in);
      errors = errors || l.cli.Errors() > 0 || l.in.Errors() > 0;
      lines.push_back(std::move(l));
    }
  }
  std::printf(
      "\nclient service: %d call%s in flight per connection (-pipeline); table API in process: "
      "one call at a time per caller\n",
      c.pipeline, c.pipeline == 1 ? "" : "s");
  std::printf(
      "\n| operation | connections | client service ops/s | p50 / p99 / p99.9 ms | "
      "table API in process ops/s | p50 / p99 / p99.9 ms | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Line& l : lines) {
    const double a = static_cast<double>(l.cli.done) / l.cli.seconds;
    const double b = static_cast<double>(l.in.done) / l.in.seconds;
    const Histogram ha = l.cli.All(), hb = l.in.All();
    std::printf("| %s | %d | %.0f | %s / %s / %s | %.0f | %s / %s / %s | %.0f%% |\n", l.op.c_str(),
                l.conns, a, Ms(ha.Quantile(0.5)).c_str(), Ms(ha.Quantile(0.99)).c_str(),
                Ms(ha.Quantile(0.999)).c_str(), b, Ms(hb.Quantile(0.5)).c_str(),
                Ms(hb.Quantile(0.99)).c_str(), Ms(hb.Quantile(0.999)).c_str(),
                b > 0 ? 100.0 * a / b : 0.0);
  }
  return errors ? 1 : 0;
}

// VmRSS, VmHWM and Threads of a process, from /proc/<pid>/status.
std::string ProcStatus(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0 ||
        line.rfind("Threads:", 0) == 0) {
      std::string v = line.substr(line.find(':') + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      if (!out.empty()) out += ", ";
      out += line.substr(0, line.find(':')) + " " + v;
    }
  }
  return out.empty() ? "(no such process)" : out;
}

// A reusable barrier for the hold mode's phases.
class Phase {
 public:
  explicit Phase(int n) : n_(n) {}
  void ArriveAndWait() {
    std::unique_lock l(mu_);
    const int gen = gen_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      gen_++;
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [&] { return gen_ != gen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_, arrived_ = 0, gen_ = 0;
};

int RunHold(const Config& c) {
  const Workload w(c, RunTag());
  auto tls = TlsFactory(c);
  ClientSession admin(c, tls);
  if (std::string e = OpenFirst(admin); !e.empty()) {
    std::fprintf(stderr, "vask_load: %s\n", e.c_str());
    return 1;
  }
  if (std::string e = admin.Setup(w, c.drop); !e.empty()) {
    std::fprintf(stderr, "vask_load: %s\n", e.c_str());
    return 1;
  }
  Request first;
  first.op = Op::Insert;
  if (Outcome o = admin.Do(w, first); !o.empty()) {
    std::fprintf(stderr, "vask_load: insert: %s\n", o.c_str());
    return 1;
  }
  const int64_t id = first.gotId;
  if (c.pid > 0) std::printf("node before:    %s\n", ProcStatus(c.pid).c_str());
  std::fflush(stdout);

  // Three phases, all connections in step: open and log in; Ping and
  // SelectById on every one while all are open; close.
  const int n = c.hold;
  Phase phase(n + 1);
  std::atomic<int> loggedIn{0}, answered{0};
  std::mutex mu;
  std::map<std::string, int> failures;
  Histogram lat;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  const Clock::time_point t0 = Clock::now();
  for (int t = 0; t < n; t++) {
    threads.emplace_back([&] {
      ClientSession s(c, tls);
      std::string e = s.Open();
      if (e.empty()) loggedIn++;
      phase.ArriveAndWait();  // all open
      if (e.empty()) {
        const Clock::time_point a = Clock::now();
        e = s.Ping();
        if (e.empty()) {
          Request r;
          r.op = Op::SelectById;
          r.id = id;
          e = s.Do(w, r);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a);
        std::lock_guard l(mu);
        if (e.empty()) {
          answered++;
          lat.Add(static_cast<uint64_t>(ns.count()));
        }
      }
      if (!e.empty()) {
        std::lock_guard l(mu);
        failures[e]++;
      }
      phase.ArriveAndWait();  // all answered
      phase.ArriveAndWait();  // the node's memory read
    });
  }
  phase.ArriveAndWait();
  const double openSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string open = c.pid > 0 ? ProcStatus(c.pid) : "";
  phase.ArriveAndWait();
  std::string answeredStatus = c.pid > 0 ? ProcStatus(c.pid) : "";
  phase.ArriveAndWait();
  for (auto& th : threads) th.join();
  std::printf(
      "connections %d: logged in %d in %.2f s, answered Ping+SelectById %d  "
      "p50 %s ms  p99 %s ms  p99.9 %s ms\n",
      n, loggedIn.load(), openSecs, answered.load(), Ms(lat.Quantile(0.5)).c_str(),
      Ms(lat.Quantile(0.99)).c_str(), Ms(lat.Quantile(0.999)).c_str());
  for (const auto& [what, k] : failures) std::printf("    failure x%d: %s\n", k, what.c_str());
  if (c.pid > 0) {
    std::printf("node all open:  %s\n", open.c_str());
    std::printf("node answered:  %s\n", answeredStatus.c_str());
    // The node ends its side of each connection once it reads the end of
    // the stream: wait (at most 10 s) for its thread count to settle.
    std::string last = ProcStatus(c.pid);
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string now = ProcStatus(c.pid);
      if (now == last && i >= 5) break;
      last = now;
    }
    std::printf("node closed:    %s\n", last.c_str());
  }
  return answered.load() == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Config c = Parse(argc, argv);
  if (c.hold > 0) return RunHold(c);
  if (!c.compare.empty()) return RunCompare(c);
  return RunOne(c);
}
