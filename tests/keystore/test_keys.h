// Key material and small file helpers shared by the tests that set up a key
// store: RSA pairs and a TLS identity made once per test binary (generation is
// slow), placed as a node's key files so no test node generates its own, and
// whole-file write/read for the files of a test's data directory.
// The keys are generated at run time, never stored. Safe from any thread (the
// pairs are built once, then only read).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "keystore/keystore.h"
#include "util/file.h"

namespace vask::testing {

inline const keystore::KeyPair& PairA() {
  static const keystore::KeyPair kp = keystore::GenerateRsaKeyPair(2048).value();
  return kp;
}
// A second pair, for tests that need a key that does not match PairA().
inline const keystore::KeyPair& PairB() {
  static const keystore::KeyPair kp = keystore::GenerateRsaKeyPair(2048).value();
  return kp;
}
inline const keystore::TlsIdentity& Tls() {
  static const keystore::TlsIdentity id = keystore::GenerateSelfSignedCert(2048, "test").value();
  return id;
}

// Replaces the file at path with bytes.
inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole file, or "" when it cannot be read.
inline std::string Slurp(const std::string& path) {
  auto r = util::ReadFile(path);
  return r.ok() ? r.value() : std::string();
}

// Writes PairA() and Tls() into the data directory dir as the node's key files,
// leaving a file already there as it is (a test may have replaced or removed
// one on purpose before a restart).
inline void PlaceTestKeys(const std::string& dir) {
  for (auto [name, text] : {std::pair{keystore::Keystore::kPublicKeyFile, PairA().publicPem},
                            {keystore::Keystore::kPrivateKeyFile, PairA().privatePem},
                            {keystore::Keystore::kServerCrtFile, Tls().certPem},
                            {keystore::Keystore::kServerKeyFile, Tls().keyPem}}) {
    const std::string p = dir + "/" + name;
    if (!std::filesystem::exists(p)) Spit(p, text);
  }
}

}  // namespace vask::testing
