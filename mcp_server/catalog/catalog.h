// The scoped library catalog of one tool call: the files the caller may see, the scopes that
// group them (library collections, registered folders, the two import-origin sources), the
// people found in them and the clips that link people to files. It is read afresh from the
// desktop application's library database for every call, filtered by the access policy while it
// is read, and dropped when the call ends. Its signature guards stored result pages against
// changes of what the caller could see.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "mcp_server/catalog/appearance.h"
#include "mcp_server/catalog/parse_time.h"

namespace zelkor::mcp::config {
struct ValidatedConfig;
}
namespace zelkor::mcp::policy {
struct Policy;
}

namespace zelkor::mcp::catalog {

// One visible library file. Field order is the order of the signature.
struct FileRecord {
  std::string id;  // asset id
  std::int64_t file_id = 0;
  std::string name;
  std::optional<std::string> title;  // the single distinct download title
  std::string path;
  std::string media_type;
  std::int64_t duration_ms = 0;
  nlohmann::json meta;  // null when not stored as text
  std::optional<std::string> added;
  std::optional<std::string> recorded;
  std::optional<std::string> recorded_timezone;  // "source" or "assumed"
  std::optional<std::int64_t> asr_task;
  std::vector<std::string> collections;  // scope ids, ascending, no duplicates
};

// One scope a caller can name: "col_<id>", "fld_<id>", "source:meetings", "source:downloads".
struct Collection {
  std::string id;
  std::string kind;  // "collection", "folder" or "source"
  std::string name;
  std::optional<std::string> path;  // folders only
};

struct Person {
  std::int64_t id = 0;
  std::string legacy_id;
  std::string name;
  std::vector<std::string> aliases;
};

// Whose clips a call reads: every file's, those of some assets (an empty list reads no people
// at all), or those of the files whose title, name or path contains a lower-case text.
struct PeopleScope {
  enum class Kind { kAll, kAssets, kMatching };
  Kind kind = Kind::kAll;
  std::vector<std::string> assets;
  std::string matching;

  static PeopleScope All() { return {}; }
  static PeopleScope Assets(std::vector<std::string> ids) { return {Kind::kAssets, std::move(ids), {}}; }
  static PeopleScope Matching(std::string lower_text) { return {Kind::kMatching, {}, std::move(lower_text)}; }
};

// Rows a query may produce before the load is refused.
inline constexpr std::size_t kRowBudget = 50000;

class Catalog {
 public:
  std::vector<FileRecord> files;          // by library path, then file row id
  std::vector<Collection> collections;    // collections, undeleted folders, then the sources
  std::vector<Person> people;             // ascending id
  std::vector<Appearance> links;          // voice clips, then face clips
  bool source_collections_supported = false;

  // Reads the library read-only in one deferred transaction and applies the policy: hidden
  // assets, allowed collections, files of removed folders. Throws Error::Sqlite or Error::Json
  // for what the database gives, Error::Temporary for a query past kRowBudget rows or invalid
  // stored metadata, Error::Permission for an allowed collection that no longer exists, and
  // the budget's error from execution::checkpoint.
  static Catalog load_scoped(const config::ValidatedConfig& config, const policy::Policy& policy,
                             const PeopleScope& scope);

  // 64 lower-case hex digits: SHA-256 of the catalog as compact JSON, records in field order.
  std::string signature() const;
  // Only the files of `file_ids`, their links and the people of those links; collections and
  // the source flag stay.
  Catalog restricted(const std::set<std::int64_t>& file_ids) &&;

  // {"ref": "p_<id>", "via": ...} for each distinct (person, via) of the given people in the
  // asset, by person then via.
  std::vector<nlohmann::json> matched(std::string_view asset_id, const std::vector<std::int64_t>& person_ids) const;
  // One object per person with a link to the asset: ref, name, role, identity, talk_time.
  std::vector<nlohmann::json> people_for(std::string_view asset_id, bool return_names) const;
  // The person a reference names: "p_<id>" or a nonempty legacy id, first match in order.
  std::optional<std::int64_t> person_id(std::string_view reference) const;
};

std::set<std::int64_t> file_id_set(const std::vector<FileRecord>& files);

// The part of `path` below `root` ("" for the root itself), or nothing when it is not inside;
// byte for byte, "/lib/a" does not contain "/lib/ab".
std::optional<std::string> relative_under(std::string_view root, std::string_view path);

// The find_files time window [after, before) on "added" or (any other field) "recorded". A file
// whose chosen time is missing or unreadable is not kept and counted in *unevaluated.
bool time_window_keeps(const FileRecord& file, std::string_view field, const std::optional<Instant>& after,
                       const std::optional<Instant>& before, const date::time_zone* zone,
                       std::uint64_t* unevaluated);

// Stable sort by one of the find_files orders ("path", "name", "added", "recorded", each with
// an optional "_desc"; an unknown key sorts by path). Files without a value go last in both
// directions, by id.
void sort_files(std::vector<FileRecord>& files, std::string_view sort, const date::time_zone* zone);

// Stable sort of JSON values by their canonical text.
void sort_json_values(std::vector<nlohmann::json>& values);

// RFC 3339 text of an instant in a zone: numeric offset, fraction only when not zero.
std::string format_time(const Instant& instant, const date::time_zone* zone);

}  // namespace zelkor::mcp::catalog
