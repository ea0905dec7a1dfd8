// The central record's own operations: the center connection, the status reporter and the
// first steps of shutdown.
#include "worker/cmd/worker/worker.h"

#include <fstream>

#include "worker/cmd/worker/log.h"
#include "zrpc/errors/errors.h"

namespace worker {

Worker::Worker(WorkerConfig config) : config_(std::move(config)) {}

std::string StripUnixPrefix(const std::string& endpoint) {
  if (endpoint.size() > 6 && endpoint.rfind("unix://", 0) == 0) return endpoint.substr(7);
  if (endpoint.size() > 4 && endpoint.rfind("unix:", 0) == 0) return endpoint.substr(5);
  return endpoint;
}

bool IsTcpEndpoint(const std::string& endpoint) {
  return endpoint.find(':') != std::string::npos && endpoint.find('/') == std::string::npos &&
         endpoint.find('\\') == std::string::npos;
}

void Worker::SetCenter(std::shared_ptr<grpc::Channel> channel) {
  center_channel_ = std::move(channel);
  center_ = norvik::center::CenterService::NewStub(center_channel_);
}

std::string Worker::worker_id() {
  std::lock_guard<std::mutex> lock(id_mu_);
  return worker_id_;
}

void Worker::set_worker_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(id_mu_);
  worker_id_ = id;
}

void Worker::FillResources(norvik::center::ResourceVector* v) {
  (*v->mutable_items())["cpu_cores"] = 4;
  (*v->mutable_items())["memory_mb"] = 8192;
  (*v->mutable_items())["gpu_memory_mb"] = 4096;
}

void Worker::StartStatusReporter(int report_interval_sec) {
  status_thread_ = std::thread([this, report_interval_sec] { StatusLoop(report_interval_sec); });
}

void Worker::StopStatusReporter() {
  status_stop_.store(true);
  trigger_.Wake();
  if (status_thread_.joinable()) status_thread_.join();
}

void Worker::StatusLoop(int interval_sec) {
  auto interval = std::chrono::seconds(interval_sec > 0 ? interval_sec : 10);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!status_stop_.load()) {
    trigger_.WaitUntil(next, [this] { return status_stop_.load(); });
    if (status_stop_.load()) return;
    int active;
    {
      std::lock_guard<std::mutex> lock(mu);
      active = static_cast<int>(active_tasks.size());
    }
    next = std::chrono::steady_clock::now() + (active > 0 ? std::chrono::seconds(2) : interval);
    ReportStatusOnce();
  }
}

void Worker::ReportStatusOnce() {
  norvik::center::ReportStatusRequest req;
  req.set_worker_id(worker_id());
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, t] : active_tasks) {
      if (t->awaiting_report) continue;
      auto* r = req.add_task_reports();
      r->set_task_id(id);
      r->set_progress(t->progress);
      r->set_message(t->message);
    }
  }
  req.set_worker_status(BrelWorkerStatus());
  FillResources(req.mutable_available_resources());
  norvik::center::ReportStatusResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  grpc::Status s = center_->ReportStatus(&ctx, req, &resp);
  if (!s.ok())
    Logf("Warning: Failed to report heartbeat status to Center: %v", zrpc::errors::StatusToError(s));
}

pid_t Worker::BeginShutdown(const std::string& trigger) {
  std::lock_guard<std::mutex> lock(brel_mu);
  is_shutting_down = true;
  app_shutdown = trigger == "supervisor_control_file";
  if (app_shutdown) {
    std::ifstream in(config_.shutdown_file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    analysis_mode_switch = content.find("analysis_mode_changed") != std::string::npos;
  }
  return brel_.reaped ? 0 : brel_.pid;
}

int Worker::CancelAllTasks() {
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [id, t] : active_tasks)
    if (t->cancel) t->cancel();
  return static_cast<int>(active_tasks.size());
}

}  // namespace worker
