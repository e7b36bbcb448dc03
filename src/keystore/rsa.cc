/*
 * Encrypts, decrypts, generates and checks RSA keys and TLS identities on top of OpenSSL. Incoming
 * PEM text goes through firstPemBlock to DER bytes, then through publicKeyOf or privateKeyOf to a
 * key that an EVP context uses; generated keys go the other way, through a memory BIO and pemOf.
 * The RSA checks call the same two parsers as encryption and decryption, so they accept the same
 * key forms, while the TLS checks use OpenSSL's own PEM readers and take more. OpenSSL failures
 * become errors in sslError, which also empties the thread's error queue.
 */
#include "keystore/rsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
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

// One deleter for the OpenSSL types used here; overload resolution on the pointer type picks the
// matching free function. A new type held in Ptr needs its own overload.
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
  // This takes the oldest queued error, normally the root cause, and drops the rest. Entries left
  // behind would show up as the reason of a later, unrelated failure on the same thread.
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

// A pass-phrase callback that has none to give.
int noPassword(char*, int, int, void*) { return 0; }

// The DER bytes of the first PEM block of text, whatever its label.
Result<std::string> firstPemBlock(std::string_view text) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so a larger size
  // must not reach the cast.
  if (text.size() > INT_MAX) return Error::Text("key text too long");
  Ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return sslError("BIO_new_mem_buf");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the first BEGIN line is skipped. On success the three buffers belong to the
  // caller, hence the OPENSSL_free calls below. Label and header are dropped, so it is the DER
  // parsers that decide what the block holds.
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
  // The bytes still belong to the BIO, so they are copied before the caller's Ptr releases it.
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

// The RSA public key of the first PEM block (PKIX form).
Result<Ptr<EVP_PKEY>> publicKeyOf(std::string_view publicPem) {
  auto der = firstPemBlock(publicPem);
  if (!der.ok()) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_PUBKEY advances p, not the string's own pointer. It expects the PKIX structure, so a bare
  // PKCS #1 public key fails here.
  Ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return sslError("not a PKIX public key");
  // PKIX also carries other key types, such as EC, which parse without error and have to be turned
  // away here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error::Text("not an RSA key");
  return key;
}

// The RSA private key of the first PEM block (PKCS #1 form only).
Result<Ptr<EVP_PKEY>> privateKeyOf(std::string_view privatePem) {
  auto der = firstPemBlock(privatePem);
  if (!der.ok()) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  Ptr<EVP_PKEY> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  if (!key) return sslError("not a PKCS #1 RSA private key");
  // d2i_PrivateKey also takes a PKCS #8 key; only the PKCS #1 RSAPrivateKey form,
  // which is what i2d_PrivateKey writes for an RSA key, is accepted.
  unsigned char* enc = nullptr;
  const int encLen = i2d_PrivateKey(key.get(), &enc);
  // Equal sizes are tested before memcmp, which keeps the comparison inside both buffers. A PKCS
  // #8 block wraps the same key in an outer structure, so it is longer than encLen and fails; so
  // does a block of 1192 bytes whose key encodes to 1191.
  const bool pkcs1 = encLen > 0 && static_cast<size_t>(encLen) == der->size() &&
                     std::memcmp(enc, der->data(), der->size()) == 0;
  OPENSSL_free(enc);
  if (!pkcs1) return Error::Text("not a PKCS #1 RSA private key");
  return key;
}

}  // namespace

Result<std::string> RsaEncryptPem(std::string_view msg, std::string_view publicPem) {
  auto parsed = publicKeyOf(publicPem);
  if (!parsed.ok()) return parsed.error();
  Ptr<EVP_PKEY>& key = parsed.value();
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return sslError("RSA encrypt init");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  size_t outLen = 0;
  // With a null output the call only reports the buffer size, which is the modulus length: 256
  // bytes for a 2048-bit key.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, msg.size()) != 1) {
    return sslError("RSA encrypt");
  }
  std::string out(outLen, '\0');
  // PKCS #1 v1.5 padding takes at least 11 bytes, so a 2048-bit key fits at most 245 message
  // bytes; a longer msg fails here.
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       msg.size()) != 1) {
    return sslError("RSA encrypt");
  }
  out.resize(outLen);
  return out;
}

Result<std::string> RsaDecryptPem(std::string_view cipher, std::string_view privatePem) {
  auto parsed = privateKeyOf(privatePem);
  if (!parsed.ok()) return parsed.error();
  Ptr<EVP_PKEY>& key = parsed.value();
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return sslError("RSA decrypt init");
  }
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
  // The first call gave only an upper bound. For a 16-byte message under a 2048-bit key outLen
  // drops from 256 to 16, and the unused tail must go.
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
  // The field counts from zero. Extensions such as the subjectAltName below require v3.
  X509_set_version(x.get(), 2);  // v3
  // A random 63-bit serial.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof(rnd)) != 1) return sslError("RAND_bytes");
  // With the top bit set, DER would need a ninth, zero byte to keep the number positive; 0xFF
  // becomes 0x7F.
  rnd[0] &= 0x7F;
  Ptr<BIGNUM> serial(BN_bin2bn(rnd, sizeof(rnd), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return sslError("serial");
  }
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x.get(), k->get());
  X509_NAME* name = X509_get_subject_name(x.get());
  // The length -1 below makes OpenSSL look for a terminating NUL, which a string_view does not
  // promise; the copy supplies it.
  std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied, so the subject must be complete first. Issuer equal to subject marks the
  // certificate as self-issued.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) return sslError("subjectAltName");
  // X509_add_ext stores a copy, so san is still ours to free.
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, so success is nonzero, not 1.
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

Error CheckRsaPublicPem(std::string_view publicPem) {
  if (publicPem.empty()) return Error::Text("empty file");
  auto k = publicKeyOf(publicPem);
  return k.ok() ? Error() : k.error();
}

Error CheckRsaPrivatePem(std::string_view privatePem) {
  if (privatePem.empty()) return Error::Text("empty file");
  auto k = privateKeyOf(privatePem);
  return k.ok() ? Error() : k.error();
}

// An unusable public key returns its own error, but an unusable private key is reported as a
// mismatch; run CheckRsaPrivatePem first to learn the precise reason.
Error CheckRsaKeyPair(std::string_view publicPem, std::string_view privatePem) {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof(rnd)) != 1) return sslError("RAND_bytes");
  const std::string msg(reinterpret_cast<const char*>(rnd), sizeof(rnd));
  auto c = RsaEncryptPem(msg, publicPem);
  if (!c.ok()) return c.error();
  auto d = RsaDecryptPem(c.value(), privatePem);
  // A private key of another pair either fails or (with implicit rejection)
  // gives some other message.
  if (!d.ok() || d.value() != msg) return Error::Text("the keys are not one pair");
  return Error();
}

Error CheckTlsCertificatePem(std::string_view certPem) {
  if (certPem.empty()) return Error::Text("empty file");
  if (certPem.size() > INT_MAX) return Error::Text("certificate text too long");
  Ptr<BIO> bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  if (!bio) return sslError("BIO_new_mem_buf");
  // Blocks with other labels are skipped until a certificate is found, and only that first one is
  // parsed.
  Ptr<X509> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return sslError("not a PEM X.509 certificate");
  return Error();
}

Error CheckTlsKeyPem(std::string_view keyPem) {
  if (keyPem.empty()) return Error::Text("empty file");
  if (keyPem.size() > INT_MAX) return Error::Text("key text too long");
  Ptr<BIO> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!bio) return sslError("BIO_new_mem_buf");
  // No pass phrase: a key that asks for one fails instead of prompting.
  Ptr<EVP_PKEY> k(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!k) return sslError("not a PEM private key");
  return Error();
}

Error CheckTlsPair(std::string_view certPem, std::string_view keyPem) {
  if (certPem.size() > INT_MAX || keyPem.size() > INT_MAX) return Error::Text("text too long");
  Ptr<BIO> cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Ptr<BIO> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!cb || !kb) return sslError("BIO_new_mem_buf");
  Ptr<X509> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Ptr<EVP_PKEY> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassword, nullptr));
  // If both reads fail, the certificate's error is the one reported, as it was queued first.
  if (!x || !k) return sslError("cannot read the certificate or its key");
  // This compares the public key in the certificate with that of k; a mismatch queues an OpenSSL
  // error, cleared below.
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    return Error::Text("the key is not the certificate's");
  }
  return Error();
}

}  // namespace vask::keystore
