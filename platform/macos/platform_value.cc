#include "platform/macos/platform_value.h"

#include <cstring>

namespace zelkor::macos {

PlatformError PosixError(int errnum, const std::string& what) {
  PlatformError error;
  error.domain = "POSIX";
  error.code = errnum;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  error.description = what + ": " + text;
  return error;
}

}  // namespace zelkor::macos
