// The account and key store file: one KeyBean in the Thrift compact protocol.
namespace cpp vask.keystore

// One account. pwd is the upper-case hexadecimal MD5 digest of the password.
struct UserBean {
  1: required string name;
  2: required string pwd;
  3: required i8 type;
}

// The whole store: accounts of the three kinds and named texts.
struct KeyBean {
  1: optional map<string, UserBean> admin;
  2: optional map<string, UserBean> client;
  3: optional map<string, UserBean> mq;
  4: optional map<string, string> other;
}
