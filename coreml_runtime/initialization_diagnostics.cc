// Diagnostics of a Core ML model initialization.
#include "coreml_runtime/initialization_diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/coreml/event_log.h"
#include "platform/coreml/tools.h"

extern char** environ;

namespace coreml_runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kMarker[] = "vorn-coreml-diagnostics-ready";
constexpr char kMarkerLine[] = "[com.zelkor.coreml.diagnostics:initialization] vorn-coreml-diagnostics-ready";
constexpr size_t kMaxLine = 8191;

std::string system_error(int error_number) { return std::strerror(error_number); }

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string InitializationDiagnostics::predicate() {
  const std::string pid = std::to_string(::getpid());
  return "((logType == error OR logType == fault) AND (processIdentifier == " + pid +
         " OR subsystem BEGINSWITH[c] \"com.apple.coreml\" OR subsystem BEGINSWITH[c] \"com.apple.ane\" OR subsystem "
         "BEGINSWITH[c] \"com.apple.e5rt\" OR (process == \"kernel\" AND composedMessage CONTAINS[c] \"ANE\"))) OR "
         "(processIdentifier == " + pid +
         " AND (subsystem BEGINSWITH[c] \"com.apple.coreml\" OR subsystem BEGINSWITH[c] \"com.apple.ane\" OR subsystem "
         "BEGINSWITH[c] \"com.apple.e5rt\" OR composedMessage CONTAINS[c] \"cache\" OR composedMessage CONTAINS[c] "
         "\"compil\" OR composedMessage CONTAINS[c] \"specializ\" OR composedMessage CONTAINS[c] \"load\")) OR (process == "
         "\"ANECompilerService\" OR process == \"aned\" OR process == \"aneuserd\" OR process == \"CoreMLCompilerService\") "
         "OR (processIdentifier == " + pid +
         " AND subsystem == \"com.zelkor.coreml.diagnostics\" AND composedMessage == \"vorn-coreml-diagnostics-ready\")";
}

std::string InitializationDiagnostics::timestamp(bool compact) {
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, compact ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string InitializationDiagnostics::stack_path(const std::string& capture_path) {
  return fs::path(capture_path).replace_extension(".sample.txt").string();
}

void InitializationDiagnostics::close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

InitializationDiagnostics::~InitializationDiagnostics() { finish(false, "initialization interrupted"); }

void InitializationDiagnostics::emit(const std::string& text) const {
  if (!log_sink) return;
  try {
    log_sink("[CoreMLDiagnostics] " + text);
  } catch (...) {
  }
}

void InitializationDiagnostics::note(const std::string& text) {
  write_text("\n" + timestamp(false) + " " + text + "\n", true);
  emit(text);
}

bool InitializationDiagnostics::write_text(const std::string& text, bool is_record) {
  if (log_fd < 0) return false;
  int64_t budget = options.capture_max_bytes;
  if (!is_record) budget -= budget < 32768 ? budget / 2 : 16384;
  budget -= static_cast<int64_t>(bytes_written);
  if (budget < 0) budget = 0;
  const size_t size = std::min(static_cast<size_t>(budget), text.size());
  if (size == 0) return text.empty();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(log_fd, text.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      emit("capture.unavailable reason=log_write_failed");
      close_fd(log_fd);
      return false;
    }
    done += static_cast<size_t>(n);
    bytes_written += static_cast<uint64_t>(n);
  }
  return size == text.size();
}

void InitializationDiagnostics::prune(const fs::path& folder) {
  try {
    std::vector<std::pair<fs::file_time_type, fs::path>> candidates;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!starts_with(name, "coreml-init-") || entry.path().extension() != ".log" || entry.path() == fs::path(log_path) ||
          !fs::is_regular_file(entry.symlink_status())) {
        continue;
      }
      candidates.emplace_back(fs::last_write_time(entry.path()), entry.path());
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const size_t keep = options.retained_captures - 1;
    for (size_t i = keep; i < candidates.size(); ++i) {
      const fs::path& capture = candidates[i].second;
      int fd = ::open(capture.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const std::string sample = stack_path(capture.string());
        int sample_fd = ::open(sample.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (sample_fd >= 0) {
          if (::flock(sample_fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(sample.c_str()) == 0) ::unlink(capture.c_str());
          close_fd(sample_fd);
        } else if (errno == ENOENT) {
          ::unlink(capture.c_str());
        }
      }
      close_fd(fd);
    }
  } catch (...) {
    emit("capture.warning reason=retention_failed");
  }
}

void InitializationDiagnostics::initialize_file(const fs::path& folder, LogSink sink, const Options& limits) {
  log_sink = std::move(sink);
  options = limits;
  if (options.capture_time_limit_ms <= 0 || options.stack_time_limit_ms <= 0 || options.capture_max_bytes <= 4095 ||
      options.stack_max_bytes <= 4095 || options.retained_captures == 0) {
    throw std::runtime_error("invalid diagnostic limits");
  }
  fs::create_directories(folder);
  std::string path = (folder / ("coreml-init-" + timestamp(true) + "-XXXXXX.log")).string();
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) throw std::runtime_error(system_error(errno));
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(system_error(error));
  }
  log_fd = fd;
  log_path = path;
  prune(folder);
  emit("file=" + path);
  if (stack_mode == 0) {
    note("capture.begin client_pid=" + std::to_string(::getpid()) +
         " level=debug scope=client_coreml_and_shared_helpers helper_events_require_client_pid_correlation=true");
  }
}

void InitializationDiagnostics::spawn_collector(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(system_error(errno));
  auto close_both = [&] {
    close_fd(fds[0]);
    close_fd(fds[1]);
  };
  for (int& fd : fds) {
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        const int error = errno;
        close_both();
        throw std::runtime_error(system_error(error));
      }
      ::close(fd);
      fd = moved;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = argv.empty() ? EINVAL : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    close_both();
    throw std::runtime_error(system_error(rc));
  }
  child_pid = pid;
  close_fd(fds[1]);
  pipe_fd = fds[0];
}

void InitializationDiagnostics::stop_child() {
  if (child_pid > 0) {
    int status = 0;
    const pid_t r = ::waitpid(child_pid, &status, WNOHANG);
    if (r == child_pid) {
      child_status = status;
    } else if (r == 0) {
      ::kill(child_pid, SIGKILL);
      pid_t w;
      do {
        w = ::waitpid(child_pid, &status, 0);
      } while (w < 0 && errno == EINTR);
      child_status = w == child_pid ? status : -1;
    } else if (errno == ECHILD) {
      child_status = -1;
    }
  }
  child_pid = -1;
}

void InitializationDiagnostics::stop_collector() {
  stop_requested = true;
  if (collector.joinable()) {
    collector.join();
  } else {
    stop_child();
    close_fd(pipe_fd);
  }
}

void InitializationDiagnostics::collect() {
  const bool stack = stack_mode != 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.capture_time_limit_ms);
  std::string reason, buffer;
  bool write_ok = true;
  Clock::time_point kill_deadline{};
  auto handle = [&](const std::string& line) {
    if (stack) {
      if (starts_with(line, "Call graph:")) call_graph_seen = true;
    } else {
      if (starts_with(line, "Timestamp ")) {
        if (!options.collector_command.empty()) {
          std::lock_guard<std::mutex> lock(ready_mutex);
          ready = true;
          ready_signal.notify_all();
        }
        return;
      }
      if (starts_with(line, "Filtering the log data") || line == "\n") return;
      if (line.size() >= 75 && line.find(kMarkerLine) != std::string::npos) {
        std::lock_guard<std::mutex> lock(ready_mutex);
        ready = true;
        ready_signal.notify_all();
        return;
      }
    }
    if (write_ok) write_ok = write_text(line, false);
  };
  try {
    for (;;) {
      bool exited = child_pid <= 0;
      if (child_pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(child_pid, &status, WNOHANG);
        if (r == child_pid) {
          child_status = status;
          child_pid = -1;
          exited = true;
        } else if (r < 0 && errno == ECHILD) {
          child_status = -1;
          child_pid = -1;
          exited = true;
        }
      }
      Clock::time_point now = Clock::now();
      if (reason.empty()) {
        if (stop_requested) reason = "initialization_finished";
        else if (!write_ok) reason = log_fd < 0 ? "write_failed" : "size_limit";
        else if (now >= deadline) reason = "time_limit";
        else if (exited) reason = "log_stream_exited";
        if (!reason.empty()) {
          if (child_pid > 0) ::kill(child_pid, SIGINT);
          kill_deadline = now + std::chrono::milliseconds(500);
        }
      }
      pollfd p{pipe_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) throw std::runtime_error("log pipe poll failed");
      char chunk[4096];
      const ssize_t n = ::read(pipe_fd, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
          handle(buffer.substr(start, end + 1 - start));
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxLine) {
          handle(buffer);
          buffer.clear();
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        throw std::runtime_error("log pipe read failed");
      }
      if (exited && n <= 0) break;
      now = Clock::now();
      if (!exited && n == 0) {
        // A child that exits closes its output a moment before it can be reaped: give it that
        // moment, so an exit is reported as one rather than as a closed stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        if (child_pid > 0 && ::waitpid(child_pid, &status, WNOHANG) == child_pid) {
          child_status = status;
          child_pid = -1;
          continue;
        }
        if (!stack && reason.empty()) {
          reason = "log_stream_closed";
          if (child_pid > 0) ::kill(child_pid, SIGINT);
          kill_deadline = Clock::now() + std::chrono::milliseconds(500);
        }
      }
      if (!reason.empty() && Clock::now() >= kill_deadline) stop_child();
    }
    if (!buffer.empty()) handle(buffer);
    if (!write_ok && reason == "initialization_finished") reason = "size_limit";
    if (stack) {
      const std::string limit = log_fd < 0 ? "write_failed" : "size_limit";
      if (!write_ok) stack_result = "incomplete reason=" + limit;
      else if (reason == "time_limit") stack_result = "incomplete reason=time_limit";
      else if (child_status == -1) stack_result = "unavailable reason=exit_status_unavailable";
      else if (WIFSIGNALED(child_status)) stack_result = "unavailable signal=" + std::to_string(WTERMSIG(child_status));
      else if (WEXITSTATUS(child_status) != 0) stack_result = "unavailable exit_code=" + std::to_string(WEXITSTATUS(child_status));
      else if (!call_graph_seen) stack_result = "unavailable reason=no_call_graph";
      else if (reason == "log_stream_exited") stack_result = "success";
      else stack_result = "incomplete reason=" + reason;
      note("stack." + stack_result);
    } else if (reason == "log_stream_exited") {
      std::string status;
      if (child_status == -1) status = " status=unavailable";
      else if (WIFSIGNALED(child_status)) status = " signal=" + std::to_string(WTERMSIG(child_status));
      else status = " exit_code=" + std::to_string(WEXITSTATUS(child_status));
      note("capture.incomplete reason=log_stream_exited" + status);
    } else if (reason != "initialization_finished") {
      note("capture.incomplete reason=" + reason);
    }
  } catch (const std::exception& e) {
    stack_result = std::string("unavailable reason=") + e.what();
    note((stack ? "stack." : "capture.") + stack_result);
  } catch (...) {
    stack_result = "unavailable reason=collector_error";
    note((stack ? "stack." : "capture.") + stack_result);
  }
  stop_child();
  close_fd(pipe_fd);
  std::lock_guard<std::mutex> lock(ready_mutex);
  ready = true;
  ready_signal.notify_all();
}

void InitializationDiagnostics::start(const fs::path& folder, LogSink sink) { start(folder, std::move(sink), Options{}); }

void InitializationDiagnostics::start(const fs::path& folder, LogSink sink, Options limits) {
  if (started) return;
  started = true;
  auto unavailable = [&](const char* text) {
    stop_collector();
    note(std::string("capture.unavailable reason=") + text);
  };
  try {
    initialize_file(folder, std::move(sink), limits);
    const bool default_command = options.collector_command.empty();
    const std::vector<std::string> argv =
        default_command ? std::vector<std::string>{zelkor::coreml::LogToolPath(), "stream", "--level", "debug", "--style",
                                                   "compact", "--timeout",
                                                   std::to_string((options.capture_time_limit_ms + 999) / 1000),
                                                   "--predicate", predicate()}
                        : options.collector_command;
    spawn_collector(argv);
    collector = std::thread([this] { collect(); });
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      if (default_command) {
        zelkor::coreml::LogEvent("com.zelkor.coreml.diagnostics", "initialization", kMarker);
      }
      std::unique_lock<std::mutex> lock(ready_mutex);
      if (ready_signal.wait_for(lock, std::chrono::milliseconds(50), [&] { return ready; })) break;
      if (Clock::now() >= deadline) {
        startup_unconfirmed = true;
        emit("capture.incomplete reason=startup_not_confirmed");
        break;
      }
    }
  } catch (const std::exception& e) {
    unavailable(e.what());
  } catch (...) {
    unavailable("unknown_error");
  }
}

void InitializationDiagnostics::finish(bool success, const std::string& error) {
  if (!started || finished) return;
  finished = true;
  stop_collector();
  if (stack_mode != 0) {
    close_fd(log_fd);
    return;
  }
  if (startup_unconfirmed) note("capture.incomplete reason=startup_not_confirmed");
  note(success ? std::string("initialization.success") : "initialization.failed error=" + error.substr(0, 8192));
  close_fd(log_fd);
}

void InitializationDiagnostics::capture_timeout_stack(const fs::path& folder, LogSink sink, const std::string& error) {
  if (stack_taken || finished) return;
  stack_taken = true;
  if (!started) {
    started = true;
    try {
      initialize_file(folder, std::move(sink), Options{});
    } catch (const std::exception& e) {
      note(std::string("stack.unavailable reason=") + e.what());
      return;
    } catch (...) {
      note("stack.unavailable reason=unknown_error");
      return;
    }
  }
  stop_collector();
  try {
    note("model_load.timeout error=" + error.substr(0, 2048));
    if (log_path.empty()) throw std::runtime_error("no diagnostic file available");
    InitializationDiagnostics sampler;
    sampler.started = true;
    sampler.stack_mode = 1;
    sampler.options.capture_time_limit_ms = options.stack_time_limit_ms;
    sampler.options.capture_max_bytes = options.stack_max_bytes;
    sampler.log_path = stack_path(log_path);
    const int fd = ::open(sampler.log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(system_error(errno));
    sampler.log_fd = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error(system_error(errno));
    note("stack.file=" + sampler.log_path);
    const std::vector<std::string> argv =
        options.stack_command.empty()
            ? std::vector<std::string>{zelkor::coreml::SampleToolPath(), std::to_string(::getpid()), "1", "20", "-file",
                                       "/dev/stdout"}
            : options.stack_command;
    sampler.spawn_collector(argv);
    sampler.collect();
    note("stack." + sampler.stack_result + " file=" + sampler.log_path);
  } catch (const std::exception& e) {
    stop_collector();
    note(std::string("stack.unavailable reason=") + e.what());
  } catch (...) {
    stop_collector();
    note("stack.unavailable reason=unknown_error");
  }
}

}  // namespace coreml_runtime
