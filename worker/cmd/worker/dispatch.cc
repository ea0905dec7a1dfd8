// Task dispatch: accepting or refusing a node at once, the record of each accepted task, its
// background execution, and the gate every result loop passes before its next reply.
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include "center/genpb/node_type.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/worker.h"

namespace worker {

namespace {

std::string NodeTypeName(norvik::center::NodeType t) {
  const std::string& name = norvik::center::NodeType_Name(t);
  return name.empty() ? std::to_string(static_cast<int>(t)) : name;
}

bool IsCloudTask(const norvik::center::Task& task) {
  auto it = task.metadata().find("__cloud_execution__");
  return it != task.metadata().end() && it->second == "true";
}

// A literal IP address with a port ("127.0.0.1:9", "[::1]:9").
bool IsIpWithPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  for (size_t i = colon + 1; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  }
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

}  // namespace

void Worker::Dispatch(const norvik::worker::DispatchRequest& req, norvik::worker::DispatchResponse* resp) {
  const norvik::center::Task& task = req.task();
  Logf("[WorkerControlService] Dispatch: task_id=%s, node_type=%s, worker_id=%s", task.task_id(),
       NodeTypeName(task.node_type()), task.assigned_worker_id());
  bool cloud = IsCloudTask(task);
  std::shared_ptr<RunningTask> rt;
  {
    std::lock_guard<std::mutex> lock(brel_mu);
    if (is_shutting_down || runtime_reload_held) {
      resp->set_ack(norvik::worker::DISPATCH_ACK_REJECTED);
      return;
    }
    std::lock_guard<std::mutex> tasks(mu);
    if (search_canceled_tasks.count(task.task_id())) {
      resp->set_ack(norvik::worker::DISPATCH_ACK_REJECTED);
      resp->mutable_error()->set_code("SEARCH_PREEMPTED");
      resp->mutable_error()->set_message("old task attempt was canceled for search");
      return;
    }
    if (active_tasks.count(task.task_id())) {
      resp->set_ack(norvik::worker::DISPATCH_ACK_DUPLICATE);
      return;
    }
    if (!cloud && !BrelReadyLocked()) {
      resp->set_ack(norvik::worker::DISPATCH_ACK_REJECTED);
      resp->mutable_error()->set_code("BREL_NOT_READY");
      resp->mutable_error()->set_message("BREL SayHello has not confirmed readiness");
      return;
    }
    rt = std::make_shared<RunningTask>();
    rt->task_id = task.task_id();
    rt->message = "dispatched";
    rt->cloud_execution = cloud;
    std::tie(rt->ctx, rt->cancel) = go::WithCancel(go::Context::Background());
    active_tasks[task.task_id()] = rt;
    task_wg.Add();
  }
  trigger().Signal();
  std::thread([this, ctx = rt->ctx, task] {
    ExecuteTask(ctx, task);
    task_wg.Done();
  }).detach();
  resp->set_ack(norvik::worker::DISPATCH_ACK_ACCEPTED);
}

bool Worker::WaitForTasks(std::chrono::milliseconds timeout) { return task_wg.WaitFor(timeout); }

void Worker::SetTaskProgress(const std::string& task_id, float progress, bool with_message) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = active_tasks.find(task_id);
  if (it == active_tasks.end()) return;
  it->second->progress = progress;
  if (with_message) it->second->message = go::Sprintf("progress: %d%%", static_cast<int>(progress * 100));
}

bool Worker::WaitForTaskExecution(const go::Context& ctx, const std::string& task_id) {
  while (true) {
    bool canceled, paused;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = active_tasks.find(task_id);
      if (it == active_tasks.end()) return false;
      canceled = it->second->is_canceled;
      paused = it->second->is_paused;
    }
    if (canceled || ctx.IsDone()) {
      go::Error err = ctx.Err();
      if (!err) {
        ReportFailure(task_id, "CANCELED", "Task canceled by control signal");
      } else if (go::Is(err, go::DeadlineExceeded()) && !canceled) {
        ReportFailure(task_id, "STREAM_CLOSED_UNEXPECTEDLY", err.Text());
      } else {
        ReportFailure(task_id, "CANCELED", err.Text());
      }
      return false;
    }
    if (!paused) return true;
    ctx.WaitFor(std::chrono::milliseconds(100));
  }
}

void Worker::ExecuteTask(go::Context ctx, norvik::center::Task task) {
  bool cloud = IsCloudTask(task);
  go::CancelFunc deadline_cancel = [] {};
  if (cloud) std::tie(ctx, deadline_cancel) = go::WithTimeout(ctx, std::chrono::seconds(1800));
  Logf("[WorkerWrapper] Starting execution of task %s on worker %s...", task.task_id(), worker_id());

  bool search = false;
  if (task.node_type() == norvik::center::NODE_TYPE_DYNAMIC_BREL) {
    nlohmann::json in = nlohmann::json::parse(task.input().json(), nullptr, false);
    if (!in.is_discarded() && in.is_object()) {
      auto it = in.find("method_name");
      search = it != in.end() && it->is_string() &&
               it->get<std::string>().rfind("/search_orchestrator.SearchOrchestrator/", 0) == 0;
    }
  }

  std::string address = databridge_uds();
  bool tcp = false;
  if (cloud) {
    std::string mode, proxy;
    {
      std::lock_guard<std::mutex> lock(brel_mu);
      mode = analysis_mode;
      proxy = cloud_proxy_endpoint;
    }
    if ((mode != "hybrid" && mode != "cloud") || proxy.empty()) {
      ReportFailure(task.task_id(), "CLOUD_PROXY_UNAVAILABLE", "Cloud proxy is not configured");
      deadline_cancel();
      return;
    }
    tcp = IsIpWithPort(proxy);
    address = tcp ? proxy : StripUnixPrefix(proxy);
  }

  std::unique_lock<std::mutex> search_lock(search_orchestrator_mu, std::defer_lock);
  if (search && !cloud) {
    Logf("[WorkerWrapper] Task %s is search orchestrator, routing to databridge %s", task.task_id(), address);
    Logf("[WorkerWrapper] Locking searchOrchestratorMu for task %s...", task.task_id());
    search_lock.lock();
    Logf("[WorkerWrapper] Locked searchOrchestratorMu. Starting execution of search task %s...", task.task_id());
  }

  go::Error last;
  bool connected = false;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    if (ctx.IsDone()) {
      ReportFailure(task.task_id(), "CANCELED", ctx.Err().Text());
      deadline_cancel();
      return;
    }
    last = tcp ? ProbeTcp(address, std::chrono::milliseconds(100))
               : ProbeUnixSocket(address, std::chrono::milliseconds(100));
    if (!last) {
      connected = true;
      break;
    }
    if (attempt % 10 == 1)
      Logf(tcp ? "[WorkerWrapper] Waiting for BREL TCP endpoint %s to be connectable (%d/100)..."
               : "[WorkerWrapper] Waiting for BREL UDS socket %s to be connectable (%d/100)...",
           address, attempt);
    ctx.WaitFor(std::chrono::milliseconds(100));
  }
  if (!connected) {
    Logf("[WorkerWrapper] Failed to connect to BREL endpoint: %v", last);
    ReportFailure(task.task_id(), "BREL_CONNECT_FAILED", last.Text());
    deadline_cancel();
    return;
  }
  std::string target = tcp ? address : UnixTarget(address);
  std::unique_ptr<EngineConn> conn =
      cloud ? std::make_unique<EngineConn>(MakeChannel(target), nullptr, 0) : DialEngine(target);

  std::string name = std::filesystem::path(config_.brel_bin_path).filename().string();
  if ((name == "mock-brel" || name == "mock-brel.exe") && !cloud) {
    RunAnalysisStream(ctx, task, conn.get());
  } else {
    ExecuteDynamicBrelTask(this, ctx, task, conn.get());
  }
  deadline_cancel();
}

void Worker::RunAnalysisStream(const go::Context& ctx, const norvik::center::Task& task, EngineConn* conn) {
  if (!task.has_input())
    Logf("[WorkerWrapper] Warning: task.Input is nil for task %s, using empty payload", task.task_id());
  norvik::worker::AnalysisRequest req;
  req.set_task_id(task.task_id());
  req.set_node_type(task.node_type());
  req.set_payload(task.input().json());
  std::unique_ptr<EngineStream> stream;
  go::Error err = conn->Open(ctx, "/norvik.worker.BrelAnalysisService/StreamAnalysis", {}, &stream);
  if (!err) err = stream->Write(req);
  if (!err) err = stream->WritesDone();
  if (err) {
    Logf("[WorkerWrapper] Failed to start StreamAnalysis: %v", err);
    ReportFailure(task.task_id(), "STREAM_START_FAILED", err.Text());
    return;
  }
  for (int32_t seq = 0;;) {
    if (!WaitForTaskExecution(ctx, task.task_id())) return;
    norvik::worker::AnalysisResponse resp;
    err = stream->Read(&resp);
    if (err) {
      Logf("[WorkerWrapper] Stream closed or failed: %v", err);
      bool canceled = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = active_tasks.find(task.task_id());
        canceled = it != active_tasks.end() && it->second->is_canceled;
      }
      ReportFailure(task.task_id(), canceled ? "CANCELED" : "STREAM_CLOSED_UNEXPECTEDLY", err.Text());
      return;
    }
    if (resp.is_error()) {
      Logf("[WorkerWrapper] BREL reported error for task %s: %s", task.task_id(), resp.error_message());
      ReportBrelFailure(task.task_id(), resp.error_message());
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = active_tasks.find(task.task_id());
      if (it != active_tasks.end()) {
        it->second->progress = resp.progress();
        it->second->message = resp.message();
      }
    }
    if (go::Error rerr = SendChunkWithRetry(task.task_id(), seq, resp.chunk_payload(), resp.is_final())) {
      Logf("[WorkerWrapper] Failed to report chunk (seq=%d) to Center: %v", seq, rerr);
      ReportFailure(task.task_id(), "REPORT_CHUNK_FAILED", rerr.Text());
      return;
    }
    if (resp.is_final()) {
      Logf("[WorkerWrapper] Task %s completed successfully", task.task_id());
      trigger().Signal();
      return;
    }
    ++seq;
  }
}

}  // namespace worker
