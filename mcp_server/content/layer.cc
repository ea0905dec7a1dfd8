#include "mcp_server/content/layer.h"

#include <algorithm>
#include <set>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/ordered_object_writer.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/sha256.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/state/state_store.h"

namespace zelkor::mcp::content {
namespace {

using nlohmann::json;

bool IsFrameLayer(const json& raw) {
  if (!raw.is_object()) return false;
  auto provider = raw.find("provider");
  return provider != raw.end() && provider->is_string() && provider->get_ref<const std::string&>() == "visual_embedding";
}

}  // namespace

Layer Layer::of_status(std::string status, std::string_view layer_name) {
  Layer layer;
  layer.status = std::move(status);
  layer.source = layer_name == "visual" || layer_name == "summary" ? "model_generated"
                 : layer_name == "transcript"                      ? "asr"
                                                                   : "metadata";
  return layer;
}

std::string content_hash(const Layer& layer, const std::vector<const Sentence*>& sentences) {
  std::string text;
  text.reserve(128);
  {
    OrderedObjectWriter top(text);
    top.Text("status", layer.status).Text("source", layer.source);
    top.Raw("sentences", OrderedArray(sentences, [](std::string& out, const Sentence* s) {
      OrderedObjectWriter(out)
          .Integer("start_ms", s->start_ms)
          .Integer("end_ms", s->end_ms)
          .Text("text", s->text)
          .Integer("speaker", s->speaker)
          .Raw("words", OrderedArray(s->words, [](std::string& words, const json& w) { words += CanonicalJson(w); }));
    }));
    top.Json("raw", layer.raw);
  }
  const auto digest = Sha256(text);
  return HexLower(digest.data(), digest.size());
}

std::string Layer::hash() const {
  std::vector<const Sentence*> all;
  all.reserve(sentences.size());
  for (const Sentence& s : sentences) all.push_back(&s);
  return content_hash(*this, all);
}

std::vector<const Sentence*> Layer::sentences_within(std::int64_t start, std::int64_t end) const {
  std::vector<const Sentence*> out;
  const bool frames = IsFrameLayer(raw);
  for (const Sentence& s : sentences) {
    const bool selected = frames ? s.start_ms == start && s.end_ms == end
                                 : s.start_ms < end && (s.end_ms > start || (s.start_ms == s.end_ms && s.start_ms >= start));
    if (selected) out.push_back(&s);
  }
  return out;
}

Layer Layer::within(std::int64_t start, std::int64_t end) const {
  Layer out;
  out.status = status;
  out.source = source;
  out.raw = raw;
  for (const Sentence* s : sentences_within(start, end)) out.sentences.push_back(*s);
  return out;
}

std::string make_refs(state::StateStore& store, const std::string& library_id, const catalog::FileRecord& asset,
                      const std::string& layer_name, const Layer& layer, std::int64_t start, std::int64_t end) {
  std::optional<std::int64_t> person;
  if (layer.source == "detector" && layer.raw.is_object()) {
    if (auto it = layer.raw.find("person"); it != layer.raw.end()) person = JsonInt64(*it);
  }
  const bool frames = IsFrameLayer(layer.raw);
  end = std::max(end, start + 1);
  const std::string hash = content_hash(layer, layer.sentences_within(start, end));
  json locator = {{"file_id", asset.file_id}, {"start_ms", start}, {"end_ms", end}};
  if (person) locator["person_id"] = *person;
  if (frames) locator["match_basis"] = "image_embedding";
  return store.create_ref(library_id, asset.id, layer_name, locator, hash);
}

}  // namespace zelkor::mcp::content

namespace zelkor::mcp::read {

nlohmann::json speaker_entry(const catalog::Catalog& catalog, std::string_view asset_id,
                             const content::Sentence& sentence, bool return_names) {
  std::set<std::int64_t> covering;
  for (const catalog::Appearance& a : catalog.links) {
    if (a.asset == asset_id && a.via == "speaks" && a.start <= sentence.start_ms && a.end >= sentence.end_ms) {
      covering.insert(a.person);
    }
  }
  const std::string numbered =
      "Speaker " + std::to_string(sentence.speaker < 0 ? 1 : static_cast<std::uint64_t>(sentence.speaker) + 1);
  const catalog::Person* person = nullptr;
  if (covering.size() == 1) {
    for (const catalog::Person& p : catalog.people) {
      if (p.id == *covering.begin()) person = &p;
    }
  }
  if (person == nullptr) {
    return {{"ref", nullptr}, {"name", numbered}, {"identity", "anonymous"}, {"role", {"speaker"}}};
  }
  return {{"ref", "p_" + std::to_string(person->id)},
          {"name", return_names ? person->name : numbered},
          {"identity", "candidate"},
          {"role", {"speaker"}}};
}

}  // namespace zelkor::mcp::read
