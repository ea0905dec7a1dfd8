#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

#include <cstdio>

#include "video_face_ocr_zk_service/core/service/request_log.h"

namespace tamsel {

void logFailure(const char* file, const char* function, int line, const char* expression, int code) {
  if (code == kTamselErrPassedUp) return;
  char message[2048];
  std::snprintf(message, sizeof message, "FAILED TO CALL %s with error: %d", expression ? expression : "", code);
  di12_log_tamsel(3, file, function, line, message);
}

}  // namespace tamsel
