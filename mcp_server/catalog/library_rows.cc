#include "mcp_server/catalog/library_rows.h"

#include "mcp_server/catalog/row_values.h"
#include "mcp_server/common/text.h"
#include "mcp_server/execution/execution.h"

namespace zelkor::mcp::catalog {
namespace {

using nlohmann::json;
using row::Integer;
using row::Member;
using row::Text;

}  // namespace

std::vector<Collection> parse_collection_row(std::vector<json> rows) {
  std::vector<Collection> out;
  out.reserve(rows.size());
  for (const json& row : rows) out.push_back({"col_" + std::to_string(Integer(row, "id")), "collection", Text(row, "name"), {}});
  return out;
}

std::vector<std::string_view> deleted_folder_paths(const std::vector<json>& rows) {
  std::vector<std::string_view> out;
  for (const json& row : rows) {
    const json* deleted = Member(row, "deleted");
    const json* path = Member(row, "path");
    if (deleted && !deleted->is_null() && path && path->is_string()) out.push_back(path->get_ref<const std::string&>());
  }
  return out;
}

std::vector<std::string> aliases_of(const std::vector<json>& alias_rows, std::string_view legacy_id) {
  std::vector<std::string> out;
  if (legacy_id.empty()) return out;
  for (const json& row : alias_rows) {
    const json* person = Member(row, "person");
    if (person && person->is_string() && person->get_ref<const std::string&>() == legacy_id) {
      out.push_back(Text(row, "alias"));
    }
  }
  return out;
}

std::vector<Person> parse_person_rows(const std::vector<json>& rows, const std::vector<Appearance>& links,
                                      const std::vector<json>& alias_rows) {
  std::set<std::int64_t> linked;
  for (const Appearance& a : links) linked.insert(a.person);
  std::vector<Person> out;
  for (const json& row : rows) {
    Person p;
    p.id = Integer(row, "id");
    if (!linked.contains(p.id)) continue;
    p.legacy_id = Text(row, "legacy");
    p.name = std::string(TrimUnicodeWhitespace(Text(row, "first") + " " + Text(row, "last")));
    p.aliases = aliases_of(alias_rows, p.legacy_id);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::optional<std::size_t>> pair_partial_folders(const std::vector<json>& items) {
  auto folder_path = [](const json& item) -> const std::string* {
    const json* kind = Member(item, "kind");
    const json* path = Member(item, "path");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "folder") return nullptr;
    return path && path->is_string() ? &path->get_ref<const std::string&>() : nullptr;
  };
  std::vector<std::optional<std::size_t>> pairs;
  pairs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    execution::checkpoint();
    const std::string* path = folder_path(items[i]);
    const json* match = Member(items[i], "match");
    std::optional<std::size_t> pair;
    if (path && match && match->is_string() && match->get_ref<const std::string&>() == "partial") {
      std::size_t shortest = std::string::npos;
      for (std::size_t j = 0; j < items.size(); ++j) {
        const std::string* above = j == i ? nullptr : folder_path(items[j]);
        if (!above || path->size() <= above->size() || path->compare(0, above->size(), *above) != 0 ||
            (*path)[above->size()] != '/') {
          continue;
        }
        if (above->size() < shortest) {
          shortest = above->size();
          pair = j;
        }
      }
    }
    pairs.push_back(pair);
  }
  return pairs;
}

}  // namespace zelkor::mcp::catalog
