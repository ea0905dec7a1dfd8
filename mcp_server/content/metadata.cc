#include "mcp_server/content/metadata.h"

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/catalog/row_values.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/common/text.h"

namespace zelkor::mcp::metadata {
namespace {

using nlohmann::json;

bool AllOf(std::string_view s, bool (*test)(char)) {
  for (char c : s) {
    if (!test(c)) return false;
  }
  return true;
}
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

using catalog::row::Member;

std::optional<std::string> NonBlankText(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (TrimUnicodeWhitespace(text).empty()) return std::nullopt;
  return text;
}

// "+hhmm" at the end of a time text becomes "+hh:mm", so that the one time reader takes it.
std::string WithOffsetColon(std::string_view text) {
  const size_t n = text.size();
  if (n >= 5 && (text[n - 5] == '+' || text[n - 5] == '-') && AllOf(text.substr(n - 4), IsAsciiDigit)) {
    return std::string(text.substr(0, n - 2)) + ":" + std::string(text.substr(n - 2));
  }
  return std::string(text);
}

// A date, "T", a time and an offset ("Z" or ±hh:mm or ±hhmm): a time that names its own instant.
bool HasOwnOffset(std::string_view text) {
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return false;
  const char last = text.back();
  if (last == 'Z' || last == 'z') return true;
  const std::string colon = WithOffsetColon(text);
  const size_t n = colon.size();
  return n >= 6 && (colon[n - 6] == '+' || colon[n - 6] == '-') && colon[n - 3] == ':';
}

}  // namespace

std::optional<std::string> normalize_language(std::string_view text) {
  std::string_view rest = TrimUnicodeWhitespace(text);
  std::vector<std::string> parts;
  for (;;) {
    const size_t dash = rest.find('-');
    parts.emplace_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  std::string& language = parts[0];
  if (language.size() < 2 || language.size() > 3 || !AllOf(language, IsAsciiLetter)) return std::nullopt;
  for (char& c : language) c = Lower(c);
  if (language == "und" || language == "mul" || language == "zxx") return std::nullopt;
  if (parts.size() > 3) return std::nullopt;
  std::string out = language;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string& p = parts[i];
    if (p.size() == 4 && AllOf(p, IsAsciiLetter)) {
      p[0] = Upper(p[0]);
      for (size_t j = 1; j < 4; ++j) p[j] = Lower(p[j]);
    } else if (p.size() == 2 && AllOf(p, IsAsciiLetter)) {
      for (char& c : p) c = Upper(c);
    } else if (!(p.size() == 3 && AllOf(p, IsAsciiDigit))) {
      return std::nullopt;
    }
    out += "-" + p;
  }
  return out;
}

std::optional<std::string> transcript_language(const json& document) {
  if (document.is_object()) {
    const json* language = Member(document, "language");
    if (language == nullptr || !language->is_string()) return std::nullopt;
    return normalize_language(language->get_ref<const std::string&>());
  }
  if (!document.is_array()) return std::nullopt;
  std::set<std::string> tags;
  for (const json& element : document) {
    const json* language = Member(element, "language");
    if (language == nullptr || !language->is_string()) continue;
    if (auto tag = normalize_language(language->get_ref<const std::string&>())) tags.insert(*tag);
  }
  if (tags.size() != 1) return std::nullopt;
  return *tags.begin();
}

std::optional<RecordedTime> parse_recorded_time(const json& probe, const date::time_zone* zone) {
  const json* format = Member(probe, "format");
  const json* tags = format ? Member(*format, "tags") : nullptr;
  if (tags == nullptr || !tags->is_object()) return std::nullopt;
  if (!NonBlankText(Member(*tags, "com.apple.quicktime.make")) ||
      !NonBlankText(Member(*tags, "com.apple.quicktime.model"))) {
    return std::nullopt;
  }
  const json* created = Member(*tags, "com.apple.quicktime.creationdate");
  if (created == nullptr || !created->is_string()) return std::nullopt;
  const std::string& text = created->get_ref<const std::string&>();
  try {
    if (HasOwnOffset(text)) {
      const auto instant = catalog::ParseTime(WithOffsetColon(text), zone);
      return RecordedTime{catalog::format_time(instant, zone), "source"};
    }
  } catch (const std::exception&) {
    // Not a time with its own offset after all: read as a wall time below.
  }
  try {
    const auto instant = catalog::ParseTime(text, zone);
    return RecordedTime{catalog::format_time(instant, zone), "assumed"};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> download_title(const DownloadTitles& titles, std::int64_t file_id) {
  auto it = titles.find(file_id);
  if (it == titles.end() || it->second.size() != 1) return std::nullopt;
  return *it->second.begin();
}

std::vector<std::string> matching_ids(const std::vector<json>& rows, const DownloadTitles& titles,
                                      std::string_view needle) {
  std::vector<std::string> ids;
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    bool match = needle.empty();
    if (!match) {
      const json* file_id = Member(row, "file_id");
      const auto title = download_title(titles, file_id ? JsonInt64(*file_id).value_or(0) : 0);
      match = title && LowerUnicode(*title).find(needle) != std::string::npos;
    }
    for (const char* key : {"name", "path"}) {
      if (match) break;
      const json* value = Member(row, key);
      match = value && value->is_string() &&
              LowerUnicode(value->get_ref<const std::string&>()).find(needle) != std::string::npos;
    }
    if (!match) continue;
    const json* id = Member(row, "id");
    ids.push_back(id && id->is_string() ? id->get<std::string>() : std::string());
  }
  return ids;
}

}  // namespace zelkor::mcp::metadata
