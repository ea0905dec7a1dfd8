#include "mcp_server/catalog/evidence.h"


#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/text.h"
#include "mcp_server/content/layer.h"

namespace zelkor::mcp::evidence {

std::string ContentKey::text() const { return asset_id + ":" + std::to_string(file_id) + ":" + layer; }

ContentKey ContentKey::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts.size() != 3 || parts[0].empty() || parts[2].empty()) throw Error::ScopeChanged();
  const auto file_id = ParseSignedDecimal(parts[1]);
  if (!file_id) throw Error::ScopeChanged();
  ContentKey key;
  key.file_id = *file_id;
  key.asset_id = std::string(parts[0]);
  key.layer = std::string(parts[2]);
  return key;
}

nlohmann::json canonical_query(const CallGuards& guards, nlohmann::json arguments) {
  if (!arguments.is_object()) throw Error::InvalidArgument("Use the documented parameter types and fields.");
  if (!guards.content.empty()) arguments["_content_guards"] = guards.content;
  if (guards.speaker_assets) arguments["_speaker_assets"] = *guards.speaker_assets;
  if (guards.speaker_guard) arguments["_speaker_guard"] = *guards.speaker_guard;
  return arguments;
}

}  // namespace zelkor::mcp::evidence

namespace zelkor::mcp::content {

void layer_guard(evidence::ContentGuards& guards, const catalog::FileRecord& file, const std::string& layer_name,
                 const Layer& layer) {
  const std::string key = evidence::ContentKey{file.id, file.file_id, layer_name}.text();
  if (!guards.contains(key)) guards.emplace(key, layer.hash());
}

}  // namespace zelkor::mcp::content
