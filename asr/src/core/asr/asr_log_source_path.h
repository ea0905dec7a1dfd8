// The location part of a speech-service log line: the source path from its last whole "asr"
// directory on ("asr/src/core/asr/whisper/x.cc" → "asr/whisper/x.cc"), else the file name, else
// the path as given.
#pragma once

#include <string_view>

#include "common/log_source_path.h"

constexpr std::string_view asr_log_source_path(std::string_view path) {
  return log_source_path_under(path, "asr");
}
