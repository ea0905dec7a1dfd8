#include "reranker/moment_generation_task/tests/fake_backend.h"

#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"

namespace moment_generation_testing {

using nlohmann::json;

CommonResult FakeRerankerBackend::embedding_request(const json& payload, const std::string& label, const Fail& fail) {
  batch_sizes.push_back(payload["input"].size());
  labels.push_back(label);
  last_request = payload;
  if (reply == Reply::kError) return fail("encoder unavailable");
  json vectors = json::array();
  for (const json& text : payload["input"])
    vectors.push_back(semantic_asr_splitter::testing::FakeEmbedding::vector_for(text.get<std::string>()));
  const int64_t n = static_cast<int64_t>(payload["input"].size());
  json out = {{"embedding", vectors}, {"inputToken", 3 * n}, {"outputToken", n}};
  switch (reply) {
    case Reply::kPayloadAsJsonString: return CommonResult::ok(json(json(out.dump()).dump()).dump());
    case Reply::kOneVectorShort: out["embedding"].erase(out["embedding"].size() - 1); break;
    case Reply::kHugeValue: out["embedding"][0][0] = 1e39; break;
    case Reply::kMixedLengths: out["embedding"][0] = std::vector<float>(1024, 0.1f); out["embedding"][1] = std::vector<float>(768, 0.1f); break;
    case Reply::kFloatInputToken: out["inputToken"] = 12.0; break;
    case Reply::kNoTokens: out.erase("inputToken"); out.erase("outputToken"); break;
    case Reply::kDataList: {
      json data = json::array();
      for (const json& v : vectors) data.push_back({{"embedding", v}});
      out = {{"data", data}};
      break;
    }
    default: break;
  }
  return CommonResult::ok(out.dump());
}

}  // namespace moment_generation_testing
