// The embedding function of a moment generation run (see moment_generation_task.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "reranker/moment_generation_task/moment_generation_task.h"

namespace {

using nlohmann::json;

int64_t token_count(const json& reply, const char* key) {
  if (!reply.is_object()) return 0;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw std::runtime_error(std::string("R5 embedding backend returned negative ") + key);
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < 0) throw std::runtime_error(std::string("R5 embedding backend returned negative ") + key);
    return v;
  }
  throw std::runtime_error(std::string("R5 embedding backend returned invalid ") + key);
}

void collect_embeddings(const json& value, std::vector<std::vector<float>>& vectors) {
  if (value.is_array()) {
    const bool numeric = !value.empty() && std::all_of(value.begin(), value.end(), [](const json& x) { return x.is_number(); });
    if (numeric) {
      std::vector<float> v;
      v.reserve(value.size());
      for (const json& x : value) {
        const double d = x.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) throw std::runtime_error("R5 embedding backend returned a non-finite value");
        v.push_back(static_cast<float>(d));
      }
      vectors.push_back(std::move(v));
      return;
    }
    for (const json& element : value) collect_embeddings(element, vectors);
    return;
  }
  if (value.is_object()) {
    for (const char* key : {"embedding", "embeddings", "data", "results"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      collect_embeddings(*it, vectors);
      if (!vectors.empty()) return;
    }
  }
}

}  // namespace

semantic_asr_splitter::EmbeddingProvider make_embedding_provider(RerankerBackend& backend, size_t batch_size,
                                                                 const std::string& log_prefix, const MomentFail& fail,
                                                                 const std::function<bool()>& is_cancelled,
                                                                 MomentGenerationTokenUsage& usage,
                                                                 MomentProgress& progress) {
  batch_size = std::max<size_t>(batch_size, 1);
  return [&backend, batch_size, log_prefix, fail, is_cancelled, &usage,
          &progress](const std::vector<std::string>& texts) -> std::vector<std::vector<float>> {
    std::vector<std::vector<float>> out;
    const size_t n = texts.size();
    const auto check = [&] {
      if (is_cancelled && is_cancelled()) throw std::runtime_error("moment generation embedding was cancelled");
    };
    for (size_t first = 0; first < n; first += batch_size) {
      check();
      const size_t last = std::min(n, first + batch_size);
      const json request = {{"resource_task", "embedding"},
                            {"_encoder_workload", "heavy"},
                            {"input", std::vector<std::string>(texts.begin() + first, texts.begin() + last)},
                            {"prompt", "document"}};
      const CommonResult result = backend.embedding_request(request, log_prefix + "moment_generation.embedding ", fail);
      if (result.status != 2)
        throw std::runtime_error(result.error && !result.error->empty() ? *result.error
                                                                        : "R5 embedding backend returned an error");
      json reply;
      try {
        reply = json::parse(result.payload);
        while (reply.is_string()) reply = json::parse(reply.get<std::string>());
      } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("cannot parse R5 embedding response: ") + e.what());
      }
      const int64_t input = token_count(reply, "inputToken");
      const int64_t output = token_count(reply, "outputToken");
      std::vector<std::vector<float>> vectors;
      if (reply.is_object() && reply.contains("embedding")) collect_embeddings(reply["embedding"], vectors);
      if (vectors.empty()) collect_embeddings(reply, vectors);
      if (vectors.size() != last - first)
        throw std::runtime_error("R5 embedding backend returned " + std::to_string(vectors.size()) + " vectors for " +
                                 std::to_string(last - first) + " texts");
      for (const auto& v : vectors)
        if (vectors[0].empty() || v.size() != vectors[0].size())
          throw std::runtime_error("R5 embedding backend returned empty or inconsistent vectors");
      usage.input_tokens += input;
      usage.output_tokens += output;
      for (auto& v : vectors) out.push_back(std::move(v));
      check();
      progress.advance_to(progress.stage_start() +
                          (progress.stage_end() - progress.stage_start()) * static_cast<double>(last) / static_cast<double>(n));
    }
    return out;
  };
}
