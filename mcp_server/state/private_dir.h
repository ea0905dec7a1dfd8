// Owner-only folders for the server's private files (the state database, token files, the
// telemetry queue).
#pragma once

#include <string>

namespace zelkor::mcp::state {

// Makes sure `path` is a folder, creating it and every missing ancestor with permission bits
// 0700. Existing folders keep their permissions. Throws Error::Io.
void create_private_dir(const std::string& path);

// The parent folder of `path` when it has one (its last component is a name), else nothing.
std::string ParentFolder(const std::string& path);

}  // namespace zelkor::mcp::state
