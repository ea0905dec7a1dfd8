// The mmBERT multi-task model of the entity service: one ModernBERT encoder shared by a token
// labelling head and sentence classification heads, loaded from one .vez weight cache.
// PredictAll runs the encoder once and returns every head's output as lazy MLX arrays.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlx/mlx.h"
#include "ner_label_service/mmbert/config.h"

namespace vez::mmbert {

inline constexpr const char* kConfigBlob = "mmbert/config.json";

struct Inputs {
  mlx::core::array input_ids;                      // [batch, sequence]
  std::optional<mlx::core::array> attention_mask;  // [batch, sequence], 1 real, 0 padding
};

struct ClassificationTaskOutput {
  std::string name;
  mlx::core::array logits;         // [B, K]
  mlx::core::array probabilities;  // [B, K], independent sigmoids (multi-label)
};

struct UnifiedOutput {
  std::vector<ClassificationTaskOutput> classifications;  // in task-name order
  mlx::core::array token_logits;                          // [B, L, N]
  mlx::core::array token_probabilities;                   // [B, L, N], softmax
  mlx::core::array token_label_ids;                       // [B, L], uint32 arg-max
  mlx::core::array token_confidences;                     // [B, L], the largest probability
  std::optional<mlx::core::array> hidden_states;          // [B, L, E] when asked for
};

struct MultiTaskModelImpl;

// Move-only; a moved-from handle answers every call with "mmBERT MultiTaskModel is empty".
// Immutable once loaded: several threads may predict at once.
class MultiTaskModel {
 public:
  explicit MultiTaskModel(std::unique_ptr<MultiTaskModelImpl> impl);
  MultiTaskModel(MultiTaskModel&&) noexcept;
  MultiTaskModel& operator=(MultiTaskModel&&) noexcept;
  ~MultiTaskModel();

  // Builds the computation; nothing is evaluated. Polls cancellation between stages.
  UnifiedOutput PredictAll(const Inputs& inputs, bool return_hidden_states) const;
  const Config& config() const;

 private:
  std::unique_ptr<MultiTaskModelImpl> impl_;
};

// Reads the configuration blob and every tensor by name, checking shapes against the
// configuration. Tensors stay views of the mapped file. Throws std::runtime_error.
MultiTaskModel LoadMultiTaskModelFromVez(const std::string& path);

}  // namespace vez::mmbert
