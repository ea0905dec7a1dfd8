// Log levels of the center's lines. The center's messages carry no level field, so a line's
// level is judged from its words; that is why so many of the center's messages begin
// "Warning:" or "Error:".
#pragma once

#include <string>
#include <string_view>

namespace norvik::logfilter {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info" and "error" (after trimming and lower-casing) stay; everything else,
// "warning" and the empty text included, is "warn".
std::string NormalizeLevel(std::string_view text);
// The level a normalised name stands for.
Level ParseLevel(std::string_view text);

// The level of a message judged from its words, first rule that matches on the lower-cased
// text: "[warn]" is warn; an error word ("error", "fail", "invalid", "panic", "fatal", "dead",
// "critical", "unable", "unauthorized") is error; a warning word ("warn", "reject", "zombie",
// "quitting", "kill", "cancel", "unexpected") is warn; "[debug_task:" is debug; else info.
// Words match as substrings: "deadline" counts as "dead", "cancelled" as "cancel".
Level ClassifyMessage(std::string_view message);

// `text` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace norvik::logfilter
