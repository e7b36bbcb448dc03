#include "sys/flag.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <variant>

#include "sys/node.h"

namespace vask::sys {
namespace {

// Where a parsed option value goes. Time-outs are parsed as whole seconds into a
// temporary and scaled after parsing.
using Target = std::variant<std::string*, bool*, int64_t*, int*>;

struct Binding {
  const char* name;
  OptionKind kind;
  const char* help;
  Target target;
  // Sizes and limits that make no sense at 0 or below (-buffer -1 would give an
  // unbounded block cache): such a value is refused like one that does not parse.
  bool positive = false;
};

// Indexes of the five time-outs in the seconds array Bind() fills.
enum { kWait, kTrans, kConnect, kSocket, kRead, kTimeouts };

// The 47 options, in their order of definition, bound to `o` (and, for the
// time-outs, to `secs`).
std::vector<Binding> Bind(Options& o, int64_t* secs) {
  using K = OptionKind;
  return {
      {"pwd", K::kText, "password of cluster service node", &o.PWD},
      {"publickey", K::kText, "file of RSA PUBLIC KEY", &o.PUBLICKEY},
      {"privatekey", K::kText, "file of RSA PRIVATE KEY", &o.PRIVATEKEY},
      {"ns", K::kText, "NAMESPACE (default 'vask')", &o.NAMESPACE},
      {"dir", K::kText, "directory path of database files", &o.DBFILEDIR},
      {"logdir", K::kText, "directory path of log files", &o.ROOTPATHLOG},
      {"binsize", K::kInt64, "file size of binlog,unit(MB)", &o.BINLOGSIZE, true},
      {"log", K::kSwitch, "debug log on or off", &o.LOGON},
      {"sync", K::kSwitch, "sync data to disk", &o.SYNC},
      {"buffer", K::kInt64, "allot buffer (MB) for db", &o.DBBUFFER, true},
      {"mt", K::kInt64, "dwell time of mq merge(default 1000 microsecond)", &o.MERGETIME},
      {"zlv", K::kInt, "zlib compress level 0-9 default 9", &o.ZLV},
      {"tzlib", K::kSwitch, "transmission use compression", &o.TZLIB},
      {"dz", K::kSwitch, "compress data", &o.DATAZLIB},
      {"debug", K::kText, "debug addr", &o.DEBUGADDR},
      {"wait", K::kTimeout, "waitTimeout unit(second)", &secs[kWait]},
      {"trans", K::kTimeout, "transTimeout unit(second)", &secs[kTrans]},
      {"connect", K::kTimeout, "connecttimeout unit(second)", &secs[kConnect]},
      {"socket", K::kTimeout, "sockettimeout unit(second)", &secs[kSocket]},
      {"read", K::kTimeout, "readtimeout unit(second)", &secs[kRead]},
      {"put", K::kInt64, "maximum number of cocurrent put", &o.COCURRENT_PUT, true},
      {"get", K::kInt64, "maximum number of cocurrent get", &o.COCURRENT_GET, true},
      {"go", K::kInt64, "maximum number of worker tasks", &o.GOMAXLIMIT, true},
      {"freelock", K::kInt64, "maximum retention time of an idle lock", &o.FREELOCKTIME},
      {"clus_final", K::kSwitch, "if true,'clus' cannot be assigned automatically",
       &o.CLUSTER_NUM_FINAL},
      {"clus", K::kInt, "minimum number of cluster nodes", &o.CLUSTER_NUM},
      {"store", K::kInt, "number of store data node,If the value is 0, all nodes store data",
       &o.STORENODENUM},
      {"memlimit", K::kInt64, "memory limit(unit:MB)", &o.MEMLIMIT},
      {"gc", K::kInt, "a collection is triggered when the ratio of freshly allocated data",
       &o.GOGC},
      {"clitls", K::kSwitch, "use the TLS secure transport protocol for client", &o.CLITLS},
      {"admintls", K::kSwitch, "use the TLS secure transport protocol for web admin", &o.ADMINTLS},
      {"mqtls", K::kSwitch, "use the TLS secure transport protocol for mq", &o.MQTLS},
      {"origin", K::kText, "mq websocket origin", &o.WSORIGIN},
      {"clicrt", K::kText, "path of client tls crt file", &o.CLICRT},
      {"clikey", K::kText, "path of client tls key file", &o.CLIKEY},
      {"mqcrt", K::kText, "path of mq tls crt file", &o.MQCRT},
      {"mqkey", K::kText, "path of mq  tls key file", &o.MQKEY},
      {"admincrt", K::kText, "path of admin tls crt file", &o.ADMINCRT},
      {"adminkey", K::kText, "path of admin tls key file", &o.ADMINKEY},
      {"cli", K::kText, "client address", &o.CLIADDR},
      {"clibudget", K::kInt64, "MB of client requests the node holds at once (default 256)",
       &o.CLIBUDGET, true},
      {"mq", K::kText, "mq address", &o.MQADDR},
      {"cs", K::kText, "cluster service address", &o.ADDR},
      {"admin", K::kText, "web admin platform address", &o.WEBADMINADDR},
      {"c", K::kText, "config file of vask", &o.VASKJSON},
      {"cmd", K::kSwitch, "command line interaction mode", &o.CMD},
      {"init", K::kSwitch, "init and create default account", &o.INIT},
  };
}

// A whole decimal number with an optional sign, nothing else.
Result<int64_t> ParseInt64(std::string_view s) {
  const Error bad = Error::Text("not a whole number");
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return bad;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return bad;
  return v;
}

// Stores `value` into the option, or fails with the reason it was refused.
Error Set(const Binding& b, const std::string& value) {
  if (b.kind == OptionKind::kSwitch) {
    if (value == "true") {
      *std::get<bool*>(b.target) = true;
    } else if (value == "false") {
      *std::get<bool*>(b.target) = false;
    } else {
      return Error::Text("not true or false");
    }
    return Error();
  }
  if (b.kind == OptionKind::kText) {
    *std::get<std::string*>(b.target) = value;
    return Error();
  }
  auto n = ParseInt64(value);
  if (!n.ok()) return n.error();
  if (b.positive && *n <= 0) return Error::Text("must be greater than 0");
  if (auto* p = std::get_if<int64_t*>(&b.target)) {
    **p = *n;
    return Error();
  }
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return Error::Text("value out of range");
  }
  *std::get<int*>(b.target) = static_cast<int>(*n);
  return Error();
}

// Parses options until the first argument that is not one. Gives true when
// help was asked for; a refusal fails with one line naming the option.
Result<bool> ParseArgs(const std::vector<Binding>& table, const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option (or a lone "-") ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // Named without its value: the value may be a password.
      return Error::Text("bad option syntax: " + arg.substr(0, arg.find('=')));
    }
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it =
        std::find_if(table.begin(), table.end(), [&](const Binding& b) { return name == b.name; });
    if (it == table.end()) {
      if (name == "h" || name == "help") return true;
      return Error::Text("unknown option: -" + name);
    }
    if (it->kind == OptionKind::kSwitch && !value) {
      value = "true";  // a switch alone turns it on
    } else if (!value) {
      if (i >= args.size()) return Error::Text("option needs a value: -" + name);
      value = args[i++];
    }
    if (Error why = Set(*it, *value)) {
      return Error::Text("invalid value \"" + *value + "\" for option -" + name + ": " +
                         why.text());
    }
  }
  return false;
}

// A configuration file larger than this is not a configuration file; it is
// ignored like any other unreadable one instead of being loaded whole.
constexpr std::streamsize kMaxConfBytes = 4 << 20;

// Deeper JSON than any configuration needs; the decoder and the value's
// destruction recurse per level, so such a file is ignored like invalid JSON
// instead of exhausting the stack.
constexpr int kMaxConfDepth = 1000;

// Whether the nesting of arrays and objects in `text` stays within kMaxConfDepth
// (brackets inside strings do not count).
bool DepthWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxConfDepth) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Json = nlohmann::ordered_json;

// Each setter leaves its field unset when the value has the wrong type; JSON
// null counts as absent.
void SetText(std::optional<std::string>& f, const Json& v) {
  if (v.is_string()) f = v.get<std::string>();
}
void SetBool(bool& f, const Json& v) {
  if (v.is_boolean()) f = v.get<bool>();
}
std::optional<int64_t> JsonInt(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}
void SetInt64(int64_t& f, const Json& v) {
  if (auto n = JsonInt(v)) f = *n;
}
std::optional<int> JsonInt32(const Json& v) {
  auto n = JsonInt(v);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}
void SetInt(int& f, const Json& v) {
  if (auto n = JsonInt32(v)) f = *n;
}

}  // namespace

std::vector<OptionInfo> OptionTable() {
  Options o;
  int64_t secs[kTimeouts] = {};
  std::vector<OptionInfo> out;
  for (const Binding& b : Bind(o, secs)) out.push_back({b.name, b.kind, b.help});
  return out;
}

std::string UsageText() {
  return "vask version: 0.0.3\nServer Mode  Usage: vask.exe [-dir data path] [-cs cluster service "
         "addr] [-cli client service addr] [-admin admin addr] [-mq mq service addr]\nCommand Mode "
         "Usage: vask.exe [-dir data path] [-cmd]\n";
}

Duration SecondsToDuration(int64_t seconds) {
  constexpr int64_t kNano = 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kNano) return Duration(kMax);
  if (seconds < kMin / kNano) return Duration(kMin);
  return Duration(seconds * kNano);
}

int64_t MegabytesToBytes(int64_t mb) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (mb > (kMax >> 20)) return kMax;
  if (mb < (kMin >> 20)) return kMin;
  return mb * MB;
}

int ClampZlv(int zlv) {
  if (zlv > 9) return 9;
  if (zlv < 0) return -1;
  return zlv;
}

ConfBean ParseConf(std::string_view text) {
  using Setter = void (*)(ConfBean&, const Json&);
  // The 25 keys of the file, in the field order of ConfBean.
  static const std::pair<std::string_view, Setter> kKeys[] = {
      {"pwd", [](ConfBean& c, const Json& v) { SetText(c.PWD, v); }},
      {"publickey", [](ConfBean& c, const Json& v) { SetText(c.PUBLICKEY, v); }},
      {"privatekey", [](ConfBean& c, const Json& v) { SetText(c.PRIVATEKEY, v); }},
      {"namespace", [](ConfBean& c, const Json& v) { SetText(c.NAMESPACE, v); }},
      {"dir", [](ConfBean& c, const Json& v) { SetText(c.DBFILEDIR, v); }},
      {"logdir", [](ConfBean& c, const Json& v) { SetText(c.ROOTPATHLOG, v); }},
      {"binsize", [](ConfBean& c, const Json& v) { SetInt64(c.BINLOGSIZE, v); }},
      {"clus_final", [](ConfBean& c, const Json& v) { SetBool(c.CLUSTER_NUM_FINAL, v); }},
      {"clus", [](ConfBean& c, const Json& v) { SetInt(c.CLUSTER_NUM, v); }},
      {"gc",
       [](ConfBean& c, const Json& v) {
         if (auto n = JsonInt32(v)) c.GOGC = *n;
       }},
      {"store", [](ConfBean& c, const Json& v) { SetInt(c.STORENODENUM, v); }},
      {"memlimit", [](ConfBean& c, const Json& v) { SetInt64(c.MEMLIMIT, v); }},
      {"clitls", [](ConfBean& c, const Json& v) { SetBool(c.CLITLS, v); }},
      {"admintls", [](ConfBean& c, const Json& v) { SetBool(c.ADMINTLS, v); }},
      {"mqtls", [](ConfBean& c, const Json& v) { SetBool(c.MQTLS, v); }},
      {"origin", [](ConfBean& c, const Json& v) { SetText(c.WSORIGIN, v); }},
      {"clicrt", [](ConfBean& c, const Json& v) { SetText(c.CLICRT, v); }},
      {"clikey", [](ConfBean& c, const Json& v) { SetText(c.CLIKEY, v); }},
      {"mqcrt", [](ConfBean& c, const Json& v) { SetText(c.MQCRT, v); }},
      {"mqkey", [](ConfBean& c, const Json& v) { SetText(c.MQKEY, v); }},
      {"admincrt", [](ConfBean& c, const Json& v) { SetText(c.ADMINCRT, v); }},
      {"cli", [](ConfBean& c, const Json& v) { SetText(c.CLIADDR, v); }},
      {"mq", [](ConfBean& c, const Json& v) { SetText(c.MQADDR, v); }},
      {"cs", [](ConfBean& c, const Json& v) { SetText(c.ADDR, v); }},
      {"admin", [](ConfBean& c, const Json& v) { SetText(c.WEBADMINADDR, v); }},
  };
  ConfBean c;
  if (!DepthWithinLimit(text)) return c;
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return c;  // invalid JSON, null or no object: nothing decoded
  for (const auto& [rawKey, v] : doc.items()) {
    const std::string key = Lower(rawKey);
    for (const auto& [name, set] : kKeys) {
      if (key == name) set(c, v);
    }
  }
  return c;
}

ConfBean parsec(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string content;
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (static_cast<std::streamsize>(content.size()) + in.gcount() > kMaxConfBytes) return {};
    content.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  return ParseConf(content);
}

void ApplyConf(Options& o, const ConfBean& c) {
  if (c.PWD) o.PWD = *c.PWD;
  // The key pair only ever changes as a pair.
  if (c.PUBLICKEY && c.PRIVATEKEY) {
    o.PUBLICKEY = *c.PUBLICKEY;
    o.PRIVATEKEY = *c.PRIVATEKEY;
  }
  if (c.NAMESPACE) o.NAMESPACE = *c.NAMESPACE;
  if (c.DBFILEDIR) o.DBFILEDIR = *c.DBFILEDIR;
  if (c.ROOTPATHLOG) o.ROOTPATHLOG = *c.ROOTPATHLOG;
  if (c.BINLOGSIZE > 0) o.BINLOGSIZE = c.BINLOGSIZE;
  if (c.CLUSTER_NUM_FINAL) o.CLUSTER_NUM_FINAL = true;
  if (c.CLUSTER_NUM > 0) o.CLUSTER_NUM = c.CLUSTER_NUM;
  if (c.GOGC) o.GOGC = *c.GOGC;
  if (c.STORENODENUM > 0) o.STORENODENUM = c.STORENODENUM;
  if (c.MEMLIMIT > 0) o.MEMLIMIT = c.MEMLIMIT;
  if (c.CLITLS) o.CLITLS = true;
  if (c.ADMINTLS) o.ADMINTLS = true;
  if (c.MQTLS) o.MQTLS = true;
  if (c.WSORIGIN) o.WSORIGIN = *c.WSORIGIN;
  if (c.CLICRT) o.CLICRT = *c.CLICRT;
  if (c.CLIKEY) o.CLIKEY = *c.CLIKEY;
  if (c.MQCRT) o.MQCRT = *c.MQCRT;
  if (c.MQKEY) o.MQKEY = *c.MQKEY;
  if (c.ADMINCRT) o.ADMINCRT = *c.ADMINCRT;
  if (c.CLIADDR) o.CLIADDR = *c.CLIADDR;
  if (c.MQADDR) o.MQADDR = *c.MQADDR;
  if (c.ADDR) o.ADDR = *c.ADDR;
  if (c.WEBADMINADDR) o.WEBADMINADDR = *c.WEBADMINADDR;
}

Result<FlagAction> Flag(Node& node, const std::vector<std::string>& args, std::ostream& err) {
  Options o = node.opt;
  // Time-outs are parsed in whole seconds; their defaults come from the options.
  int64_t secs[kTimeouts] = {
      o.WaitTimeout.count() / 1000000000,    o.TransTimeout.count() / 1000000000,
      o.ConnectTimeout.count() / 1000000000, o.SocketTimeout.count() / 1000000000,
      o.ReadTimeout.count() / 1000000000,
  };
  const std::vector<Binding> table = Bind(o, secs);

  Result<bool> help = ParseArgs(table, args);
  if (!help.ok()) {
    err << help.error().text() << "\n" << UsageText() << std::flush;
    return help.error();
  }
  err << UsageText() << std::flush;
  if (*help) return FlagAction::kHelp;

  o.WaitTimeout = SecondsToDuration(secs[kWait]);
  o.TransTimeout = SecondsToDuration(secs[kTrans]);
  o.ConnectTimeout = SecondsToDuration(secs[kConnect]);
  o.SocketTimeout = SecondsToDuration(secs[kSocket]);
  o.ReadTimeout = SecondsToDuration(secs[kRead]);
  o.DBBUFFER = MegabytesToBytes(o.DBBUFFER);

  node.Conf = parsec(o.VASKJSON);
  o.ZLV = ClampZlv(o.ZLV);
  ApplyConf(o, node.Conf);
  // `memlimit` and `gc` stay stored in the options: a C++ process has no
  // collector to tune, and a hard address-space limit would break thread stacks.
  node.SetOptions(std::move(o));
  return FlagAction::kRun;
}

}  // namespace vask::sys
