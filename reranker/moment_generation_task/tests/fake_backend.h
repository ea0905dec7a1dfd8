// A stand-in for the service's embedding back end in the moment generation tests: answers
// deterministic topic vectors with token counts, records every request, and can answer in each
// of the reply forms the task must accept or refuse.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "reranker/reranker_backend.h"

namespace moment_generation_testing {

class FakeRerankerBackend : public RerankerBackend {
 public:
  enum class Reply { kPlain, kPayloadAsJsonString, kOneVectorShort, kHugeValue, kMixedLengths, kFloatInputToken, kError,
                     kNoTokens, kDataList };

  CommonResult embedding_request(const nlohmann::json& payload, const std::string& label, const Fail& fail) override;

  Reply reply = Reply::kPlain;
  std::vector<size_t> batch_sizes;  // texts per request, in order
  std::vector<std::string> labels;
  nlohmann::json last_request;
};

}  // namespace moment_generation_testing
