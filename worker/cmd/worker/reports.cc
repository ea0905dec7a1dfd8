// Result and failure reports to the center: numbered chunks retried until acknowledged, one
// failure report per task, and the codes the center sees for engine errors and shutdowns.
#include <algorithm>
#include <cctype>
#include <thread>

#include <nlohmann/json.hpp>

#include "go/format.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/worker.h"
#include "zrpc/errors/errors.h"

namespace worker {

namespace {

constexpr std::chrono::seconds kAttemptTimeout(3);

const char* const kStructuredBrelFailureCodes[] = {"ASSET_DELETED", "INPUT_PATH_NOT_FOUND",
                                                   "SOURCE_TEMPORARILY_UNAVAILABLE", "BREL_RUNTIME_UNAVAILABLE"};

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsStructured(const std::string& code) {
  for (const char* c : kStructuredBrelFailureCodes)
    if (code == c) return true;
  return false;
}

// The gRPC status code an error carries; Unknown (2) when it carries none (a context's own
// error included, so a report given up on purpose is not retried).
int StatusCodeOf(const go::Error& err) {
  if (auto* s = go::As<zrpc::errors::StatusError>(err)) return s->code();
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace

std::string ClassifyBrelFailureCode(const std::string& raw) {
  std::string message = Trim(raw);
  if (!message.empty() && message[0] == '{') {
    nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
      for (const char* key : {"error_code", "code"}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) continue;
        std::string code = Upper(Trim(it->get<std::string>()));
        if (IsStructured(code)) return code;
      }
    }
  }
  std::string upper = Upper(message);
  for (const char* code : kStructuredBrelFailureCodes) {
    std::string c = code;
    if (upper == c || upper.rfind(c + ":", 0) == 0 || upper.rfind("[" + c + "]", 0) == 0) return c;
  }
  return "BREL_EXECUTION_ERROR";
}

std::pair<std::string, std::string> ClassifyShutdownFailure(bool app_shutdown, const std::string& code,
                                                            const std::string& message, bool mode_changed) {
  if (mode_changed) return {"ANALYSIS_MODE_CHANGED", "Analysis mode changed"};
  if (app_shutdown) {
    std::string lower = Lower(message);
    if (code == "STREAM_CLOSED_UNEXPECTEDLY" || lower.find("context canceled") != std::string::npos ||
        lower.find("operation canceled") != std::string::npos)
      return {"APP_SHUTDOWN", "Task preempted because the Electron supervisor is exiting"};
  }
  return {code, message};
}

go::Error CenterReportResponseError(const norvik::center::ErrorInfo* info) {
  if (info == nullptr || info->code().empty()) return nullptr;
  const std::string& code = info->code();
  std::string text = go::Sprintf("%s: %s", code, info->message());
  if (code == "CHUNK_SAVE_FAILED" || code == "RECOVERY_NOT_READY" || code == "TASK_FINALIZE_FAILED")
    return go::Error(std::make_shared<zrpc::errors::StatusError>(grpc::StatusCode::UNAVAILABLE, text));
  return go::New(text);
}

go::Error RetryCenterReport(const go::Context& ctx, const std::function<go::Error(const go::Context&)>& attempt,
                            const std::string& task_id) {
  auto backoff = std::chrono::milliseconds(100);
  for (int n = 1;; ++n) {
    if (go::Error err = ctx.Err()) return err;
    // Each attempt has 3 s: the attempt's call carries that deadline itself (kAttemptTimeout),
    // which spares a timer per report on the hot path of every chunk.
    go::Error err = attempt(ctx);
    if (!err) return nullptr;
    int code = StatusCodeOf(err);
    if (code != grpc::StatusCode::CANCELLED && code != grpc::StatusCode::DEADLINE_EXCEEDED &&
        code != grpc::StatusCode::UNAVAILABLE)
      return err;
    if (n <= 5 || n % 10 == 0)
      Logf("[WARN] [TaskTrace] terminal_or_chunk_report_pending task_id=%s attempt=%d retry_ms=%d err=%v", task_id, n,
           static_cast<int64_t>(backoff.count()), err);
    if (ctx.WaitFor(backoff)) return ctx.Err();
    backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
  }
}

bool Worker::IsTaskActive(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu);
  return active_tasks.count(task_id) > 0;
}

void Worker::ForgetReportedTask(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = active_tasks.find(task_id);
  if (it == active_tasks.end()) return;
  if (it->second->cancel) it->second->cancel();
  active_tasks.erase(it);
}

go::Error Worker::SendChunkWithRetry(const std::string& task_id, int32_t seq, const std::string& payload,
                                     bool is_final) {
  go::Context ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = active_tasks.find(task_id);
    if (it != active_tasks.end()) {
      ctx = it->second->ctx;
      if (is_final) {
        it->second->awaiting_report = true;
        it->second->message = "result complete; awaiting Center acknowledgement";
      }
    }
  }
  bool forget = false;
  std::string wid = worker_id();
  go::Error err = RetryCenterReport(
      ctx,
      [&](const go::Context& actx) -> go::Error {
        norvik::center::ReportResultChunkRequest req;
        req.set_worker_id(wid);
        req.set_task_id(task_id);
        req.set_seq(seq);
        req.set_payload(payload);
        req.set_is_final(is_final);
        norvik::center::ReportResultChunkResponse resp;
        CallContext call(actx, kAttemptTimeout);
        grpc::Status s = center()->ReportResultChunk(call.get(), req, &resp);
        if (!s.ok()) return zrpc::errors::StatusToError(s);
        if (resp.has_error() && !resp.error().code().empty()) return CenterReportResponseError(&resp.error());
        switch (resp.ack()) {
          case norvik::center::CHUNK_ACK_ACCEPTED:
          case norvik::center::CHUNK_ACK_DUPLICATE:
            if (is_final)
              Logf("[TaskTrace] final_chunk_ack task_id=%s sequence=%d ack=%s", task_id, seq,
                   norvik::center::ChunkAck_Name(resp.ack()));
            return nullptr;
          case norvik::center::CHUNK_ACK_OUT_OF_ORDER:
            return go::New("center returned OUT_OF_ORDER ack");
          case norvik::center::CHUNK_ACK_TASK_NOT_FOUND:
            forget = true;
            return nullptr;
          default:
            return go::Errorf("center returned unknown ack: %v", norvik::center::ChunkAck_Name(resp.ack()).empty()
                                                                     ? std::to_string(resp.ack())
                                                                     : norvik::center::ChunkAck_Name(resp.ack()));
        }
      },
      task_id);
  if (forget || (!err && is_final)) ForgetReportedTask(task_id);
  return err;
}

void Worker::ReportBrelFailure(const std::string& task_id, const std::string& message) {
  ReportFailure(task_id, ClassifyBrelFailureCode(message), message);
}

void Worker::ReportFailure(const std::string& task_id, const std::string& code, const std::string& message) {
  bool app_sd, mode_switch;
  {
    std::lock_guard<std::mutex> lock(brel_mu);
    app_sd = app_shutdown;
    mode_switch = analysis_mode_switch;
  }
  bool mode_changed = mode_switch;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = active_tasks.find(task_id);
    if (it != active_tasks.end()) {
      mode_changed = mode_switch || it->second->brel_runtime_fault;
      it->second->awaiting_report = true;
      it->second->message = "execution ended; awaiting error acknowledgement";
    }
  }
  auto [final_code, final_message] = ClassifyShutdownFailure(app_sd, code, message, mode_changed);
  go::Context base;
  go::CancelFunc release = [] {};
  if (app_sd) std::tie(base, release) = go::WithTimeout(go::Context::Background(), std::chrono::seconds(5));
  std::string wid = worker_id();
  go::Error err = RetryCenterReport(
      base,
      [&](const go::Context& actx) -> go::Error {
        {
          std::lock_guard<std::mutex> lock(brel_mu);
          if (is_shutting_down && !app_shutdown) return go::Canceled();
        }
        norvik::center::ReportErrorRequest req;
        req.set_worker_id(wid);
        req.set_task_id(task_id);
        req.mutable_error()->set_code(final_code);
        req.mutable_error()->set_message(final_message);
        norvik::center::ReportErrorResponse resp;
        CallContext call(actx, kAttemptTimeout);
        grpc::Status s = center()->ReportError(call.get(), req, &resp);
        if (!s.ok()) {
          // The center answers NOT_FOUND for a task it never saw: there is nobody to tell, so the
          // report ends here rather than being retried.
          return zrpc::errors::StatusToError(s);
        }
        return CenterReportResponseError(resp.has_error() ? &resp.error() : nullptr);
      },
      task_id);
  if (err) Logf("[WorkerWrapper] Failed to report error for task %s: %v", task_id, err);
  ForgetReportedTask(task_id);
  trigger().Signal();
  release();
}

}  // namespace worker
