#include "video_face_ocr_zk_service/core/service/request_log.h"

#include <cstdio>
#include <cstring>

#include "common/common_log.h"

namespace di12 {

namespace {

thread_local std::optional<RequestContext> t_context;

void Log(LogLevel level, const char* phase, const char* event, const std::string& message) {
  CommonLog::log(level, formatLine(phase, event, message));
}

}  // namespace

void setRequestContext(RequestContext context) { t_context = std::move(context); }

void clearRequestContext() { t_context.reset(); }

std::optional<std::string> currentTransactionId() {
  if (!t_context) return std::nullopt;
  return t_context->transaction_id;
}

RequestScope::RequestScope(std::string transaction_id) {
  setRequestContext(RequestContext{std::move(transaction_id)});
  active_ = true;
}

RequestScope::~RequestScope() {
  if (active_) clearRequestContext();
}

std::string formatLine(const char* phase, const char* event, const std::string& message) {
  std::string line = "[VideoFaceOcrZk]";
  if (t_context && !t_context->transaction_id.empty()) line += " txid=" + t_context->transaction_id;
  line += " phase=";
  line += phase ? phase : "";
  line += " event=";
  line += event ? event : "";
  if (!message.empty()) line += " " + message;
  return line;
}

void logDebug(const char* phase, const char* event, const std::string& message) {
  Log(LogLevel::DEBUG, phase, event, message);
}
void logInfo(const char* phase, const char* event, const std::string& message) {
  Log(LogLevel::INFO, phase, event, message);
}
void logWarn(const char* phase, const char* event, const std::string& message) {
  Log(LogLevel::WARN, phase, event, message);
}
void logError(const char* phase, const char* event, const std::string& message) {
  Log(LogLevel::ERROR, phase, event, message);
}

void logOcrInfo(const char* text) {
  if (text) logInfo("ocr", "runtime", text);
}

}  // namespace di12

extern "C" void di12_log_tamsel(int level, const char* file, const char* function, int line, const char* message) {
  if (!message) return;
  if (level <= 1) {
    std::printf("%s %s[%d]: %s\n", file ? file : "(null)", function ? function : "(null)", line, message);
    std::fflush(stdout);
    return;
  }
  std::string name;
  if (file && *file) {
    const char* slash = std::strrchr(file, '/');
    name = slash ? slash + 1 : file;
  }
  const std::string text = "src=" + name + " msg=" + message;
  if (level == 2) {
    di12::logWarn("face", "tamsel", text);
  } else {
    di12::logError("face", "tamsel", text);
  }
}
