// The client of an outside worker manager. The engine registers as one worker per entry of a
// worker cluster and keeps a fixed number of long-poll slots open for every binding the
// registration returns: a slot's GetTask offers the manager one unit of the engine's capacity
// and comes back with no task (and when to ask again) or with the outcome of a task attempt
// the manager ran against the engine's own endpoint. The client runs nothing itself; it logs
// each outcome and asks again.
//
// Order per client: Dial, Register, RunBinding once per binding id (each blocks until its
// slots end), then Unregister and Close.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"
#include "nvk/workermgr/v1/worker.grpc.pb.h"

namespace engine::workerclient {

struct Config {
  std::string ManagerEndpoint;  // gRPC target of the manager
  std::string WorkerID;
  std::string BootID;  // a new one when empty
  std::string WorkerName;
  std::string WorkerEndpoint;  // where the manager reaches this engine
  go::Duration MaxWait{0};      // max_wait of every GetTask; 30 s when 0 or less
  go::Duration RetryBackoff{0};  // pause before each retry; 1 s when 0 or less
};

class Client {
 public:
  // Normalises `config` and creates the channel (no call is made).
  static go::Error Dial(const go::Context& ctx, Config config, std::unique_ptr<Client>* client);

  // One registration; returns the binding ids in the manager's order.
  go::Error Register(const go::Context& ctx, std::vector<std::string>* bindings);
  // Runs `parallelism` slots for `binding` and returns when all have ended: nil when the
  // context ended or the binding left the registration, the first slot error otherwise.
  go::Error RunBinding(const go::Context& ctx, const std::string& binding, int parallelism);
  // One UnregisterWorker call, no retry.
  go::Error Unregister(const go::Context& ctx, const std::string& reason);
  go::Error Close();

  const Config& config() const { return config_; }

 private:
  Client() = default;

  nvk::workermgr::v1::WorkerIdentity Identity() const;
  go::Error RegisterOnce(const go::Context& ctx, std::vector<std::string>* bindings);
  void RegistrationState(uint64_t* registration, std::set<std::string>* bindings);
  go::Error EnsureRegistered(const go::Context& ctx, const std::string& binding, uint64_t seen, bool* registered);
  go::Error RunSlot(const go::Context& ctx, const std::string& binding, int slot);

  Config config_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<nvk::workermgr::v1::WorkerManagerService::Stub> api_;
  std::mutex register_mu_;  // held for a whole re-registration
  std::shared_mutex mu_;    // over bindings_ and registration_
  std::set<std::string> bindings_;
  uint64_t registration_ = 0;
};

// 16 random bytes as 32 lower-case hex digits.
go::Error RandomID(std::string* id);

// The added and removed ids, each sorted.
void DiffBindings(const std::set<std::string>& before, const std::set<std::string>& after,
                  std::vector<std::string>* added, std::vector<std::string>* removed);

// Waits `span` or until ctx ends (ctx's error then); a span of 0 or less returns at once.
go::Error Wait(const go::Context& ctx, go::Duration span);

}  // namespace engine::workerclient
