// The account and key store of a node.
//
// The accounts of the three kinds of user (administrators of the web
// administration, clients of the client service, message-queue clients) and a
// few named texts live in one small file, <dir>/keystore: a KeyBean in the Thrift
// compact protocol, compressed with ZlibCz (a file holding the plain compact
// encoding is read too). The whole content is held in memory; every change
// rewrites the file (temporary file, fsync, rename; mode 0600). A file that
// cannot be decoded is moved aside, never silently overwritten.
//
// The store also holds the node's default keys, settings of the installation
// that are never compiled in: the cluster RSA key pair used when option
// `publickey`/`privatekey` is empty, and the TLS certificate with its key used by
// the client, queue and administration services when their own files are
// missing. A node that has none generates them at first start into its data
// directory (mode 0600). Nodes of one cluster must be given the same pair.
//
// Passwords are kept only as the upper-case hexadecimal MD5 digest. Nothing here
// logs a password, a key or the store's content.
//
// Thread safety: every method may be called from any thread. Account operations
// hold StoreAdmin's mutex for their whole run, including the file rewrite, and
// take the file's mutex inside it (lock order: storeAdmin, then _keyStore).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/keystore_types.h"
#include "keystore/rsa.h"
#include "log/log.h"
#include "logging/logging.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::keystore {

// `_keyStore`: the store's file.
class _keyStore {
 public:
  // Checks that dir/name can be opened read-write, creating it (0600) when
  // missing.
  static Result<std::unique_ptr<_keyStore>> NewKeyStore(const std::string& dir,
                                                        const std::string& name);

  // Replaces the file's content by ZlibCz(bs) (bs itself when compression fails)
  // through a temporary file, fsync and rename.
  Error Write(std::string_view bs);
  // The content inflated with ZlibUnCz, or as read when it is not zlib. Fails
  // with "empty file" on an empty file.
  Result<std::string> Read();
  // The same; *zlib tells whether the content was zlib data.
  Result<std::string> Read(bool* zlib);
  // Renames the file to a free "<name>.bad.<n>" so a fresh one replaces it;
  // returns the new path.
  Result<std::string> MoveAside();

  const std::string& fname() const { return fname_; }

 private:
  explicit _keyStore(std::string fname) : fname_(std::move(fname)) {}
  std::mutex mux_;
  std::string fname_;
};

// `storeAdmin`: the accounts and named texts in memory, mirrored to the file.
class storeAdmin {
 public:
  explicit storeAdmin(logging::Logging* errLog) : errLog_(errLog) {}

  // Reads the file into memory. An empty file gives an empty store; an unreadable
  // or undecodable one is moved aside (logged) and the store starts empty.
  void Load(_keyStore* file);

  // Stores the account with the MD5 digest of pwd, replacing one of that name.
  void PutAdmin(const std::string& name, const std::string& pwd, int8_t type);
  // Removes the account when it exists; otherwise the file is not touched.
  void DelAdmin(const std::string& name);
  std::pair<UserBean, bool> GetAdmin(const std::string& name) const;
  std::vector<std::string> AdminList() const;

  void PutClient(const std::string& name, const std::string& pwd, int8_t type);
  void DelClient(const std::string& name);
  std::pair<UserBean, bool> GetClient(const std::string& name) const;
  std::vector<std::string> ClientList() const;

  void PutMq(const std::string& name, const std::string& pwd, int8_t type);
  void DelMq(const std::string& name);
  std::pair<UserBean, bool> GetMq(const std::string& name) const;
  std::vector<std::string> MqList() const;

  // Named texts ("admin", "admintauth", "admintls"), kept as given.
  void PutOther(const std::string& key, const std::string& value);
  std::pair<std::string, bool> GetOther(const std::string& key) const;

 private:
  using Accounts = std::map<std::string, UserBean>;
  void put(Accounts& m, const std::string& name, const std::string& pwd, int8_t type);
  void del(Accounts& m, const std::string& name);
  std::pair<UserBean, bool> get(const Accounts& m, const std::string& name) const;
  std::vector<std::string> list(const Accounts& m) const;
  void save();  // needs mux_

  logging::Logging* errLog_;
  mutable std::mutex mux_;
  KeyBean kb_;
  _keyStore* file_ = nullptr;
};

// One node's account and key store with its default keys.
class Keystore {
 public:
  // File names of the generated defaults in the data directory.
  static constexpr const char* kPublicKeyFile = "cluster_rsa_public.pem";
  static constexpr const char* kPrivateKeyFile = "cluster_rsa_private.pem";
  static constexpr const char* kServerCrtFile = "server.crt";
  static constexpr const char* kServerKeyFile = "server.key";

  // errLog: the node's error log (may be null); it must outlive the Keystore.
  Keystore(sys::Node& node, logging::Logging* errLog);
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // Opens and loads <dir>/keystore ("keyStore init failed"), loads or generates
  // the default keys and checks that each pair loads and matches ("default keys
  // init failed:" and the file at fault), and, when option privatekey or
  // publickey is set, tests the pair by encrypting and decrypting a number
  // ("publickey and privatekey authFailed").
  Error Init();
  // Opens dir/"keystore" and loads it; the error of opening.
  Error InitKey(const std::string& dir);

  // RSA with the key file at the path, or the default key for an empty path. A
  // path that does not exist fails with "<path> not exist", one that cannot be
  // read with its read error (both logged); no other key is used then.
  Result<std::string> RsaEncrypt(std::string_view msg, const std::string& publickeypath) const;
  Result<std::string> RsaDecrypt(std::string_view cipher, const std::string& privatekeypath) const;

  // The default TLS certificate and key (PEM texts and their files); empty
  // before Init.
  const std::string& ServerCrt() const { return serverCrt_; }
  const std::string& ServerKey() const { return serverKey_; }
  std::string ServerCrtPath() const;
  std::string ServerKeyPath() const;

  storeAdmin StoreAdmin;

 private:
  Error loadDefaults();
  Result<std::string> keyText(const std::string& path, const std::string& fallback,
                              const char* what) const;

  sys::Node& node_;
  logging::Logging* errLog_;
  std::unique_ptr<_keyStore> KeyStore;
  std::string publicPem_, privatePem_, serverCrt_, serverKey_;
  std::shared_ptr<const void> keepAlive_;  // what owns errLog_, when Init made it
  friend std::shared_ptr<Keystore> Init(sys::Node& node, const std::shared_ptr<log::Logs>& logs);
};

// Makes the node's key store, logging its errors to the node's error log. The
// local store service runs its Init at start; the command-mode console may too.
std::shared_ptr<Keystore> Init(sys::Node& node, const std::shared_ptr<log::Logs>& logs);

// Writes bytes to path through a temporary file of a unique name in the same
// directory, fsync and rename, mode 0600. Replaces path; concurrent writers
// (threads or processes) each replace it with one whole content.
Error WriteFilePrivate(const std::string& path, std::string_view bytes);

}  // namespace vask::keystore
