#include "mcp_server/contract/checks.h"

#include <array>

#include "mcp_server/common/error.h"
#include "mcp_server/common/text.h"

namespace zelkor::mcp::contract {
namespace {

constexpr std::array<std::string_view, 8> kFileSorts = {"path",     "path_desc",     "name",  "name_desc",
                                                        "recorded", "recorded_desc", "added", "added_desc"};
constexpr std::array<std::string_view, 3> kIncludes = {"summary", "people", "media"};
constexpr std::array<std::string_view, 5> kMediaTypes = {"audio", "video", "image", "document", "text"};
constexpr std::array<std::string_view, 2> kSources = {"source:meetings", "source:downloads"};
constexpr std::array<std::string_view, 2> kTimeFields = {"recorded", "added"};
constexpr std::array<std::string_view, 3> kFormats = {"text", "sentences", "words"};
constexpr std::array<std::string_view, 3> kLayers = {"transcript", "visual", "text"};
constexpr std::array<std::string_view, 2> kGroupBy = {"none", "file"};
constexpr std::array<std::string_view, 3> kMomentSorts = {"relevance", "recorded", "recorded_desc"};

[[noreturn]] void Invalid(std::string message) { throw Error::InvalidArgument(std::move(message)); }

void LimitWithin(std::uint64_t limit, std::uint64_t low, std::uint64_t high) {
  if (limit < low || limit > high) {
    Invalid("limit must be " + std::to_string(low) + ".." + std::to_string(high));
  }
}

// A given list must hold 1..max entries, none of them empty.
void IdentifierCount(const std::optional<TextList>& list, std::size_t max, std::string_view name) {
  if (!list) return;
  bool bad = list->empty() || list->size() > max;
  for (const auto& entry : *list) bad = bad || entry.empty();
  if (bad) Invalid(std::string(name) + " requires 1.." + std::to_string(max) + " nonempty identifiers");
}

void CheckScope(const Scope& scope) {
  if (scope.files && scope.files->size() > 200) Invalid("scope.files accepts at most 200 IDs");
  if (scope.collections) {
    for (const auto& id : *scope.collections) {
      if (id.starts_with("source:")) one_of(id, kSources, "scope.collections");
    }
  }
}

std::optional<CheckedTime> CheckTime(const std::optional<TimeFilter>& time, const date::time_zone* zone) {
  if (!time) return std::nullopt;
  one_of(time->field, kTimeFields, "time.field");
  CheckedTime out{time->field, std::nullopt, std::nullopt};
  if (time->after) out.after = catalog::ParseTime(*time->after, zone);
  if (time->before) out.before = catalog::ParseTime(*time->before, zone);
  if (out.after && out.before && !(*out.after < *out.before)) Invalid("time.after must precede time.before");
  return out;
}

bool IsBlank(const std::string& text) { return TrimUnicodeWhitespace(text).empty(); }

}  // namespace

void one_of(std::string_view value, std::span<const std::string_view> allowed, std::string_view name) {
  for (auto a : allowed) {
    if (a == value) return;
  }
  std::string message = std::string(name) + " must be one of: ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) message += ", ";
    message += allowed[i];
  }
  Invalid(std::move(message));
}

void list_values(const TextList& values, std::span<const std::string_view> allowed, std::string_view name) {
  for (const auto& v : values) one_of(v, allowed, name);
}

void TimeRange::Validate() const {
  if (start_ms < 0 || start_ms >= end_ms) {
    Invalid("time_range must be a nonempty, nonnegative half-open millisecond interval");
  }
}

CheckedListCollections CheckArguments(const ListCollections& args) {
  LimitWithin(args.limit, 1, 50);
  CheckedListCollections out;
  if (args.name) out.name = LowerUnicode(TrimUnicodeWhitespace(*args.name));
  return out;
}

CheckedFindFiles CheckArguments(const FindFiles& args, const date::time_zone* zone) {
  LimitWithin(args.limit, 0, 200);
  one_of(args.sort, kFileSorts, "sort");
  list_values(args.include, kIncludes, "include");
  if (args.media_types) list_values(*args.media_types, kMediaTypes, "media_types");
  CheckedFindFiles out;
  if (args.name) out.name = LowerUnicode(*args.name);
  CheckScope(args.scope);
  out.time = CheckTime(args.time, zone);
  return out;
}

CheckedFindEntities CheckArguments(const FindEntities& args) {
  LimitWithin(args.limit, 1, 50);
  if (args.query.has_value() == args.refs.has_value()) Invalid("Provide exactly one of query or refs");
  IdentifierCount(args.refs, 20, "refs");
  CheckedFindEntities out;
  if (args.query) {
    if (IsBlank(*args.query)) Invalid("query must not be blank");
    out.query = LowerUnicode(TrimUnicodeWhitespace(*args.query));
  }
  return out;
}

void CheckArguments(const ReadContent& args) {
  if (args.file_ids.has_value() == args.refs.has_value()) Invalid("Provide exactly one of file_ids or refs");
  one_of(args.format, kFormats, "format");
  IdentifierCount(args.file_ids, 20, "file_ids");
  IdentifierCount(args.refs, 100, "refs");
  IdentifierCount(args.layers, 3, "layers");
  if (args.layers) list_values(*args.layers, kLayers, "layers");
  if (args.time_range) {
    args.time_range->Validate();
    if (args.refs || !args.file_ids || args.file_ids->size() != 1) {
      Invalid("time_range requires exactly one file_id and no refs");
    }
  }
}

CheckedSearchMoments CheckArguments(const SearchMoments& args, const date::time_zone* zone) {
  LimitWithin(args.limit, 1, 100);
  one_of(args.group_by, kGroupBy, "group_by");
  if (args.query && IsBlank(*args.query)) Invalid("query must not be blank");
  if (!args.query && (!args.entities || args.group_by == "file")) {
    Invalid("Without query, provide entities and use group_by=none");
  }
  if (args.sort) {
    one_of(*args.sort, kMomentSorts, "sort");
    if (*args.sort == "relevance" && !args.query) Invalid("relevance requires query");
  }
  IdentifierCount(args.layers, 3, "layers");
  if (args.layers) list_values(*args.layers, kLayers, "layers");

  CheckedSearchMoments out;
  out.layers = args.layers ? *args.layers : std::vector<std::string>(kLayers.begin(), kLayers.end());
  out.quoted = SplitQuotedParts(args.query ? TrimUnicodeWhitespace(*args.query) : std::string_view());
  CheckScope(args.scope);
  out.time = CheckTime(args.time, zone);
  bool has_transcript = false;
  for (const auto& layer : out.layers) has_transcript = has_transcript || layer == "transcript";
  if (!out.quoted.phrases.empty() && !has_transcript) Invalid("Quoted speech requires the transcript layer");
  return out;
}

}  // namespace zelkor::mcp::contract
