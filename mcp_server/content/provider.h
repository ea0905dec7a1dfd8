// The saved analysis of one asset, found where it lives and read within the call's budget: the
// user's edited transcript, the desktop application's earlier task files, the library's
// full-text index, the engine's image store, or the workflow center's node outputs. A layer
// comes back "ready" with its sentences, or empty with the reason ("processing", "failed",
// "not_supported"). The provider only reads, and serves one tool call on one thread; its caches
// keep successful results for the rest of that call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp_server/backend/runtime.h"
#include "mcp_server/content/layer.h"

namespace zelkor::mcp::config {
struct ValidatedConfig;
}
namespace zelkor::mcp::catalog {
struct FileRecord;
}

namespace zelkor::mcp::content {

class ContentProvider {
 public:
  explicit ContentProvider(const config::ValidatedConfig& config) : config_(config) {}

  // One layer ("transcript", "text", "summary", "visual", "visual_embedding", ...) of the asset.
  // Throws the errors of the sources it reads (see saved_files.h, visual_index.h), Error::
  // InvalidArgument "Unknown content layer", and Error::Temporary for a center result it cannot
  // read.
  Layer load(const catalog::FileRecord& asset, const std::string& layer_name);

  // A document under the data root, or nothing when the file does not exist.
  std::optional<nlohmann::json> read_json(const std::string& relative);

  // The language of the asset's saved legacy recognition result, if any.
  std::optional<std::string> saved_transcript_language(const catalog::FileRecord& asset);
  std::optional<std::string> cached_transcript_language(const catalog::FileRecord& asset);

  // The desktop application's ownership state of the asset's analysis, if recorded.
  std::optional<std::string> legacy_state(const std::string& asset_id);
  // (task id, status) of the asset's task of `type`: the given id, else the best one.
  std::optional<std::pair<std::int64_t, std::string>> find_task(const std::string& asset_id, const std::string& type,
                                                                std::optional<std::int64_t> task_id);
  Layer load_legacy(const catalog::FileRecord& asset, const std::string& layer_name);

 private:
  friend std::shared_ptr<const Layer> load_layers(ContentProvider&, const catalog::FileRecord&, const std::string&);
  std::optional<Layer> read_visual_index(const catalog::FileRecord& asset);
  Layer load_from_center(const catalog::FileRecord& asset, const std::string& layer_name);

  const config::ValidatedConfig& config_;
  backend::RuntimeSlot runtime_;
  std::map<std::tuple<std::string, std::int64_t, std::string>, std::shared_ptr<const Layer>> layers_;
  std::map<std::pair<std::string, std::int64_t>, std::optional<std::string>> languages_;
};

// `ContentProvider::load` behind the provider's layer cache: one load per asset and layer in a
// call, failures not cached. The budget is checked also on a hit.
std::shared_ptr<const Layer> load_layers(ContentProvider& provider, const catalog::FileRecord& asset,
                                         const std::string& layer_name);

// "<policy revision>:<catalog signature>:<file id>:<transcript hash>" of the asset's ready
// transcript. Throws Error::NotInLibrary when the asset is not in scope or its transcript is not
// ready.
std::string transcript_guard(const config::ValidatedConfig& config, std::int64_t asset_id);

}  // namespace zelkor::mcp::content
