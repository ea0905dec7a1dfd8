// AppConfig: a model service's configuration record. The router fills only the log fields and
// hands it to CommonLog::init; the model services read all of it from their YAML file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/log_level.h"

struct AppConfig {
  // A configuration value the runtime does not define itself; services read it through the
  // accessors. Alternatives, in index order: text, int, float, bool, list, map.
  struct ExtraValue {
    using List = std::vector<ExtraValue>;
    using Map = std::unordered_map<std::string, ExtraValue>;
    std::variant<std::string, int32_t, float, bool, List, Map> value;
  };

  std::string zmq_endpoint;
  std::string config_dir;
  std::string data_dir;
  int32_t thread_pool = 0;
  int32_t priority_thread_pool = 0;
  bool is_heart_beat_thread_alive = true;
  std::string log_file;
  LogLevel log_level = LogLevel::INFO;
  uint64_t log_max_size = 10485760;
  uint64_t log_max_files = 3;
  std::unordered_map<std::string, ExtraValue> extra;

  // `path` unchanged when it is absolute, else data_dir joined with it.
  std::string apply_data_prefix(const std::string& path) const;
};
