#include "reranker/media/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "reranker/media/media_settings.h"

extern char** environ;

namespace video_media {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr int kTermGraceSteps = 20;
constexpr size_t kDiagnosticBytes = 1200;

struct ProcessPermitPool {
  std::mutex mutex;
  std::condition_variable cv;
  int32_t in_use = 0;
  int32_t limit = 8;
};

ProcessPermitPool& permit_pool() {
  static ProcessPermitPool* pool = new ProcessPermitPool();  // lives until process exit
  return *pool;
}

std::atomic<uint64_t> g_capture_counter{0};

// Owner of one run's capture folder: removed with its contents on every way out.
struct ProcessCaptureFiles {
  std::filesystem::path directory;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;

  ~ProcessCaptureFiles() {
    if (directory.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

bool make_capture_folder(ProcessCaptureFiles& files, std::string& error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = "FILESYSTEM_ERROR: cannot create FFmpeg capture directory: " + ec.message();
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t n = ++g_capture_counter;
    const auto clock = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::filesystem::path dir = base / ("vorn_r5_ffmpeg_" + std::to_string(n) + "_" + std::to_string(clock));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      files.directory = dir;
      files.stdout_path = dir / "stdout.bin";
      files.stderr_path = dir / "stderr.bin";
      return true;
    }
    if (errno != EEXIST) {
      error = "FILESYSTEM_ERROR: cannot create FFmpeg capture directory: " + std::string(std::strerror(errno));
      return false;
    }
  }
  error = "FILESYSTEM_ERROR: cannot allocate FFmpeg capture directory";
  return false;
}

// Non-blocking reap: 1 ended, 0 still running, -1 failed (errno set).
int try_reap(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return 1;
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

void reap_blocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// SIGTERM, about 100 ms of grace in 5 ms steps, then SIGKILL.
void stop_child(pid_t pid, int& status) {
  ::kill(pid, SIGTERM);
  if (try_reap(pid, status) != 0) return;
  for (int step = 0; step < kTermGraceSteps; ++step) {
    std::this_thread::sleep_for(kPollInterval);
    if (try_reap(pid, status) != 0) return;
  }
  ::kill(pid, SIGKILL);
  reap_blocking(pid, status);
}

}  // namespace

bool run_process(const std::string& program, const std::vector<std::string>& arguments, const Cancelled& cancelled,
                 ProcessResult& result, std::string& error) {
  result = ProcessResult{};
  if (is_cancelled(cancelled)) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  ProcessCaptureFiles files;
  if (!make_capture_folder(files, error)) return false;

  const int out_fd = ::open(files.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int out_errno = errno;
  const int err_fd = ::open(files.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_errno = errno;
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    error = "FILESYSTEM_ERROR: cannot create FFmpeg capture files: " +
            std::string(std::strerror(out_fd < 0 ? out_errno : err_errno));
    return false;
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclose(&actions, out_fd);
  posix_spawn_file_actions_addclose(&actions, err_fd);
  pid_t pid = -1;
  const bool as_path = program.find('/') != std::string::npos;
  const int rc = as_path ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                         : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  if (rc != 0) {
    error = "FFMPEG_PATH_INVALID: cannot execute " + program + ": " + std::strerror(rc);
    return false;
  }

  int status = 0;
  bool was_cancelled = false;
  for (;;) {
    const int state = try_reap(pid, status);
    if (state == 1) break;
    if (state < 0) {
      error = "DECODE_FAILED: waitpid failed for FFmpeg: " + std::string(std::strerror(errno));
      ::kill(pid, SIGKILL);
      reap_blocking(pid, status);
      return false;
    }
    if (is_cancelled(cancelled)) {
      stop_child(pid, status);
      was_cancelled = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  result.stdout_bytes = read_binary_file(files.stdout_path);
  result.stderr_bytes = read_binary_file(files.stderr_path);
  if (was_cancelled) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  return true;
}

bool run_ffmpeg(const std::vector<std::string>& arguments, const Cancelled& cancelled, ProcessResult& result,
                std::string& error) {
  ScopedProcessPermit permit;
  if (!permit.acquire(cancelled, error)) return false;
  return run_process(resolved_ffmpeg_program(), arguments, cancelled, result, error);
}

ScopedProcessPermit::~ScopedProcessPermit() {
  if (!held_) return;
  ProcessPermitPool& pool = permit_pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.in_use > 0) --pool.in_use;
  }
  pool.cv.notify_one();
}

bool ScopedProcessPermit::acquire(const Cancelled& cancelled, std::string& error) {
  if (held_) return true;
  ProcessPermitPool& pool = permit_pool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    if (pool.in_use < pool.limit) {
      ++pool.in_use;
      held_ = true;
      return true;
    }
    if (is_cancelled(cancelled)) {
      error = "RUNTIME_CANCELLED";
      return false;
    }
    pool.cv.wait_for(lock, kPollInterval);
  }
}

void set_process_permit_limit(int32_t limit) {
  ProcessPermitPool& pool = permit_pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.limit = limit;
  }
  pool.cv.notify_all();
}

OperationDeadline::OperationDeadline(Cancelled cancel, int64_t timeout_ms)
    : cancel_(std::move(cancel)),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 1))),
      timed_out_(std::make_shared<bool>(false)) {}

Cancelled OperationDeadline::callback() const {
  return [cancel = cancel_, deadline = deadline_, timed_out = timed_out_]() {
    if (cancel && cancel()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *timed_out = true;
      return true;
    }
    return false;
  };
}

std::string deadline_error(const OperationDeadline& deadline, const Cancelled& cancelled, std::string runner_error,
                           const std::string& timeout_message) {
  if (deadline.timed_out() && !is_cancelled(cancelled)) return timeout_message;
  return runner_error;
}

std::string concise_diagnostic(std::string_view text) {
  if (text.size() > kDiagnosticBytes) text = text.substr(text.size() - kDiagnosticBytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string read_binary_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path fs_path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string fs_path_to_utf8(const std::filesystem::path& path) { return path.string(); }

std::string media_input_argument(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(fs_path_from_utf8(path), ec);
  if (ec) absolute = fs_path_from_utf8(path);
  return "file:" + fs_path_to_utf8(absolute.lexically_normal());
}

const std::vector<std::string>& media_protocol_whitelist() {
  static const std::vector<std::string> arguments{"-protocol_whitelist", "file"};
  return arguments;
}

}  // namespace video_media
