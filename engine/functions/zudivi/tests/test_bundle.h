// A temporary program folder for supervision tests: hard links (or copies) of vorn_r0 and of
// vorn_echo named after every real service, their configuration files, and a ServiceHost that
// plans sockets in numbered folders and builds the command lines the engine would. With
// `real_b4` the folder holds the real vorn_b4, whose control loop connects to a router backend
// of its own for service 99 and reaches the other services' control endpoints.
#pragma once

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/functions/zudivi/supervisor.h"
#include "support/test_support.h"

namespace engine::zudivi::testing {

// Service ids of the programs, in table order (99 is the control plane, served by vorn_b4).
const std::vector<std::pair<int, std::string>>& ServiceTable();

// Sends one task envelope to `service_id` through the router's frontend and returns the final
// reply (null when none came within `timeout_ms`).
nlohmann::json Call(const std::string& frontend, uint32_t service_id, const nlohmann::json& payload,
                    int timeout_ms = 10000);
// How many calls Call has begun; the n-th call's transaction id is "t-test-client-<n>".
int CallCount();

class TestBundle : public ServiceHost {
 public:
  explicit TestBundle(bool real_b4 = false);

  std::string BundlePath() override { return bundle_; }
  bool Hybrid() override { return hybrid; }
  go::Error PrepareRuntimeEndpoints(const go::Context& ctx) override;
  go::Error MakeServiceArgsForStart(const go::Context& ctx, const std::string& program,
                                    std::vector<std::string>* args) override;
  go::Error ReplaceConflictingEndpoints(const go::Context& ctx, const std::string& program) override;
  ProcessInstances& Instances() override { return instances_; }
  void Dispose() override { ++disposed; }

  // Socket folder of the current plan ("<tmp>/s<generation>").
  std::string SocketDir() const;
  std::string Endpoint(int id) const;
  std::string ControlEndpoint(int id) const;
  std::string Frontend() const { return "ipc://" + SocketDir() + "/router.sock"; }
  std::string AppData() const { return dir_.file("appdata"); }
  std::string ConfigPath(const std::string& program) const { return dir_.file("conf/" + program + ".yaml"); }
  // Puts the bundle folder elsewhere (a missing folder).
  void SetBundlePath(std::string path) { bundle_ = std::move(path); }

  bool hybrid = false;
  const bool real_b4;
  std::map<std::string, std::vector<std::string>> extra_args;  // by program
  std::atomic<int> prepared{0};
  std::atomic<int> replacements{0};
  std::atomic<int> disposed{0};

 private:
  zelkor::testing::TempDir dir_;
  std::string bundle_;
  std::atomic<int> generation_{0};
  ProcessInstances instances_;
};

}  // namespace engine::zudivi::testing
