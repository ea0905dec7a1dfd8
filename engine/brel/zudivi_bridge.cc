#include "engine/brel/zudivi_bridge.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/functions/zudivi/command_lines.h"
#include "engine/functions/zudivi/control.h"
#include "engine/functions/zudivi/engine_control_client.h"
#include "engine/functions/zudivi/precompile.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/supervisor.h"
#include "engine/tools/log/log.h"

namespace engine::brel {

namespace {

namespace fs = std::filesystem;

// The engine control client's view of the record: endpoints and process instances from the
// record itself, producer actions through the transport's control plane.
class RecordControl : public zudivi::ControlRouter {
 public:
  explicit RecordControl(std::shared_ptr<zudivi::Router> router) : router_(std::move(router)) {}
  bool Hybrid() override { return router_->hybrid(); }
  std::string ControlEndpoint(int service_id) override {
    return router_->ControlEndpoint(static_cast<uint32_t>(service_id));
  }
  std::string ProcessInstance(const std::string& program) override { return router_->Instances().Get(program); }
  go::Error SyncControlSend(const go::Context& ctx, const nlohmann::json& payload, std::string* reply) override {
    zudivi::json result;
    if (go::Error err = zudivi::SyncControlSend(ctx, zudivi::Payload(payload), &result)) return err;
    *reply = result.dump();
    return nullptr;
  }

 private:
  std::shared_ptr<zudivi::Router> router_;
};

// The running children: ending `stop` kills them, `lifecycles` end once each is gone.
struct Supervision {
  std::mutex mu;
  go::CancelFunc stop;
  std::vector<std::shared_future<void>> lifecycles;
};

Supervision& Running() {
  static Supervision s;
  return s;
}

void InstallRouter(std::shared_ptr<zudivi::Router> router) {
  zudivi::SetCurrentRouter(router);
  // The client holds its view by plain pointer; the view goes with the client.
  auto* view = new RecordControl(std::move(router));
  zudivi::SetEngineControl(std::shared_ptr<zudivi::EngineControl>(new zudivi::EngineControl(view),
                                                                  [view](zudivi::EngineControl* control) {
                                                                    delete control;
                                                                    delete view;
                                                                  }));
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

std::string EngineBundlePath() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return zudivi::VornBundlePath(ExecutablePath(), ec ? std::string("/") : cwd.string());
}

go::Error StartZudiviBridge(const go::Context& ctx, const Flags& flags) {
  std::shared_ptr<zudivi::Router> router;
  if (!flags.router_endpoint->empty()) {
    if (go::Error err = zudivi::Router::NewRemote(*flags.router_endpoint, &router)) return err;
    InstallRouter(router);
    return nullptr;
  }
  const bool hybrid = *flags.analysis_mode == "hybrid";
  if (go::Error err = zudivi::Router::New(ctx, *flags.appconfig, *flags.appdata, hybrid, {*flags.performancetier}, &router)) {
    return err;
  }
  if (*flags.disqbase || !*flags.databridge) {
    if (go::Error err = router->UseConfiguredEndpoints(ctx)) return err;
    InstallRouter(router);
    return nullptr;
  }
  router->SetBundlePath(EngineBundlePath());
  // The children live until the bridge shuts down, or until the engine's own context ends
  // while it is still starting.
  auto [children, stop] = go::WithCancel(ctx);
  std::vector<std::shared_future<void>> lifecycles;
  if (go::Error err = zudivi::RunServices(children, *router, zudivi::SupervisionOptions(), &lifecycles)) {
    stop();
    router->Dispose();
    return err;
  }
  {
    Supervision& s = Running();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = stop;
    s.lifecycles = std::move(lifecycles);
  }
  InstallRouter(router);
  return nullptr;
}

void ShutdownZudiviBridge() {
  go::CancelFunc stop;
  std::vector<std::shared_future<void>> lifecycles;
  {
    Supervision& s = Running();
    std::lock_guard<std::mutex> lock(s.mu);
    stop = std::move(s.stop);
    lifecycles.swap(s.lifecycles);
  }
  zudivi::SetEngineControl(nullptr);
  // Children first, so none is left running once the record and its sockets are gone.
  if (stop) stop();
  for (auto& f : lifecycles) f.wait();
  zudivi::Shutdown();
}

int RunPrecompile(const go::Context& ctx, const Flags& flags) {
  std::shared_ptr<zudivi::Router> router;
  const bool hybrid = *flags.analysis_mode == "hybrid";
  if (go::Error err = zudivi::Router::New(ctx, *flags.appconfig, *flags.appdata, hybrid, {*flags.performancetier}, &router)) {
    std::fputs(go::Sprintf("precompile: %v\n", err).c_str(), stderr);
    return 1;
  }
  router->SetBundlePath(EngineBundlePath());
  return zudivi::Precompile(ctx, *router, *flags.precompile_rerank, *flags.precompile_video, *flags.precompile_audio);
}

}  // namespace engine::brel
