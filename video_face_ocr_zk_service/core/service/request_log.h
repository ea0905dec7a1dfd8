// The request context of the thread that serves a request, and the service's log line:
//   "[VideoFaceOcrZk]" [" txid=" id] " phase=" phase " event=" event [" " message]
// The transaction id part appears when the thread has a context with a non-empty id; the message
// part when the message is not empty. Lines go through CommonLog.
//
// The context is thread-local: work handed to another thread logs without an id unless that
// thread opens its own scope.
#pragma once

#include <optional>
#include <string>

namespace di12 {

struct RequestContext {
  std::string transaction_id;
};

void setRequestContext(RequestContext context);
void clearRequestContext();
std::optional<std::string> currentTransactionId();

// Installs a context with the id for its lifetime. It does not restore an earlier context: when
// an inner scope ends, the thread has none.
class RequestScope {
 public:
  explicit RequestScope(std::string transaction_id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  bool active_ = false;
};

std::string formatLine(const char* phase, const char* event, const std::string& message);
void logDebug(const char* phase, const char* event, const std::string& message);
void logInfo(const char* phase, const char* event, const std::string& message);
void logWarn(const char* phase, const char* event, const std::string& message);
void logError(const char* phase, const char* event, const std::string& message);
// The caption recogniser's runtime messages: info, phase "ocr", event "runtime"; null logs nothing.
void logOcrInfo(const char* text);

}  // namespace di12

// The face library's log sink. Level 1 or lower goes to standard output as
// "<file> <function>[<line>]: <message>"; level 2 logs a warning and higher levels an error,
// phase "face", event "tamsel", message "src=<file name> msg=<message>". A null message logs
// nothing.
extern "C" void di12_log_tamsel(int level, const char* file, const char* function, int line, const char* message);
