// The initialization lock and its lease.
#include "coreml_runtime/initialization_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/macos/user_home.h"

namespace coreml_runtime {
namespace {

namespace fs = std::filesystem;

// Written once at start-up, before any thread makes a lease, and only read afterwards.
fs::path& data_root() {
  static fs::path root;
  return root;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void configure_initialization_data_root(const std::string& data_directory) {
  if (data_directory.empty()) {
    data_root().clear();
    return;
  }
  data_root() = fs::absolute(data_directory).lexically_normal();
}

fs::path initialization_lock_path() {
  if (const char* value = std::getenv("VORN_COREML_INITIALIZATION_LOCK"); value != nullptr && *value != '\0') {
    fs::path path(value);
    if (!path.has_root_directory()) {
      throw std::runtime_error("VORN_COREML_INITIALIZATION_LOCK must be an absolute path");
    }
    return path.lexically_normal();
  }
  if (!data_root().empty()) return data_root() / "CoreML/initialization.lock";
  std::optional<std::string> home = zelkor::macos::EffectiveUserHome();
  if (!home) throw std::runtime_error("Cannot resolve the user home for the Core ML initialization lock");
  return fs::path(*home) / "Library/Application Support" / "com.zelkor.mac/CoreML/initialization.lock";
}

InitializationLockLease::InitializationLockLease(std::string owner_text, LogSink sink)
    : owner(std::move(owner_text)), log_sink(std::move(sink)), lock_path(initialization_lock_path()) {}

InitializationLockLease::~InitializationLockLease() {
  if (fd >= 0) {
    if (held) {
      (void)::ftruncate(fd, 0);
      (void)::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  if (held) emit("released held_ms=" + std::to_string(elapsed_ms(acquired_at)));
}

void InitializationLockLease::emit(const std::string& event) const {
  if (!log_sink) return;
  try {
    log_sink("[CoreMLInit] " + event + " owner=" + owner + " pid=" + std::to_string(::getpid()) +
             " lock=" + lock_path.string());
  } catch (...) {
  }
}

void InitializationLockLease::fail(const char* operation, int error_number) const {
  throw std::runtime_error(std::string("Core ML initialization lock ") + operation + " failed: " + lock_path.string() +
                           ": " + std::strerror(error_number));
}

void InitializationLockLease::write_owner() const {
  const std::string record = owner + " pid=" + std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0) return;
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string InitializationLockLease::holder() const {
  char buffer[512];
  const ssize_t n = fd >= 0 ? ::pread(fd, buffer, sizeof buffer, 0) : -1;
  if (n < 1) return "<unavailable>";
  std::string text(buffer, static_cast<size_t>(n));
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

void InitializationLockLease::acquire() {
  if (held || fd >= 0) return;  // a lease is acquired at most once
  fs::create_directories(lock_path.parent_path());
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("fstat", errno);
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("Core ML initialization lock must be a regular file: " + lock_path.string());
  }
  const auto start = std::chrono::steady_clock::now();
  emit("wait.begin");
  auto next_report = start;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK && error != EAGAIN) fail("flock", error);
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_report) {
      emit("waiting elapsed_ms=" + std::to_string(elapsed_ms(start)) + " holder=" + holder());
      next_report = now + std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  held = true;
  acquired_at = std::chrono::steady_clock::now();
  write_owner();
  emit("acquired wait_ms=" + std::to_string(elapsed_ms(start)));
}

}  // namespace coreml_runtime
