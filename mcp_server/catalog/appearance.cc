#include "mcp_server/catalog/appearance.h"

#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp::catalog {
namespace {

using nlohmann::json;

std::string TextOf(const json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t IntegerOf(const json& row, const char* key) {
  if (!row.is_object()) return 0;
  auto it = row.find(key);
  if (it == row.end()) return 0;
  return JsonInt64(*it).value_or(0);
}

}  // namespace

std::optional<Appearance> AppearanceReader::Next() {
  while (next_ < rows_.size()) {
    const json& row = rows_[next_++];
    std::string asset = TextOf(row, "asset");
    if (!visible_.contains(asset)) continue;
    return Appearance{std::move(asset), IntegerOf(row, "person"), TextOf(row, "via"), IntegerOf(row, "start"),
                      IntegerOf(row, "end")};
  }
  return std::nullopt;
}

}  // namespace zelkor::mcp::catalog
