// The location part of a log line: a source path (__FILE__) shown from the last whole directory
// named `root` on, else its file name, else the path as given. Each service or library passes its
// own source root, so lines read the same whatever folder the tree was built from. Works on
// compile-time paths and keeps no state.
#pragma once

#include <string_view>

constexpr std::string_view log_source_path_under(std::string_view path, std::string_view root) {
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // Only the last occurrence is tried: when it is part of a longer name, the file name is shown
  // even if an earlier occurrence would have been a whole directory.
  const size_t at = path.rfind(root);
  const size_t after = at + root.size();
  if (at != std::string_view::npos && (at == 0 || is_sep(path[at - 1])) && after < path.size() &&
      is_sep(path[after])) {
    return path.substr(at);
  }
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}
