// vorn_r0: the message router between the clients of the model services and the services.
//   vorn_r0 [config.yaml] [--backend-endpoint <id>=<endpoint>]... [--router-frontend <endpoint>]
//           [--log-file-dir <dir>]
// Prints "[Router] Ready." once every socket is bound. Exit status 87 when an endpoint is in
// use, 1 for every other failure.
#include <exception>
#include <string>

#include "common/common_log.h"
#include "router/router.h"
#include "router/router_config.h"
#include "router/router_log.h"

int main(int argc, char** argv) {
  RouterConfig config;
  try {
    config = build_effective_router_config(argc, argv);
  } catch (const std::exception& e) {
    CommonLog::error(router_msg(std::string("Config error: ") + e.what()));
    return 1;
  }
  Router router(std::move(config));
  return router.run();
}
