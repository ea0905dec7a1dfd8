// Readers of loosely typed tool output: numbers of the probe's JSON report (written as JSON
// numbers or as text, such as "12.345000" or "30000/1001") and the header tokens of a binary
// PPM frame. None of them throws for bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace video_media {

// A JSON number, or a string read by the C library's text-to-double conversion (leading blanks
// skipped, trailing text ignored). True only for a finite value; a non-finite one is stored
// but reported false. Nothing is stored when no number could be read.
bool json_number(const nlohmann::json& value, double& out);
// json_number within 0..2147483647, truncated toward zero; `out` untouched otherwise.
bool json_integer(const nlohmann::json& value, int32_t& out);
// "a/b" as a ÷ b (split at the first "/"); anything else through json_number.
bool parse_rational(const nlohmann::json& value, double& out);

// The next PPM header token at `position`, skipping white space and "#" comments; the position
// is left on the byte right after the token. Empty at the end of the text.
std::string read_ppm_token(std::string_view text, size_t& position);

}  // namespace video_media
