/*
 * Keeps a node's accounts and default keys in memory and on disk. Keystore::Init opens the store
 * file, has storeAdmin decode it into one KeyBean, then loads or generates the default key pairs
 * and tests configured RSA keys. Account changes go through storeAdmin, which edits the bean under
 * its mutex and hands the whole encoded bean to _keyStore::Write. Both the store file and
 * generated PEM files end in WriteFilePrivate, which replaces a file in one step. Init must finish
 * before the default keys can be used, because RsaEncrypt and RsaDecrypt fall back to the texts it
 * loads.
 */
#include "keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/checksum.h"
#include "util/compress.h"
#include "util/file.h"
#include "util/thrift_codec.h"

namespace vask::keystore {
namespace {

// Reads errno, so callers build the error before close or unlink, which could overwrite it.
Error sysError(const std::string& what, const std::string& path) {
  return Error::Text(what + " " + path + ": " + std::strerror(errno));
}

// The directory to sync after a rename: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A KeyBean with its four maps present and empty.
KeyBean emptyBean() {
  KeyBean kb;
  kb.__set_Admin({});
  kb.__set_Client({});
  kb.__set_Mq({});
  kb.__set_Other({});
  return kb;
}

}  // namespace

Error WriteFilePrivate(const std::string& path, std::string_view bytes) {
  // A name of its own for each write (mkstemp: created 0600, exclusively, in the
  // same directory so the rename stays within one file system): two writers of
  // one file (the node and a console process) never write into, or rename,
  // each other's temporary file.
  std::string tmp = path + ".tmp.XXXXXX";
  // mkostemp fills in the six X characters inside tmp's own buffer, so from here on tmp is the
  // real name that unlink and rename need.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create a temporary file for", path);
  size_t done = 0;
  // write may accept only part of the data: if 4 of 10 bytes are taken, the next round starts at
  // offset 4 with 6 left. Empty input skips the loop and produces an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since retrying without progress could loop forever.
    if (n <= 0) {
      Error e = sysError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the final name
  // pointing at incomplete content, with the old file already gone.
  if (::fsync(fd) != 0) {
    Error e = sysError("fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // Make the rename itself durable.
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new content is already in place under its name, so a directory that cannot be
  // opened does not turn the write into an error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

// ---------------------------------------------------------------------------
// _keyStore

Result<std::unique_ptr<_keyStore>> _keyStore::NewKeyStore(const std::string& dir,
                                                          const std::string& name) {
  std::string path = joinPath(dir, name);
  // The descriptor only proves access and creates the file; later reads and writes go by path. The
  // mode applies only on creation, so an existing file keeps its own until the first Write
  // replaces it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path);
  ::close(fd);
  return std::unique_ptr<_keyStore>(new _keyStore(std::move(path)));
}

Error _keyStore::Write(std::string_view bs) {
  std::lock_guard l(mux_);
  auto z = util::ZlibCz(bs);
  // The view points into z, which must stay alive until the write returns. The uncompressed
  // fallback is readable later because Read accepts both forms.
  return WriteFilePrivate(fname_, z.ok() ? std::string_view(z.value()) : bs);
}

Result<std::string> _keyStore::Read() { return Read(nullptr); }

Result<std::string> _keyStore::Read(bool* zlib) {
  std::lock_guard l(mux_);
  auto r = util::ReadFile(fname_);
  if (!r.ok()) return r.error();
  // A file just created by NewKeyStore is empty. Load recognises this case by the exact text, so
  // the two must stay the same.
  if (r.value().empty()) return Error::Text("empty file");
  auto inflated = util::ZlibUnCz(r.value());
  // Set only once content has been read; on the earlier error returns the caller's value is left
  // as it was.
  if (zlib != nullptr) *zlib = inflated.ok();
  if (!inflated.ok()) return std::move(r.value());  // not zlib: the plain encoding
  return std::move(inflated.value());
}

Result<std::string> _keyStore::MoveAside() {
  std::lock_guard l(mux_);
  // Takes the first free number, so with ".bad.1" present the file becomes ".bad.2" and earlier
  // copies survive. fname_ stays unchanged, and the next Write creates a new file there.
  for (int n = 1; n < 10000; n++) {
    std::string to = fname_ + ".bad." + std::to_string(n);
    if (util::IsFileExist(to)) continue;
    if (::rename(fname_.c_str(), to.c_str()) != 0) return sysError("rename", fname_);
    return to;
  }
  return Error::Text("no free name to move " + fname_ + " aside");
}

// ---------------------------------------------------------------------------
// storeAdmin

void storeAdmin::Load(_keyStore* file) {
  std::lock_guard l(mux_);
  file_ = file;
  // Starts from an empty bean so that each early return below, and a failed read, leaves a usable
  // store without accounts from a previous Load.
  kb_ = emptyBean();
  if (file_ == nullptr) return;
  bool zlib = false;
  auto r = file_->Read(&zlib);
  Error failure;
  if (!r.ok()) {
    // The normal state of a new installation, not damage: the file stays in place and nothing is
    // logged. If this text stopped matching Read's, each new store would be moved aside as
    // unreadable.
    if (r.error().text() == "empty file") return;
    failure = r.error();
  } else {
    // Decodes into a local bean, so a decoder that stops halfway leaves no partial accounts in
    // kb_.
    KeyBean kb;
    failure = util::TDecode(r.value(), kb);
    if (failure) {
      // Say what the file is not, not only where the decoder stopped.
      failure = Error::Text(std::string("not a key store: ") +
                            (zlib ? "zlib data that is not" : "neither zlib data nor") +
                            " an encoded KeyBean (" + failure.text() + ")");
    } else {
      kb_ = std::move(kb);
      // Absent maps become present and empty, so every later write has all four.
      if (!kb_.__isset.Admin) kb_.__set_Admin({});
      if (!kb_.__isset.Client) kb_.__set_Client({});
      if (!kb_.__isset.Mq) kb_.__set_Mq({});
      if (!kb_.__isset.Other) kb_.__set_Other({});
      return;
    }
  }
  // Keep the unreadable file for the operator instead of overwriting it later.
  auto moved = file_->MoveAside();
  if (errLog_ != nullptr) {
    if (moved.ok()) {
      errLog_->Error("keystore ", file_->fname(), " cannot be read (", failure.text(),
                     "); moved to ", moved.value(), ", starting empty");
    } else {
      errLog_->Error("keystore ", file_->fname(), " cannot be read (", failure.text(),
                     ") nor moved aside (", moved.error().text(), ")");
    }
  }
  if (!moved.ok()) file_ = nullptr;  // never overwrite what could not be kept
}

void storeAdmin::save() {
  // Without a file, because none was given or because Load could not move a bad one aside, changes
  // live in memory only and are lost when the process ends.
  if (file_ == nullptr) return;
  // A failed encoding writes nothing: the file keeps its last whole content.
  auto bytes = util::TEncode(kb_);
  Error e = bytes.ok() ? file_->Write(bytes.value()) : bytes.error();
  // The callers return nothing, so the log is the only sign of a failed write. kb_ already holds
  // the change, and since each save writes the whole bean, the next successful one carries it
  // along.
  if (e && errLog_ != nullptr) errLog_->Error("keystore write failed: ", e.text());
}

// Shared by the three account kinds; the caller picks the map and must hold mux_. The record is
// built anew, so replacing an account changes its digest and type together.
void storeAdmin::put(Accounts& m, const std::string& name, const std::string& pwd, int8_t type) {
  UserBean u;
  u.Name = name;
  u.Pwd = util::MD5(pwd);
  u.Type = type;
  m[name] = std::move(u);
  save();
}

void storeAdmin::del(Accounts& m, const std::string& name) {
  // Nothing was removed, so the rewrite with its fsync is spared.
  if (m.erase(name) == 0) return;
  save();
}

// Returns a copy, which stays valid after the caller releases mux_ and another thread changes or
// erases the account. The flag tells a missing account from an empty one.
std::pair<UserBean, bool> storeAdmin::get(const Accounts& m, const std::string& name) const {
  auto it = m.find(name);
  if (it == m.end()) return {UserBean(), false};
  return {it->second, true};
}

// Only the names leave the store, not the digests, and they come out sorted because the map is
// ordered.
std::vector<std::string> storeAdmin::list(const Accounts& m) const {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// The public account methods lock and then pick a map. std::mutex is not recursive, so the private
// helpers must not lock again, and these methods must not call one another.
void storeAdmin::PutAdmin(const std::string& name, const std::string& pwd, int8_t type) {
  std::lock_guard l(mux_);
  put(kb_.Admin, name, pwd, type);
}
void storeAdmin::DelAdmin(const std::string& name) {
  std::lock_guard l(mux_);
  del(kb_.Admin, name);
}
std::pair<UserBean, bool> storeAdmin::GetAdmin(const std::string& name) const {
  std::lock_guard l(mux_);
  return get(kb_.Admin, name);
}
std::vector<std::string> storeAdmin::AdminList() const {
  std::lock_guard l(mux_);
  return list(kb_.Admin);
}

void storeAdmin::PutClient(const std::string& name, const std::string& pwd, int8_t type) {
  std::lock_guard l(mux_);
  put(kb_.Client, name, pwd, type);
}
void storeAdmin::DelClient(const std::string& name) {
  std::lock_guard l(mux_);
  del(kb_.Client, name);
}
std::pair<UserBean, bool> storeAdmin::GetClient(const std::string& name) const {
  std::lock_guard l(mux_);
  return get(kb_.Client, name);
}
std::vector<std::string> storeAdmin::ClientList() const {
  std::lock_guard l(mux_);
  return list(kb_.Client);
}

void storeAdmin::PutMq(const std::string& name, const std::string& pwd, int8_t type) {
  std::lock_guard l(mux_);
  put(kb_.Mq, name, pwd, type);
}
void storeAdmin::DelMq(const std::string& name) {
  std::lock_guard l(mux_);
  del(kb_.Mq, name);
}
std::pair<UserBean, bool> storeAdmin::GetMq(const std::string& name) const {
  std::lock_guard l(mux_);
  return get(kb_.Mq, name);
}
std::vector<std::string> storeAdmin::MqList() const {
  std::lock_guard l(mux_);
  return list(kb_.Mq);
}

void storeAdmin::PutOther(const std::string& key, const std::string& value) {
  std::lock_guard l(mux_);
  kb_.Other[key] = value;
  save();
}

std::pair<std::string, bool> storeAdmin::GetOther(const std::string& key) const {
  std::lock_guard l(mux_);
  auto it = kb_.Other.find(key);
  // The flag separates a key that was never set from one stored with an empty text.
  if (it == kb_.Other.end()) return {std::string(), false};
  return {it->second, true};
}

// ---------------------------------------------------------------------------
// Keystore

Keystore::Keystore(sys::Node& node, logging::Logging* errLog)
    : StoreAdmin(errLog), node_(node), errLog_(errLog) {}

Error Keystore::InitKey(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);  // the console may run before any store exists
  // The result of mkdir is not checked: an existing directory is the usual case, and a directory
  // that could not be made shows up here as an open error.
  auto ks = _keyStore::NewKeyStore(dir, "keystore");
  if (!ks.ok()) return ks.error();
  // StoreAdmin points at the new file before the old one (a second Init) goes.
  StoreAdmin.Load(ks.value().get());
  KeyStore = std::move(ks.value());
  return Error();
}

std::string Keystore::ServerCrtPath() const {
  return joinPath(node_.opt.DBFILEDIR, kServerCrtFile);
}
std::string Keystore::ServerKeyPath() const {
  return joinPath(node_.opt.DBFILEDIR, kServerKeyFile);
}

// Loads a pair of PEM files of the data directory, or generates them when both
// are missing. One without the other is refused: regenerating would replace a
// file an operator placed there.
namespace {

// File a is the public half and b the private one, and gen must return its pair in that order.
// Both present means read, both absent means generate, and exactly one is an error. On success *a
// and *b hold the texts, and *made is true only when both files were newly written.
template <class Gen>
Error loadOrMake(const std::string& aPath, const std::string& bPath, std::string* a, std::string* b,
                 Gen gen, bool* made) {
  bool ha = util::IsFileExist(aPath), hb = util::IsFileExist(bPath);
  *made = false;
  if (ha && hb) {
    auto ra = util::ReadFile(aPath);
    if (!ra.ok()) return ra.error();
    auto rb = util::ReadFile(bPath);
    if (!rb.ok()) return rb.error();
    *a = std::move(ra.value());
    *b = std::move(rb.value());
    return Error();
  }
  if (ha || hb) {
    return Error::Text((ha ? bPath : aPath) + " missing while " + (ha ? aPath : bPath) + " exists");
  }
  auto g = gen();
  if (!g.ok()) return g.error();
  *a = std::move(g.value().first);
  *b = std::move(g.value().second);
  // The private half is written last: a crash in between leaves a lone public
  // file, which the next start reports instead of silently replacing.
  if (Error e = WriteFilePrivate(aPath, *a)) return e;
  // If this write fails, the public file stays behind alone, so the next start stops at the check
  // for a single file above.
  if (Error e = WriteFilePrivate(bPath, *b)) return e;
  *made = true;
  return Error();
}

// The default cluster pair read from (or just written to) the data directory
// must load and match, or the start fails naming the file: a damaged or foreign
// file would otherwise only show as refused links much later.
Error checkRsaFiles(const std::string& pubPath, const std::string& pub, const std::string& privPath,
                    const std::string& priv) {
  // Each half is checked alone first, so a damaged file is named itself; a mismatch is reported
  // only between two files that load.
  if (Error e = CheckRsaPublicPem(pub)) return Error::Text(pubPath + ": " + e.text());
  if (Error e = CheckRsaPrivatePem(priv)) return Error::Text(privPath + ": " + e.text());
  if (Error e = CheckRsaKeyPair(pub, priv)) {
    return Error::Text(privPath + " does not belong to " + pubPath + ": " + e.text());
  }
  return Error();
}

// Likewise for the default TLS certificate and its key.
Error checkTlsFiles(const std::string& crtPath, const std::string& crt, const std::string& keyPath,
                    const std::string& key) {
  if (Error e = CheckTlsCertificatePem(crt)) return Error::Text(crtPath + ": " + e.text());
  if (Error e = CheckTlsKeyPem(key)) return Error::Text(keyPath + ": " + e.text());
  if (Error e = CheckTlsPair(crt, key)) {
    return Error::Text(keyPath + " does not belong to " + crtPath + ": " + e.text());
  }
  return Error();
}

}  // namespace

Error Keystore::loadDefaults() {
  const std::string dir = node_.opt.DBFILEDIR;
  bool made = false;
  // One empty option is enough to need the default pair, because keyText falls back for each half
  // separately. With only PRIVATEKEY set, encryption uses the default public key, and Init's round
  // trip then tells whether the two belong together. With both set, no default pair is read or
  // generated.
  if (node_.opt.PUBLICKEY.empty() || node_.opt.PRIVATEKEY.empty()) {
    Error e = loadOrMake(
        joinPath(dir, kPublicKeyFile), joinPath(dir, kPrivateKeyFile), &publicPem_, &privatePem_,
        []() -> Result<std::pair<std::string, std::string>> {
          auto kp = GenerateRsaKeyPair(2048);
          if (!kp.ok()) return kp.error();
          return std::make_pair(kp->publicPem, kp->privatePem);
        },
        &made);
    if (e) return e;
    if (Error c = checkRsaFiles(joinPath(dir, kPublicKeyFile), publicPem_,
                                joinPath(dir, kPrivateKeyFile), privatePem_)) {
      return c;
    }
    if (made) {
      if (logging::Logging* l = node_.SysLog()) {
        l->Info("generated the default cluster RSA key pair ", joinPath(dir, kPublicKeyFile),
                " and ", joinPath(dir, kPrivateKeyFile),
                "; every node of a cluster needs the same pair");
      }
    }
  }
  // The TLS pair is loaded or made whatever the RSA options say. loadOrMake resets made at its
  // start, so the value left by the RSA step cannot cause a false log line below.
  Error e = loadOrMake(
      ServerCrtPath(), ServerKeyPath(), &serverCrt_, &serverKey_,
      []() -> Result<std::pair<std::string, std::string>> {
        auto id = GenerateSelfSignedCert(2048, "vask");
        if (!id.ok()) return id.error();
        return std::make_pair(id->certPem, id->keyPem);
      },
      &made);
  if (e) return e;
  if (Error c = checkTlsFiles(ServerCrtPath(), serverCrt_, ServerKeyPath(), serverKey_)) return c;
  if (made) {
    if (logging::Logging* l = node_.SysLog()) {
      l->Info("generated the default TLS certificate ", ServerCrtPath(), " and its key ",
              ServerKeyPath());
    }
  }
  return Error();
}

Result<std::string> Keystore::keyText(const std::string& path, const std::string& fallback,
                                      const char* what) const {
  if (path.empty()) {
    // Reached before Init has loaded the defaults; passing an empty key on would only give a less
    // clear error later.
    if (fallback.empty()) return Error::Text("no default key");
    return fallback;
  }
  if (!util::IsFileExist(path)) {
    if (errLog_ != nullptr) errLog_->Error(path, " not exist");
    return Error::Text(path + " not exist");
  }
  // The file is read on each call and not cached, so a replaced key file takes effect with the
  // next operation.
  auto r = util::ReadFile(path);
  if (!r.ok()) {
    if (errLog_ != nullptr) errLog_->Error(what, r.error().text());
    return r.error();
  }
  return std::move(r.value());
}

Result<std::string> Keystore::RsaEncrypt(std::string_view msg,
                                         const std::string& publickeypath) const {
  auto key = keyText(publickeypath, publicPem_, "rsa encrpt error:");
  if (!key.ok()) return key.error();
  return RsaEncryptPem(msg, key.value());
}

Result<std::string> Keystore::RsaDecrypt(std::string_view cipher,
                                         const std::string& privatekeypath) const {
  auto key = keyText(privatekeypath, privatePem_, "rsa decrpt error:");
  if (!key.ok()) return key.error();
  return RsaDecryptPem(cipher, key.value());
}

Error Keystore::Init() {
  if (Error e = InitKey(node_.opt.DBFILEDIR)) {
    // The detailed cause goes to the log, while the caller gets a fixed text.
    if (errLog_ != nullptr) errLog_->Error("keystore: ", e.text());
    return Error::Text("keyStore init failed");
  }
  // Must come before the round trip below, which uses a default half when only one option is set.
  if (Error e = loadDefaults()) return Error::Text("default keys init failed:" + e.text());
  const sys::Options& o = node_.opt;
  // With both options empty the pair in use is the default one, which loadDefaults has already
  // checked.
  if (!o.PRIVATEKEY.empty() || !o.PUBLICKEY.empty()) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() %
                       1000000000;
    // The part of the current time below one second, at most nine digits: 1700000000123456789 ns
    // gives "123456789". So short a message fits into a single RSA block.
    const std::string msg = std::to_string(ns);
    auto c = RsaEncrypt(msg, o.PUBLICKEY);
    if (!c.ok()) return Error::Text("publickey and privatekey authFailed");
    auto d = RsaDecrypt(c.value(), o.PRIVATEKEY);
    // A wrong private key may fail outright or yield other bytes, so both outcomes are treated as
    // a mismatch.
    if (!d.ok() || d.value() != msg) return Error::Text("publickey and privatekey authFailed");
  }
  return Error();
}

std::shared_ptr<Keystore> Init(sys::Node& node, const std::shared_ptr<log::Logs>& logs) {
  // Only constructs the object; the member Init still has to run before accounts or keys are
  // available. Without logs the error logger is null, and errors are then returned but not logged.
  auto ks = std::make_shared<Keystore>(node, logs ? &logs->LoggerError : nullptr);
  // errLog_ points inside *logs, so this shared reference keeps the logger alive as long as the
  // key store.
  ks->keepAlive_ = logs;
  return ks;
}

}  // namespace vask::keystore
