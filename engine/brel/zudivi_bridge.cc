#include "engine/brel/zudivi_bridge.h"

#include "engine/functions/zudivi/router.h"
#include "zrpc/errors/errors.h"

namespace engine::brel {

go::Error StartZudiviBridge(const go::Context& ctx, const Flags& flags) {
  std::shared_ptr<zudivi::Router> router;
  if (!flags.router_endpoint->empty()) {
    if (go::Error err = zudivi::Router::NewRemote(*flags.router_endpoint, &router)) return err;
    zudivi::SetCurrentRouter(router);
    return nullptr;
  }
  const bool hybrid = *flags.analysis_mode == "hybrid";
  if (go::Error err = zudivi::Router::New(ctx, *flags.appconfig, *flags.appdata, hybrid, {*flags.performancetier}, &router)) {
    return err;
  }
  if (*flags.disqbase || !*flags.databridge) {
    if (go::Error err = router->UseConfiguredEndpoints(ctx)) return err;
    zudivi::SetCurrentRouter(router);
    return nullptr;
  }
  // Starting the services ourselves needs the supervision's endpoint plan and command lines,
  // which this engine does not wire yet.
  router->Dispose();
  return zrpc::errors::New(zrpc::errors::kNotFoundObject, "model-service supervision is not available");
}

void ShutdownZudiviBridge() { zudivi::Shutdown(); }

}  // namespace engine::brel
