// The per-user event log of the Core ML layer, standing in for the platform's unified log: the
// layer records what it compiles and loads there, callers may add their own messages (a
// subsystem, a category and a text), and the follower program zelkor_coreml_log streams the
// entries of chosen processes while they are written.
//
// The log is the file "events.log" in a folder of the effective user (mode 0700): the folder
// named by ZELKOR_COREML_EVENT_LOG_DIR when that is set (tests use their own), otherwise
// "zelkor-coreml-<uid>" under TMPDIR or /tmp. Each entry is one line,
//   PID TAB LEVEL TAB SUBSYSTEM TAB DISPLAY
// where DISPLAY is what the follower prints:
//   "2026-01-02 03:04:05.678 Df program[pid:tid] [subsystem:category] message".
// The file is emptied when it passes 16 MiB; a follower then starts again from its beginning.
#pragma once

#include <string>
#include <string_view>

namespace zelkor::coreml {

enum class EventLevel { kDefault, kInfo, kDebug, kError, kFault };

// The log file's path; creates and checks its folder (0700, owned by us, not a symbolic link).
// Throws std::runtime_error when the folder cannot be made safe.
std::string EventLogPath();

// Appends one entry. Never throws; an entry that cannot be written is dropped.
void LogEvent(std::string_view subsystem, std::string_view category, std::string_view message,
              EventLevel level = EventLevel::kDefault);

// The subsystem of the layer's own entries.
inline constexpr char kEventSubsystem[] = "com.apple.coreml";

}  // namespace zelkor::coreml
