// The source location shown in the speaker library's log lines and failure texts: the path from
// the library's own source root ("speaker_embedding") on, when the last occurrence of that name is
// a whole directory; otherwise the base name, or the whole path when it has no "/" or "\".
#ifndef SPEAKER_EMBEDDING_SRC_UTILS_LOG_SOURCE_PATH_H_
#define SPEAKER_EMBEDDING_SRC_UTILS_LOG_SOURCE_PATH_H_

#include <string_view>

#include "common/log_source_path.h"

constexpr std::string_view sonmira_log_source_path(std::string_view path) {
  return log_source_path_under(path, "speaker_embedding");
}

#endif  // SPEAKER_EMBEDDING_SRC_UTILS_LOG_SOURCE_PATH_H_
