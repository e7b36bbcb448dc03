/*
 * Wires the client service together and hands it to the node. Settings come from the node's
 * options and the key store's certificate paths, one request handler is built over the table
 * layer, and a factory wraps that handler in a new processor each time it is called. The service
 * object that is registered is also the one returned.
 */
#include "vkcli/init.h"

#include <string>
#include <utility>
#include <vector>

// The dispatcher and the handler are built beside this file; until both are in
// the tree the service is registered without a dispatcher and its start fails.
#if __has_include("vkcli/processor.h") && __has_include("vkcli/handler.h")
#define VASK_CLI_DISPATCHER 1
#include "vkcli/handler.h"
#include "vkcli/processor.h"
#endif

namespace vask::vkcli {

std::shared_ptr<CliService> Init(sys::Node& node, std::shared_ptr<level2::Level2> tables,
                                 std::shared_ptr<keystore::Keystore> keystore,
                                 std::shared_ptr<log::Logs> logs) {
  // Read the paths before the key store pointer is moved into the handler below; without a key
  // store both are empty.
  ServerConfig cfg =
      ServerConfig::FromOptions(node.opt, keystore ? keystore->ServerCrtPath() : std::string(),
                                keystore ? keystore->ServerKeyPath() : std::string());
  cfg.logger = logs ? &logs->Logger : nullptr;
  std::function<Dispatch()> makeDispatch;
#ifdef VASK_CLI_DISPATCHER
  std::shared_ptr<Icli> handler = NewHandler(std::move(tables), std::move(keystore), logs);
  // Captures the handler by shared pointer, so all processors made here share one handler and keep
  // it alive.
  makeDispatch = [handler]() -> Dispatch {
    std::shared_ptr<IcliProcessor> proc = NewIcliProcessor(handler);
    return [proc](CliContext& cli, apache::thrift::protocol::TProtocol& in,
                  apache::thrift::protocol::TProtocol& out) {
      ProcessResult r = proc->Process(cli, in, out);
      return CallOutcome{r.cont, std::move(r.err), r.transport};
    };
  };
#else
  (void)tables;
#endif
  auto svc = std::make_shared<CliService>(node, std::move(cfg), std::move(makeDispatch));
  node.Register(sys::SERVICE_CLI, svc, {"Log"});
  return svc;
}

}  // namespace vask::vkcli
