// Decoding and encoding of the client protocol's structures (the beans
// TableBean, DataBean, Ack, AckBean and the argument and result structure of
// every operation) on a Thrift protocol.
//
//   idl::Icli_Insert_args args;
//   ReadArgs(proto, args);            // throws on undecodable bytes
//   idl::Icli_Insert_result res;
//   WriteResult(proto, res);
//
// The readers are written by hand rather than generated because the client
// sees their failure texts. A failed step throws the runtime's exception of
// the cause's kind (TTransportException stays a transport failure,
// TProtocolException keeps its type, INVALID_DATA included) with a text that
// names the step before the cause's text:
//   "*vkcli.TableBean read error: ", "*vkcli.TableBean field 3 read error: ",
//   "*vkcli.TableBean read struct end error: ", "error reading field 2: ",
//   "*vkcli.TableBean error reading struct: ", "error reading map begin: ",
//   "error reading list begin: ", ... and "Required field Name is not set"
// when a required field did not arrive (checked after the structure's end).
// A failure inside a field reaches the enclosing structure's caller without a
// further prefix. A field of an undeclared id, or of a declared id with
// another wire type, is skipped whole; a field that arrives twice replaces the
// earlier value; a map key that arrives twice keeps the later value.
//
// Bounds: nothing is sized from a count or a length read from the wire. Lists
// and maps grow as their elements arrive, and what one of them takes in memory
// (element objects, tree nodes and bytes) is counted against the transport's
// message budget as it grows: past it, the decoding fails as a text past the
// budget does (TTransportException "MaxMessageSize reached", named as the
// element's read "error reading field 0: "). Skipping stops at a nesting depth of
// kMaxSkipDepth; texts are read through CliProtocol (below), which checks a
// declared length against the transport's message-size budget before reading
// and grows the text as its bytes arrive.
//
// The writers are the generated ones (their failure texts reach no client:
// a failed write ends the connection).
//
// Stateless free functions; a protocol object is used by one thread at a time.
#pragma once

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vkcli/Icli.h"
#include "vkcli/vkcli_types.h"

namespace vask::vkcli {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;

// Deepest nesting of containers and structures that a skipped field may have.
inline constexpr int kMaxSkipDepth = 64;

// ---- beans -----------------------------------------------------------------
void ReadTableBean(TProtocol& in, idl::TableBean& v);
void ReadDataBean(TProtocol& in, idl::DataBean& v);
void ReadAck(TProtocol& in, idl::Ack& v);
void ReadAckBean(TProtocol& in, idl::AckBean& v);

// Skips one value of wire type t (a structure, container, text, ...), at most
// kMaxSkipDepth levels deep (deeper: TProtocolException DEPTH_LIMIT).
void SkipValue(TProtocol& in, TType t);

// ---- argument structures (one overload per operation) ----------------------
void ReadArgs(TProtocol& in, idl::Icli_Ping_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Auth_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Create_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Alter_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Drop_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectId_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectIdByIdx_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectById_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectByIdx_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectsByIdLimit_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectAllByIdx_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectByIdxLimit_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Update_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Delete_args& a);
void ReadArgs(TProtocol& in, idl::Icli_Insert_args& a);
void ReadArgs(TProtocol& in, idl::Icli_ShowTable_args& a);
void ReadArgs(TProtocol& in, idl::Icli_ShowAllTables_args& a);
void ReadArgs(TProtocol& in, idl::Icli_DeleteBatch_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectByIdxDescLimit_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectByIdxAscLimit_args& a);
void ReadArgs(TProtocol& in, idl::Icli_SelectIdByIdxSeq_args& a);

// ---- result structures (a client's side; also used by the tests) -----------
void ReadResult(TProtocol& in, idl::Icli_Ping_result& r);
void ReadResult(TProtocol& in, idl::Icli_Auth_result& r);
void ReadResult(TProtocol& in, idl::Icli_Create_result& r);
void ReadResult(TProtocol& in, idl::Icli_Alter_result& r);
void ReadResult(TProtocol& in, idl::Icli_Drop_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectId_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectIdByIdx_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectById_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectByIdx_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectsByIdLimit_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectAllByIdx_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectByIdxLimit_result& r);
void ReadResult(TProtocol& in, idl::Icli_Update_result& r);
void ReadResult(TProtocol& in, idl::Icli_Delete_result& r);
void ReadResult(TProtocol& in, idl::Icli_Insert_result& r);
void ReadResult(TProtocol& in, idl::Icli_ShowTable_result& r);
void ReadResult(TProtocol& in, idl::Icli_ShowAllTables_result& r);
void ReadResult(TProtocol& in, idl::Icli_DeleteBatch_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectByIdxDescLimit_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectByIdxAscLimit_result& r);
void ReadResult(TProtocol& in, idl::Icli_SelectIdByIdxSeq_result& r);

// Writers: the generated encoders (field 0 `success` only when its isset flag
// is on; an optional bean field only when set).
template <class T>
void Write(TProtocol& out, const T& v) {
  v.write(&out);
}

// ---- the protocol and transport of a client connection ---------------------

// The compact protocol with texts read safely: a declared length is checked
// against the transport's remaining message-size budget before anything is
// allocated, and the text grows as its bytes arrive (the stock reader
// allocates the declared length first). The message head is read the same
// way, and a message name may be at most kMaxMessageNameLength bytes (no
// operation's name comes near it; a longer one fails the head with
// SIZE_LIMIT rather than being read and echoed back in the "Unknown function"
// answer). A container may announce at most kMaxContainerCount elements (the
// runtime multiplies the count by an element size in a 32-bit int to check it
// against the budget; above this the product could overflow). Everything else
// is the stock compact protocol.
class CliProtocol
    : public apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TTransport> {
 public:
  static constexpr int32_t kMaxContainerCount = 1 << 26;
  static constexpr int32_t kMaxMessageNameLength = 4096;

  explicit CliProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans)
      : TCompactProtocolT(std::move(trans), 0, kMaxContainerCount) {}

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;
  // Counts `bytes` more that the call being read will hold in memory (a
  // text's length before it is read, what a container element adds besides
  // its texts). True when they are accounted for (a text is then allocated
  // whole at once); false when nothing counts them (a text then grows as its
  // bytes arrive, so a peer that lies about a length holds only what it
  // sent). May throw to fail the decoding.
  virtual bool Charge(int64_t /*bytes*/) { return false; }
  uint32_t readString_virt(std::string& str) override { return readBounded(str); }
  uint32_t readBinary_virt(std::string& str) override { return readBounded(str); }
  // The stock skip reads texts with the compact protocol's own reader (which
  // sizes a buffer to the declared length and keeps it): skip through the
  // virtual readers instead, so skipped texts are read safely too.
  uint32_t skip_virt(apache::thrift::protocol::TType type) override {
    return apache::thrift::protocol::skip(static_cast<apache::thrift::protocol::TProtocol&>(*this),
                                          type);
  }

 private:
  // nameLimit > 0: the text is a message name of at most that many bytes.
  uint32_t readBounded(std::string& str, int32_t nameLimit = 0);
};

// A buffered transport whose message-size budget can be started afresh for
// each message (the stock one counts every byte of the connection against one
// budget, so a long connection fails after the configured maximum). The
// connection loop calls ResetMessageBudget before each call.
class CliBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  using TBufferedTransport::TBufferedTransport;
  // The next message may read up to `bytes` (at most the configured maximum
  // message size; a negative value means that maximum).
  void ResetMessageBudget(long bytes = -1);
  long RemainingMessageBudget() const { return remainingMessageSize_; }
};

}  // namespace vask::vkcli
