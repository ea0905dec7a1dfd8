#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

#include <cstdarg>
#include <cstdio>

#include "video_face_ocr_zk_service/core/service/request_log.h"

namespace tamsel {

void logFailure(const char* file, const char* function, int line, const char* expression, int code) {
  if (code == kTamselErrPassedUp) return;
  char message[2048];
  std::snprintf(message, sizeof message, "FAILED TO CALL %s with error: %d", expression ? expression : "", code);
  di12_log_tamsel(3, file, function, line, message);
}

void logError(const char* file, const char* function, int line, const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  di12_log_tamsel(3, file, function, line, message);
}

void logMessage(int level, const char* file, const char* function, int line, const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  di12_log_tamsel(level, file, function, line, message);
}

}  // namespace tamsel
