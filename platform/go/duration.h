// Durations as text, the way Go prints and parses them. Other programs and people read these
// texts ("1m30s", "10m0s", "1.5s", "500ms"), and flags and configuration files accept them, so
// both directions follow Go's rules exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "go/error.h"

namespace go {

// Go's time.Duration: signed nanoseconds.
using Duration = std::chrono::nanoseconds;

// Go's Duration.String(): "0s" for zero; under a second the largest unit among "ns", "µs"
// and "ms" with a fraction ("1.5ms"); otherwise hours, minutes and seconds with a fractional
// second and without trailing zeros ("1h0m0.5s", "1m30s", "10m0s", "-1.5s").
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: a possibly signed sequence of decimal numbers, each with optional
// fraction and a unit suffix ("300ms", "-1.5h", "2h45m"); units "ns", "us" (or "µs"), "ms", "s",
// "m", "h". "0" alone is zero. On failure returns a non-nil error with Go's texts:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
Error ParseDuration(std::string_view text, Duration* out);

}  // namespace go
