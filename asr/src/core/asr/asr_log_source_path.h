// The location part of a speech-service log line: the source path from its last whole "asr"
// directory on ("asr/src/core/asr/whisper/x.cc" → "asr/whisper/x.cc"), else the file name, else
// the path as given. Works on compile-time paths (__FILE__), so it keeps no state.
#pragma once

#include <string_view>

constexpr std::string_view asr_log_source_path(std::string_view path) {
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  const size_t at = path.rfind("asr");
  if (at != std::string_view::npos && (at == 0 || is_sep(path[at - 1])) && at + 3 < path.size() &&
      is_sep(path[at + 3])) {
    return path.substr(at);
  }
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}
