// The client call dispatcher: reads one call from a connection, routes it by
// operation name to its method processor, decodes the arguments, calls the
// handler (Icli) and writes the reply or an application exception.
//
//   auto proc = NewIcliProcessor(handler);           // once per service start
//   for (;;) {                                       // per connection
//     ProcessResult r = proc->Process(*cli, proto, proto);
//     if (!r.cont || r.transport || IsAbandonRequest(r.err)) break;
//   }
//
// What Process writes and returns:
//   head unreadable (with     nothing                         false, the failure
//   CliProtocol: also a name
//   over 4096 bytes)
//   before login, a call      nothing; the connection is      false, "1301"
//   other than Ping or Auth   closed (its arguments are not   (transport set)
//   (known or not)            read)
//   unknown operation         EXCEPTION UNKNOWN_METHOD        false
//                             "Unknown function <name>"
//   arguments undecodable     EXCEPTION PROTOCOL_ERROR        false, the failure
//                             with the decoding text
//   handler: abandon request  nothing                         false, the error
//   handler: other error      EXCEPTION INTERNAL_ERROR        true, the error
//                             "Internal error processing <Op>: <text>"
//   handler: result           REPLY with the result           true
//   a write or flush fails    what reached the socket         false, the failure
// The message type of the head is not examined (a head marked ONEWAY or REPLY
// is answered as a CALL).
//
// Thread safety: after NewIcliProcessor the map is only read; one processor
// serves all connections at once. Each connection calls Process from one
// thread at a time.
#pragma once

#include <thrift/protocol/TProtocol.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sys/error.h"
#include "vkcli/icli.h"

namespace vask::vkcli {

// The outcome of one call. The connection goes on reading calls only when
// `cont` is true, `transport` is false and `err` is not the abandon-request
// error.
struct ProcessResult {
  bool cont = false;
  Error err;               // empty when the call was answered with a result
  bool transport = false;  // err is a failure of the connection's transport
};

// The processor of one operation (icliProcessorPing ... icliProcessorSelectIdByIdxSeq).
class IcliProcessorFunction {
 public:
  virtual ~IcliProcessorFunction() = default;
  // Handles the call whose head (name, sequence id) has been read.
  virtual ProcessResult Process(CliContext& cli, int32_t seqId,
                                apache::thrift::protocol::TProtocol& in,
                                apache::thrift::protocol::TProtocol& out) = 0;
};

class IcliProcessor {
 public:
  explicit IcliProcessor(std::shared_ptr<Icli> handler) : handler(std::move(handler)) {}

  // Handles exactly one call (see the table above).
  ProcessResult Process(CliContext& cli, apache::thrift::protocol::TProtocol& in,
                        apache::thrift::protocol::TProtocol& out);

  void AddToProcessorMap(const std::string& name, std::shared_ptr<IcliProcessorFunction> p);
  // The processor of `name` and whether there is one.
  std::pair<std::shared_ptr<IcliProcessorFunction>, bool> GetProcessorFunction(
      const std::string& name) const;
  const std::map<std::string, std::shared_ptr<IcliProcessorFunction>>& ProcessorMap() const {
    return processorMap;
  }
  const std::shared_ptr<Icli>& Handler() const { return handler; }

 private:
  std::map<std::string, std::shared_ptr<IcliProcessorFunction>> processorMap;
  std::shared_ptr<Icli> handler;
};

// The dispatcher with the processors of all 21 operations.
std::shared_ptr<IcliProcessor> NewIcliProcessor(std::shared_ptr<Icli> handler);

}  // namespace vask::vkcli
