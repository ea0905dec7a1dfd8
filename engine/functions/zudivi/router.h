// The engine's record of the model services: where the router frontend and each service's data
// and control endpoints are, the shared pool of transport clients, and the service-99 control
// pools. One per engine, held as the current router that every model call goes through.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/functions/zudivi/pool.h"
#include "engine/functions/zudivi/supervisor.h"
#include "engine/functions/zudivi/wire.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// One entry of the package list.
struct PackageEntry {
  std::string module;
  std::string package;
  std::string version;
  std::string alias;
};

// The record is also the supervision's host: it plans the private socket folder the engine's own
// children bind in, builds their command lines from the current plan, and moves a program's
// sockets to a fresh folder when it found one taken.
class Router final : public ServiceHost {
 public:
  // A record over a separately started router frontend, knowing no service endpoints.
  static go::Error NewRemote(const std::string& frontend, std::shared_ptr<Router>* out);
  // A record from the package list: the model-service bundle folder and its router
  // configuration. Starts nothing and touches no file beyond the package list.
  static go::Error New(const go::Context& ctx, const std::string& appconfig, const std::string& appdata, bool hybrid,
                       const std::vector<std::string>& performance_tiers, std::shared_ptr<Router>* out);
  ~Router();

  // Takes the frontend and every service's data and control endpoint from the router
  // configuration file (services started elsewhere).
  go::Error UseConfiguredEndpoints(const go::Context& ctx);

  // A client of the shared pool for one call (the pool is built on first use).
  go::Error MakeClient(const go::Context& ctx, std::shared_ptr<Service>* out);
  // Gives a client of MakeClient back.
  void Release(const std::shared_ptr<Service>& client, bool reusable);

  // The service-99 pool for a control payload: cancellation, status, or any other action.
  std::shared_ptr<ServicePool> ControlPoolFor(const Payload& payload);

  // Closes the control pools and the client pool, and removes the socket folder with
  // everything in it. Safe to call twice.
  void Dispose() override;

  // ServiceHost. The socket folder is made once ("zelkor-vorn-<n>", 0700, under TMPDIR or /tmp);
  // replacements are new folders inside it, so one removal takes them all.
  std::string BundlePath() override;
  bool Hybrid() override { return hybrid_; }
  go::Error PrepareRuntimeEndpoints(const go::Context& ctx) override;
  go::Error MakeServiceArgsForStart(const go::Context& ctx, const std::string& program,
                                    std::vector<std::string>* args) override;
  go::Error ReplaceConflictingEndpoints(const go::Context& ctx, const std::string& program) override;
  ProcessInstances& Instances() override { return instances_; }
  // The folder of the programs; the engine sets it before it runs the services.
  void SetBundlePath(std::string path);
  // The private socket folder; empty before the plan and after Dispose.
  std::string runtime_dir() const;

  std::string frontend() const;
  // The data endpoint of a service id, or empty.
  std::string ServiceEndpoint(uint32_t service_id) const;
  std::string ControlEndpoint(uint32_t service_id) const;
  const std::string& router_config_path() const { return router_source_config_path_; }
  const std::string& zudivi_dir() const { return zudivi_dir_; }
  const std::string& appdata() const { return appdata_; }
  const std::string& performance_tier() const { return performance_tier_; }
  bool hybrid() const { return hybrid_; }
  const std::map<std::string, PackageEntry>& packages() const { return packages_; }
  std::shared_ptr<ServicePool> service_pool() const;

  // For tests and set-ups that plan endpoints themselves.
  void SetEndpoints(std::string frontend, std::map<uint32_t, std::string> services,
                    std::map<uint32_t, std::string> control_services);

 private:
  Router() = default;

  std::mutex control_mu_;
  std::shared_ptr<ServicePool> control_pools_[3];
  bool controls_closed_ = false;

  mutable std::shared_mutex endpoint_mu_;
  std::string front_end_url_;
  std::map<uint32_t, std::string> services_;
  std::map<uint32_t, std::string> control_services_;

  std::string router_source_config_path_;
  std::string router_config_file_path_;
  std::map<std::string, PackageEntry> packages_;
  std::string zudivi_dir_;
  std::string appdata_;
  bool hybrid_ = false;
  std::string performance_tier_;
  std::string bundle_path_;  // guarded by endpoint_mu_
  std::string runtime_dir_;  // guarded by endpoint_mu_
  ProcessInstances instances_;

  mutable std::mutex pool_mu_;
  bool pool_tried_ = false;
  std::shared_ptr<ServicePool> service_pool_;
  go::Error pool_err_;
};

// Reads the package list: one entry per module, the first winning unless a later one's package
// name has "large" as its second "_" piece.
go::Error LoadPackages(const go::Context& ctx, const std::string& path, std::map<std::string, PackageEntry>* out);

// The engine's current router, set at start and disposed of by Shutdown.
void SetCurrentRouter(std::shared_ptr<Router> router);
std::shared_ptr<Router> CurrentRouter();
// Disposes of the current router and forgets it.
void Shutdown();

}  // namespace engine::zudivi
