// The worker's log: one line per event with a "2006/01/02 15:04:05 " time prefix, written to
// standard error or, once configured, to the managed log file behind the level filter.
#pragma once

#include <string>
#include <string_view>

#include "go/format.h"
#include "norvik/logfilter/writer.h"

namespace worker {

// Replaces the destination of log lines; nullptr restores standard error. The writer must stay
// alive until replaced.
void SetLogWriter(norvik::logfilter::Writer* writer);
// Writes one line (a line feed is added).
void LogLine(std::string_view line);

template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(go::Sprintf(format, args...));
}

// The local time as "2006/01/02 15:04:05".
std::string LogTimestamp();

// A writer onto a file descriptor (standard error for the log).
class FdWriter final : public norvik::logfilter::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  norvik::logfilter::WriteResult Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace worker
