// The Core ML back end of the temporal learning classifier: compiles the model through the shared
// compiled-model cache under the cross-process initialization lease, loads it for the CPU only,
// checks that it was exported for exactly this configuration (creator metadata, the bounded
// "frames" input, four FP32 outputs), and predicts on the caller's input tensor without copying
// it. Failures are std::runtime_error "LEARNING_CV_COREML: ..." (the lease's and the cache's
// own errors pass through unchanged).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace learning_cv {

class TemporalLearningCvCoreMl {
 public:
  using Log = std::function<void(const std::string&)>;

  TemporalLearningCvCoreMl();
  ~TemporalLearningCvCoreMl();
  TemporalLearningCvCoreMl(const TemporalLearningCvCoreMl&) = delete;
  TemporalLearningCvCoreMl& operator=(const TemporalLearningCvCoreMl&) = delete;

  // An empty `compiled_cache_dir` puts the cache in "LearningCV/CompiledModels" beside the
  // initialization lock file.
  void load(const std::string& model_path, int32_t max_frames, int32_t image_size, int32_t classes,
            const std::string& compiled_cache_dir, const Log& log);

  // `input` holds frames × 3 × S × S floats and stays alive and unchanged during the call.
  // Returns logits, frame embeddings, change logits (frames − 1) and attention.
  std::vector<std::vector<float>> predict(const std::vector<float>& input, int32_t frames) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace learning_cv
