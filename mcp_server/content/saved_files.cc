#include "mcp_server/content/saved_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>

#include "mcp_server/common/error.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/content/store_helpers.h"

namespace zelkor::mcp::content {
namespace {

constexpr const char* kOutside = "Artifact path is outside the Zelkor data root.";
constexpr const char* kLeaves = "Artifact symlink leaves the Zelkor data root.";

bool ClimbsOut(std::string_view relative) {
  if (!relative.empty() && relative[0] == '/') return true;
  for (;;) {
    const size_t slash = relative.find('/');
    if (relative.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    relative.remove_prefix(slash + 1);
  }
}

// Component by component: the root itself or a path below it.
bool Inside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  const std::string prefix = root.size() > 1 && root.back() == '/' ? root : root + "/";
  return root == "/" || path.compare(0, prefix.size(), prefix) == 0;
}

std::string Join(const std::string& root, std::string_view relative) {
  return root + (root.empty() || root.back() == '/' ? "" : "/") + std::string(relative);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> resolve_under_data_root(const std::string& root, std::string_view relative,
                                                   const char* outside_message) {
  char resolved[PATH_MAX];
  if (::realpath(Join(root, relative).c_str(), resolved) == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::Io(errno);
  }
  if (!Inside(root, resolved)) throw Error::Permission(outside_message);
  return std::string(resolved);
}

std::optional<nlohmann::json> read_saved_json(const std::string& root, std::string_view relative) {
  if (ClimbsOut(relative)) throw Error::Permission(kOutside);
  // Opened once, links followed, without blocking on a FIFO; everything below looks at this
  // descriptor, not at the path again.
  Fd file{::open(Join(root, relative).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::Io(errno);
  }
  char link[64], resolved[PATH_MAX];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", file.fd);
  const ssize_t n = ::readlink(link, resolved, sizeof(resolved) - 1);
  if (n < 0) throw Error::Io(errno);
  resolved[n] = '\0';
  if (!Inside(root, resolved)) throw Error::Permission(kLeaves);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw Error::Io(errno);
  if (!S_ISREG(st.st_mode)) throw Error::Unsupported("The saved artifact is not a regular file.");
  // Back to blocking reads for the regular file.
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const size_t want = std::min(sizeof(buffer), kArtifactBudget + 1 - bytes.size());
    const ssize_t got = ::read(file.fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error::Io(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > kArtifactBudget) {
      throw Error::Temporary("The saved artifact exceeds the 32 MiB reading budget.");
    }
  }
  // The strict reader bounds nesting, so a hostile file cannot exhaust the stack of whatever
  // walks the document later.
  try {
    return ParseStrictJson(bytes);
  } catch (const Error&) {
    throw artifact_unreadable();
  }
}

}  // namespace zelkor::mcp::content
