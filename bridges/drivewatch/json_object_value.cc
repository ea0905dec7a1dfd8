#include "bridges/drivewatch/json_object_value.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace zelkor::bridges {

std::string FormatPlatformDate(double seconds_since_1970) {
  // The zone is read once for the life of the process, like one shared date formatter.
  static std::once_flag zone_once;
  std::call_once(zone_once, [] { tzset(); });
  const time_t t = static_cast<time_t>(std::floor(seconds_since_1970));
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  return std::string(buf, n);
}

nlohmann::json JsonObjectValue(const macos::PlatformValue& value) {
  using macos::PlatformDate;
  using macos::PlatformError;
  using macos::PlatformOther;
  using macos::PlatformUrl;
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const auto* date = std::get_if<PlatformDate>(&value)) return FormatPlatformDate(date->seconds_since_1970);
  if (const auto* url = std::get_if<PlatformUrl>(&value)) return url->absolute;
  if (const auto* error = std::get_if<PlatformError>(&value)) {
    nlohmann::json out = {{"domain", error->domain},
                          {"code", error->code},
                          {"message", error->description.value_or("Unknown error")}};
    if (error->failure_reason) out["failureReason"] = *error->failure_reason;
    if (error->recovery_suggestion) out["recoverySuggestion"] = *error->recovery_suggestion;
    return out;
  }
  if (const auto* json = std::get_if<nlohmann::json>(&value)) return *json;
  const auto& other = std::get<PlatformOther>(value);
  if (other.description) return *other.description;
  return nullptr;
}

std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelkor::bridges
