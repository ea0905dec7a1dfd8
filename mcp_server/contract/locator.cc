#include "mcp_server/contract/locator.h"

#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp::contract {

using nlohmann::json;

json ContentLocator::ToJson() const {
  json out = json::object();
  if (file_id) out["file_id"] = *file_id;
  out["start_ms"] = start_ms;
  out["end_ms"] = end_ms;
  if (person_id) out["person_id"] = *person_id;
  if (match_basis) out["match_basis"] = *match_basis;
  return out;
}

std::optional<ContentLocator> ContentLocator::FromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ContentLocator out;
  // Reads an integer member; `nullable` members take null as absent.
  auto integer = [&](const char* key, bool nullable, auto assign) -> bool {
    auto it = value.find(key);
    if (it == value.end() || (nullable && it->is_null())) return true;
    auto v = JsonInt64(*it);
    if (!v) return false;
    assign(*v);
    return true;
  };
  if (!integer("file_id", true, [&](std::int64_t v) { out.file_id = v; })) return std::nullopt;
  if (!integer("start_ms", false, [&](std::int64_t v) { out.start_ms = v; })) return std::nullopt;
  if (!integer("end_ms", false, [&](std::int64_t v) { out.end_ms = v; })) return std::nullopt;
  if (!integer("person_id", true, [&](std::int64_t v) { out.person_id = v; })) return std::nullopt;
  if (auto it = value.find("match_basis"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.match_basis = it->get<std::string>();
  }
  return out;
}

}  // namespace zelkor::mcp::contract
