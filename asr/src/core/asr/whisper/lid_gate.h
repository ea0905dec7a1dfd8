// The language-identification gate: a small classifier head over the Whisper encoder's output
// for one 30-second window. It pools the frames that hold real audio with learned per-frame
// weights into mean and standard-deviation statistics, normalises them, passes them through a
// GELU bottleneck and scores languages (labelled classes) and validity classes (at least two).
//
// The head comes from a compact binary file that starts with "VLIDGATE", or from a safetensors
// file with string metadata. A loaded head is immutable; copies share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mlx/array.h"

namespace asr::whisper {

struct LidGateInfo {
  uint64_t hidden_size = 0;
  uint64_t class_count = 0;
  uint64_t validity_class_count = 0;
  uint64_t bottleneck_size = 0;
  std::vector<std::string> labels;  // one per language class, in class order
};

struct LidGateResult {
  int32_t language_index = -1;
  std::string language;
  std::vector<float> language_logits;
  std::vector<float> language_probabilities;
  std::vector<float> validity_logits;
  std::vector<float> validity_probabilities;
  int32_t validity_index = -1;
  float top_probability = 0.0f;
  float second_probability = 0.0f;
  float validity_probability = 0.0f;  // probability of validity class 0
  float margin = 0.0f;                // top − second
  float entropy = 0.0f;               // −Σ p ln(p + 1e-12) over the language probabilities
};

class LidGate {
 public:
  LidGate() = default;

  // Reads a "VLIDGATE" or safetensors head. expected_hidden_size 0 skips the width check.
  // Throws std::runtime_error naming the path; nothing is allocated beyond what the file holds.
  static LidGate Load(const std::string& path, uint64_t expected_hidden_size);

  bool valid() const { return impl_ != nullptr; }
  // Throws "LID gate is not loaded" on an empty gate.
  const LidGateInfo& info() const;

  // encoder_hidden [N, T, D] (any float type): pools the first valid_frames frames of row
  // batch_index. Computes in float32.
  LidGateResult Evaluate(const mlx::core::array& encoder_hidden, uint64_t valid_frames, uint64_t batch_index) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace asr::whisper
