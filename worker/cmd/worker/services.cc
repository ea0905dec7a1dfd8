#include "worker/cmd/worker/services.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <google/protobuf/util/message_differencer.h>

#include "system.pb.h"
#include "worker/cmd/worker/log.h"
#include "zrpc/common/common.pb.h"
#include "zrpc/errors/errors.h"

namespace worker {

namespace pb = google::protobuf;
using namespace norvik;

go::Context ServerCallContext(grpc::ServerContext* sc, go::CancelFunc* cancel) {
  go::Context ctx;
  go::CancelFunc c;
  auto deadline = sc->deadline();
  auto left = deadline - std::chrono::system_clock::now();
  if (left < std::chrono::hours(24 * 365)) {
    std::tie(ctx, c) = go::WithTimeout(go::Context::Background(),
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  } else {
    std::tie(ctx, c) = go::WithCancel(go::Context::Background());
  }
  // The call's own cancellation (the client went away) ends the context too. The watching
  // thread reads the server context, so it is stopped and joined before the handler returns.
  struct Poll {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
    std::once_flag joined;
  };
  auto poll = std::make_shared<Poll>();
  poll->thread = std::thread([sc, c, poll] {
    std::unique_lock<std::mutex> lock(poll->mu);
    while (!poll->stop) {
      if (sc->IsCancelled()) {
        c();
        return;
      }
      poll->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
  *cancel = [c, poll] {
    {
      std::lock_guard<std::mutex> lock(poll->mu);
      poll->stop = true;
    }
    poll->cv.notify_all();
    std::call_once(poll->joined, [&] { poll->thread.join(); });
    c();
  };
  return ctx;
}

namespace {

grpc::Status ContextStatus(const go::Error& err) {
  if (go::Is(err, go::DeadlineExceeded())) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Text());
  return grpc::Status(grpc::StatusCode::CANCELLED, err.Text());
}

std::string ControlName(int signal) {
  const std::string& n = center::ControlSignal_Name(static_cast<center::ControlSignal>(signal));
  return n.empty() ? std::to_string(signal) : n;
}

// Messages of the same layout (field numbers and types) converted through their encoding;
// `keep_unknown` keeps fields the target does not define.
template <typename To, typename From>
void Convert(const From& from, To* to, bool keep_unknown) {
  to->ParseFromString(from.SerializeAsString());
  if (!keep_unknown) to->DiscardUnknownFields();
}

std::string FormatMs(std::chrono::nanoseconds d) {
  return go::Sprintf("%v", std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

grpc::Status WorkerServiceImpl::Ping(grpc::ServerContext*, const norvik::worker::PingRequest*, norvik::worker::PingReply* resp) {
  resp->set_ok(true);
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::Dispatch(grpc::ServerContext*, const norvik::worker::DispatchRequest* req,
                                         norvik::worker::DispatchResponse* resp) {
  w_->Dispatch(*req, resp);
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::ApplyControl(grpc::ServerContext*, const norvik::worker::ApplyControlRequest* req,
                                             norvik::worker::ApplyControlResponse* resp) {
  Logf("[WorkerControlService] ApplyControl: task_id=%s, signal=%v", req->task_id(), ControlName(req->signal()));
  std::lock_guard<std::mutex> lock(w_->mu);
  if (req->signal() == center::CONTROL_SIGNAL_CANCEL && req->reason() == "preempted_for_search")
    w_->search_canceled_tasks.insert(req->task_id());
  auto it = w_->active_tasks.find(req->task_id());
  if (it == w_->active_tasks.end()) {
    Logf("[WorkerControlService] Task %s not found for control signal %v", req->task_id(), ControlName(req->signal()));
    resp->set_ack(norvik::worker::CONTROL_ACK_NOT_FOUND);
    return grpc::Status::OK;
  }
  RunningTask& t = *it->second;
  switch (req->signal()) {
    case center::CONTROL_SIGNAL_PAUSE:
      t.is_paused = true;
      Logf("[WorkerControlService] Task %s PAUSED", req->task_id());
      break;
    case center::CONTROL_SIGNAL_RESUME:
      t.is_paused = false;
      Logf("[WorkerControlService] Task %s RESUMED", req->task_id());
      break;
    case center::CONTROL_SIGNAL_CANCEL:
    case center::CONTROL_SIGNAL_KILL:
      t.is_paused = false;
      t.is_canceled = true;
      if (t.cancel) t.cancel();
      Logf(req->signal() == center::CONTROL_SIGNAL_KILL ? "[WorkerControlService] Task %s KILLED"
                                                        : "[WorkerControlService] Task %s CANCELED",
           req->task_id());
      break;
    default:
      break;
  }
  resp->set_ack(norvik::worker::CONTROL_ACK_ACCEPTED);
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::ApplyRuntimePolicy(grpc::ServerContext*, const norvik::worker::ApplyRuntimePolicyRequest*,
                                                   norvik::worker::ApplyRuntimePolicyResponse* resp) {
  resp->set_ack(norvik::worker::RUNTIME_POLICY_ACK_ACCEPTED);
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::QueryStatus(grpc::ServerContext*, const norvik::worker::QueryStatusRequest* req,
                                            norvik::worker::QueryStatusResponse* resp) {
  Logf("[WorkerControlService] QueryStatus called");
  resp->set_worker_status(w_->BrelWorkerStatus());
  Worker::FillResources(resp->mutable_available_resources());
  std::set<std::string> wanted(req->task_ids().begin(), req->task_ids().end());
  std::lock_guard<std::mutex> lock(w_->mu);
  for (const auto& [id, t] : w_->active_tasks) {
    if (!wanted.empty() && !wanted.count(id)) continue;
    auto* v = resp->add_tasks();
    v->set_task_id(id);
    v->set_status(t->is_canceled ? center::TASK_STATUS_CANCELED : center::TASK_STATUS_RUNNING);
    v->set_progress(t->progress);
    v->set_message(t->message);
  }
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::Drain(grpc::ServerContext*, const norvik::worker::DrainRequest* req, norvik::worker::DrainResponse*) {
  Logf("[WorkerControlService] Drain called: reason=%s", req->reason());
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::KillBrelInstancesByIDs(grpc::ServerContext*,
                                                       const norvik::worker::KillBrelInstancesByIDsRequest* req,
                                                       norvik::worker::KillBrelInstancesByIDsResponse* resp) {
  std::vector<std::string> ids(req->instance_ids().begin(), req->instance_ids().end());
  Logf("[WorkerControlService] KillBrelInstancesByIDs called with: %v", ids);
  std::lock_guard<std::mutex> lock(w_->brel_mu);
  for (const std::string& id : ids) {
    if (id != w_->brel_.id) {
      Logf("[WorkerControlService] BREL instance %s not found", id);
      continue;
    }
    Logf("[WorkerControlService] Killing BREL instance %s...", id);
    w_->brel_ready_until = {};
    w_->brel_stopping = true;
    {
      std::lock_guard<std::mutex> tasks(w_->mu);
      for (auto& [tid, t] : w_->active_tasks) {
        if (t->cancel) t->cancel();
        Logf("[WorkerControlService] Canceled active task %s before restarting BREL", tid);
      }
    }
    w_->SignalBrelLocked(SIGTERM);
    ::unlink(w_->databridge_uds().c_str());
    resp->add_killed_instance_ids(id);
  }
  return grpc::Status::OK;
}

namespace {

// One forwarded System call: connect, log the request, call with the rpc's own deadline.
template <typename EngineReq, typename EngineResp>
grpc::Status CallSystem(Worker* w, grpc::ServerContext* sc, const char* name, const std::string& method,
                        const EngineReq& req, EngineResp* resp, bool log) {
  if (log) Logf("[WorkerControlService] %s called", name);
  if (w->databridge_uds().empty()) {
    go::Error err = go::New("no databridge connection address available");
    if (log) Logf("[WorkerControlService] %s connect error: %v", name, err);
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
  }
  auto conn = w->DialEngine(UnixTarget(w->databridge_uds()));
  if (log) w->LogBrelRequest(method, nullptr, req);
  go::CancelFunc cancel;
  go::Context ctx = ServerCallContext(sc, &cancel);
  go::Error err = conn->Unary(ctx, method, req, resp);
  cancel();
  if (err) {
    if (log) Logf("[WorkerControlService] %s call error: %v", name, err);
    return zrpc::errors::ToGRPCStatus(err);
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status WorkerServiceImpl::SystemStatistics(grpc::ServerContext* sc, const center::SystemStatisticsRequest* req,
                                                 center::SystemStatisticsResponse* resp) {
  zrpc::common::EmptyRequest er;
  Convert(*req, &er, false);
  system_pb::StatisticsResponse out;
  grpc::Status s = CallSystem(w_, sc, "SystemStatistics", "/system.System/Statistics", er, &out, true);
  if (s.ok()) Convert(out, resp, false);
  return s;
}

grpc::Status WorkerServiceImpl::SystemCleanup(grpc::ServerContext* sc, const center::SystemCleanupRequest* req,
                                              center::SystemCleanupResponse* resp) {
  system_pb::CleanupRequest er;
  Convert(*req, &er, false);
  zrpc::common::EmptyResponse out;
  grpc::Status s = CallSystem(w_, sc, "SystemCleanup", "/system.System/Cleanup", er, &out, true);
  if (s.ok()) Convert(out, resp, false);
  return s;
}

grpc::Status WorkerServiceImpl::SystemPreRun(grpc::ServerContext* sc, const center::SystemPreRunRequest* req,
                                             center::SystemPreRunResponse* resp) {
  system_pb::PreRunRequest er;
  Convert(*req, &er, false);
  system_pb::PreRunResponse out;
  grpc::Status s = CallSystem(w_, sc, "SystemPreRun", "/system.System/PreRun", er, &out, true);
  if (s.ok()) Convert(out, resp, false);
  return s;
}

grpc::Status WorkerServiceImpl::SystemAllTasks(grpc::ServerContext* sc, const center::SystemAllTasksRequest* req,
                                               center::SystemAllTasksResponse* resp) {
  Logf("[WorkerControlService] SystemAllTasks called");
  auto start = std::chrono::steady_clock::now();
  auto left = sc->deadline() - std::chrono::system_clock::now();
  std::string remaining = left > std::chrono::hours(24 * 365) ? "none" : FormatMs(left);
  go::CancelFunc cancel;
  go::Context ctx = ServerCallContext(sc, &cancel);
  auto elapsed = [&] { return FormatMs(std::chrono::steady_clock::now() - start); };
  if (w_->databridge_uds().empty()) {
    go::Error err = go::New("no databridge connection address available");
    Logf("[WorkerControlService][TaskTrace] SystemAllTasks BREL connect error elapsed=%s caller_ctx_err=%v deadline_remaining_at_start=%s err=%v",
         elapsed(), ctx.Err(), remaining, err);
    cancel();
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
  }
  zrpc::common::EmptyRequest er;
  Convert(*req, &er, false);
  auto conn = w_->DialEngine(UnixTarget(w_->databridge_uds()));
  w_->LogBrelRequest("/system.System/AllTasks", nullptr, er);
  system_pb::AllTasksResponse out;
  go::Error err = conn->Unary(ctx, "/system.System/AllTasks", er, &out);
  if (err) {
    Logf("[WorkerControlService][TaskTrace] SystemAllTasks BREL call error elapsed=%s caller_ctx_err=%v deadline_remaining_at_start=%s err=%v",
         elapsed(), ctx.Err(), remaining, err);
    cancel();
    return zrpc::errors::ToGRPCStatus(err);
  }
  if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(1))
    Logf("[WorkerControlService][TaskTrace] SystemAllTasks BREL call slow elapsed=%s caller_ctx_err=%v deadline_remaining_at_start=%s",
         elapsed(), ctx.Err(), remaining);
  cancel();
  Convert(out, resp, false);
  return grpc::Status::OK;
}

grpc::Status WorkerServiceImpl::SystemPrepareSearch(grpc::ServerContext* sc, const center::SystemPrepareSearchRequest* req,
                                                    center::SystemPrepareSearchResponse* resp) {
  // The center's two messages carry the engine's numbers and types: sent and read as they are,
  // the engine's extra fields travelling on as unknown ones.
  return CallSystem(w_, sc, "SystemPrepareSearch", "/system.System/PrepareSearch", *req, resp, false);
}

// ---- runtime reload ----

std::vector<std::string> RuntimeExtraArgs(const std::vector<std::string>& base, const std::string& mode) {
  std::vector<std::string> out;
  for (size_t i = 0; i < base.size(); ++i) {
    const std::string& a = base[i];
    if (a == "--analysis-mode") {
      ++i;
      continue;
    }
    if (a == "--hybrid" || a.rfind("--hybrid=", 0) == 0 || a.rfind("--analysis-mode=", 0) == 0) continue;
    out.push_back(a);
  }
  if (mode == "hybrid") out.push_back("--hybrid");
  if (mode == "cloud") out.push_back("--analysis-mode=cloud");
  return out;
}

grpc::Status WorkerRuntimeServer::Inspect(grpc::ServerContext* sc, const runtime::InspectRequest*,
                                          runtime::InspectResponse* resp) {
  if (sc->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  if (sc->deadline() < std::chrono::system_clock::now())
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  std::lock_guard<std::mutex> lock(mu_);
  resp->set_revision(revision_);
  return grpc::Status::OK;
}

grpc::Status WorkerRuntimeServer::Change(grpc::ServerContext* sc, const runtime::ChangeRequest* req,
                                         runtime::ChangeResponse*) {
  go::CancelFunc call_cancel;
  go::Context call_ctx = ServerCallContext(sc, &call_cancel);
  auto [ctx, cancel] = go::WithTimeout(call_ctx, std::chrono::seconds(120));
  if (go::Error err = ctx.Err()) {
    cancel();
    call_cancel();
    return ContextStatus(err);
  }
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (flight_) {
      if (!pb::util::MessageDifferencer::Equals(flight_->request, *req)) {
        cancel();
        call_cancel();
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "runtime change still in progress");
      }
      flight = flight_;
    } else {
      flight = std::make_shared<Flight>();
      flight->request = *req;
      flight_ = flight;
      // The change runs under the first caller's context: when that call ends first, so does
      // the change's context.
      std::thread([this, flight, ctx = ctx] {
        grpc::Status s = RunPhases(ctx, flight->request);
        flight->status = s;
        {
          std::lock_guard<std::mutex> l(mu_);
          flight_.reset();
        }
        flight->done.Complete();
      }).detach();
    }
  }
  while (!flight->done.WaitFor(std::chrono::milliseconds(20))) {
    if (go::Error err = ctx.Err()) {
      grpc::Status s = ContextStatus(err);
      cancel();
      call_cancel();
      return s;
    }
  }
  grpc::Status s = flight->status;
  cancel();
  call_cancel();
  return s;
}

grpc::Status WorkerRuntimeServer::RunPhases(const go::Context& ctx, const runtime::ChangeRequest& r) {
  if (go::Error err = ctx.Err()) return ContextStatus(err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (r.revision() == 0 || r.revision() < revision_)
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "stale runtime revision");
  }
  if (r.phase() == "stop") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (r.revision() == revision_ && !phase_.empty()) return grpc::Status::OK;
      revision_ = r.revision();
      phase_.clear();
    }
    std::shared_ptr<DoneSignal> done;
    {
      std::lock_guard<std::mutex> lock(w_->brel_mu);
      if (go::Error err = ctx.Err()) return ContextStatus(err);
      if (w_->is_shutting_down) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Worker shutting down");
      w_->runtime_reload_held = true;
      w_->brel_ready_until = {};
      {
        std::lock_guard<std::mutex> tasks(w_->mu);
        for (auto& [id, t] : w_->active_tasks) {
          if (t->awaiting_report) continue;
          t->brel_runtime_fault = true;
          t->is_paused = false;
          t->is_canceled = true;
          if (t->cancel) t->cancel();
        }
      }
      if (w_->brel_.cancel) w_->brel_.cancel();
      done = w_->brel_.done;
    }
    w_->trigger().Signal();
    if (done) done->Wait();
    w_->task_wg.Wait();
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = "stopped";
    return grpc::Status::OK;
  }
  if (r.phase() == "start") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (r.revision() != revision_ || phase_.empty())
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "stop runtime first");
      if (phase_ == "started") return grpc::Status::OK;
    }
    const std::string& mode = r.analysis_mode();
    if ((mode != "local" && mode != "hybrid" && mode != "cloud") || (mode != "local" && r.cloud_proxy_endpoint().empty()))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid runtime configuration");
    {
      std::lock_guard<std::mutex> lock(w_->brel_mu);
      if (go::Error err = ctx.Err()) return ContextStatus(err);
      if (w_->is_shutting_down) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Worker shutting down");
      w_->analysis_mode = mode;
      w_->cloud_proxy_endpoint = r.cloud_proxy_endpoint();
      std::vector<std::string> base(r.brel_extra_args().begin(), r.brel_extra_args().end());
      if (base.empty()) base = w_->brel_extra_args;
      w_->brel_extra_args = RuntimeExtraArgs(base, mode);
      w_->runtime_reload_held = false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = "started";
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown runtime phase");
}

}  // namespace worker
