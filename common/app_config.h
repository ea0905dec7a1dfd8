// AppConfig: a model service's configuration record, read from its YAML file (plain or
// encrypted) by load_config. Keys the runtime needs become typed fields; every other key is kept
// as an ExtraValue that service code reads through the accessors below. The router fills only
// the log fields and hands the record to CommonLog::init.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/log_level.h"

struct AppConfig {
  // A configuration value the runtime does not define itself. Alternatives, in index order:
  // text, int, float, bool, list, map.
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

// Reads the configuration file. Throws std::runtime_error for a file that cannot be read or
// decoded, "Config missing required field: zmq_endpoint" / "...: data_dir", and the YAML
// library's conversion error for required keys of the wrong shape. Bad optional values are
// logged as warnings and keep their defaults. Logs the "[Config]" summary lines.
AppConfig load_config(const std::string& path);

// Endpoints with a transport prefix and absolute paths stay as they are; anything else is joined
// to the configuration's folder (or the working folder when that is unknown).
std::string resolve_path(const AppConfig& config, const std::string& text);

int32_t parse_int_or_default(const std::string& text, int32_t fallback);
float parse_float_or_default(const std::string& text, float fallback);

// Accessors of extra values; a missing key never throws.
bool extra_get_string(const AppConfig& config, const std::string& key, std::string& out);
std::string get_extra_string(const AppConfig& config, const std::string& key, const std::string& fallback);
int32_t extra_get_int(const AppConfig& config, const std::string& key, int32_t fallback);
double extra_get_double(const AppConfig& config, const std::string& key, double fallback);
bool extra_get_bool(const AppConfig& config, const std::string& key, bool fallback);
