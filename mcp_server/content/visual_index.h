// The positions at which the engine's image store holds image embeddings of an asset, as the
// "visual_embedding" layer. The store may split its frame table into numbered shards; all of
// them are read from one snapshot, and neither database is ever written.
#pragma once

#include "mcp_server/content/layer.h"

namespace zelkor::mcp::config {
struct ValidatedConfig;
}
namespace zelkor::mcp::catalog {
struct FileRecord;
}

namespace zelkor::mcp::visual_index {

inline constexpr const char* kImageStore = "zelkor_data/backend/sqlite/_cross.db";

// A ready layer of the distinct (start, end) frames in order, raw {"provider":
// "visual_embedding", "hash": md5}; a "not_supported" layer when there are none, no hash, no
// store, or the asset is neither image nor video. Throws Error::Permission when the store leaves
// the data root, Error::Temporary past 256 shards or 5000 frames, database and I/O errors.
content::Layer load_frames(const config::ValidatedConfig& config, const catalog::FileRecord& asset);

}  // namespace zelkor::mcp::visual_index
