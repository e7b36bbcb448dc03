// The shared table beans: rows and table definitions, forwarded table
// operations, index pointers and queue messages. They travel and are stored in
// the Thrift compact protocol, which carries only field ids and types: the ids
// and types below are the contract. Field names are the member names that the
// rest of the system (and the "Required field X is not set" texts) use.

namespace cpp vask.stub

// One row, or one table definition.
struct TableStub {
  1: required string Tablename
  2: required i64 ID                  // row id; 0 in a table definition
  3: optional map<string, i8> Idx     // index names (values carry no meaning)
  4: optional map<string, binary> Field  // column name to the column's raw bytes
}

// Request and reply of a table operation that one node runs for another.
struct TableParam {
  1: required i64 Start
  2: required i64 Limit
  3: required string TableName
  4: required string IdxName
  5: optional binary IdxValue
  6: optional list<binary> IdxValues
  7: optional TableStub Stub
  8: optional list<TableStub> StubArray
  9: required string TopicKey
  10: required i64 Seq
  11: required string Err             // the operation's error text; empty on success
  12: optional list<i64> Ids
}

// The index pointers of one row: index name to the full key of its entry.
struct IdxStub {
  1: optional map<string, string> IdxMap
}

// One queue message in binary form.
struct MqBean {
  1: required string Topic
  2: required i64 ID
  3: optional binary Msg
}

// Several queue frames sent as one, in sending order.
struct MergeBean {
  1: required list<binary> BeanList
}
