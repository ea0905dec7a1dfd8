// The temporal learning classifier: a bag of 1 to max_frames decoded frames, letterboxed into
// one [1, N, 3, S, S] float tensor, classified once by an ONNX model on ONNX Runtime (whose
// frame dimension is rewritten to be dynamic first) or by a Core ML model (".mlmodelc" or
// ".mlpackage"); the outputs become class probabilities with an entropy confidence, per-frame
// embeddings, change probabilities between neighbouring frames and attention weights.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "reranker/media/media_types.h"

namespace learning_cv {

struct TemporalLearningCvOutput {
  std::vector<double> probabilities;
  std::vector<int64_t> input_tensor_shape;  // [1, N, 3, S, S]
  std::string input_tensor_fnv1a64;         // 16 lower-case hex digits of the tensor's bytes
  // The whole input tensor when VORN_R5_LEARNING_CV_CAPTURE_INPUT is exactly "1".
  std::vector<float> captured_input;
  std::vector<float> logits;
  std::vector<std::vector<float>> frame_embeddings;  // N × 128
  std::vector<float> change_logits;                  // N − 1
  std::vector<double> change_probabilities;          // N − 1
  std::vector<double> attention;                     // N
  double entropy_confidence = 0.0;                   // 1 − normalised entropy, 0..1
  double entropy = 0.0;                              // natural logarithm
};

class TemporalLearningCvRuntime {
 public:
  using Log = std::function<void(const std::string&)>;

  TemporalLearningCvRuntime();
  ~TemporalLearningCvRuntime();
  TemporalLearningCvRuntime(const TemporalLearningCvRuntime&) = delete;
  TemporalLearningCvRuntime& operator=(const TemporalLearningCvRuntime&) = delete;

  // A loaded runtime answers true at once and keeps its model. `compiled_cache_dir` and `log`
  // serve the Core ML back end only.
  bool load(const std::string& model_path, int32_t max_frames, int32_t image_size, int32_t classes,
            std::string& error, const std::string& compiled_cache_dir = {}, const Log& log = {});
  void unload();
  bool loaded() const;
  // "coreml_cpu_fp32", "onnx_cpu_fp32" or "unloaded".
  std::string backend_name() const;

  bool predict(const std::vector<video_media::DecodedRgbFrame>& frames, TemporalLearningCvOutput& output,
               std::string& error, const video_media::Cancelled& cancelled) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fits one frame into an S × S block of three channel planes: scaled to fit (area resampling
// when shrinking, fixed-point bilinear when enlarging), centred on the fill colour
// (123, 116, 103) / 255. `destination` must hold exactly 3 × S × S values.
bool temporal_learning_cv_letterbox(const video_media::DecodedRgbFrame& frame, int32_t size,
                                    std::span<float> destination, std::string& error);

}  // namespace learning_cv
