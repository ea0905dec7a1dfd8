// The one reader of time texts that every tool uses: an RFC 3339 time stamp with its offset, or
// a local date and time in the configured IANA zone. A local time that a zone transition makes
// ambiguous or skips is refused rather than guessed.
#pragma once

#include <chrono>
#include <string_view>

#include <date/tz.h>

namespace zelkor::mcp::catalog {

// An instant in UTC at nanosecond precision. Whole seconds and the fraction are kept apart: one
// 64-bit count of nanoseconds reaches only the years 1678 to 2261, while a time text may name
// any year from 0000 to 9999.
struct Instant {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds subsecond{0};  // 0 <= subsecond < 1s

  auto operator<=>(const Instant&) const = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.f](Z|±hh:mm)", or the same without offset ("T" or one space
// between date and time) as a local time in `zone`. Throws Error::InvalidArgument:
// "Use ISO 8601 timestamps with a time and optional UTC offset." for text of no such form,
// "Use an explicit UTC offset for ambiguous or nonexistent local times." for a local time that
// does not exist exactly once in the zone.
Instant ParseTime(std::string_view text, const date::time_zone* zone);

}  // namespace zelkor::mcp::catalog
