// Reading saved analysis files under the application's data root. A relative path that climbs
// out, or a link that leads out, is refused; a file is opened once and every check is made on
// that open descriptor, so a link swapped in after a check is never read, and a FIFO never
// blocks the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::content {

inline constexpr std::size_t kArtifactBudget = 32u * 1024 * 1024;

// The canonical path of root/relative (links followed), or nothing when it does not exist.
// Throws Error::Permission(`outside_message`) when it lies outside `root` and I/O errors.
std::optional<std::string> resolve_under_data_root(const std::string& root, std::string_view relative,
                                                   const char* outside_message);

// The JSON document saved at root/relative, or nothing when there is no such file. Throws
// Error::Permission for a path that is absolute, climbs with "..", or resolves outside the
// root; Error::Unsupported for anything but a regular file; Error::Temporary past 32 MiB and
// for text that is not JSON; I/O errors.
std::optional<nlohmann::json> read_saved_json(const std::string& root, std::string_view relative);

}  // namespace zelkor::mcp::content
