// The embedding and rerank back end of vorn_r5, as the service's tasks use it. One object per
// process, called from several worker threads at once; it orders concurrent work itself.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/task_types.h"

class RerankerBackend {
 public:
  using Fail = std::function<CommonResult(const std::string& message)>;
  virtual ~RerankerBackend() = default;

  // For a payload whose "input" is an array of texts: status 2 with a JSON payload holding
  // "embedding" (one float array per text, in order), "inputToken" and "outputToken". On
  // failure, the result `fail` makes of the reason. `label` prefixes the back end's log lines.
  virtual CommonResult embedding_request(const nlohmann::json& payload, const std::string& label, const Fail& fail) = 0;
};
