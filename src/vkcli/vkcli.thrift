// The client protocol of a vask node: what applications speak to the client
// service (option `cli`, plain TCP or TLS). Calls travel in the Thrift compact
// protocol over a plain stream (no framing): generate a client from this file
// (for example `thrift --gen py vkcli.thrift`) and see docs/CLIENT.md.
//
// Field ids and types are the wire contract; names are for the generated code.
// A connection must log in with `Auth` ("user=password" of a client account)
// before any call other than `Ping` and `Auth`; another call before login ends
// the connection without an answer.

namespace cpp vask.vkcli.idl
namespace py vkcli

// A table definition (name, columns, indexed columns) or one row to write
// (name, id, column values).
struct TableBean {
  1: required string name
  2: optional i64 id                      // row id; read as 0 when absent
  3: optional map<string, binary> columns // column name to value bytes
  4: optional map<string, i8> Idx         // indexed column names (values unused)
}

// One stored row.
struct DataBean {
  1: required i64 id
  2: optional map<string, binary> vBean   // column name to value bytes
}

// The outcome of a command: ok, or an error code with its text.
struct Ack {
  1: required bool ok
  2: required i64 errCode                 // 0 on success
  3: required string errorDesc            // empty on success
}

// The outcome of a row write.
struct AckBean {
  1: required i64 seq                     // after Insert: the new row's id
  2: optional Ack ack
}

service Icli {
  Ack Ping(1: i64 i)
  Ack Auth(1: string s)                   // "user=password"
  Ack Create(1: TableBean tb)
  Ack Alter(1: TableBean tb)
  Ack Drop(1: string name)
  i64 SelectId(1: string name)
  i64 SelectIdByIdx(1: string name, 2: string column, 3: binary value)
  DataBean SelectById(1: string name, 2: i64 id)
  DataBean SelectByIdx(1: string name, 2: string column, 3: binary value)
  list<DataBean> SelectsByIdLimit(1: string name, 2: i64 startId, 3: i64 limit)
  list<DataBean> SelectAllByIdx(1: string name, 2: string column, 3: binary value)
  list<DataBean> SelectByIdxLimit(1: string name, 2: string column, 3: list<binary> value,
                                  4: i64 startId, 5: i64 limit)
  AckBean Update(1: TableBean tb)
  AckBean Delete(1: TableBean tb)
  AckBean Insert(1: TableBean tb)
  TableBean ShowTable(1: string name)
  list<TableBean> ShowAllTables()
  AckBean DeleteBatch(1: string name, 2: list<i64> ids)
  list<DataBean> SelectByIdxDescLimit(1: string name, 2: string column, 3: binary value,
                                      4: i64 startId, 5: i64 limit)
  list<DataBean> SelectByIdxAscLimit(1: string name, 2: string column, 3: binary value,
                                     4: i64 startId, 5: i64 limit)
  i64 SelectIdByIdxSeq(1: string name, 2: string column, 3: binary value, 4: i64 seq)
}
