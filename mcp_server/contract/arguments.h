// The argument records of the standard tools: what one tool call's JSON arguments are read
// into, with the defaults of omitted fields. Reading is strict (unknown keys, wrong types and
// null where a value is required are refused with Error::Json); the argument rules that need
// more than the JSON types are in checks.h.
//
// Each record is written back to JSON (for the stored arguments of a query) with every field,
// a field not given written as null; Deserialize reads that form back to an equal record.
//
// Value kinds: "optional" fields take absence and null as not given; fields with a default take
// the default when absent and refuse null; counts are non-negative integers (10.0, -1 and "10"
// are refused); milliseconds are integers in the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::contract {

using TextList = std::vector<std::string>;

// The three scope dimensions intersect. An omitted `scope` is a Scope with nothing given;
// a `scope` of null is refused.
struct Scope {
  std::optional<TextList> collections;  // collection or folder ids, or "source:meetings"/"source:downloads"
  std::optional<TextList> folders;      // folder selectors
  std::optional<TextList> files;        // file ids, at most 200

  static Scope Deserialize(const nlohmann::json& value);
  // {"collections", "folders", "files"}, a dimension not given written as null.
  nlohmann::json ToJson() const;
};

struct TimeFilter {
  std::string field = "recorded";  // "recorded" or "added"
  std::optional<std::string> after;
  std::optional<std::string> before;

  static TimeFilter Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
};

// A half-open interval [start_ms, end_ms) within one file; both keys are required.
struct TimeRange {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  static TimeRange Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
  // Throws Error::InvalidArgument unless 0 <= start_ms < end_ms.
  void Validate() const;
};

// The default of `group_by` in SearchMoments and of `sort` in FindFiles.
std::string group_none();
std::string path_sort();

// list_collections and legacy_list_collections.
struct ListCollections {
  std::optional<std::string> name;
  std::uint64_t limit = 10;
  std::optional<std::string> cursor;

  static ListCollections Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
};

struct FindFiles {
  Scope scope;
  std::optional<std::string> name;
  std::optional<TextList> media_types;
  std::optional<TextList> entities;
  std::optional<TimeFilter> time;
  std::string sort = path_sort();
  TextList include;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;

  static FindFiles Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
};

struct FindEntities {
  std::optional<std::string> query;
  std::optional<TextList> refs;
  std::uint64_t limit = 10;
  std::optional<std::string> cursor;

  static FindEntities Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
};

struct ReadContent {
  std::optional<TextList> file_ids;
  std::optional<TextList> refs;
  std::optional<TextList> layers;
  std::string format = "text";
  std::optional<TimeRange> time_range;
  std::optional<std::string> cursor;

  static ReadContent Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
};

// The record holds no layers when none were given; the handler then uses all three.
struct SearchMoments {
  std::optional<std::string> query;
  Scope scope;
  std::optional<TimeFilter> time;
  std::optional<TextList> entities;
  std::optional<TextList> layers;
  std::string group_by = group_none();
  std::optional<std::string> sort;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;

  static SearchMoments Deserialize(const nlohmann::json& value);
  nlohmann::json ToJson() const;
};

}  // namespace zelkor::mcp::contract
