// CommonLog: the one logging facade of the router and the model services. Lines go to standard
// output (where the supervising engine reads them) and optionally to a size-rotated file, in
// the format "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v". Messages are written as they are: braces and
// percent signs are never interpreted.
#pragma once

#include <string_view>

#include "common/app_config.h"

class CommonLog {
 public:
  // Replaces the "common" logger with one that writes to the console and, when
  // config.log_file is set, to a file rotated at log_max_size bytes keeping log_max_files files.
  // A file that cannot be opened leaves the console only and logs a warning; never throws.
  static void init(const AppConfig& config);

  static void log(LogLevel level, std::string_view message);
  // True when a message at `level` would be written; lets hot paths skip building debug text.
  static bool enabled(LogLevel level);
  static void debug(std::string_view message) { log(LogLevel::DEBUG, message); }
  static void info(std::string_view message) { log(LogLevel::INFO, message); }
  static void warn(std::string_view message) { log(LogLevel::WARN, message); }
  static void error(std::string_view message) { log(LogLevel::ERROR, message); }

  // Writes an info line whatever the configured level. For the few lines a supervisor waits
  // for (readiness): a WARN or ERROR level must not hide them, or the supervisor waits for ever.
  static void always(std::string_view message);
};
