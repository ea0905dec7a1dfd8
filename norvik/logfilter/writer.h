// The destination of log bytes, shaped like Go's io.Writer: each call takes some bytes and says
// how many it consumed and what went wrong. The center's logger writes one line per call.
#pragma once

#include <cstddef>
#include <string_view>

#include "go/error.h"

namespace norvik::logfilter {

struct WriteResult {
  size_t n = 0;
  go::Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

}  // namespace norvik::logfilter
