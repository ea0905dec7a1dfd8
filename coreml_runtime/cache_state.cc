// Cache state files and lock files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <stdexcept>

#include "coreml_runtime/cache_session.h"

namespace coreml_runtime::cache {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMaxStateBytes = 65536;
constexpr char kComponentTag[] = "vorn-coreml-component-state-v1";
constexpr char kProtocolTag[] = "vorn-coreml-component-lock-protocol-v1";

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool Session::read_generation_state(const fs::path& path, const std::string& tag, const std::string& expected_generation,
                                    std::set<std::string>* names) const {
  if (names != nullptr) names->clear();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
    throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: invalid state file " + path.string());
  }
  std::ifstream in(path);
  std::string first, second;
  if (!(in >> first >> second) || first != tag || second != expected_generation) return false;
  for (std::string name; in >> std::quoted(name);) {
    if (names != nullptr) names->insert(name);
  }
  return in.eof();
}

void Session::write_generation_state(const fs::path& path, const std::string& tag, const std::string& state_generation,
                                     const std::set<std::string>* names) const {
  std::string temp = path.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error(std::string("COREML_CACHE_STATE_WRITE: ") + std::strerror(errno));
  try {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw std::runtime_error("COREML_CACHE_STATE_WRITE: close-on-exec failed");
    std::string content = tag + "\n" + state_generation + "\n";
    if (names != nullptr) {
      for (const std::string& name : *names) content += quoted(name) + "\n";
    }
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw std::runtime_error(std::string("COREML_CACHE_STATE_WRITE: ") + std::strerror(n < 0 ? errno : EIO));
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) throw std::runtime_error("COREML_CACHE_STATE_WRITE: fsync failed");
    fs::rename(temp, path);
    ::close(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

bool Session::read_component_state(const std::string& component) const {
  return read_generation_state(component_state_paths.at(component), kComponentTag,
                               component_cache_generations.at(component), nullptr);
}

void Session::write_component_state(const std::string& component) const {
  write_generation_state(component_state_paths.at(component), kComponentTag, component_cache_generations.at(component),
                         nullptr);
}

bool Session::component_lock_protocol_ready() const {
  return read_generation_state(lock_protocol_path, kProtocolTag, "1", nullptr);
}

int Session::open_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("COREML_CACHE_LOCK: " + path.string() + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: invalid usage lock " + path.string());
  }
  return fd;
}

void Session::lock_fd(int fd, int operation, const std::string& scope) const {
  const int how = (operation == 1 ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, how) == 0) return;
    if (errno != EINTR) break;
  }
  throw std::runtime_error("COREML_CACHE_BUSY: another " + plan.service +
                           " process is using or migrating its cache; restart after it exits; scope=" + scope);
}

void Session::unlock(int fd) const {
  if (::flock(fd, LOCK_UN) != 0) throw std::runtime_error("COREML_CACHE_LOCK: unlock failed");
}

void Session::close_locks() {
  for (auto& [name, fd] : component_lock_fds) {
    if (fd >= 0) ::close(fd);
  }
  component_lock_fds.clear();
  if (usage_lock_fd >= 0) ::close(usage_lock_fd);
  usage_lock_fd = -1;
}

}  // namespace coreml_runtime::cache
