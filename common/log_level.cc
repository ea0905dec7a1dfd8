#include "common/log_level.h"

#include "common/text_util.h"

LogLevel parse_log_level_or_default(std::string_view text, LogLevel fallback) {
  const std::string lower = ascii_lower(text);
  if (lower == "debug") return LogLevel::DEBUG;
  if (lower == "info") return LogLevel::INFO;
  if (lower == "warn" || lower == "warning") return LogLevel::WARN;
  if (lower == "error") return LogLevel::ERROR;
  return fallback;
}

std::string log_level_to_string(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
  }
  return "INFO";
}
