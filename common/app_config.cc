#include "common/app_config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/common_log.h"
#include "common/config_text.h"
#include "common/text_util.h"

namespace fs = std::filesystem;

std::string AppConfig::apply_data_prefix(const std::string& path) const {
  const fs::path p(path);
  if (p.has_root_directory()) return path;
  return (fs::path(data_dir) / p).string();
}

std::string resolve_path(const AppConfig& config, const std::string& text) {
  for (const char* prefix : {"tcp://", "udp://", "ipc://", "inproc://", "pgm://", "epgm://", "vmci://"}) {
    if (text.rfind(prefix, 0) == 0) return text;
  }
  if (!text.empty() && text[0] == '/') return text;
  std::string base = config.config_dir.empty() ? fs::current_path().string() : config.config_dir;
  if (base.empty() || base.back() != '/') base += '/';
  return base + text;
}

int32_t parse_int_or_default(const std::string& text, int32_t fallback) {
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<int32_t>(value);
}

float parse_float_or_default(const std::string& text, float fallback) {
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return fallback;
  return value;
}

namespace {

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

AppConfig::ExtraValue yaml_to_extra_value(const YAML::Node& node) {
  AppConfig::ExtraValue out;
  if (!node || !node.IsDefined() || node.IsNull()) return out;
  if (node.IsScalar()) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out.value = true;
    } else if (s == "false" || s == "False" || s == "FALSE") {
      out.value = false;
    } else {
      int32_t i = 0;
      float f = 0;
      if (YAML::convert<int32_t>::decode(node, i)) out.value = i;
      else if (YAML::convert<float>::decode(node, f)) out.value = f;
      else out.value = s;
    }
    return out;
  }
  if (node.IsSequence()) {
    AppConfig::ExtraValue::List list;
    for (const auto& item : node) list.push_back(yaml_to_extra_value(item));
    out.value = std::move(list);
    return out;
  }
  AppConfig::ExtraValue::Map map;
  for (const auto& entry : node) map.emplace(entry.first.as<std::string>(), yaml_to_extra_value(entry.second));
  out.value = std::move(map);
  return out;
}

std::string render_extra(const AppConfig::ExtraValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(int32_t i) const { return std::to_string(i); }
    std::string operator()(float f) const {
      std::ostringstream os;
      os << f;
      return os.str();
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const AppConfig::ExtraValue::List& l) const { return "list(size=" + std::to_string(l.size()) + ")"; }
    std::string operator()(const AppConfig::ExtraValue::Map& m) const { return "map(size=" + std::to_string(m.size()) + ")"; }
  };
  return std::visit(Visitor{}, v.value);
}

// The size text of "log_max_size"; returns false when the number cannot be read at all, so
// that the caller falls back to reading a plain unsigned integer.
bool parse_log_max_size(const std::string& raw, uint64_t& size) {
  std::string s;
  for (char c : raw) {
    if (!std::isspace(static_cast<unsigned char>(c))) s.push_back(c);
  }
  s = ascii_lower(s);
  int64_t multiplier = 1;
  if (s.size() >= 2) {
    const std::string tail = s.substr(s.size() - 2);
    if (tail == "kb") multiplier = 1024;
    else if (tail == "mb") multiplier = 1048576;
    else if (tail == "gb") multiplier = 1073741824;
    if (multiplier != 1) s.resize(s.size() - 2);
  }
  if (!s.empty() && s.back() == 'b') s.pop_back();
  if (s.empty()) return true;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE) return false;
  if (n >= 1 && *end == '\0') size = static_cast<uint64_t>(n) * static_cast<uint64_t>(multiplier);
  return true;
}

template <typename Fn>
void guarded(const char* guard, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    CommonLog::warn(std::string(guard) + e.what());
  }
}

}  // namespace

AppConfig load_config(const std::string& path) {
  const ConfigText loaded = load_config_text_with_xxtea_fallback(path);
  if (loaded.was_encrypted) CommonLog::info("[Config] Loaded XXTEA-encrypted config: " + path);
  const YAML::Node root = YAML::Load(loaded.text);

  AppConfig config;
  config.config_dir = fs::absolute(fs::path(path)).parent_path().string();

  if (!root["zmq_endpoint"]) throw std::runtime_error("Config missing required field: zmq_endpoint");
  config.zmq_endpoint = resolve_path(config, root["zmq_endpoint"].as<std::string>());
  if (!root["data_dir"]) throw std::runtime_error("Config missing required field: data_dir");
  config.data_dir = root["data_dir"].as<std::string>();

  if (root["thread_pool"]) {
    guarded("[Config] Failed to parse top-level thread_pool: ", [&] { config.thread_pool = root["thread_pool"].as<int32_t>(); });
  }
  if (root["priority_thread_pool"]) {
    guarded("[Config] Failed to parse top-level priority_thread_pool: ",
            [&] { config.priority_thread_pool = root["priority_thread_pool"].as<int32_t>(); });
  }
  if (root["is_heart_beat_thread_alive"]) {
    guarded("[Config] Failed to parse top-level is_heart_beat_thread_alive: ",
            [&] { config.is_heart_beat_thread_alive = root["is_heart_beat_thread_alive"].as<bool>(); });
  }
  if (root["log_file"]) config.log_file = root["log_file"].as<std::string>();
  if (root["log_level"]) {
    guarded("[Config] Failed to parse log_level: ", [&] {
      config.log_level = parse_log_level_or_default(root["log_level"].as<std::string>(), config.log_level);
    });
  }
  if (root["log_max_size"]) {
    guarded("[Config] Failed to parse log_max_size: ", [&] {
      bool read = false;
      try {
        read = parse_log_max_size(root["log_max_size"].as<std::string>(), config.log_max_size);
      } catch (const YAML::Exception&) {
        read = false;
      }
      if (!read) config.log_max_size = root["log_max_size"].as<uint64_t>();
    });
  }
  if (root["log_max_files"]) {
    guarded("[Config] Failed to parse log_max_files: ", [&] {
      const int64_t n = root["log_max_files"].as<int64_t>();
      if (n >= 1) config.log_max_files = static_cast<uint64_t>(n);
    });
  }

  static const char* kKnown[] = {"zmq_endpoint", "data_dir", "thread_pool", "priority_thread_pool",
                                 "is_heart_beat_thread_alive", "log_file", "log_level", "log_max_size", "log_max_files"};
  for (const auto& entry : root) {
    const std::string key = entry.first.as<std::string>();
    if (std::find(std::begin(kKnown), std::end(kKnown), key) != std::end(kKnown)) continue;
    try {
      config.extra[key] = yaml_to_extra_value(entry.second);
    } catch (const std::exception& e) {
      CommonLog::warn("[Config] Failed to parse key '" + key + "' into ExtraValue: " + e.what());
    } catch (...) {
      CommonLog::warn("[Config] Failed to parse key '" + key + "' into ExtraValue: unknown error");
    }
  }

  CommonLog::info("[Config] zmq_endpoint=" + config.zmq_endpoint);
  CommonLog::info("[Config] config_dir=" + config.config_dir);
  CommonLog::info("[Config] data_dir=" + config.data_dir);
  const auto sqlite = config.extra.find("sqlite_path");
  if (sqlite != config.extra.end() && std::holds_alternative<std::string>(sqlite->second.value)) {
    CommonLog::info("[Config] sqlite_path=" + std::get<std::string>(sqlite->second.value));
  } else {
    CommonLog::info("[Config] sqlite_path=not set");
  }
  CommonLog::info("[Config] thread_pool=" + std::to_string(config.thread_pool));
  CommonLog::info("[Config] priority_thread_pool=" + std::to_string(config.priority_thread_pool));
  CommonLog::info(std::string("[Config] is_heart_beat_thread_alive=") + (config.is_heart_beat_thread_alive ? "true" : "false"));
  if (!config.log_file.empty()) CommonLog::info("[Config] log_file=" + config.log_file);
  CommonLog::info("[Config] log_level=" + log_level_to_string(config.log_level));
  CommonLog::info("[Config] log_max_size=" + std::to_string(config.log_max_size));
  CommonLog::info("[Config] log_max_files=" + std::to_string(config.log_max_files));
  for (const auto& [key, value] : config.extra) CommonLog::info("[Config] extra." + key + "=" + render_extra(value));
  return config;
}

bool extra_get_string(const AppConfig& config, const std::string& key, std::string& out) {
  const auto it = config.extra.find(key);
  if (it == config.extra.end()) return false;
  const auto& v = it->second.value;
  if (const auto* s = std::get_if<std::string>(&v)) out = *s;
  else if (const auto* i = std::get_if<int32_t>(&v)) out = std::to_string(*i);
  else if (const auto* f = std::get_if<float>(&v)) out = fixed6(*f);
  else if (const auto* b = std::get_if<bool>(&v)) out = *b ? "true" : "false";
  else out.clear();
  return !out.empty();
}

std::string get_extra_string(const AppConfig& config, const std::string& key, const std::string& fallback) {
  const auto it = config.extra.find(key);
  if (it == config.extra.end()) return fallback;
  const auto& v = it->second.value;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (const auto* f = std::get_if<float>(&v)) return fixed6(*f);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return fallback;
}

int32_t extra_get_int(const AppConfig& config, const std::string& key, int32_t fallback) {
  const auto it = config.extra.find(key);
  if (it == config.extra.end()) return fallback;
  const auto& v = it->second.value;
  if (const auto* s = std::get_if<std::string>(&v)) return parse_int_or_default(*s, fallback);
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  return fallback;
}

double extra_get_double(const AppConfig& config, const std::string& key, double fallback) {
  const auto it = config.extra.find(key);
  if (it == config.extra.end()) return fallback;
  const auto& v = it->second.value;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string t = trim(*s);
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    return end == t.c_str() ? fallback : d;
  }
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  if (const auto* f = std::get_if<float>(&v)) return *f;
  return fallback;
}

bool extra_get_bool(const AppConfig& config, const std::string& key, bool fallback) {
  const auto it = config.extra.find(key);
  if (it == config.extra.end()) return fallback;
  const auto& v = it->second.value;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string t = ascii_lower(trim(*s));
    if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
    if (t == "0" || t == "false" || t == "no" || t == "off") return false;
    return fallback;
  }
  if (const auto* i = std::get_if<int32_t>(&v)) return *i != 0;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return fallback;
}
