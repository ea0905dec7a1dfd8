// Turning platform values into JSON values, shared by the metadata records and the file
// attribute exports.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/macos/platform_value.h"

namespace zelkor::bridges {

// absent -> null; date -> "yyyy-MM-dd'T'HH:mm:ssZ" in the local time zone; URL -> its absolute
// text; error -> {"domain","code","message"[,"failureReason"][,"recoverySuggestion"]}; JSON
// values unchanged; anything else -> its description, or null without one.
nlohmann::json JsonObjectValue(const macos::PlatformValue& value);

// A date as local date and time to the second followed by the zone offset ("+0100").
std::string FormatPlatformDate(double seconds_since_1970);

// Compact JSON text of `value`. Texts that are not valid UTF-8 (a Linux file name may be any
// bytes) are written with U+FFFD in place of the bad bytes rather than failing the whole reply.
std::string JsonText(const nlohmann::json& value);

}  // namespace zelkor::bridges
