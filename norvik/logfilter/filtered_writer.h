// Drops log lines below a minimum level before they reach the next writer. Each call is judged
// as one message, time prefix included (see ClassifyMessage).
#pragma once

#include <string_view>

#include "norvik/logfilter/level.h"
#include "norvik/logfilter/writer.h"

namespace norvik::logfilter {

class FilteredWriter final : public Writer {
 public:
  // `next` must outlive this writer. `level` is normalised: "debug", "info" and "error" set
  // that minimum, anything else warn.
  FilteredWriter(Writer* next, std::string_view level);

  // A message below the minimum is reported as fully written and goes nowhere; any other is
  // passed on, and the next writer's answer is returned.
  WriteResult Write(std::string_view data) override;

  Level min_level() const { return min_level_; }

 private:
  Writer* next_;
  Level min_level_;
};

}  // namespace norvik::logfilter
