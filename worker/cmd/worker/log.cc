#include "worker/cmd/worker/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace worker {

namespace {
FdWriter stderr_writer(2);
std::atomic<norvik::logfilter::Writer*> current{nullptr};
}  // namespace

norvik::logfilter::WriteResult FdWriter::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {off, go::New(std::strerror(errno))};
    }
    off += static_cast<size_t>(n);
  }
  return {off, nullptr};
}

void SetLogWriter(norvik::logfilter::Writer* writer) { current.store(writer); }

std::string LogTimestamp() {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void LogLine(std::string_view line) {
  std::string text = LogTimestamp();
  text += ' ';
  text += line;
  if (text.empty() || text.back() != '\n') text += '\n';
  norvik::logfilter::Writer* w = current.load();
  (w ? w : &stderr_writer)->Write(text);
}

}  // namespace worker
