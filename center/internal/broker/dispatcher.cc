#include "center/internal/broker/dispatcher.h"

#include <iostream>
#include <thread>
#include <vector>

#include "center/internal/broker/recovery.h"
#include "center/internal/storage/sqlite/workers.h"
#include "platform/go/format.h"

namespace norvik::broker {

namespace {

void Log(const std::string& line) { std::cerr << line << "\n"; }

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr auto kControlDeadline = std::chrono::seconds(5);

}  // namespace

Dispatcher::Dispatcher(dag::Engine* engine, storage::Storage* store, std::string script_dir)
    : engine_(engine), store_(store), script_dir_(std::move(script_dir)) {
  if (engine_) {
    engine_->SetOnControl([this](const std::string& task_id, const std::string& worker_id, pb::ControlSignal signal) {
      return OnControl(task_id, worker_id, signal);
    });
  }
}

Dispatcher::~Dispatcher() {
  if (engine_) engine_->SetOnControl(nullptr);
  std::vector<std::thread> background;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    background.swap(background_);
  }
  for (auto& t : background) t.join();
}

bool Dispatcher::DispatchBlocked() const {
  if (runtime_paused_.load()) return true;
  return engine_ && engine_->PersistenceReconcilePending();
}

void Dispatcher::SetGracePeriodActive(bool active) {
  std::unique_lock lock(mu_);
  grace_period_active_ = active;
}

bool Dispatcher::IsGracePeriodActive() const {
  std::shared_lock lock(mu_);
  return grace_period_active_;
}

void Dispatcher::SetDispatchRequestHook(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  dispatch_hook_ = std::move(fn);
}

void Dispatcher::SetReconcileWorkerTasksHook(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  reconcile_hook_ = std::move(fn);
}

void Dispatcher::RequestDispatch() {
  dispatch_requests_.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    hook = dispatch_hook_;
  }
  if (hook) hook();
}

DispatchCircuitState Dispatcher::CircuitForTesting(const std::string& endpoint) const {
  std::shared_lock lock(mu_);
  auto it = dispatch_circuits_.find(endpoint);
  return it == dispatch_circuits_.end() ? DispatchCircuitState{} : it->second;
}

void Dispatcher::SetCircuitForTesting(const std::string& endpoint, DispatchCircuitState state) {
  std::unique_lock lock(mu_);
  dispatch_circuits_[endpoint] = state;
}

// ---- registry ----

std::string Dispatcher::ResolveWorkerIDLocked(const std::string& name, const std::string& previous_id) {
  std::vector<storage::DBWorker> stored;
  bool stored_read = false;
  auto read_store = [&]() -> bool {
    if (!stored_read) {
      stored_read = true;
      if (storage::GetWorkers(*store_, go::Context::Background(), &stored)) stored.clear();
    }
    return !stored.empty();
  };
  if (!previous_id.empty()) {
    if (workers_.count(previous_id)) return previous_id;
    if (read_store()) {
      for (const auto& w : stored)
        if (w.worker_id == previous_id) return previous_id;
    }
  }
  for (const auto& [id, w] : workers_)
    if (w->WorkerName == name) return id;
  if (read_store()) {
    for (const auto& w : stored)
      if (w.worker_name == name) return w.worker_id;
  }
  return go::Sprintf("w-%d", UnixNanos());
}

go::Error Dispatcher::RegisterWorker(const std::string& name, const std::string& endpoint,
                                     const pb::WorkerCapabilities& caps, const std::string& previous_id,
                                     std::string* worker_id) {
  std::shared_ptr<grpc::Channel> old_conn;  // closed once the lock is released
  std::string id;
  bool reconcile = false;
  {
    std::unique_lock lock(mu_);
    // A re-registering endpoint starts with a closed circuit.
    dispatch_circuits_.erase(endpoint);
    id = ResolveWorkerIDLocked(name, previous_id);

    auto it = workers_.find(id);
    if (it != workers_.end()) {
      WorkerInfo& w = *it->second;
      w.WorkerEndpoint = endpoint;
      w.Capabilities = caps;
      w.brelReadyUntil = {};
      old_conn = std::move(w.Conn);
      w.Client.reset();
      WorkerConnection conn;
      if (go::Error err = ConnectToWorker(endpoint, &conn)) return go::Errorf("failed to reconnect to worker: %w", err);
      w.Conn = conn.channel;
      w.Client = conn.client;
      Log(go::Sprintf("[Dispatcher] Worker %s reregistered with ID %s", w.WorkerName, id));
    } else {
      WorkerConnection conn;
      if (go::Error err = ConnectToWorker(endpoint, &conn))
        return go::Errorf("failed to connect to worker at %s: %w", endpoint, err);
      auto w = std::make_shared<WorkerInfo>();
      w->WorkerID = id;
      w->WorkerName = name;
      w->WorkerEndpoint = endpoint;
      w->Capabilities = caps;
      w->Conn = conn.channel;
      w->Client = conn.client;
      workers_[id] = w;
      Log(go::Sprintf("[Dispatcher] Worker %s registered with ID %s at %s", name, id, endpoint));
    }

    // A failed store write leaves the registration standing: the worker is usable now and is
    // written again when it next registers.
    (void)storage::SaveWorker(*store_, go::Context::Background(), id, name, endpoint, caps, pb::WORKER_STATUS_ONLINE);

    if (ManualRecoveryPending()) {
      Log(go::Sprintf("[Dispatcher] Deferring task reconciliation for worker %s until manual state recovery completes", id));
    } else if (grace_period_active_) {
      Log(go::Sprintf(
          "[Dispatcher] Skipping immediate ReconcileWorkerTasks for worker %s during startup grace period (will be "
          "handled by system startup reconciliation)",
          id));
      RequestDispatch();
    } else {
      reconcile = true;
    }
  }
  old_conn.reset();
  if (reconcile) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(hooks_mu_);
      hook = reconcile_hook_;
    }
    if (hook) {
      std::lock_guard<std::mutex> lock(hooks_mu_);
      background_.emplace_back([hook, id] { hook(id); });
    }
  }
  *worker_id = id;
  return go::Error();
}

void Dispatcher::UnregisterWorker(const std::string& worker_id) {
  std::shared_ptr<WorkerInfo> removed;
  {
    std::unique_lock lock(mu_);
    auto it = workers_.find(worker_id);
    if (it != workers_.end()) {
      removed = it->second;
      workers_.erase(it);
      Log(go::Sprintf("[Dispatcher] Worker %s unregistered", worker_id));
    }
    (void)storage::UpdateWorkerStatus(*store_, go::Context::Background(), worker_id, pb::WORKER_STATUS_OFFLINE);
    RequestDispatch();
  }
  // The channel closes when the last holder of the record lets it go, outside the lock.
  removed.reset();
}

go::Error Dispatcher::RecoverWorkers() {
  std::vector<storage::DBWorker> stored;
  if (go::Error err = storage::GetWorkers(*store_, go::Context::Background(), &stored)) return err;
  std::unique_lock lock(mu_);
  for (const auto& s : stored) {
    auto it = workers_.find(s.worker_id);
    if (it != workers_.end() && it->second->Client) {
      Log(go::Sprintf("[Dispatcher] Skip recovering worker %s with ID %s because it is already registered and active",
                      s.worker_name, s.worker_id));
      continue;
    }
    auto w = std::make_shared<WorkerInfo>();
    w->WorkerID = s.worker_id;
    w->WorkerName = s.worker_name;
    w->WorkerEndpoint = s.worker_endpoint;
    w->Capabilities = s.capabilities;
    WorkerConnection conn;
    if (go::Error err = ConnectToWorker(s.worker_endpoint, &conn)) {
      Log(go::Sprintf("[Dispatcher] Failed to connect to recovered worker %s at %s: %v", s.worker_name,
                      s.worker_endpoint, err));
    } else {
      w->Conn = conn.channel;
      w->Client = conn.client;
      Log(go::Sprintf("[Dispatcher] Recovered connection to worker %s with ID %s", s.worker_name, s.worker_id));
    }
    workers_[s.worker_id] = w;
  }
  return go::Error();
}

std::shared_ptr<WorkerInfo> Dispatcher::FindWorker(const std::string& worker_id) const {
  std::shared_lock lock(mu_);
  auto it = workers_.find(worker_id);
  return it == workers_.end() ? nullptr : it->second;
}

std::unordered_map<std::string, std::shared_ptr<WorkerInfo>> Dispatcher::GetWorkers() const {
  std::shared_lock lock(mu_);
  return workers_;
}

void Dispatcher::Close() {
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, w] : workers_) {
      if (w->Conn) conns.push_back(std::move(w->Conn));
      w->Conn.reset();
    }
  }
  conns.clear();
}

// ---- resources ----

std::map<std::string, double> Dispatcher::GetWorkerUsedResources(const std::string& worker_id) const {
  std::map<std::string, double> used;
  if (!engine_) return used;
  for (const pb::Task& t : engine_->GetActiveTasks()) {
    if (t.assigned_worker_id() != worker_id) continue;
    if (t.status() != pb::TASK_STATUS_DISPATCHED && t.status() != pb::TASK_STATUS_RUNNING) continue;
    for (const auto& [key, value] : t.allocated_resources().items()) used[key] += value;
  }
  return used;
}

bool Dispatcher::WorkerHasResources(const WorkerInfo& worker, const pb::ResourceVector* requested) const {
  if (!requested || requested->items().empty()) return true;
  if (!worker.Capabilities.has_total_resources() || worker.Capabilities.total_resources().items().empty()) return false;
  const auto& totals = worker.Capabilities.total_resources().items();
  std::map<std::string, double> used = GetWorkerUsedResources(worker.WorkerID);
  for (const auto& [key, want] : requested->items()) {
    auto total = totals.find(key);
    if (total == totals.end()) return false;
    auto u = used.find(key);
    double in_use = u == used.end() ? 0 : u->second;
    if (want > total->second - in_use) return false;
  }
  return true;
}

// ---- control ----

go::Error Dispatcher::OnControl(const std::string& task_id, const std::string& worker_id, pb::ControlSignal signal) {
  return OnControlContext(go::Context::Background(), task_id, worker_id, signal);
}

go::Error Dispatcher::OnControlContext(const go::Context& ctx, const std::string& task_id,
                                       const std::string& worker_id, pb::ControlSignal signal) {
  std::shared_ptr<worker::WorkerService::StubInterface> client;
  std::string worker_name;
  {
    std::shared_lock lock(mu_);
    auto it = workers_.find(worker_id);
    if (it != workers_.end()) {
      client = it->second->Client;
      worker_name = it->second->WorkerName;
    }
  }
  if (!client) return go::Errorf("worker %s for task %s is not connected or offline", worker_id, task_id);
  Log(go::Sprintf("[Dispatcher] Sending control signal %s for task %s to worker %s", pb::ControlSignal_Name(signal),
                  task_id, worker_name));

  auto deadline = std::chrono::system_clock::now() + kControlDeadline;
  if (auto parent = ctx.Deadline()) {
    auto parent_left = *parent - go::Clock::now();
    if (parent_left < kControlDeadline)
      deadline = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(parent_left);
  }
  grpc::ClientContext call;
  call.set_deadline(deadline);
  worker::ApplyControlRequest req;
  req.set_task_id(task_id);
  req.set_signal(signal);
  req.set_signal_id(go::Sprintf("sig-%d", UnixNanos()));
  req.set_reason("user_requested");
  worker::ApplyControlResponse resp;
  grpc::Status status = client->ApplyControl(&call, req, &resp);
  if (!status.ok())
    return go::Errorf("failed to send ApplyControl RPC: %w",
                      go::Errorf("rpc error: code = %d desc = %s", static_cast<int>(status.error_code()),
                                 status.error_message()));
  if (resp.ack() != worker::CONTROL_ACK_ACCEPTED)
    return go::Errorf("worker rejected control signal: %s", worker::ControlAck_Name(resp.ack()));
  return go::Error();
}

}  // namespace norvik::broker
