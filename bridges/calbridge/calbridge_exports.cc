// The exported C functions of libcalbridge. Texts that are null or not UTF-8 count as empty;
// an exception never reaches the host but becomes a "failed" reply.

#include <exception>
#include <string>

#include "bridges/calbridge/calendar_bridge.h"
#include "calbridge.h"
#include "platform/macos/paths.h"

namespace {

using zelkor::bridges::CalendarBridge;

std::string Text(const char* text) {
  if (text == nullptr || !zelkor::macos::IsValidUtf8(text)) return "";
  return text;
}

template <typename Body>
const char* Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return CalendarBridge::Shared().Error("failed", e.what());
  } catch (...) {
    return CalendarBridge::Shared().Error("failed", "");
  }
}

}  // namespace

extern "C" {

int64_t calendar_authorization_status(void) {
  try {
    return CalendarBridge::Shared().AuthorizationStatus();
  } catch (...) {
    return zelkor::macos::calendar_authorization::kNotDetermined;
  }
}

void calendar_request_access(void) {
  try {
    CalendarBridge::Shared().RequestAccess();
  } catch (...) {
  }
}

const char* calendar_add_event(const char* title, const char* notes, double startMs, double endMs,
                               int alarmOffsetSeconds, const char* url) {
  return Guarded([&] {
    return CalendarBridge::Shared().AddEvent(Text(title), Text(notes), startMs, endMs, alarmOffsetSeconds, Text(url));
  });
}

const char* calendar_update_event(const char* eventID, const char* title, const char* notes, double startMs,
                                  double endMs, int alarmOffsetSeconds, const char* url) {
  return Guarded([&] {
    return CalendarBridge::Shared().UpdateEvent(Text(eventID), Text(title), Text(notes), startMs, endMs,
                                                alarmOffsetSeconds, Text(url));
  });
}

const char* calendar_remove_event(const char* eventID) {
  return Guarded([&] { return CalendarBridge::Shared().RemoveEvent(Text(eventID)); });
}

}  // extern "C"
