// The one reader of time texts that every tool uses: an RFC 3339 time stamp with its offset, or
// a local date and time in the configured IANA zone. A local time that a zone transition makes
// ambiguous or skips is refused rather than guessed.
#pragma once

#include <chrono>
#include <string_view>

#include <date/tz.h>

namespace zelkor::mcp::catalog {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads "YYYY-MM-DDTHH:MM:SS[.f](Z|±hh:mm)", or the same without offset ("T" or one space
// between date and time) as a local time in `zone`. Throws Error::InvalidArgument:
// "Use ISO 8601 timestamps with a time and optional UTC offset." for text of no such form,
// "Use an explicit UTC offset for ambiguous or nonexistent local times." for a local time that
// does not exist exactly once in the zone.
Instant ParseTime(std::string_view text, const date::time_zone* zone);

}  // namespace zelkor::mcp::catalog
