// Every value that two nodes exchange. The structures are generated as plain
// Thrift structures; only TokenTrans (and PonBean in the back log) travels in the
// compact protocol, Node, LogDataBean, SysBean and PonBean (Pon2) travel in the
// self-describing serialisation keyed by member name (internode_codec.h), and
// PonBean/BatchPacket also have the system's own layouts (txmessage.h).
//
// The compact protocol carries only field ids and types, so field names are
// free: they are the member names that the self-describing form and the
// "Required field X is not set" texts use (the protocol's field name with a
// capital first letter; uuid is UUID), except where C++ forbids a member named
// like its type or class (PonBean.stat, loadBean, timeBean; Stat.stat), which
// keep the protocol's name.

namespace cpp vask.level1

// One write batch.
struct BatchPacket {
  1: optional map<string, binary> Kvmap   // keys to put, each with its new value
  2: optional list<string> Dels            // keys to delete
}

// A node's description, exchanged when nodes link.
struct Node {
  1: required string Addr                  // cluster-service address (option cs)
  2: required i64 UUID                     // node id
  3: required i8 Stat                      // node state (READY 0, PROXY 1, RUN 2)
  4: required string MqAddr
  5: required string CliAddr
  6: required string AdminAddr
  7: optional map<i64, string> Nodekv      // the sender's linked peers: id to address
  8: required string Ns                    // the sender's namespace (option ns)
}

// One logged key and value (only inside LoadBean).
struct LogKV {
  1: required i64 Seq
  2: required string Key
  3: optional binary Value
}

// A node-state change. (Field 1 keeps its protocol name: a C++ member may not
// share its class's name.)
struct Stat {
  1: required i8 stat                      // the new state
  2: required i64 Timenano                 // when it takes effect (cluster ns)
}

// Load data.
struct LoadBean {
  1: required i64 S
  2: required i64 T
  3: optional map<i64, LogKV> Logm
}

// A node's answer to a clock request.
struct TimeBean {
  1: required bool IsPass
  2: required i64 RunUUID
}

// A sequence number.
struct LogSeqBean {
  1: required i64 Seq
}

// A request or answer of the transaction and synchronisation machinery.
// (Fields 16 to 18 keep their protocol names: a C++ member may not share the
// name of its own type.)
struct PonBean {
  1: required i16 Ptype                    // message kind
  2: required i16 OpType                   // 1 put, 2 update, 3 delete
  3: required i64 Txid
  4: required i64 Fromuuid
  5: required bool IsPass
  6: required bool IsFirst
  7: required bool IsExcu
  8: required bool IsVerify
  9: required bool DoCommit
  10: required i8 Mode
  11: optional list<i64> ExecNode          // the executing (storing) nodes
  12: optional list<i64> ClusterNode       // the nodes in RUN as the sender sees them
  13: optional binary Key
  14: optional binary Value
  15: optional BatchPacket Batch
  16: optional Stat stat
  17: optional LoadBean loadBean
  18: optional TimeBean timeBean
  19: optional LogSeqBean SeqBean
  20: optional list<i64> RunUUID
  21: optional i64 SyncId                  // request id of Pon3 requests and answers
  22: optional binary Pbtime               // 8-byte cluster time of a replayed commit
}

// One binary-log file in transfer.
struct FileBean {
  1: required string Filename              // empty for the live file
  2: required i64 Size
  3: required binary Body                  // gzip-compressed content
  4: required i64 StatKey
}

// A request or reply of the binary-log transfer.
struct LogDataBean {
  1: required i8 Type                      // 1 request, 2 answer
  2: required i64 LastTime
  3: required i64 Txid
  4: optional FileBean FBean
  5: required bool HasNext
  6: required bool NotNull
}

// Cluster-wide settings sent by ReInit.
struct SysBean {
  1: required i8 DBMode
  2: required i32 STORENODENUM
  3: required i64 REMOVEUUID
}

// A named-lock message or its answer.
struct TokenTrans {
  1: required i8 ReqType
  2: required string Str
  3: required i64 TokenFlag
  4: required i8 Status
  5: required string Token
  6: optional i64 SyncId
  7: optional binary Bs
  8: optional map<string, binary> Extra
  9: optional list<TokenTrans> List
  10: optional bool BackOk
  11: optional bool ForceBack
}

// The inter-node operations. Never served as a Thrift service: each call is one
// packet of the link (ivnet_api.h declares the C++ interface); the service is kept
// here as the one list of the operations and their arguments.
service Ivnet {
  void Auth(1: binary authKey)
  void Auth2(1: binary authKey)
  void BroadToken(1: i64 syncId, 2: TokenTrans tt, 3: bool ack)
  void CommitTx(1: i64 syncId, 2: i64 txid)
  void CommitTx2(1: i64 syncId, 2: i64 txid, 3: bool commit)
  void Ping(1: i64 pingstr)
  void Pon(1: binary ponBeanBytes, 2: i64 id)
  void Pon2(1: PonBean pb, 2: i64 id)
  void Pon3(1: binary ponBeanBytes, 2: i64 id, 3: bool ack)
  void PonMerge(1: list<PonBean> pblist, 2: i64 id)
  void Pong(1: binary pongBs)
  void ProxyCall(1: i64 syncId, 2: binary paramData, 3: i8 pType, 4: i8 ctype)
  void PubMq(1: i64 syncId, 2: i8 mqType, 3: binary bs)
  void PullData(1: i64 syncId, 2: LogDataBean ldb)
  void ReInit(1: i64 syncId, 2: SysBean sbean)
  void SyncNode(1: Node node, 2: bool ir)
  void SyncTx(1: i64 syncId, 2: i8 result)
  void SyncTxMerge(1: map<i64, i8> syncList)
  void Time(1: i64 pretimenano, 2: i64 timenano, 3: i16 num, 4: bool ir)
}
