// One saved analysis of one asset, as the content provider returns it: a status, a source, the
// timed sentences and a small JSON value for what is not a sentence. Layers never change once
// built. A layer's content hash, over a fixed JSON form, lets a later request prove that the
// content it refers to did not change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/content/sentence.h"

namespace zelkor::mcp::catalog {
class Catalog;
struct FileRecord;
}  // namespace zelkor::mcp::catalog
namespace zelkor::mcp::state {
class StateStore;
}

namespace zelkor::mcp::content {

struct Layer {
  std::string status;  // "ready", "processing", "failed", "not_supported"
  std::string source;  // "model_generated", "asr", "metadata", "detector"
  std::vector<Sentence> sentences;  // ascending start; empty unless ready
  nlohmann::json raw;               // null unless the layer carries more

  // An empty layer with `status` and the source its layer name implies.
  static Layer of_status(std::string status, std::string_view layer_name);

  // 64 lower-case hex digits of SHA-256 over the layer's JSON form.
  std::string hash() const;

  // The sentences overlapping [start, end) (an instant counts when it lies in it); frame
  // positions of an image-embedding layer only when they equal the range exactly.
  std::vector<const Sentence*> sentences_within(std::int64_t start, std::int64_t end) const;
  // The same, copied into a new layer.
  Layer within(std::int64_t start, std::int64_t end) const;
};

// The hash of a layer's status, source and raw with only the given sentences.
std::string content_hash(const Layer& layer, const std::vector<const Sentence*>& sentences);

// The stored reference to [start, max(end, start + 1)) of the layer, made (or found) in the state
// store under `library_id`. Throws the store's errors.
std::string make_refs(state::StateStore& store, const std::string& library_id, const catalog::FileRecord& asset,
                      const std::string& layer_name, const Layer& layer, std::int64_t start, std::int64_t end);

}  // namespace zelkor::mcp::content

namespace zelkor::mcp::read {

// The speaker object a result item shows for a sentence: the one person whose speaking clip in
// the asset covers the whole sentence, else an anonymous "Speaker <n>".
nlohmann::json speaker_entry(const catalog::Catalog& catalog, std::string_view asset_id,
                             const content::Sentence& sentence, bool return_names);

}  // namespace zelkor::mcp::read
