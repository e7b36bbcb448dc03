// Test structures for the Thrift and MessagePack codecs: every wire type, each
// requiredness (required, default, optional), containers of structures and a
// required structure nested in another, so the codecs are tested against what
// the generator really produces.
namespace cpp vask.util.testing

struct Inner {
  1: required i64 a;
  2: optional string b;
}

struct Probe {
  1: required string name;
  2: required i64 id;
  3: optional binary note;
  4: i32 plain;
  5: optional list<Inner> items;
  6: optional map<string, i64> counts;
  7: required bool flag;
  8: optional Inner inner;
  9: optional set<i16> tags;
  10: optional double ratio;
  11: i8 small;
  12: required Inner must;
}

// A structure that holds structures of its own kind, nested as deep as a test
// makes it.
struct Nest {
  1: optional list<Nest> kids;
}
