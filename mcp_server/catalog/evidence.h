// The evidence that travels with a search result so that a later read can tell whether it still
// holds: content keys naming one saved layer of one file, the guard map from those keys to the
// layers' hashes, and the canonical query object that stores the request with its guards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::mcp::catalog {
struct FileRecord;
}
namespace zelkor::mcp::content {
struct Layer;
}

namespace zelkor::mcp::evidence {

struct ContentKey {
  std::string asset_id;
  std::int64_t file_id = 0;
  std::string layer;

  // "<asset>:<file id>:<layer>".
  std::string text() const;
  // Throws Error::ScopeChanged for anything but three parts: a nonempty asset id, a signed
  // 64-bit decimal file id (optional sign) and a nonempty layer.
  static ContentKey parse(std::string_view text);
};

// Content-key text → layer hash, in key order; the first record of a key stays.
using ContentGuards = std::map<std::string, std::string>;

struct CallGuards {
  ContentGuards content;
  std::optional<std::vector<std::string>> speaker_assets;  // file id texts, sorted, unique
  std::optional<std::string> speaker_guard;                 // signature of the speaker catalog
};

// The argument object with "_content_guards" (when any), "_speaker_assets" and
// "_speaker_guard" (when present) put in. Throws Error::InvalidArgument "Use the documented
// parameter types and fields." when `arguments` is not an object.
nlohmann::json canonical_query(const CallGuards& guards, nlohmann::json arguments);

}  // namespace zelkor::mcp::evidence

namespace zelkor::mcp::content {

// Records the hash of `layer` under the key of (file, layer name) unless the key is recorded.
void layer_guard(evidence::ContentGuards& guards, const catalog::FileRecord& file, const std::string& layer_name,
                 const Layer& layer);

}  // namespace zelkor::mcp::content
