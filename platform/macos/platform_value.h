// The values the desktop platform's facilities hand back (resource values, metadata attributes,
// errors), as one tagged type. The bridge libraries turn them into JSON; keeping the platform's
// own kinds apart (a date is not a number, an error is not a text) lets that conversion follow
// the platform's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace zelkor::macos {

// A point in time, in seconds since 1970 (fractions kept).
struct PlatformDate {
  double seconds_since_1970 = 0;
};

// A URL, by its absolute text.
struct PlatformUrl {
  std::string absolute;
};

// A platform error: a domain, a numeric code and optional localized texts.
struct PlatformError {
  std::string domain;
  int64_t code = 0;
  std::optional<std::string> description;
  std::optional<std::string> failure_reason;
  std::optional<std::string> recovery_suggestion;
};

// A value of some other kind, known only by its description text (if it has one).
struct PlatformOther {
  std::optional<std::string> description;
};

// std::monostate is an absent value; JSON holds numbers, booleans, texts, arrays, dictionaries
// and the platform's null object.
using PlatformValue = std::variant<std::monostate, nlohmann::json, PlatformDate, PlatformUrl, PlatformError, PlatformOther>;

inline bool IsAbsent(const PlatformValue& value) { return std::holds_alternative<std::monostate>(value); }

// An error of this platform's C library, described with `what` (what was being done) and the
// text of `errnum`.
PlatformError PosixError(int errnum, const std::string& what);

}  // namespace zelkor::macos
