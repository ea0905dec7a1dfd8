// Small file-system helpers over POSIX calls: whole-file reads with a size cap, canonical paths
// and component-wise path comparison. Failures are Error::Io carrying the system's error.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::mcp {

// The bytes of a regular file (anything else is an Error::Io, so a FIFO cannot block the
// reader). When `max_bytes` is given and the file holds more, returns nothing without reading
// beyond max_bytes + 1 bytes.
std::optional<std::string> ReadFileCapped(const std::string& path, std::optional<std::size_t> max_bytes);
std::string ReadWholeFile(const std::string& path);

// stat(2) / lstat(2); nothing when the call fails (errno tells why).
std::optional<struct stat> StatPath(const std::string& path);
std::optional<struct stat> LstatPath(const std::string& path);

// realpath(3): absolute, symbolic links resolved; the path must exist.
std::string CanonicalPath(const std::string& path);

// The normal components of a path: empty components and "." dropped, ".." kept.
std::vector<std::string> PathComponents(std::string_view path);
// True when `path` equals `root` or lies below it, compared component by component.
bool PathIsUnder(std::string_view path, std::string_view root);
// "/" + components joined by "/".
std::string JoinAbsolute(const std::vector<std::string>& components);

// The home folder: $HOME, else the user database's entry for the current user.
std::optional<std::string> HomeFolder();
// The temporary folder: $TMPDIR when set and not empty, else "/tmp".
std::string TemporaryFolder();

}  // namespace zelkor::mcp
