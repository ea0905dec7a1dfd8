#include "mcp_server/state/private_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "mcp_server/common/error.h"
#include "mcp_server/common/files.h"

namespace zelkor::mcp::state {

std::string ParentFolder(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return trimmed.size() > 1 ? "/" : std::string();
  return trimmed.substr(0, slash);
}

void create_private_dir(const std::string& path) {
  // mkdir(2) would stop at an embedded NUL and create a folder of a shorter name.
  if (path.find('\0') != std::string::npos) throw Error::Io(EINVAL);
  if (auto st = StatPath(path); st && S_ISDIR(st->st_mode)) return;
  if (std::string parent = ParentFolder(path); !parent.empty()) create_private_dir(parent);
  if (mkdir(path.c_str(), 0700) == 0) return;
  int saved = errno;
  // Another process may have made it meanwhile.
  if (saved == EEXIST) {
    if (auto st = StatPath(path); st && S_ISDIR(st->st_mode)) return;
  }
  throw Error::Io(saved);
}

}  // namespace zelkor::mcp::state
