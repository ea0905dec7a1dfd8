#include "platform/macos/calendar_store.h"

namespace zelkor::macos {
namespace {

class UnavailableStore : public CalendarStore {
 public:
  void RequestFullAccessToEvents(AccessCompletion completion) override {
    completion(false, PlatformError{kCalendarErrorDomain, calendar_error::kNotAuthorized,
                                    "There is no calendar on this system.", std::nullopt, std::nullopt});
  }
  std::optional<std::string> DefaultCalendarForNewEvents() override { return std::nullopt; }
  std::shared_ptr<CalendarEvent> EventWithIdentifier(const std::string&) override { return nullptr; }
  std::shared_ptr<CalendarEvent> NewEvent() override { return nullptr; }
  bool SaveEvent(CalendarEvent&, std::optional<PlatformError>* error) override { return Refuse(error); }
  bool RemoveEvent(CalendarEvent&, std::optional<PlatformError>* error) override { return Refuse(error); }

 private:
  static bool Refuse(std::optional<PlatformError>* error) {
    if (error != nullptr) {
      *error = PlatformError{kCalendarErrorDomain, calendar_error::kNotAuthorized,
                             "There is no calendar on this system.", std::nullopt, std::nullopt};
    }
    return false;
  }
};

class UnavailablePlatform : public CalendarPlatform {
 public:
  int64_t AuthorizationStatusForEvents() override { return calendar_authorization::kRestricted; }
  std::unique_ptr<CalendarStore> CreateStore() override { return std::make_unique<UnavailableStore>(); }
};

}  // namespace

CalendarPlatform& CalendarPlatform::Unavailable() {
  static CalendarPlatform* platform = new UnavailablePlatform();
  return *platform;
}

}  // namespace zelkor::macos
