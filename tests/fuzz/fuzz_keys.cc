// PEM key and certificate loading and RSA decryption of a peer's cipher text.
// The first byte chooses what the rest of the input is:
//   0     a public key PEM, used to encrypt (RsaEncryptPem)
//   1     a private key PEM, used to decrypt a valid cipher text (RsaDecryptPem)
//   2     a peer's cipher text, decrypted with the node's default key
//         (Keystore::RsaDecrypt)
//   3..6  one key file of the data directory, read at start by Keystore::Init:
//         server.crt, server.key, the cluster public key, the cluster private key
//         (the others valid)
//   7, 8  the configured public or private key file (options publickey and
//         privatekey), which Init tests as a pair against the other, valid one
// The valid keys are the node's defaults, generated at the first start of a node
// in the scratch directory, as a real node does.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "keystore/keystore.h"
#include "sys/node.h"
#include "util/file.h"

using namespace vask::keystore;
using vask::fuzz::Scratch;
using vask::fuzz::WriteBytes;

namespace {

const char* const kKeyFiles[] = {Keystore::kServerCrtFile, Keystore::kServerKeyFile,
                                 Keystore::kPublicKeyFile, Keystore::kPrivateKeyFile};

struct Defaults {
  vask::sys::Node node;
  std::unique_ptr<Keystore> ks;
  std::string files[4];  // the texts of kKeyFiles
  std::string cipher;    // a valid cipher text for the default private key
};

Defaults& Valid() {
  static Defaults* d = [] {
    auto* d = new Defaults;
    d->node.opt.DBFILEDIR = Scratch() / "defaults";
    d->ks = std::make_unique<Keystore>(d->node, nullptr);
    if (d->ks->Init()) __builtin_trap();
    for (int i = 0; i < 4; i++) {
      auto r = vask::util::ReadFile(d->node.opt.DBFILEDIR + "/" + kKeyFiles[i]);
      if (!r.ok()) __builtin_trap();
      d->files[i] = r.value();
    }
    auto c = RsaEncryptPem("probe", d->files[2]);
    if (!c.ok()) __builtin_trap();
    d->cipher = c.value();
    return d;
  }();
  return *d;
}

// Keystore::Init of a node whose data directory holds the valid key files except
// file `which` (0..3), which holds `bytes`; with `configured` (0 public, 1
// private) the bytes are instead the configured key file of that kind.
void InitWith(int which, int configured, std::string_view bytes) {
  const Defaults& v = Valid();
  const std::string dir = Scratch() / "node";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 4; i++) WriteBytes(dir + "/" + kKeyFiles[i], i == which ? bytes : v.files[i]);
  vask::sys::Node node;
  node.opt.DBFILEDIR = dir;
  if (configured >= 0) {
    node.opt.PUBLICKEY = dir + "/configured_public.pem";
    node.opt.PRIVATEKEY = dir + "/configured_private.pem";
    WriteBytes(node.opt.PUBLICKEY, configured == 0 ? bytes : v.files[2]);
    WriteBytes(node.opt.PRIVATEKEY, configured == 1 ? bytes : v.files[3]);
  }
  Keystore ks(node, nullptr);
  (void)ks.Init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Defaults& v = Valid();
  const std::string_view in = vask::fuzz::AsView(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      (void)RsaEncryptPem("probe", in);
      break;
    case 1:
      (void)RsaDecryptPem(v.cipher, in);
      break;
    case 2:
      (void)v.ks->RsaDecrypt(in, "");
      break;
    case 7:
    case 8:
      InitWith(-1, data[0] % 9 - 7, in);
      break;
    default:
      InitWith(data[0] % 9 - 3, -1, in);
      break;
  }
  return 0;
}
