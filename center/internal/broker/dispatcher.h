// The scheduling center's dispatcher: the one object that knows the workers, connects to them
// and hands them work. This header holds the dispatcher itself with its worker registry, the
// resource check against a worker's capacity and the control signals sent to a task's worker.
//
// Registry operations take the registry lock `mu_`; none of them holds it across a remote call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "center/internal/broker/connect.h"
#include "center/internal/dag/engine.h"
#include "center/internal/storage/sqlite/storage.h"
#include "platform/go/context.h"
#include "platform/go/error.h"

namespace norvik::broker {

namespace pb = norvik::center;

// One registered worker. It counts as connected exactly when it has a client.
struct WorkerInfo {
  std::chrono::system_clock::time_point brelReadyUntil{};  // zero: not known to be ready
  std::string WorkerID;
  std::string WorkerName;
  std::string WorkerEndpoint;
  pb::WorkerCapabilities Capabilities;
  std::shared_ptr<worker::WorkerService::StubInterface> Client;
  std::shared_ptr<grpc::Channel> Conn;
};

// A dispatch circuit of one endpoint: consecutive failed sends and the time until which the
// endpoint gets no sends.
struct DispatchCircuitState {
  int failures = 0;
  std::chrono::steady_clock::time_point openUntil{};
};

class Dispatcher {
 public:
  // Builds the dispatcher over the engine and the store and wires the engine's control callback
  // to it. The dispatcher must outlive neither.
  Dispatcher(dag::Engine* engine, storage::Storage* store, std::string script_dir);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Set while the center's runtime is paused: no dispatch of any kind happens then.
  void SetRuntimePaused(bool paused) { runtime_paused_.store(paused); }
  // True when no dispatch may happen at all: the runtime is paused or the engine still has writes
  // awaiting persistence.
  bool DispatchBlocked() const;

  void SetGracePeriodActive(bool active);
  bool IsGracePeriodActive() const;

  // ---- registry ----
  // Registers a worker and returns its id: the previous id when the registry or the store knows
  // it, else the id of a worker of the same name, else a new "w-<unix nanoseconds>". A worker
  // registering again keeps its name, takes the new endpoint and capabilities, and is connected
  // afresh with a closed circuit.
  go::Error RegisterWorker(const std::string& name, const std::string& endpoint, const pb::WorkerCapabilities& caps,
                           const std::string& previous_id, std::string* worker_id);
  // Drops the worker (closing its connection) and marks its stored row offline, known or not.
  void UnregisterWorker(const std::string& worker_id);
  // Reconnects to every stored worker that is not registered and connected; a worker that cannot
  // be reached is kept without a client. A failed store read is returned, the registry unchanged.
  go::Error RecoverWorkers();
  std::shared_ptr<WorkerInfo> FindWorker(const std::string& worker_id) const;
  // A new map over the same records.
  std::unordered_map<std::string, std::shared_ptr<WorkerInfo>> GetWorkers() const;
  // Closes every worker connection; the records stay, with their clients.
  void Close();

  // ---- resources ----
  // Whether `requested` fits in what the worker's totals leave beside its active tasks.
  bool WorkerHasResources(const WorkerInfo& worker, const pb::ResourceVector* requested) const;
  std::map<std::string, double> GetWorkerUsedResources(const std::string& worker_id) const;

  // ---- control ----
  go::Error OnControl(const std::string& task_id, const std::string& worker_id, pb::ControlSignal signal);
  go::Error OnControlContext(const go::Context& ctx, const std::string& task_id, const std::string& worker_id,
                             pb::ControlSignal signal);

  // Hooks of work that later stages attach: a pass request, and the reconciliation of a worker's
  // tasks started beside a registration. Until set, requests are only counted.
  void SetDispatchRequestHook(std::function<void()> fn);
  void SetReconcileWorkerTasksHook(std::function<void(const std::string& worker_id)> fn);
  int DispatchRequestsForTesting() const { return dispatch_requests_.load(); }

  // The dispatch circuit of an endpoint, for the send path.
  DispatchCircuitState CircuitForTesting(const std::string& endpoint) const;
  void SetCircuitForTesting(const std::string& endpoint, DispatchCircuitState state);

 private:
  void RequestDispatch();
  std::string ResolveWorkerIDLocked(const std::string& name, const std::string& previous_id);

  dag::Engine* engine_;
  storage::Storage* store_;
  std::string script_dir_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<WorkerInfo>> workers_;
  std::unordered_map<std::string, DispatchCircuitState> dispatch_circuits_;
  bool grace_period_active_ = false;
  std::atomic<bool> runtime_paused_{false};

  std::mutex hooks_mu_;
  std::function<void()> dispatch_hook_;
  std::function<void(const std::string&)> reconcile_hook_;
  std::atomic<int> dispatch_requests_{0};
  std::vector<std::thread> background_;  // reconciliations started beside registrations; joined at the end
};

}  // namespace norvik::broker
