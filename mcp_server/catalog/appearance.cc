#include "mcp_server/catalog/appearance.h"

#include "mcp_server/catalog/row_values.h"

namespace zelkor::mcp::catalog {

std::optional<Appearance> AppearanceReader::Next() {
  while (next_ < rows_.size()) {
    const nlohmann::json& entry = rows_[next_++];
    std::string asset = row::Text(entry, "asset");
    if (!visible_.contains(asset)) continue;
    return Appearance{std::move(asset), row::Integer(entry, "person"), row::Text(entry, "via"),
                      row::Integer(entry, "start"), row::Integer(entry, "end")};
  }
  return std::nullopt;
}

}  // namespace zelkor::mcp::catalog
