// Small text helpers the configuration readers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Byte count of a size text such as "10 MB", "512kb", "2048" or "1024b": white space anywhere is
// ignored, the unit is one of b, kb, mb, gb (any case, powers of 1024), and the number is read
// from the start of what remains (reading stops at the first non-digit, so "1.5mb" is 1 MiB).
// Returns `fallback` when nothing is left or no number can be read.
uint64_t parse_size_bytes_or_default(std::string_view text, uint64_t fallback);
