#include "mcp_server/content/provider.h"


#include "engine/internal/ftstokenizer/prepare.h"
#include "mcp_server/backend/backend.h"
#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/text.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/metadata.h"
#include "mcp_server/content/normalize.h"
#include "mcp_server/content/saved_files.h"
#include "mcp_server/content/store_helpers.h"
#include "mcp_server/content/visual_index.h"
#include "mcp_server/execution/execution.h"
#include "mcp_server/policy/policy.h"

namespace zelkor::mcp::content {
namespace {

using nlohmann::json;

constexpr std::size_t kIndexSentenceBudget = 5000;

// Center result codes of a saved output request.
enum : std::int32_t { kOutputOk = 1, kAssetNotFound = 2, kNodeNotFound = 3, kNodeNotComplete = 4, kOutputGced = 5 };

const std::vector<const char*>& NodeTypes(const std::string& layer) {
  static const std::map<std::string, std::vector<const char*>> nodes = {
      {"text", {"align_segments"}},
      {"summary", {"whole_summary"}},
      {"visual", {"vlm"}},
      {"transcript", {"resolve_transcript", "asr"}},
  };
  static const std::vector<const char*> none;
  auto it = nodes.find(layer);
  return it == nodes.end() ? none : it->second;
}

std::string TaskStatusWord(const std::string& status) {
  if (status == "error" || status == "canceled") return "failed";
  return "processing";
}


}  // namespace

std::optional<json> ContentProvider::read_json(const std::string& relative) {
  return read_saved_json(config_.zelkor_data_root, relative);
}

std::optional<std::string> ContentProvider::legacy_state(const std::string& asset_id) {
  state::Database db = state::Database::OpenReadOnly(config_.library_db);
  if (!table_exists(db, "nvk_legacy_asset_compat")) return std::nullopt;
  state::Statement s = db.Prepare("SELECT state FROM nvk_legacy_asset_compat WHERE asset_id=?1");
  s.Bind(1, std::string_view(asset_id));
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

std::optional<std::pair<std::int64_t, std::string>> ContentProvider::find_task(const std::string& asset_id,
                                                                               const std::string& type,
                                                                               std::optional<std::int64_t> task_id) {
  state::Database db = state::Database::OpenReadOnly(config_.library_db);
  if (!table_exists(db, "task")) return std::nullopt;
  state::Statement s =
      task_id ? db.Prepare("SELECT id,status FROM task WHERE id=?1 AND assetId=?2 AND type=?3 AND deleted_at IS NULL")
              : db.Prepare("SELECT id,status FROM task WHERE assetId=?1 AND type=?2 AND deleted_at IS NULL ORDER BY "
                           "CASE WHEN status='done' THEN 0 ELSE 1 END,completed_at DESC,created_at DESC,id DESC LIMIT 1");
  int next = 1;
  if (task_id) s.Bind(next++, *task_id);
  s.Bind(next++, std::string_view(asset_id));
  s.Bind(next, std::string_view(type));
  if (!s.Step()) return std::nullopt;
  if (!s.IsInteger(0) || !s.IsText(1)) throw Error::Sqlite("task row has unexpected column types");
  return std::make_pair(s.Int64(0), s.Text(1));
}

Layer ContentProvider::load_legacy(const catalog::FileRecord& asset, const std::string& layer_name) {
  std::vector<std::pair<const char*, const char*>> attempts;
  if (layer_name == "summary") attempts = {{"ai-summarize", "zelkor_data/task/ai_summarize/results"}};
  if (layer_name == "text") attempts = {{"segmentation", "zelkor_data/task/segmentation/results"}};
  if (layer_name == "transcript") {
    attempts = {{"asr-correction", "zelkor_data/task/asr_correction/results"}, {"asr", "zelkor_data/asr_result"}};
  }
  for (const auto& [type, folder] : attempts) {
    const auto task = find_task(asset.id, type, std::string(type) == "asr" ? asset.asr_task : std::nullopt);
    if (!task) continue;
    if (task->second != "done") return Layer::of_status(TaskStatusWord(task->second), layer_name);
    auto document = read_json(std::string(folder) + "/" + std::to_string(task->first) + ".json");
    if (!document) return Layer::of_status("failed", layer_name);
    return normalize(std::move(*document), layer_name);
  }
  return Layer::of_status("not_supported", layer_name);
}

std::optional<Layer> ContentProvider::read_visual_index(const catalog::FileRecord& asset) {
  state::Database db = state::Database::OpenReadOnly(config_.library_db);
  if (db.QueryInt("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='index_record_fts')") == 0) return std::nullopt;
  // The index is an FTS5 table over our tokenizer: the connection needs the program's own build
  // of it (never a path the library names) before the table can be read.
  engine::ftstokenizer::PrepareConnection(db.handle());
  const auto record = ParseSignedDecimal(asset.id);
  if (!record) throw numeric_asset_id_required();
  state::Statement s = db.Prepare(
      "SELECT start,end,content FROM index_record_fts WHERE recordId=?1 AND type=7 AND contentType='Description' "
      "ORDER BY start,end,pos,rowid LIMIT 5001");
  s.Bind(1, *record);
  Layer layer = Layer::of_status("ready", "visual");
  layer.raw = {{"provider", "indexed_visual"}};
  std::size_t bytes = 0;
  while (s.Step()) {
    execution::checkpoint();
    if (!s.IsInteger(0) || !s.IsInteger(1) || !s.IsText(2)) throw Error::Sqlite("index row has unexpected column types");
    const std::int64_t start = s.Int64(0), end = s.Int64(1);
    std::string content = s.Text(2);
    bytes += content.size();
    if (layer.sentences.size() >= kIndexSentenceBudget || bytes > kArtifactBudget) {
      throw Error::Temporary("Visual index exceeds the read budget");
    }
    if (start < 0 || end < start) throw Error::Unsupported("Invalid indexed visual positions");
    if (TrimUnicodeWhitespace(content).empty()) continue;
    layer.sentences.push_back(Sentence{std::move(content), {}, start, end, -1});
  }
  if (layer.sentences.empty()) return std::nullopt;
  return layer;
}

Layer ContentProvider::load_from_center(const catalog::FileRecord& asset, const std::string& layer_name) {
  const std::string center = config_.nvk_address();
  const auto& nodes = NodeTypes(layer_name);
  if (nodes.empty()) throw Error::InvalidArgument("Unknown content layer");
  for (const char* node : nodes) {
    execution::checkpoint();
    const backend::TaskOutput output = backend::Backend::task_output_by_asset(runtime_, center, asset.id, node);
    switch (output.result) {
      case kOutputOk: {
        json document = json::parse(output.output_json, nullptr, false);
        if (document.is_discarded()) throw backend::saved_output_error();
        return normalize(std::move(document), layer_name);
      }
      case kAssetNotFound:
      case kNodeNotFound:
        continue;
      case kNodeNotComplete:
        return Layer::of_status("processing", layer_name);
      case kOutputGced:
        return Layer::of_status("failed", layer_name);
      default:
        throw Error::Temporary("NVK could not determine the saved output state. Retry later.");
    }
  }
  return Layer::of_status("not_supported", layer_name);
}

Layer ContentProvider::load(const catalog::FileRecord& asset, const std::string& layer_name) {
  execution::checkpoint();
  const std::string& type = asset.media_type;
  if (layer_name == "text" && type != "document" && type != "text") return Layer::of_status("not_supported", layer_name);
  if (layer_name == "transcript" && type != "video" && type != "audio") {
    return Layer::of_status("not_supported", layer_name);
  }
  if (layer_name == "visual") {
    if (type != "video" && type != "image") return Layer::of_status("not_supported", layer_name);
    if (auto indexed = read_visual_index(asset)) return std::move(*indexed);
  }
  if (layer_name == "visual_embedding") return visual_index::load_frames(config_, asset);

  const auto state = legacy_state(asset.id);
  if (state && *state != "nvk_owned" && *state != "nvk_submitted" && *state != "legacy_completed") {
    const bool failed = *state == "legacy_corrupted" || *state == "reprocess_blocked";
    return Layer::of_status(failed ? "failed" : "processing", layer_name);
  }
  if (layer_name == "transcript" && asset.asr_task) {
    if (find_task(asset.id, "asr", asset.asr_task)) {
      const std::string edited = "zelkor_data/transcription/transcription_edited/" + std::to_string(asset.file_id) +
                                 "_" + std::to_string(*asset.asr_task) + ".json";
      if (auto document = read_json(edited)) return normalize(std::move(*document), layer_name);
    }
  }
  if (state == "legacy_completed") return load_legacy(asset, layer_name);
  return load_from_center(asset, layer_name);
}

std::optional<std::string> ContentProvider::saved_transcript_language(const catalog::FileRecord& asset) {
  if (asset.media_type != "audio" && asset.media_type != "video") return std::nullopt;
  if (legacy_state(asset.id) != "legacy_completed") return std::nullopt;
  const auto task = find_task(asset.id, "asr", asset.asr_task);
  if (!task || task->second != "done") return std::nullopt;
  auto document = read_json("zelkor_data/asr_result/" + std::to_string(task->first) + ".json");
  if (!document) return std::nullopt;
  return metadata::transcript_language(*document);
}

std::optional<std::string> ContentProvider::cached_transcript_language(const catalog::FileRecord& asset) {
  const auto key = std::make_pair(asset.id, asset.file_id);
  if (auto it = languages_.find(key); it != languages_.end()) return it->second;
  auto language = saved_transcript_language(asset);
  languages_.emplace(key, language);
  return language;
}

std::shared_ptr<const Layer> load_layers(ContentProvider& provider, const catalog::FileRecord& asset,
                                         const std::string& layer_name) {
  execution::checkpoint();
  const auto key = std::make_tuple(asset.id, asset.file_id, layer_name);
  if (auto it = provider.layers_.find(key); it != provider.layers_.end()) return it->second;
  auto layer = std::make_shared<const Layer>(provider.load(asset, layer_name));
  provider.layers_.emplace(key, layer);
  return layer;
}

std::string transcript_guard(const config::ValidatedConfig& config, std::int64_t asset_id) {
  const policy::Policy policy = policy::Policy::Load(config.policy_file);
  const std::string id = std::to_string(asset_id);
  const catalog::Catalog catalog = catalog::Catalog::load_scoped(config, policy, catalog::PeopleScope::Assets({id}));
  const catalog::FileRecord* record = nullptr;
  for (const catalog::FileRecord& f : catalog.files) {
    if (f.id == id) record = &f;
  }
  if (record == nullptr) throw Error::NotInLibrary();
  ContentProvider provider(config);
  const Layer transcript = provider.load(*record, "transcript");
  if (transcript.status != "ready") throw Error::NotInLibrary();
  return std::to_string(policy.Revision()) + ":" + catalog.signature() + ":" + std::to_string(record->file_id) + ":" +
         transcript.hash();
}

}  // namespace zelkor::mcp::content
