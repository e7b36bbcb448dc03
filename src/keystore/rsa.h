// RSA PKCS #1 v1.5 with PEM keys, and generation of the node's default key pair
// and self-signed TLS identity.
//
// Nodes prove to each other that they share the cluster key pair by encrypting
// with the public key (PKIX "PUBLIC KEY" PEM) and decrypting with the private key
// (PKCS #1 "RSA PRIVATE KEY" PEM). These forms are part of the inter-node protocol.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace vask::keystore {

// Encrypts msg with the RSA public key of the first PEM block of publicPem (a
// PKIX public key that must be RSA), PKCS #1 v1.5 padding, random bytes from the
// secure source. Fails when the key cannot be parsed or is not RSA, or msg is too
// long for the key.
Result<std::string> RsaEncryptPem(std::string_view msg, std::string_view publicPem);

// Decrypts with the PKCS #1 RSA private key of the first PEM block of privatePem.
// Fails when the key cannot be parsed or the cipher text does not decrypt (e.g.
// it was made with another key).
Result<std::string> RsaDecryptPem(std::string_view cipher, std::string_view privatePem);

// Checks of key files read at start (each error says what is wrong with the
// text; the caller names the file). An empty text fails with "empty file".
// publicPem holds a key RsaEncryptPem takes / privatePem one RsaDecryptPem takes:
Error CheckRsaPublicPem(std::string_view publicPem);
Error CheckRsaPrivatePem(std::string_view privatePem);
// The two keys are halves of one pair: a random message encrypted with the
// public key decrypts to itself with the private key.
Error CheckRsaKeyPair(std::string_view publicPem, std::string_view privatePem);
// certPem holds a PEM X.509 certificate / keyPem a PEM private key (no pass
// phrase), and the key is the certificate's.
Error CheckTlsCertificatePem(std::string_view certPem);
Error CheckTlsKeyPem(std::string_view keyPem);
Error CheckTlsPair(std::string_view certPem, std::string_view keyPem);

struct KeyPair {
  std::string publicPem;   // PKIX "PUBLIC KEY"
  std::string privatePem;  // PKCS #1 "RSA PRIVATE KEY"
};
// A fresh RSA key pair of the given size.
Result<KeyPair> GenerateRsaKeyPair(int bits);

struct TlsIdentity {
  std::string certPem;  // self-signed X.509 certificate
  std::string keyPem;   // its PKCS #1 RSA private key
};
// A fresh self-signed certificate (SHA-256, valid for ten years, names localhost
// and 127.0.0.1) with a new RSA key of the given size.
Result<TlsIdentity> GenerateSelfSignedCert(int bits, std::string_view commonName);

}  // namespace vask::keystore
