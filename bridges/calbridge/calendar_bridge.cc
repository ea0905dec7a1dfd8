#include "bridges/calbridge/calendar_bridge.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/macos/dispatch_queue.h"

namespace zelkor::bridges {

namespace m = macos;
namespace auth = macos::calendar_authorization;

namespace {

constexpr char kEncodeFailure[] = R"({"ok":false,"code":"failed","message":"Failed to encode calendar result"})";

bool ValidRange(double start_ms, double end_ms) { return start_ms > 0 && end_ms > start_ms; }

// The text a platform error object prints as.
std::string ErrorDescription(const std::optional<m::PlatformError>& error) {
  if (!error) return "(null)";
  std::string out = "Error Domain=" + error->domain + " Code=" + std::to_string(error->code);
  if (error->description) out += " \"" + *error->description + "\"";
  return out;
}

void ApplyFields(m::CalendarEvent& event, const std::string& title, const std::string& notes, double start_ms,
                 double end_ms, int alarm_offset_seconds, const std::string& url) {
  event.SetTitle(title);
  event.SetNotes(notes);
  event.SetStartDate(m::PlatformDate{start_ms / 1000.0});
  event.SetEndDate(m::PlatformDate{end_ms / 1000.0});
  // An empty text clears the link, as does one that is no URL.
  event.SetUrl(url.empty() ? std::nullopt : ParseUrl(url));
  event.SetAlarms({});
  if (alarm_offset_seconds != 0) event.AddAlarm(alarm_offset_seconds);
}

}  // namespace

std::optional<std::string> ParseUrl(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  static const char kAllowed[] = "-._~:/?#[]@!$&'()*+,;=";
  bool fragment = false;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return std::nullopt;
      }
      i += 2;
    } else if (c == '#') {
      if (fragment) return std::nullopt;
      fragment = true;
    } else if (!(c < 0x80 && (isalnum(c) || strchr(kAllowed, c) != nullptr))) {
      return std::nullopt;
    }
  }
  return text;
}

void WriteReply(nlohmann::json reply, char* buffer, size_t size) {
  const size_t limit = size - 1;
  std::string text;
  try {
    text = reply.dump();
    if (text.size() > limit && reply.contains("message") && reply["message"].is_string()) {
      std::string& message = reply["message"].get_ref<std::string&>();
      // Keep the longest run of whole characters whose written form (escapes included) fits
      // in what the rest of the reply leaves.
      const size_t rest = text.size() - (nlohmann::json(message).dump().size() - 2);
      const size_t budget = rest < limit ? limit - rest : 0;
      size_t keep = 0;
      size_t used = 0;
      while (keep < message.size()) {
        size_t len = 1;
        while (keep + len < message.size() && (static_cast<unsigned char>(message[keep + len]) & 0xC0) == 0x80) ++len;
        const size_t written = nlohmann::json(message.substr(keep, len)).dump().size() - 2;
        if (used + written > budget) break;
        used += written;
        keep += len;
      }
      message.resize(keep);
      text = reply.dump();
    }
    if (text.size() > limit) text = kEncodeFailure;
  } catch (const nlohmann::json::exception&) {
    text = kEncodeFailure;
  }
  const size_t n = std::min(text.size(), limit);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

CalendarBridge::CalendarBridge(m::CalendarPlatform& platform, MainQueue main_queue, Log log)
    : platform_(platform), main_queue_(std::move(main_queue)), log_(std::move(log)) {}

CalendarBridge& CalendarBridge::Shared() {
  static CalendarBridge* shared = [] {
    // This system has no main queue the host serves; a queue of the library's own stands in.
    static m::DispatchQueue* main_queue = new m::DispatchQueue("calendar.main");
    return new CalendarBridge(
        m::CalendarPlatform::Unavailable(), [](std::function<void()> block) { main_queue->Async(std::move(block)); },
        [](const std::string& line) {
          fprintf(stderr, "%s\n", line.c_str());
          fflush(stderr);
        });
  }();
  return *shared;
}

m::CalendarStore& CalendarBridge::Store() {
  std::call_once(store_once_, [this] { store_ = platform_.CreateStore(); });
  return *store_;
}

int64_t CalendarBridge::AuthorizationStatus() { return platform_.AuthorizationStatusForEvents(); }

void CalendarBridge::RequestAccess() {
  main_queue_([this] {
    log_("[calendar] requesting full access");
    Store().RequestFullAccessToEvents([this](bool granted, const std::optional<m::PlatformError>& error) {
      log_("[calendar] access callback granted=" + std::to_string(granted ? 1 : 0) +
           " error=" + ErrorDescription(error));
    });
  });
}

const char* CalendarBridge::AddEvent(const std::string& title, const std::string& notes, double start_ms,
                                     double end_ms, int alarm_offset_seconds, const std::string& url) {
  const int64_t status = AuthorizationStatus();
  if (status != auth::kFullAccess && status != auth::kWriteOnly) {
    return Error("permission_denied", "Calendar access is not granted.");
  }
  if (!ValidRange(start_ms, end_ms)) return Error("invalid_args", "Invalid event time range.");
  if (title.empty()) return Error("invalid_args", "Event title is empty.");
  m::CalendarStore& store = Store();
  const auto calendar = store.DefaultCalendarForNewEvents();
  if (!calendar) return Error("no_calendar", "No writable calendar is available.");
  const auto event = store.NewEvent();
  if (!event) return Error("failed", "Calendar operation failed");
  event->SetCalendar(*calendar);
  ApplyFields(*event, title, notes, start_ms, end_ms, alarm_offset_seconds, url);
  std::optional<m::PlatformError> error;
  if (!store.SaveEvent(*event, &error)) return SaveError(error);
  auto identifier = event->EventIdentifier();
  if (!identifier) identifier = event->CalendarItemIdentifier();
  if (!identifier || identifier->empty()) return Error("failed", "Calendar did not return an event identifier.");
  return Respond({{"ok", true}, {"eventID", *identifier}});
}

const char* CalendarBridge::UpdateEvent(const std::string& event_id, const std::string& title,
                                        const std::string& notes, double start_ms, double end_ms,
                                        int alarm_offset_seconds, const std::string& url) {
  if (AuthorizationStatus() != auth::kFullAccess) {
    return Error("permission_denied", "Full calendar access is required to update a reminder.");
  }
  if (event_id.empty()) return Error("invalid_args", "Event identifier is empty.");
  if (!ValidRange(start_ms, end_ms)) return Error("invalid_args", "Invalid event time range.");
  m::CalendarStore& store = Store();
  const auto event = store.EventWithIdentifier(event_id);
  if (!event) return Error("not_found", "Calendar event was not found.");
  ApplyFields(*event, title, notes, start_ms, end_ms, alarm_offset_seconds, url);
  std::optional<m::PlatformError> error;
  if (!store.SaveEvent(*event, &error)) return SaveError(error);
  return Respond({{"ok", true}, {"eventID", event->EventIdentifier().value_or(event_id)}});
}

const char* CalendarBridge::RemoveEvent(const std::string& event_id) {
  if (AuthorizationStatus() != auth::kFullAccess) {
    return Error("permission_denied", "Full calendar access is required to remove a reminder.");
  }
  if (event_id.empty()) return Error("invalid_args", "Event identifier is empty.");
  m::CalendarStore& store = Store();
  const auto event = store.EventWithIdentifier(event_id);
  if (!event) return Respond({{"ok", true}, {"removed", false}});
  std::optional<m::PlatformError> error;
  if (!store.RemoveEvent(*event, &error)) return SaveError(error);
  return Respond({{"ok", true}, {"removed", true}});
}

const char* CalendarBridge::SaveError(const std::optional<m::PlatformError>& error) {
  std::string message = "Failed to save the calendar event.";
  if (error && error->description && !error->description->empty()) message = *error->description;
  std::string code = "failed";
  if (error && error->domain == m::kCalendarErrorDomain) {
    switch (error->code) {
      case m::calendar_error::kNotAuthorized:
        code = "permission_denied";
        break;
      case m::calendar_error::kNoCalendar:
      case m::calendar_error::kCalendarReadOnly:
      case m::calendar_error::kCalendarDoesNotAllowEvents:
        code = "no_calendar";
        break;
      default:
        break;
    }
  }
  return Error(code, message);
}

const char* CalendarBridge::Error(const std::string& code, const std::string& message) {
  return Respond({{"ok", false},
                  {"code", code.empty() ? "failed" : code},
                  {"message", message.empty() ? "Calendar operation failed" : message}});
}

const char* CalendarBridge::Respond(const nlohmann::json& reply) {
  WriteReply(reply, reply_, sizeof reply_);
  return reply_;
}

}  // namespace zelkor::bridges
