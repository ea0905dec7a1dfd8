// What the library and the saved analyses say about a media file, read without failing: the
// language of a saved transcript, the time a recording was made (from the device tags of a
// media probe) and which library rows a name needle matches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace zelkor::mcp::metadata {

// "zh-hans-cn" → "zh-Hans-CN": a two- or three-letter language, then up to two subtags of four
// letters (title case), two letters (upper case) or three digits. Nothing for any other text
// and for "und", "mul" and "zxx".
std::optional<std::string> normalize_language(std::string_view text);

// The language of a saved transcript: an object's "language", or the single distinct language
// of an array's objects.
std::optional<std::string> transcript_language(const nlohmann::json& document);

struct RecordedTime {
  std::string time;   // RFC 3339 in the configured zone
  std::string basis;  // "source": the stored time had its offset; "assumed": the zone was assumed
};

// The QuickTime creation date of a probe document ("format" → "tags"), only when the device
// make and model are present too.
std::optional<RecordedTime> parse_recorded_time(const nlohmann::json& probe, const date::time_zone* zone);

// The distinct download titles of each file row id (trimmed, nonempty), and the one title a file
// shows: its only distinct title, none when it has none or several.
using DownloadTitles = std::map<std::int64_t, std::set<std::string>>;
std::optional<std::string> download_title(const DownloadTitles& titles, std::int64_t file_id);

// The "id" texts of the rows whose download title, "name" or "path", lower-cased, contains
// `needle` (already lower case; the empty needle matches every object row), in row order.
std::vector<std::string> matching_ids(const std::vector<nlohmann::json>& rows, const DownloadTitles& titles,
                                      std::string_view needle);

}  // namespace zelkor::mcp::metadata
