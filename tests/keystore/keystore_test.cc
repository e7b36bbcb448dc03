#include "keystore/keystore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <filesystem>
#include <set>
#include <thread>

#include "db/temp_dir.h"
#include "keystore/test_keys.h"
#include "util/bounded_alloc.h"
#include "util/compress.h"
#include "util/thrift_codec.h"

namespace vask::keystore {
namespace {

namespace fs = std::filesystem;
using vask::testing::PairA;
using vask::testing::PairB;
using vask::testing::Slurp;
using vask::testing::Spit;
using vask::testing::TempDir;
using vask::testing::Tls;

ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// A 1024-bit pair whose private half is in the PKCS #8 form ("PRIVATE KEY").
struct Pkcs8Pair {
  std::string publicPem, pkcs8Pem, pkcs1Pem;
};
Pkcs8Pair MakePkcs8Pair() {
  Pkcs8Pair out;
  EVP_PKEY* k = EVP_RSA_gen(1024);
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  out.publicPem = pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, k); });
  out.pkcs8Pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  out.pkcs1Pem = pem([&](BIO* b) {
    PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  EVP_PKEY_free(k);
  return out;
}

TEST(RsaTest, PrivateKeyMustBePkcs1) {
  const Pkcs8Pair kp = MakePkcs8Pair();
  ASSERT_EQ(kp.pkcs8Pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto c = RsaEncryptPem("7", kp.publicPem);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(RsaDecryptPem(c.value(), kp.pkcs1Pem).value(), "7");
  EXPECT_FALSE(RsaDecryptPem(c.value(), kp.pkcs8Pem).ok());
}

// Compact bytes of a UserBean holding only the fields named in `with`.
std::string PartialUser(bool name, bool pwd, bool type) {
  using namespace apache::thrift::protocol;
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  TCompactProtocol p(buf);
  p.writeStructBegin("UserBean");
  if (name) {
    p.writeFieldBegin("Name", T_STRING, 1);
    p.writeString("n");
    p.writeFieldEnd();
  }
  if (pwd) {
    p.writeFieldBegin("Pwd", T_STRING, 2);
    p.writeString("P");
    p.writeFieldEnd();
  }
  if (type) {
    p.writeFieldBegin("Type", T_BYTE, 3);
    p.writeByte(1);
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
  return buf->getBufferAsString();
}

TEST(UserBeanTest, MissingRequiredFieldIsNamed) {
  struct Case {
    bool name, pwd, type;
    std::string want;
  };
  const Case cases[] = {
      {false, true, true, "Required field Name is not set"},
      {true, false, true, "Required field Pwd is not set"},
      {true, true, false, "Required field Type is not set"},
      {true, true, true, ""},
  };
  for (const Case& c : cases) {
    UserBean u;
    Error e = util::TDecode(PartialUser(c.name, c.pwd, c.type), u);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_EQ(u.Name, "n");
      EXPECT_EQ(u.Type, 1);
    } else {
      EXPECT_NE(e.text().find(c.want), std::string::npos) << e.text();
    }
  }
}

TEST(RsaTest, RoundTripAndFailures) {
  const std::string msg = "123456789";
  auto c = RsaEncryptPem(msg, PairA().publicPem);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c.value().size(), 256u);
  EXPECT_NE(c.value(), RsaEncryptPem(msg, PairA().publicPem).value());  // random padding
  auto d = RsaDecryptPem(c.value(), PairA().privatePem);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), msg);

  // The wrong key: an error, or (OpenSSL with implicit rejection) some other
  // message; never the one sent.
  auto wrong = RsaDecryptPem(c.value(), PairB().privatePem);
  EXPECT_TRUE(!wrong.ok() || wrong.value() != msg);
  EXPECT_FALSE(RsaDecryptPem("not a cipher text", PairA().privatePem).ok());
  EXPECT_FALSE(RsaEncryptPem(msg, "no pem here").ok());
  EXPECT_FALSE(RsaEncryptPem(msg, PairA().privatePem).ok());  // not a PKIX public key
  EXPECT_FALSE(RsaDecryptPem(c.value(), PairA().publicPem).ok());
  EXPECT_FALSE(RsaEncryptPem(std::string(300, 'x'), PairA().publicPem).ok());  // too long
  EXPECT_EQ(PairA().publicPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(PairA().privatePem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(Tls().certPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

// A node whose data directory already holds default keys, so no test but the
// first-start one pays for generating them.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.opt.DBFILEDIR = dir_ / "data";
    fs::create_directories(node_.opt.DBFILEDIR);
    vask::testing::PlaceTestKeys(node_.opt.DBFILEDIR);
    errLog_.SetConsoleSink([this](std::string_view s) { errText_.append(s); });
  }
  std::string file() const { return node_.opt.DBFILEDIR + "/keystore"; }

  TempDir dir_;
  sys::Node node_;
  logging::Logging errLog_;
  std::string errText_;
};

TEST_F(KeystoreTest, FirstStartGeneratesPrivateDefaults) {
  fs::remove_all(node_.opt.DBFILEDIR);
  Keystore ks(node_, &errLog_);
  ASSERT_FALSE(ks.Init());
  for (const char* f : {"keystore", Keystore::kPublicKeyFile, Keystore::kPrivateKeyFile,
                        Keystore::kServerCrtFile, Keystore::kServerKeyFile}) {
    struct stat st;
    ASSERT_EQ(::stat((node_.opt.DBFILEDIR + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  EXPECT_EQ(fs::file_size(file()), 0u);
  EXPECT_FALSE(ks.StoreAdmin.GetAdmin("anyone").second);
  EXPECT_EQ(ks.ServerCrt(), Slurp(ks.ServerCrtPath()));
  EXPECT_EQ(ks.ServerKey().rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  // The generated pair is the default of both helpers.
  auto c = ks.RsaEncrypt("42", "");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ks.RsaDecrypt(c.value(), "").value(), "42");

  // A second start loads the same keys instead of making new ones.
  Keystore again(node_, &errLog_);
  ASSERT_FALSE(again.Init());
  EXPECT_EQ(again.ServerCrt(), ks.ServerCrt());
  EXPECT_EQ(again.RsaDecrypt(c.value(), "").value(), "42");
}

TEST_F(KeystoreTest, LoneDefaultKeyIsRefused) {
  fs::remove(node_.opt.DBFILEDIR + "/" + Keystore::kPrivateKeyFile);
  Keystore ks(node_, &errLog_);
  Error e = ks.Init();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("default keys init failed:", 0), 0u) << e.text();
  EXPECT_EQ(Slurp(node_.opt.DBFILEDIR + "/" + Keystore::kPublicKeyFile), PairA().publicPem);
}

TEST_F(KeystoreTest, AccountsRoundTripAndSurviveRestart) {
  {
    Keystore ks(node_, &errLog_);
    ASSERT_FALSE(ks.Init());
    ks.StoreAdmin.PutAdmin("a", "x", 1);
    auto [u, found] = ks.StoreAdmin.GetAdmin("a");
    ASSERT_TRUE(found);
    EXPECT_EQ(u.Name, "a");
    EXPECT_EQ(u.Pwd, "9DD4E461268C8034F5C8564E155C67A6");  // MD5("x"), upper case
    EXPECT_EQ(u.Type, 1);
    ks.StoreAdmin.PutAdmin("a", "y", 2);  // replaces
    EXPECT_EQ(ks.StoreAdmin.GetAdmin("a").first.Type, 2);
    ks.StoreAdmin.PutAdmin("b", "y", 1);
    ks.StoreAdmin.PutClient("mycli", "c", 1);
    ks.StoreAdmin.PutMq("mymq", "m", 1);
    ks.StoreAdmin.PutOther("admin", ":4001");
    ks.StoreAdmin.DelAdmin("b");

    const ino_t before = Inode(file());
    ks.StoreAdmin.DelMq("nobody");  // unknown: the file is not rewritten
    EXPECT_EQ(Inode(file()), before);
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  Keystore ks(node_, &errLog_);
  ASSERT_FALSE(ks.Init());
  EXPECT_EQ(ks.StoreAdmin.AdminList(), std::vector<std::string>{"a"});
  EXPECT_EQ(ks.StoreAdmin.GetAdmin("a").first.Pwd, "415290769594460E2E485922904F345D");  // MD5("y")
  EXPECT_EQ(ks.StoreAdmin.ClientList(), std::vector<std::string>{"mycli"});
  EXPECT_EQ(ks.StoreAdmin.MqList(), std::vector<std::string>{"mymq"});
  EXPECT_EQ(ks.StoreAdmin.GetOther("admin"), std::make_pair(std::string(":4001"), true));
  EXPECT_FALSE(ks.StoreAdmin.GetOther("admintauth").second);
  // The file is the zlib form of the compact encoding.
  EXPECT_TRUE(util::ZlibUnCz(Slurp(file())).ok());
}

TEST_F(KeystoreTest, PlainCompactFileIsRead) {
  KeyBean kb;
  UserBean u;
  u.Name = "root";
  u.Pwd = "PWD";
  u.Type = 1;
  kb.__set_Admin({{"root", u}});
  Spit(file(), util::TEncode(kb).value());
  Keystore ks(node_, &errLog_);
  ASSERT_FALSE(ks.Init());
  EXPECT_EQ(ks.StoreAdmin.GetAdmin("root").first.Pwd, "PWD");
  ks.StoreAdmin.PutOther("k", "v");  // absent maps are present after a load
  Keystore again(node_, &errLog_);
  ASSERT_FALSE(again.Init());
  EXPECT_TRUE(again.StoreAdmin.GetAdmin("root").second);
  EXPECT_EQ(again.StoreAdmin.GetOther("k").first, "v");
}

TEST_F(KeystoreTest, DamagedFileIsMovedAsideNotOverwritten) {
  const std::string junk = "\xff\xfe\xfd garbage that is neither zlib nor a bean";
  Spit(file(), junk);
  Keystore ks(node_, &errLog_);
  ASSERT_FALSE(ks.Init());
  EXPECT_TRUE(ks.StoreAdmin.AdminList().empty());
  EXPECT_EQ(Slurp(file() + ".bad.1"), junk);
  EXPECT_NE(errText_.find("moved to"), std::string::npos);
  EXPECT_EQ(errText_.find("garbage"), std::string::npos);  // content never logged

  ks.StoreAdmin.PutOther("admintls", "1");
  Keystore again(node_, &errLog_);
  ASSERT_FALSE(again.Init());
  EXPECT_EQ(again.StoreAdmin.GetOther("admintls").first, "1");
  EXPECT_EQ(Slurp(file() + ".bad.1"), junk);
}

TEST_F(KeystoreTest, UnopenableStoreFails) {
  node_.opt.DBFILEDIR = dir_ / "file";
  Spit(node_.opt.DBFILEDIR, "x");  // a file where the directory should be
  Keystore ks(node_, &errLog_);
  EXPECT_EQ(ks.Init().text(), "keyStore init failed");
}

TEST_F(KeystoreTest, KeyPairOptions) {
  const std::string pubA = dir_ / "a.pub", privA = dir_ / "a.key", privB = dir_ / "b.key";
  Spit(pubA, PairA().publicPem);
  Spit(privA, PairA().privatePem);
  Spit(privB, PairB().privatePem);
  struct Case {
    std::string pub, priv;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},                        // no test made
      {pubA, privA, true},                   // matching files
      {pubA, privB, false},                  // another pair's private key
      {dir_ / "missing.pub", privA, false},  // missing file: no fallback to a default
      {pubA, dir_ / "missing.key", false},
      {pubA, "", true},  // the default private key is pair A here
      {"", privB, false},
  };
  for (const Case& c : cases) {
    node_.opt.PUBLICKEY = c.pub;
    node_.opt.PRIVATEKEY = c.priv;
    Keystore ks(node_, &errLog_);
    Error e = ks.Init();
    if (c.ok) {
      EXPECT_FALSE(e) << c.pub << " " << c.priv << ": " << e.text();
    } else {
      EXPECT_EQ(e.text(), "publickey and privatekey authFailed") << c.pub << " " << c.priv;
    }
  }
}

TEST_F(KeystoreTest, HelpersReportMissingKeyFiles) {
  Keystore ks(node_, &errLog_);
  ASSERT_FALSE(ks.Init());
  const std::string missing = dir_ / "nope.pem";
  auto c = ks.RsaEncrypt("m", missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), missing + " not exist");
  EXPECT_NE(errText_.find(missing + " not exist"), std::string::npos);
  EXPECT_FALSE(ks.RsaDecrypt("c", missing).ok());
  // A decryption with the wrong pair's key never gives the message.
  const std::string privB = dir_ / "b.key";
  Spit(privB, PairB().privatePem);
  auto good = ks.RsaEncrypt("m", "");
  ASSERT_TRUE(good.ok());
  auto wrong = ks.RsaDecrypt(good.value(), privB);
  EXPECT_TRUE(!wrong.ok() || wrong.value() != "m");
}

// Eight bytes that announce an account name of 2^31 - 1 bytes load as a damaged
// file, without reserving the announced size.
TEST_F(KeystoreTest, HugeDeclaredLengthIsRefusedWithoutAllocating) {
  Spit(file(), std::string("\x1b\x01\x8c\xff\xff\xff\xff\x07", 8));
  std::string text;
  ASSERT_TRUE(vask::testing::RunsWithin(
      64 << 20,
      [&] {
        logging::Logging log;  // the reason of the failed load comes back in the text
        std::string logged;
        log.SetConsoleSink([&](std::string_view s) { logged.append(s); });
        Keystore ks(node_, &log);
        Error e = ks.InitKey(node_.opt.DBFILEDIR);
        return std::string(e ? e.text() : "opened") + " admins " +
               std::to_string(ks.StoreAdmin.AdminList().size()) + " " + logged;
      },
      &text));
  EXPECT_EQ(text.rfind("opened admins 0 ", 0), 0u) << text;
  EXPECT_TRUE(fs::exists(file() + ".bad.1"));  // the child moved the damaged file aside
}

// The log line of a file that is not a key store says so, naming the file,
// instead of repeating the transport's wording.
TEST_F(KeystoreTest, ForeignFileIsReportedForWhatItIs) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"text", "# notes\nadmin = secret\n"},
      // An account map whose first name announces 64 bytes and has 2.
      {"zlib of a cut encoding", util::ZlibCz(std::string("\x1b\x01\x8c\x40"
                                                          "ab",
                                                          6))
                                     .value()},
  };
  for (const auto& c : cases) {
    errText_.clear();
    fs::remove(file() + ".bad.1");
    Spit(file(), c.content);
    Keystore ks(node_, &errLog_);
    ASSERT_FALSE(ks.Init()) << c.name;
    EXPECT_NE(errText_.find("not a key store"), std::string::npos) << c.name << ": " << errText_;
    EXPECT_NE(errText_.find(file()), std::string::npos) << c.name << ": " << errText_;
    EXPECT_EQ(errText_.find("MaxMessageSize"), std::string::npos) << c.name << ": " << errText_;
    EXPECT_EQ(errText_.find("secret"), std::string::npos) << c.name;  // content never logged
  }
}

// Writers of one file (the node and a console process) never rename each
// other's half-written temporary file into place: every write succeeds, every
// reader sees one whole version, and no temporary file is left behind.
TEST(WriteFilePrivateTest, ConcurrentWritersEachReplaceTheWholeFile) {
  TempDir dir;
  const std::string path = dir / "keystore";
  constexpr int kWriters = 6, kRounds = 40;
  const size_t kSize = 64 * 1024;
  std::set<std::string> versions;
  for (int w = 0; w < kWriters; w++)
    versions.insert(std::string(kSize, static_cast<char>('a' + w)));
  ASSERT_FALSE(WriteFilePrivate(path, std::string(kSize, 'a')));

  std::atomic<int> failures{0}, torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string got = Slurp(path);
      if (versions.count(got) == 0) torn++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      const std::string body(kSize, static_cast<char>('a' + w));
      for (int r = 0; r < kRounds; r++) {
        if (WriteFilePrivate(path, body)) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(versions.count(Slurp(path)), 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keystore"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Key files of the data directory that do not load, or do not belong together,
// end the start with a message naming the file; nothing is regenerated over them.
TEST_F(KeystoreTest, DamagedDefaultKeyFilesFailTheStart) {
  const std::string d = node_.opt.DBFILEDIR + "/";
  const std::string pub = d + Keystore::kPublicKeyFile, priv = d + Keystore::kPrivateKeyFile;
  const std::string crt = d + Keystore::kServerCrtFile, key = d + Keystore::kServerKeyFile;
  struct Case {
    const char* name;
    std::string file, content;
    std::string named;  // the file the message must name
  } cases[] = {
      {"empty public key", pub, "", pub},
      {"garbage public key", pub, "not a key at all", pub},
      {"private key as public key", pub, PairA().privatePem, pub},
      {"empty private key", priv, "", priv},
      {"garbage private key", priv,
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", priv},
      {"private key of another pair", priv, PairB().privatePem, priv},
      {"empty certificate", crt, "", crt},
      {"garbage certificate", crt, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       crt},
      {"empty certificate key", key, "", key},
      {"certificate key of another identity", key, PairB().privatePem, key},
  };
  for (const auto& c : cases) {
    const std::string before = Slurp(c.file);
    Spit(c.file, c.content);
    Keystore ks(node_, &errLog_);
    Error e = ks.Init();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.text().rfind("default keys init failed:", 0), 0u) << c.name << ": " << e.text();
    EXPECT_NE(e.text().find(c.named), std::string::npos) << c.name << ": " << e.text();
    EXPECT_EQ(Slurp(c.file), c.content) << c.name;  // left for the operator
    Spit(c.file, before);
  }
  Keystore ks(node_, &errLog_);
  EXPECT_FALSE(ks.Init());  // the restored files load again
}

}  // namespace
}  // namespace vask::keystore
