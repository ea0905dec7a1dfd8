// The questions tools ask of a loaded catalog, the orders in which they list files and JSON
// values, and the RFC 3339 writer of stored times.
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/canonical_json.h"
#include "mcp_server/common/text.h"

namespace zelkor::mcp::catalog {
namespace {

using nlohmann::json;

std::string Ref(std::int64_t id) { return "p_" + std::to_string(id); }

std::optional<Instant> TryParse(const std::optional<std::string>& text, const date::time_zone* zone) {
  if (!text) return std::nullopt;
  try {
    return ParseTime(*text, zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<json> Catalog::matched(std::string_view asset_id, const std::vector<std::int64_t>& person_ids) const {
  std::set<std::pair<std::int64_t, std::string>> pairs;
  for (const Appearance& link : links) {
    if (link.asset != asset_id) continue;
    if (std::find(person_ids.begin(), person_ids.end(), link.person) == person_ids.end()) continue;
    pairs.emplace(link.person, link.via);
  }
  std::vector<json> out;
  for (const auto& [person, via] : pairs) out.push_back({{"ref", Ref(person)}, {"via", via}});
  return out;
}

std::optional<std::int64_t> Catalog::person_id(std::string_view reference) const {
  for (const Person& p : people) {
    if (reference == Ref(p.id) || (!p.legacy_id.empty() && reference == p.legacy_id)) return p.id;
  }
  return std::nullopt;
}

std::vector<json> Catalog::people_for(std::string_view asset_id, bool return_names) const {
  std::vector<json> out;
  for (const Person& p : people) {
    std::set<std::string> roles;
    std::vector<std::pair<std::int64_t, std::int64_t>> speaking;
    for (const Appearance& link : links) {
      if (link.asset != asset_id || link.person != p.id) continue;
      const bool speaks = link.via == "speaks";
      roles.insert(speaks ? "speaker" : "on_screen");
      if (speaks) speaking.emplace_back(link.start, link.end);
    }
    if (roles.empty()) continue;
    // The union of the speaking intervals, overlaps once, nothing before 0.
    std::sort(speaking.begin(), speaking.end());
    std::int64_t talk = 0, reached = 0;
    for (const auto& [start, end] : speaking) {
      const std::int64_t from = std::max(start, reached);
      if (end > from) talk += end - from;
      reached = std::max(reached, end);
    }
    out.push_back({{"ref", Ref(p.id)},
                   {"name", return_names ? p.name : "Person " + std::to_string(p.id)},
                   {"role", std::vector<std::string>(roles.begin(), roles.end())},
                   {"identity", "candidate"},
                   {"talk_time", talk}});
  }
  return out;
}

std::set<std::int64_t> file_id_set(const std::vector<FileRecord>& files) {
  std::set<std::int64_t> ids;
  for (const FileRecord& f : files) ids.insert(f.file_id);
  return ids;
}

std::optional<std::string> relative_under(std::string_view root, std::string_view path) {
  if (path == root) return std::string();
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (path.size() <= root.size() || path.substr(0, root.size()) != root) return std::nullopt;
  if (path[root.size()] != '/') return std::nullopt;
  return std::string(path.substr(root.size() + 1));
}

bool time_window_keeps(const FileRecord& file, std::string_view field, const std::optional<Instant>& after,
                       const std::optional<Instant>& before, const date::time_zone* zone,
                       std::uint64_t* unevaluated) {
  const auto at = TryParse(field == "added" ? file.added : file.recorded, zone);
  if (!at) {
    ++*unevaluated;
    return false;
  }
  return (!after || *at >= *after) && (!before || *at < *before);
}

void sort_files(std::vector<FileRecord>& files, std::string_view sort, const date::time_zone* zone) {
  const bool descending = sort.size() >= 5 && sort.substr(sort.size() - 5) == "_desc";
  const std::string_view key = descending ? sort.substr(0, sort.size() - 5) : sort;
  const bool timed = key == "added" || key == "recorded";

  // Values and parsed times once per file, not once per comparison.
  struct Keyed {
    std::optional<std::string> value;
    std::optional<Instant> time;
    FileRecord* file;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(files.size());
  for (FileRecord& f : files) {
    Keyed k{std::nullopt, std::nullopt, &f};
    if (key == "name") {
      k.value = LowerUnicode(f.name);
    } else if (key == "added") {
      k.value = f.added;
    } else if (key == "recorded") {
      k.value = f.recorded;
    } else {
      k.value = f.path;
    }
    if (timed) k.time = TryParse(k.value, zone);
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.value.has_value() != b.value.has_value()) return a.value.has_value();
    if (!a.value) return a.file->id < b.file->id;
    int order = 0;  // -1: a first, 1: b first
    if (timed) {
      // An unreadable time is earlier than any readable one; two unreadable ones are equal.
      if (a.time && b.time) {
        order = *a.time < *b.time ? -1 : (*b.time < *a.time ? 1 : 0);
      } else if (a.time != b.time) {
        order = a.time ? 1 : -1;
      }
    } else {
      order = *a.value < *b.value ? -1 : (*b.value < *a.value ? 1 : 0);
    }
    if (order == 0) return a.file->id < b.file->id;
    return descending ? order > 0 : order < 0;
  });
  std::vector<FileRecord> sorted;
  sorted.reserve(files.size());
  for (Keyed& k : keyed) sorted.push_back(std::move(*k.file));
  files = std::move(sorted);
}

void sort_json_values(std::vector<json>& values) {
  std::vector<std::pair<std::string, json>> keyed;
  keyed.reserve(values.size());
  for (json& v : values) keyed.emplace_back(CanonicalJson(v), std::move(v));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  values.clear();
  for (auto& [text, v] : keyed) values.push_back(std::move(v));
}

std::string format_time(const Instant& instant, const date::time_zone* zone) {
  const auto info = zone->get_info(instant.seconds);
  const auto local = date::local_seconds{instant.seconds.time_since_epoch() + info.offset};
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{local - day};
  char text[64];
  int n = std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  const std::int64_t nanos = instant.subsecond.count();
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      n += std::snprintf(text + n, sizeof(text) - n, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      n += std::snprintf(text + n, sizeof(text) - n, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      n += std::snprintf(text + n, sizeof(text) - n, ".%09lld", static_cast<long long>(nanos));
    }
  }
  const auto offset = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
  const long long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(text + n, sizeof(text) - n, "%c%02lld:%02lld", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

}  // namespace zelkor::mcp::catalog
