#include "mcp_server/content/visual_index.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/saved_files.h"
#include "mcp_server/content/store_helpers.h"
#include "mcp_server/execution/execution.h"

namespace zelkor::mcp::visual_index {
namespace {

constexpr std::size_t kShardBudget = 256;
constexpr std::size_t kFrameBudget = 5000;

// "video_frames" or "video_frames_" and digits: the only names put into a query's text.
bool IsFrameTable(const std::string& name) {
  static const std::string kBase = "video_frames";
  if (name == kBase) return true;
  if (name.size() <= kBase.size() + 1 || name.compare(0, kBase.size() + 1, kBase + "_") != 0) return false;
  for (size_t i = kBase.size() + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The column as an integer; another type is a database error.
std::int64_t IntegerColumn(state::Statement& s, int column) {
  if (!s.IsInteger(column)) throw Error::Sqlite("frame position is not an integer");
  return s.Int64(column);
}

}  // namespace

content::Layer load_frames(const config::ValidatedConfig& config, const catalog::FileRecord& asset) {
  state::Database library = state::Database::OpenReadOnly(config.library_db);
  content::Layer fallback = content::Layer::of_status("not_supported", "visual");
  if (asset.media_type != "image" && asset.media_type != "video") return fallback;
  const auto store_path = content::resolve_under_data_root(config.zelkor_data_root, kImageStore,
                                                           "Visual index leaves the Zelkor data root.");
  if (!store_path) return fallback;

  std::string hash;
  {
    state::Statement s = library.Prepare("SELECT md5 FROM asset WHERE id=?1 AND deleted_at IS NULL");
    s.Bind(1, std::string_view(asset.id));
    if (!s.Step() || s.IsNull(0)) return fallback;
    if (!s.IsText(0)) throw Error::Sqlite("asset md5 is not text");
    hash = s.Text(0);
  }
  if (hash.empty()) return fallback;

  state::Database store = state::Database::OpenReadOnly(*store_path);
  std::set<std::pair<std::int64_t, std::int64_t>> frames;
  try {
    store.Exec("BEGIN DEFERRED");
    std::vector<std::string> tables;
    if (content::visual_index_has_shards(store)) {
      state::Statement s = store.Prepare(
          "SELECT table_name FROM cross_shard_metadata WHERE deleted_at IS NULL ORDER BY shard_index LIMIT 257");
      while (s.Step()) {
        if (!s.IsText(0)) throw Error::Sqlite("shard table name is not text");
        tables.push_back(s.Text(0));
      }
      if (tables.size() > kShardBudget) throw Error::Temporary("Visual index exceeds the shard read budget");
    } else {
      tables.push_back("video_frames");
    }
    for (const std::string& table : tables) {
      if (!IsFrameTable(table) || !content::visual_index_has_table(store, table)) continue;
      state::Statement s = store.Prepare("SELECT DISTINCT start,end FROM " + table +
                                         " WHERE file_hashcode=?1 AND deleted_at IS NULL AND status=2 AND start>=0 "
                                         "AND end>start ORDER BY start,end LIMIT 5001");
      s.Bind(1, std::string_view(hash));
      while (s.Step()) {
        execution::checkpoint();
        frames.emplace(IntegerColumn(s, 0), IntegerColumn(s, 1));
        if (frames.size() > kFrameBudget) throw Error::Temporary("Visual index exceeds the per-file frame budget");
      }
    }
  } catch (...) {
    store.RollbackQuietly();
    throw;
  }
  store.RollbackQuietly();
  if (frames.empty()) return fallback;
  content::Layer layer = std::move(fallback);
  layer.status = "ready";
  for (const auto& [start, end] : frames) layer.sentences.push_back(content::Sentence{"", {}, start, end, -1});
  layer.raw = {{"provider", "visual_embedding"}, {"hash", hash}};
  return layer;
}

}  // namespace zelkor::mcp::visual_index
