#include "vkcli/init.h"

#include <string>
#include <utility>
#include <vector>

#include "vkcli/handler.h"
#include "vkcli/processor.h"

namespace vask::vkcli {

std::shared_ptr<CliService> Init(sys::Node& node, std::shared_ptr<level2::Level2> tables,
                                 std::shared_ptr<keystore::Keystore> keystore,
                                 std::shared_ptr<log::Logs> logs) {
  ServerConfig cfg =
      ServerConfig::FromOptions(node.opt, keystore ? keystore->ServerCrtPath() : std::string(),
                                keystore ? keystore->ServerKeyPath() : std::string());
  cfg.logger = logs ? &logs->Logger : nullptr;
  std::function<Dispatch()> makeDispatch;
  std::shared_ptr<Icli> handler = NewHandler(std::move(tables), std::move(keystore), logs);
  makeDispatch = [handler]() -> Dispatch {
    std::shared_ptr<IcliProcessor> proc = NewIcliProcessor(handler);
    return [proc](CliContext& cli, apache::thrift::protocol::TProtocol& in,
                  apache::thrift::protocol::TProtocol& out) {
      ProcessResult r = proc->Process(cli, in, out);
      return CallOutcome{r.cont, std::move(r.err), r.transport};
    };
  };
  auto svc = std::make_shared<CliService>(node, std::move(cfg), std::move(makeDispatch));
  node.Register(sys::SERVICE_CLI, svc, {"Log"});
  return svc;
}

}  // namespace vask::vkcli
