// Which of a child's output lines the engine passes on. The model services write lines
// "[2024-05-06 17:08:09.042] [info] text"; the bracketed level word decides whether the line
// is shown at the engine's current log level.
#pragma once

#include <string_view>

#include "zrpc/log/logger.h"

namespace engine::zudivi {

// The level of a line that begins (after blanks) with a bracketed date and time, blanks and a
// bracketed level word ("err", "error", "critical", "fatal", "panic", "warn", "warning",
// "info", "debug", "trace", any case). False when the line has no such prefix.
bool ParseVORNLogLevel(std::string_view line, zrpc::log::Level* level);

// True when the engine logger's current level is at least the line's level, or `fallback` for
// a line without one.
bool ShouldPrintVORNLog(std::string_view line, zrpc::log::Level fallback);

}  // namespace engine::zudivi
