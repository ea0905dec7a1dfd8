// The argument rules every standard tool checks, in a fixed order, before any catalog, state or
// backend work. The first failing rule ends the call with Error::InvalidArgument and the
// rule's message. Each check returns what the handler needs of the arguments in normalised
// form (lower-cased names, parsed time bounds, effective layers).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "mcp_server/catalog/parse_time.h"
#include "mcp_server/contract/arguments.h"
#include "mcp_server/contract/quoted_parts.h"

namespace zelkor::mcp::contract {

// Fails with `name` " must be one of: " and the allowed texts joined by ", " unless `value`
// equals one of them byte for byte.
void one_of(std::string_view value, std::span<const std::string_view> allowed, std::string_view name);
// one_of over each value in order; an empty list passes.
void list_values(const TextList& values, std::span<const std::string_view> allowed, std::string_view name);

struct CheckedTime {
  std::string field;
  std::optional<catalog::Instant> after;
  std::optional<catalog::Instant> before;
};

struct CheckedListCollections {
  // The name trimmed of Unicode white space and lower-cased, when given.
  std::optional<std::string> name;
};
CheckedListCollections CheckArguments(const ListCollections& args);

struct CheckedFindFiles {
  std::optional<std::string> name;  // lower-cased
  std::optional<CheckedTime> time;
};
// `zone` reads local times in `time.after` and `time.before`.
CheckedFindFiles CheckArguments(const FindFiles& args, const date::time_zone* zone);

struct CheckedFindEntities {
  std::optional<std::string> query;  // trimmed and lower-cased
};
// Runs after the caller has made sure the access policy lets names be returned.
CheckedFindEntities CheckArguments(const FindEntities& args);

void CheckArguments(const ReadContent& args);

struct CheckedSearchMoments {
  std::vector<std::string> layers;  // the given layers, else transcript, visual, text
  QuotedParts quoted;
  std::optional<CheckedTime> time;
};
CheckedSearchMoments CheckArguments(const SearchMoments& args, const date::time_zone* zone);

}  // namespace zelkor::mcp::contract
