// The logging core shared by the engine logger and the RPC layer's own logger: levels, the
// text-line renderer, outputs and per-level hooks, and the per-call entry that a call's
// cancellation context carries (its request and user ids). Both loggers keep the entry under one
// key, so a line logged by the RPC layer for an engine call is written the engine's way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "go/context.h"

namespace zrpc::log {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// The printed name: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Reads a level name as the command line gives it (lower case; "warn" or "warning"). Returns
// nil and sets *out, or an error "not a valid log level: %q".
go::Error ParseLevel(std::string_view text, Level* out);

using Fields = std::map<std::string, std::string>;

// How a logger turns an entry into a line.
struct Format {
  // Names printed before the message, in order; other fields are never printed.
  std::vector<std::string> field_order;
  // true: local time with milliseconds, 2024-05-06T17:08:09.042.
  // false: RFC 3339 in seconds with the zone offset, 2024-05-06T17:08:09+02:00.
  bool millisecond_time = true;
};

// Renders one entry: the values of `fields` (plus "time" and "level") in field order, then the
// message; a multi-line message puts each further line on its own line, indented by two
// spaces, when that makes more than two elements. Invalid UTF-8 comes out as U+FFFD. The line
// ends with a line feed.
std::string RenderLine(const Format& format, std::chrono::system_clock::time_point time, Level level,
                       const Fields& fields, std::string_view message);

// An extra output for some levels (the rotating log file).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Accepts(Level level) const = 0;
  virtual void Write(std::chrono::system_clock::time_point time, Level level, const Fields& fields,
                     std::string_view message) = 0;
};

class Logger {
 public:
  explicit Logger(Format format, Level level);

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(this->level()); }
  const Format& format() const { return format_; }

  // Where rendered lines go; standard output by default. Tests capture lines through this.
  void SetOutput(std::function<void(std::string_view line)> output);
  void AddHook(std::shared_ptr<Hook> hook);
  void ClearHooks();

  // Writes one entry when its level is enabled: renders it once per output and writes whole
  // lines under a lock, so lines of different threads never interleave.
  void Log(Level level, const Fields& fields, std::string_view message);

 private:
  Format format_;
  std::atomic<Level> level_;
  std::mutex mu_;
  std::function<void(std::string_view)> output_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// The per-call entry: the logger it writes through and its fields, replaced whole on every
// change so concurrent readers see either the old or the new map.
class CallEntry {
 public:
  explicit CallEntry(Logger* logger) : logger_(logger), fields_(std::make_shared<const Fields>()) {}
  Logger* logger() const { return logger_; }
  std::shared_ptr<const Fields> fields() const { return std::atomic_load(&fields_); }
  void ReplaceFields(std::shared_ptr<const Fields> fields) { std::atomic_store(&fields_, std::move(fields)); }

 private:
  Logger* logger_;
  std::shared_ptr<const Fields> fields_;
};

// The key both loggers keep the per-call entry under.
const go::ContextKey<std::shared_ptr<CallEntry>>& CallEntryKey();
// The context's per-call entry, or nullptr.
std::shared_ptr<CallEntry> CallEntryOf(const go::Context& ctx);

// The stack block of an error entry: "calltacks:\n" then "file:line function\n" per frame of
// the calling stack, innermost first, leaving out frames whose source lies in `skip_dirs` and the
// outermost captured frame; at most 25 frames are captured.
std::string CallStackBlock(const std::vector<std::string_view>& skip_dirs);

// The RPC layer's own logger: level warning, RFC 3339 time, fields time, level, requestID.
Logger& RpcLogger();

// The RPC layer's two operations. When ctx carries a per-call entry the line goes through that
// entry's logger with its fields; otherwise through RpcLogger() without fields.
void WarnWithContextf(const go::Context& ctx, std::string message);
void ErrorWithContextf(const go::Context& ctx, std::string message);

}  // namespace zrpc::log
