// Unicode text helpers shared by the argument checks and the configuration: trimming by the
// Unicode White_Space property, full lower-case mapping, and UTF-8 checks.
#pragma once

#include <cstdint>
#include <optional>

#include <string>
#include <string_view>

namespace zelkor::mcp {

// `text` without leading and trailing Unicode white space (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `text` must be UTF-8.
std::string_view TrimUnicodeWhitespace(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (language-neutral rules).
std::string LowerUnicode(std::string_view text);

bool IsValidUtf8(std::string_view bytes);

// A signed 64-bit decimal: an optional "+" or "-", then one or more digits, without overflow.
std::optional<std::int64_t> ParseSignedDecimal(std::string_view text);
// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string Utf8Lossy(std::string_view bytes);

}  // namespace zelkor::mcp
