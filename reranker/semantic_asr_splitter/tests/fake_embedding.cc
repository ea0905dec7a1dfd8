#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace semantic_asr_splitter::testing {
namespace {

const std::vector<std::vector<std::string>>& topics() {
  static const std::vector<std::vector<std::string>> t = {
      {"cook", "pasta", "sauce", "oven", "recipe", "garlic", "煮", "菜"},
      {"goal", "match", "team", "ball", "score", "coach", "球", "赛"},
      {"song", "guitar", "melody", "band", "concert", "drum", "歌", "乐"},
      {"rain", "storm", "wind", "cloud", "weather", "snow", "雨", "风"},
      {"train", "flight", "hotel", "ticket", "travel", "map", "车", "票"},
      {"code", "compile", "bug", "server", "function", "test", "码", "程"}};
  return t;
}

}  // namespace

std::vector<float> FakeEmbedding::vector_for(const std::string& text) {
  std::vector<float> v(8, 0.0f);
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (size_t t = 0; t < topics().size(); ++t)
    for (const std::string& word : topics()[t])
      for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + word.size())) v[t] += 1.0f;
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  v[6] = 0.2f + 0.05f * static_cast<float>(h % 7);
  v[7] = 0.05f * static_cast<float>((h >> 8) % 5);
  return v;
}

std::vector<std::vector<float>> FakeEmbedding::operator()(const std::vector<std::string>& batch) {
  ++calls;
  texts.insert(texts.end(), batch.begin(), batch.end());
  if (fault == Fault::kThrow) throw std::runtime_error("embedding backend failed");
  std::vector<std::vector<float>> out;
  for (const std::string& text : batch) {
    out.push_back(vector_for(text));
    seen[text] = out.back();
  }
  switch (fault) {
    case Fault::kWrongCount: out.pop_back(); break;
    case Fault::kMixedLengths: if (out.size() > 1) out.back().push_back(1.0f); break;
    case Fault::kNaN: out.back()[0] = std::numeric_limits<float>::quiet_NaN(); break;
    case Fault::kZeroVector: out.back().assign(out.back().size(), 0.0f); break;
    default: break;
  }
  if (cancel_after_calls > 0 && calls >= cancel_after_calls) cancel_flag = true;
  return out;
}

nlohmann::json FakeEmbedding::vectors_json() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [text, v] : seen) j[text] = v;
  return j;
}

}  // namespace semantic_asr_splitter::testing
