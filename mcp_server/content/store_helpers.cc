#include "mcp_server/content/store_helpers.h"

namespace zelkor::mcp::content {

bool table_exists(state::Database& db, const std::string& name) {
  state::Statement s = db.Prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)");
  s.Bind(1, std::string_view(name));
  return s.Step() && s.Int64(0) != 0;
}

bool visual_index_has_shards(state::Database& db) {
  return db.QueryInt("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='cross_shard_metadata')") != 0;
}

Error numeric_asset_id_required() { return Error::Unsupported("Index requires numeric asset IDs"); }

Error artifact_unreadable() {
  return Error::Temporary("Zelkor is updating an analysis artifact or it is invalid. Retry after the save completes.");
}

}  // namespace zelkor::mcp::content
