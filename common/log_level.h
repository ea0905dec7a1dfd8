// Log levels shared by the router and the model services. The numbers are also the values the
// configuration stores, so they must not change.
#pragma once

#include <string>
#include <string_view>

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// "debug", "info", "warn"/"warning", "error" in any letter case; anything else (including text
// with surrounding white space, which is not trimmed) gives `fallback`.
LogLevel parse_log_level_or_default(std::string_view text, LogLevel fallback);

// "DEBUG", "INFO", "WARN", "ERROR"; "INFO" for any other value.
std::string log_level_to_string(LogLevel level);
