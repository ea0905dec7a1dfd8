// The calendar bridge's logic: adding, updating and removing events through the platform's
// calendar store, with the permission and argument checks in their fixed order, each answer a
// JSON reply ({"ok": true, ...} or {"ok": false, "code", "message"}) written into the bridge's
// own reply buffer. Editing calls share that buffer and are made from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/macos/calendar_store.h"

namespace zelkor::bridges {

class CalendarBridge {
 public:
  static constexpr size_t kReplyBufferSize = 8192;
  // Runs a block later on the host's main thread (here: a queue standing in for it).
  using MainQueue = std::function<void(std::function<void()>)>;
  using Log = std::function<void(const std::string&)>;

  CalendarBridge(macos::CalendarPlatform& platform, MainQueue main_queue, Log log);
  CalendarBridge(const CalendarBridge&) = delete;
  CalendarBridge& operator=(const CalendarBridge&) = delete;

  // The instance the exports use, over this system's calendar facility (never destroyed).
  static CalendarBridge& Shared();

  int64_t AuthorizationStatus();
  // Asks for full access on the main queue and logs the outcome; returns at once.
  void RequestAccess();

  // Each returns the reply buffer. Times are milliseconds since 1970; the alarm offset is in
  // seconds from the start, 0 for none.
  const char* AddEvent(const std::string& title, const std::string& notes, double start_ms, double end_ms,
                       int alarm_offset_seconds, const std::string& url);
  const char* UpdateEvent(const std::string& event_id, const std::string& title, const std::string& notes,
                          double start_ms, double end_ms, int alarm_offset_seconds, const std::string& url);
  const char* RemoveEvent(const std::string& event_id);
  // A failure reply ("failed" and "Calendar operation failed" stand in for empty texts).
  const char* Error(const std::string& code, const std::string& message);

 private:
  macos::CalendarStore& Store();
  const char* SaveError(const std::optional<macos::PlatformError>& error);
  const char* Respond(const nlohmann::json& reply);

  macos::CalendarPlatform& platform_;
  const MainQueue main_queue_;
  const Log log_;
  std::once_flag store_once_;
  std::unique_ptr<macos::CalendarStore> store_;
  char reply_[kReplyBufferSize] = {};
};

// Writes `reply` as compact JSON, NUL-terminated, into `buffer` of `size` bytes. A reply longer
// than size - 1 bytes has its "message" shortened on a character boundary until it fits, so the
// text stays whole JSON; a reply that cannot be written (or still does not fit) becomes the
// fixed encoding-failure reply.
void WriteReply(nlohmann::json reply, char* buffer, size_t size);

// The URL in `text`, or nothing when it is not a well-formed URL (a scheme, then only
// characters a URL may hold, with well-formed percent escapes).
std::optional<std::string> ParseUrl(const std::string& text);

}  // namespace zelkor::bridges
