// The account and key store file: one KeyBean in the Thrift compact protocol.
// Only the field ids and types are stored; the field names are the member names
// the code uses and the "Required field X is not set" texts carry.
namespace cpp vask.keystore

// One account. Pwd is the upper-case hexadecimal MD5 digest of the password.
struct UserBean {
  1: required string Name;
  2: required string Pwd;
  3: required i8 Type;
}

// The whole store: accounts of the three kinds and named texts.
struct KeyBean {
  1: optional map<string, UserBean> Admin;
  2: optional map<string, UserBean> Client;
  3: optional map<string, UserBean> Mq;
  4: optional map<string, string> Other;
}
