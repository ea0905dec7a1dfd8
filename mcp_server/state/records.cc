// The audit trail of tool calls and the cache of legacy transcript exports.
#include "mcp_server/common/canonical_json.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/state/state_store.h"

namespace zelkor::mcp::state {
namespace {

constexpr std::size_t kMaxExportBytes = 8388608;  // 8 MiB

}  // namespace

void StateStore::audit(const std::string& tool, const std::vector<std::string>& asset_ids,
                       const std::optional<std::string>& error_code) {
  db_.Prepare("INSERT INTO audit(at,tool,asset_ids,error_code) VALUES(?1,?2,?3,?4)")
      .Bind(1, UnixNow())
      .Bind(2, std::string_view(tool))
      .Bind(3, std::string_view(CanonicalJson(nlohmann::json(asset_ids))))
      .Bind(4, error_code)
      .Run();
  db_.Exec("DELETE FROM audit WHERE id <= (SELECT coalesce(max(id),0)-10000 FROM audit)");
}

std::optional<LegacyExport> StateStore::load_export(const std::string& library_id, const std::string& asset_id) {
  Statement row = db_.Prepare("SELECT guard,body FROM legacy_exports WHERE library_id=?1 AND asset_id=?2");
  row.Bind(1, std::string_view(library_id)).Bind(2, std::string_view(asset_id));
  if (!row.Step()) return std::nullopt;
  return LegacyExport{row.Text(0), ParseStrictJson(row.Text(1))};
}

void StateStore::save_export(const std::string& library_id, const std::string& asset_id, const std::string& guard,
                             const nlohmann::json& body) {
  std::string text = CanonicalJson(body);
  if (text.size() > kMaxExportBytes) throw Error::Temporary("Transcript cache exceeds 8 MiB");
  db_.Prepare("INSERT OR REPLACE INTO legacy_exports VALUES(?1,?2,?3,?4,?5)")
      .Bind(1, std::string_view(library_id))
      .Bind(2, std::string_view(asset_id))
      .Bind(3, std::string_view(guard))
      .Bind(4, std::string_view(text))
      .Bind(5, UnixNow())
      .Run();
  db_.Exec(
      "DELETE FROM legacy_exports WHERE rowid NOT IN (SELECT rowid FROM legacy_exports ORDER BY updated_at "
      "DESC,rowid DESC LIMIT 16)");
}

void StateStore::delete_export(const std::string& library_id, const std::string& asset_id) {
  db_.Prepare("DELETE FROM legacy_exports WHERE library_id=?1 AND asset_id=?2")
      .Bind(1, std::string_view(library_id))
      .Bind(2, std::string_view(asset_id))
      .Run();
}

void export_legacy_transcript(StateStore& store, const std::string& library_id, std::uint64_t asset_id,
                              const nlohmann::json& body, const std::string& guard,
                              const std::function<std::string()>& current_guard) {
  if (current_guard() != guard) throw Error::Temporary("Transcript changed during export; retry");
  store.save_export(library_id, std::to_string(asset_id), guard, body);
}

}  // namespace zelkor::mcp::state
