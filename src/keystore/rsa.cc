#include "keystore/rsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <memory>

namespace vask::keystore {
namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

Error sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  return Error::Text(text);
}

// The DER bytes of the first PEM block of text, whatever its label.
Result<std::string> firstPemBlock(std::string_view text) {
  if (text.size() > INT_MAX) return Error::Text("key text too long");
  Ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return sslError("BIO_new_mem_buf");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error::Text("no PEM block");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

std::string pemOf(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<Ptr<EVP_PKEY>> newRsaKey(int bits) {
  Ptr<EVP_PKEY> k(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!k) return sslError("RSA key generation");
  return k;
}

Result<std::string> privatePemOf(EVP_PKEY* k) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return sslError("PEM_write_bio_PrivateKey_traditional");
  }
  return pemOf(bio.get());
}

}  // namespace

Result<std::string> RsaEncryptPem(std::string_view msg, std::string_view publicPem) {
  auto der = firstPemBlock(publicPem);
  if (!der.ok()) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  Ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return sslError("not a PKIX public key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error::Text("not an RSA key");
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return sslError("RSA encrypt init");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  size_t outLen = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, msg.size()) != 1) {
    return sslError("RSA encrypt");
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       msg.size()) != 1) {
    return sslError("RSA encrypt");
  }
  out.resize(outLen);
  return out;
}

Result<std::string> RsaDecryptPem(std::string_view cipher, std::string_view privatePem) {
  auto der = firstPemBlock(privatePem);
  if (!der.ok()) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  Ptr<EVP_PKEY> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  if (!key) return sslError("not a PKCS #1 RSA private key");
  // d2i_PrivateKey also takes a PKCS #8 key; only the PKCS #1 RSAPrivateKey form,
  // which is what i2d_PrivateKey writes for an RSA key, is accepted.
  unsigned char* enc = nullptr;
  const int encLen = i2d_PrivateKey(key.get(), &enc);
  const bool pkcs1 = encLen > 0 && static_cast<size_t>(encLen) == der->size() &&
                     std::memcmp(enc, der->data(), der->size()) == 0;
  OPENSSL_free(enc);
  if (!pkcs1) return Error::Text("not a PKCS #1 RSA private key");
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return sslError("RSA decrypt init");
  }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Newer OpenSSL returns a random message for a bad cipher text instead of an
  // error; a wrong key must be reported as a failure here.
  {
    unsigned int off = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx.get(), params);
  }
#endif
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t outLen = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, cipher.size()) != 1) {
    return sslError("RSA decrypt");
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       cipher.size()) != 1) {
    return sslError("RSA decrypt");
  }
  out.resize(outLen);
  return out;
}

Result<KeyPair> GenerateRsaKeyPair(int bits) {
  auto k = newRsaKey(bits);
  if (!k.ok()) return k.error();
  KeyPair kp;
  Ptr<BIO> pub(BIO_new(BIO_s_mem()));
  if (!pub || PEM_write_bio_PUBKEY(pub.get(), k->get()) != 1) {
    return sslError("PEM_write_bio_PUBKEY");
  }
  kp.publicPem = pemOf(pub.get());
  auto priv = privatePemOf(k->get());
  if (!priv.ok()) return priv.error();
  kp.privatePem = std::move(priv.value());
  return kp;
}

Result<TlsIdentity> GenerateSelfSignedCert(int bits, std::string_view commonName) {
  auto k = newRsaKey(bits);
  if (!k.ok()) return k.error();
  Ptr<X509> x(X509_new());
  if (!x) return sslError("X509_new");
  X509_set_version(x.get(), 2);  // v3
  // A random 63-bit serial.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof(rnd)) != 1) return sslError("RAND_bytes");
  rnd[0] &= 0x7F;
  Ptr<BIGNUM> serial(BN_bin2bn(rnd, sizeof(rnd), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return sslError("serial");
  }
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x.get(), k->get());
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) return sslError("subjectAltName");
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(x.get(), k->get(), EVP_sha256()) == 0) return sslError("X509_sign");

  TlsIdentity id;
  Ptr<BIO> crt(BIO_new(BIO_s_mem()));
  if (!crt || PEM_write_bio_X509(crt.get(), x.get()) != 1) return sslError("PEM_write_bio_X509");
  id.certPem = pemOf(crt.get());
  auto priv = privatePemOf(k->get());
  if (!priv.ok()) return priv.error();
  id.keyPem = std::move(priv.value());
  return id;
}

}  // namespace vask::keystore
