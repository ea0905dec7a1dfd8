// Token files: one shared secret of 64 hexadecimal characters in a file only its owner may
// read (the HTTP transport's bearer token, the desktop channel's key). The secret never appears
// in a message, a log or a return value other than load_token's.
#pragma once

#include <string>

namespace zelkor::mcp::token {

// The file's secret, trimmed of surrounding white space. The file is opened once (symbolic
// links followed) and checked on the open descriptor before it is read, so it cannot be swapped
// between check and read: it must be a regular file of at most 128 bytes, grant nothing to
// group or others, and belong to the user running the server. Throws Error::InvalidArgument
// ("invalid token file", "token file must not be accessible to group or others", "token file
// must be owned by the user running the server", "expected a 64-character hexadecimal token")
// or Error::Io.
std::string load_token(const std::string& path);

// Creates a new token file at the absolute `path` with a fresh random secret, mode 0600, its
// missing parent folders owner-only. Never overwrites anything (a dangling symbolic link
// included). The data is synchronised to the device before success is reported. Throws
// Error::InvalidArgument "token path must be absolute" or Error::Io.
void initialize_token(const std::string& path);

}  // namespace zelkor::mcp::token
