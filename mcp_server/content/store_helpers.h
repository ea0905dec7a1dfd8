// Small pieces the content provider uses while it reads saved analysis: table probes and the
// two fixed errors.
#pragma once

#include <string>

#include "mcp_server/common/error.h"
#include "mcp_server/state/sqlite_db.h"

namespace zelkor::mcp::content {

// Whether a table of that name exists.
bool table_exists(state::Database& db, const std::string& name);
// Whether the image store is sharded ("cross_shard_metadata" exists).
bool visual_index_has_shards(state::Database& db);
inline bool visual_index_has_table(state::Database& db, const std::string& name) { return table_exists(db, name); }

// unsupported_capability "Index requires numeric asset IDs".
Error numeric_asset_id_required();
// Any failure to read a saved JSON artifact, as one retryable error; the cause is dropped.
Error artifact_unreadable();

}  // namespace zelkor::mcp::content
