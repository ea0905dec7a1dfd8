// The per-user event log of the Core ML layer.
#include "platform/coreml/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace zelkor::coreml {
namespace {

constexpr off_t kMaxLogBytes = 16 << 20;

std::string ProgramName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "unknown" : name;
}

const char* LevelCode(EventLevel level) {
  switch (level) {
    case EventLevel::kDefault: return "Df";
    case EventLevel::kInfo: return "I ";
    case EventLevel::kDebug: return "D ";
    case EventLevel::kError: return "E ";
    case EventLevel::kFault: return "F ";
  }
  return "Df";
}

}  // namespace

std::string EventLogPath() {
  std::string dir;
  if (const char* v = std::getenv("ZELKOR_COREML_EVENT_LOG_DIR"); v != nullptr && *v != '\0') {
    dir = v;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelkor-coreml-" + std::to_string(::geteuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create the Core ML event log folder " + dir);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    throw std::runtime_error("unsafe Core ML event log folder " + dir);
  }
  return dir + "/events.log";
}

void LogEvent(std::string_view subsystem, std::string_view category, std::string_view message, EventLevel level) {
  try {
    static const std::string program = ProgramName();
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm;
    ::gmtime_r(&secs, &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    const std::string pid = std::to_string(::getpid());
    std::string line = pid + "\t" + LevelCode(level) + "\t" + std::string(subsystem) + "\t" + stamp + " " +
                       LevelCode(level) + " " + program + "[" + pid + ":" + std::to_string(::syscall(SYS_gettid)) +
                       "] [" + std::string(subsystem) + ":" + std::string(category) + "] ";
    for (char c : message) line += (c == '\n' || c == '\t') ? ' ' : c;
    line += '\n';
    const std::string path = EventLogPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > kMaxLogBytes) (void)::ftruncate(fd, 0);
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace zelkor::coreml
