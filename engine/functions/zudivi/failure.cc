#include "engine/functions/zudivi/failure.h"

#include <array>

#include "go/duration.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;

constexpr std::array<std::string_view, 16> kKnownCodes = {
    "RUNTIME_FATAL",         "WORKER_PANIC",          "METAL_TASK_TIMEOUT",
    "INFERENCE_EXECUTION_TIMEOUT", "INFERENCE_DEVICE_LOST", "NO_LIVE_WORKERS",
    "WORKER_QUEUE_CLOSED",   "COREML_CACHE_RESTART_REQUIRED", "COREML_HEALTH_RECOVERY_EXHAUSTED",
    "SERVICE_NOT_READY",     "COREML_MODEL_COMPILE_FAILED", "COREML_MODEL_COMPILE_TIMEOUT",
    "COREML_MODEL_LOAD_FAILED", "COREML_MODEL_LOAD_TIMEOUT", "BUSY",
    "NO_WORKER_CREDIT"};
constexpr std::array<std::string_view, 4> kFatalCodes = {"RUNTIME_FATAL", "WORKER_PANIC", "METAL_TASK_TIMEOUT",
                                                        "INFERENCE_DEVICE_LOST"};
constexpr std::array<std::string_view, 5> kRestartCodes = {"INFERENCE_EXECUTION_TIMEOUT", "NO_LIVE_WORKERS",
                                                          "WORKER_QUEUE_CLOSED", "COREML_CACHE_RESTART_REQUIRED",
                                                          "COREML_HEALTH_RECOVERY_EXHAUSTED"};
constexpr std::string_view kHealthExhausted = "COREML_HEALTH_RECOVERY_EXHAUSTED";

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto w : set) {
    if (w == s) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool WordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool ContainsWholeWord(std::string_view text, std::string_view word) {
  for (size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool free_before = pos == 0 || !WordChar(text[pos - 1]);
    const size_t end = pos + word.size();
    const bool free_after = end == text.size() || !WordChar(text[end]);
    if (free_before && free_after) return true;
  }
  return false;
}

go::Error NewRuntimeResetError(bool fatal, uint32_t service_id, std::string_view code, std::string_view error) {
  return zerr::Newf(fatal ? zerr::kRuntimeFatal : zerr::kRuntimeRestartRequired,
                    "VORN runtime %s: service_id=%d error_code=%s error=%s", fatal ? "fatal" : "restart required",
                    service_id, code, error);
}

bool IsResetCode(const go::Error& err) {
  const int64_t code = err ? err.Code() : 0;
  return code == zerr::kRuntimeFatal || code == zerr::kRuntimeRestartRequired;
}

}  // namespace

go::Error NewVornTaskError(const Response& reply) {
  auto e = std::make_shared<VornTaskError>();
  e->message = reply.error.empty() ? reply.error_code : reply.error;
  e->error_code = NormalizedVornCode(reply.error_code, e->message);
  e->retryable = reply.retryable;
  e->restart_scheduled = reply.restart_scheduled;
  e->worker_generation = reply.worker_generation;
  e->retry_after = std::chrono::milliseconds(reply.retry_after_ms);
  return go::Error(e);
}

std::string NormalizedVornCode(std::string_view code, std::string_view text) {
  if (!code.empty()) return std::string(Trim(code));
  const std::string_view t = Trim(text);
  for (auto word : kKnownCodes) {
    if (t == word) return std::string(word);
    if (t.size() > word.size() && t.substr(0, word.size()) == word && (t[word.size()] == ':' || t[word.size()] == ' ')) {
      return std::string(word);
    }
  }
  return "";
}

go::Error ClassifyVornReset(uint32_t service_id, const Response& reply) {
  std::string code = NormalizedVornCode(reply.error_code, reply.error);
  const bool fatal = OneOf(code, kFatalCodes);
  if (!fatal && (code == kHealthExhausted || ContainsWholeWord(reply.error, kHealthExhausted))) {
    code = std::string(kHealthExhausted);
  }
  if (fatal || OneOf(code, kRestartCodes)) return NewRuntimeResetError(fatal, service_id, code, reply.error);
  return nullptr;
}

std::string ErrorText(const go::Error& err) {
  if (!err) return "";
  if (const auto* e = dynamic_cast<const zerr::errs*>(err.get())) return e->message();
  return err.Text();
}

bool IsBackendHandoffTimeout(std::string_view text) {
  const std::string_view t = Trim(text);
  return t.starts_with("ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=") ||
         t.starts_with("receive ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=");
}

bool IsCreditBackpressureError(const go::Error& err) {
  if (!err) return false;
  const std::string text = ErrorText(err);
  return text == "NO_WORKER_CREDIT" || IsBackendHandoffTimeout(text);
}

go::Error PublicVornRequestError(const go::Error& err) {
  if (!err) return nullptr;
  if (IsResetCode(err)) return err;
  if (go::As<VornTaskError>(err) != nullptr) return zerr::New(zerr::kInvalidData, ErrorText(err));
  return err;
}

bool IsContextError(const go::Error& err) {
  return err && (go::Is(err, go::Canceled()) || go::Is(err, go::DeadlineExceeded()));
}

go::Error ReportRouterFailure(uint32_t service_id, const go::Error& err) {
  if (!err) return nullptr;
  const std::string text = ErrorText(err);
  if (IsBackendHandoffTimeout(text) || IsContextError(err)) return err;
  const std::string_view t = Trim(text);
  if (t == "ERROR: UNKNOWN_SERVICE" || t == "receive ERROR: UNKNOWN_SERVICE") {
    return ReportRuntimeReset(
        zerr::Newf(zerr::kRuntimeRestartRequired, "Router does not expose configured service_id=%d: %v", service_id, err));
  }
  return ReportRuntimeReset(
      zerr::Newf(zerr::kRuntimeRestartRequired, "Router transport failed for service_id=%d: %v", service_id, err));
}

go::Error ReportResponseRuntimeFailure(uint32_t service_id, const go::Error& err) {
  go::Error e = err ? err : go::New("zudivi receiver stopped before reporting a final result");
  if (IsContextError(e) || IsResetCode(e)) return e;
  return ReportRuntimeReset(
      zerr::Newf(zerr::kRuntimeRestartRequired, "BREL response transport failed for service_id=%d: %v", service_id, e));
}

std::string FormatVornMetadata(const go::Error& err) {
  const VornTaskError* t = go::As<VornTaskError>(err);
  if (t == nullptr) return "";
  auto flag = [](const std::optional<bool>& b) -> std::string { return b ? (*b ? "true" : "false") : "unset"; };
  return go::Sprintf("error_code=%s retryable=%s restart_scheduled=%s worker_generation=%d retry_after=%s",
                     t->error_code, flag(t->retryable), flag(t->restart_scheduled), t->worker_generation,
                     go::FormatDuration(t->retry_after));
}

}  // namespace engine::zudivi
