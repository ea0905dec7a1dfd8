// Content references: short opaque tokens for a place in one layer of one asset's saved
// analysis, reused for the same content at the same place.
#include "mcp_server/common/canonical_json.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/state/state_store.h"

namespace zelkor::mcp::state {
namespace {

constexpr std::int64_t kMaxRefs = 100000;

}  // namespace

std::string StateStore::create_ref(const std::string& library_id, const std::string& asset_id,
                                   const std::string& layer, const nlohmann::json& locator,
                                   const std::string& content_hash) {
  if (asset_id.empty() || layer.empty() || content_hash.empty()) {
    throw Error::InvalidArgument("ref requires asset, layer and content hash");
  }
  std::string locator_text = CanonicalJson(locator);
  Statement existing = db_.Prepare(
      "SELECT ref FROM refs WHERE library_id=?1 AND asset_id=?2 AND layer=?3 AND content_hash=?4 AND locator=?5 "
      "LIMIT 1");
  existing.Bind(1, std::string_view(library_id))
      .Bind(2, std::string_view(asset_id))
      .Bind(3, std::string_view(layer))
      .Bind(4, std::string_view(content_hash))
      .Bind(5, std::string_view(locator_text));
  if (existing.Step()) return existing.Text(0);

  if (db_.QueryInt("SELECT count(*) FROM refs") >= kMaxRefs) {
    throw Error::Temporary(
        "The reference store reached its limit. Export or reset development state before creating more "
        "references.");
  }
  std::string token = "r_" + RandomUuidHex();
  db_.Prepare("INSERT INTO refs VALUES (?1,?2,?3,?4,?5,?6)")
      .Bind(1, std::string_view(token))
      .Bind(2, std::string_view(library_id))
      .Bind(3, std::string_view(asset_id))
      .Bind(4, std::string_view(layer))
      .Bind(5, std::string_view(locator_text))
      .Bind(6, std::string_view(content_hash))
      .Run();
  return token;
}

std::optional<StoredRef> StateStore::read_ref(const std::string& library_id, const std::string& token) {
  Statement row = db_.Prepare("SELECT asset_id,layer,locator,content_hash FROM refs WHERE library_id=?1 AND ref=?2");
  row.Bind(1, std::string_view(library_id)).Bind(2, std::string_view(token));
  if (!row.Step()) return std::nullopt;
  return StoredRef{token, library_id, row.Text(0), row.Text(1), ParseStrictJson(row.Text(2)), row.Text(3)};
}

}  // namespace zelkor::mcp::state
