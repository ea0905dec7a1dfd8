// The calendar store the calendar bridge writes events through: permission, the default
// calendar for new events, finding, creating, saving and removing events.
//
// This system has no calendar store: permission reads as restricted (the user cannot grant it),
// a request for access is refused, and a store, if one is asked for, holds no calendar and no
// event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/platform_value.h"

namespace zelkor::macos {

// Authorization status for events.
namespace calendar_authorization {
inline constexpr int64_t kNotDetermined = 0;
inline constexpr int64_t kRestricted = 1;
inline constexpr int64_t kDenied = 2;
inline constexpr int64_t kFullAccess = 3;
inline constexpr int64_t kWriteOnly = 4;
}  // namespace calendar_authorization

// The calendar errors' domain, and the codes the bridge tells apart.
inline constexpr char kCalendarErrorDomain[] = "EKErrorDomain";
namespace calendar_error {
inline constexpr int64_t kNoCalendar = 1;
inline constexpr int64_t kCalendarReadOnly = 6;
inline constexpr int64_t kCalendarDoesNotAllowEvents = 22;
inline constexpr int64_t kNotAuthorized = 29;
}  // namespace calendar_error

class CalendarEvent {
 public:
  virtual ~CalendarEvent() = default;
  virtual void SetCalendar(const std::string& calendar) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetNotes(const std::string& notes) = 0;
  virtual void SetStartDate(PlatformDate date) = 0;
  virtual void SetEndDate(PlatformDate date) = 0;
  // The event's link; nothing clears it.
  virtual void SetUrl(std::optional<std::string> url) = 0;
  // Replaces all alarms by alarms at these offsets (seconds relative to the start).
  virtual void SetAlarms(std::vector<double> offsets) = 0;
  virtual void AddAlarm(double offset_seconds) = 0;
  virtual std::optional<std::string> EventIdentifier() const = 0;
  virtual std::optional<std::string> CalendarItemIdentifier() const = 0;
};

class CalendarStore {
 public:
  using AccessCompletion = std::function<void(bool granted, const std::optional<PlatformError>& error)>;

  virtual ~CalendarStore() = default;
  // Asks the user for full access to events; `completion` runs later on a thread of the
  // platform's choosing.
  virtual void RequestFullAccessToEvents(AccessCompletion completion) = 0;
  // The identifier of the calendar new events go to; nothing when there is none.
  virtual std::optional<std::string> DefaultCalendarForNewEvents() = 0;
  virtual std::shared_ptr<CalendarEvent> EventWithIdentifier(const std::string& identifier) = 0;
  virtual std::shared_ptr<CalendarEvent> NewEvent() = 0;
  // Both act on this event only and commit at once. On failure `error` holds the platform's
  // error when it gave one.
  virtual bool SaveEvent(CalendarEvent& event, std::optional<PlatformError>* error) = 0;
  virtual bool RemoveEvent(CalendarEvent& event, std::optional<PlatformError>* error) = 0;
};

class CalendarPlatform {
 public:
  virtual ~CalendarPlatform() = default;
  // Asked without creating a store.
  virtual int64_t AuthorizationStatusForEvents() = 0;
  virtual std::unique_ptr<CalendarStore> CreateStore() = 0;

  // This system's (never destroyed).
  static CalendarPlatform& Unavailable();
};

}  // namespace zelkor::macos
