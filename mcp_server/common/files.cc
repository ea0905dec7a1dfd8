#include "mcp_server/common/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "mcp_server/common/error.h"

namespace zelkor::mcp {
namespace {

// A path with an embedded NUL would silently name a shorter path in the C calls below.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

std::optional<std::string> ReadFileCapped(const std::string& path, std::optional<std::size_t> max_bytes) {
  if (HasNul(path)) throw Error::Io(EINVAL);
  // O_NONBLOCK and the kind check keep a FIFO or a device in place of a configuration file from
  // blocking the reader for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw Error::Io(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    throw Error::Io(saved);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    if (S_ISDIR(st.st_mode)) throw Error::Io(EISDIR);
    throw Error::IoText("not a regular file");
  }
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close(fd);
      throw Error::Io(saved);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (max_bytes && data.size() > *max_bytes) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return data;
}

std::string ReadWholeFile(const std::string& path) { return *ReadFileCapped(path, std::nullopt); }

std::optional<struct stat> StatPath(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> LstatPath(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string CanonicalPath(const std::string& path) {
  if (HasNul(path)) throw Error::Io(EINVAL);
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw Error::Io(errno);
  std::string out(resolved);
  free(resolved);
  return out;
}

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = slash + 1;
  }
  return out;
}

bool PathIsUnder(std::string_view path, std::string_view root) {
  auto p = PathComponents(path);
  auto r = PathComponents(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::string JoinAbsolute(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string out;
  for (const auto& c : components) out += "/" + c;
  return out;
}

std::optional<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::string TemporaryFolder() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return std::string(tmp);
  return "/tmp";
}

}  // namespace zelkor::mcp
