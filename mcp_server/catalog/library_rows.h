// Library rows (JSON objects made by SQLite's json_object) turned into catalog records, and the
// pairing of partially matched folders in a collection listing. Nothing here fails on a row of
// an unexpected shape: missing or mistyped values fall back to empty texts and 0.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/catalog/catalog.h"

namespace zelkor::mcp::catalog {

// One "collection" record per row, in row order: "col_<id>", the row's name.
std::vector<Collection> parse_collection_row(std::vector<nlohmann::json> rows);

// The text paths of the folder rows whose "deleted" is present and not null, in row order.
std::vector<std::string_view> deleted_folder_paths(const std::vector<nlohmann::json>& rows);

// The person rows that some appearance names, as `Person` records with their aliases, in row
// order.
std::vector<Person> parse_person_rows(const std::vector<nlohmann::json>& rows, const std::vector<Appearance>& links,
                                      const std::vector<nlohmann::json>& alias_rows);

// The "alias" texts of the alias rows whose "person" text equals `legacy_id` (none for an empty
// id), in row order.
std::vector<std::string> aliases_of(const std::vector<nlohmann::json>& alias_rows, std::string_view legacy_id);

// For each listed item of a collection listing: a partially matched folder is paired with the
// position of the listed folder with the shortest path strictly above it; everything else with
// none. Throws the budget's error from execution::checkpoint, checked before each item.
std::vector<std::optional<std::size_t>> pair_partial_folders(const std::vector<nlohmann::json>& items);

}  // namespace zelkor::mcp::catalog
