// The first stage of a linear-attention block: hidden states through four projections (mixed
// queries/keys/values, the output-norm gate, the decay input and the update-gate input).
// Neighbouring projections that can run as one matrix are fused at construction, and one of
// three plans fixes how a forward pass runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "mlx/array.h"
#include "vez/nn/linear_projection.h"

namespace vez::nn {

struct LinearAttentionInputProjectionConfig {
  std::size_t num_key_heads = 0;    // Hk
  std::size_t num_value_heads = 0;  // Hv
  std::size_t key_head_dim = 0;     // Dk
  std::size_t value_head_dim = 0;   // Dv
};

enum class LinearAttentionProjectionPlan : int32_t {
  Fused = 0,           // one product, split four ways
  SharedFp16Tail = 1,  // an 8-bit mixed_qkv product and one float16 product for the three others
  Grouped = 2,         // one product per group of fused neighbours
};

// [.., 2·Hk·Dk + Hv·Dv], [.., Hv·Dv], [.., Hv], [.., Hv] over the input's [B, T].
struct LinearAttentionInputProjectionPackedOutput {
  mlx::core::array mixed_qkv;
  mlx::core::array output_gate;
  mlx::core::array decay_input;
  mlx::core::array update_gate_input;
};

struct LinearAttentionInputProjectionTensorNames {
  struct Entry {
    std::string_view weight;
    std::optional<std::string_view> bias;
  };
  Entry mixed_qkv_proj;
  Entry output_gate_proj;
  Entry decay_proj;
  Entry update_gate_proj;
};

class LinearAttentionInputProjection {
 public:
  struct ProjectionGroup {
    LinearProjection projection;
    std::vector<std::size_t> split_sizes;  // widths of the member projections, in order
    std::size_t first_output = 0;          // output (0 … 3) of the first member
  };

  LinearAttentionInputProjection(LinearProjection mixed_qkv_proj, LinearProjection output_gate_proj,
                                 LinearProjection decay_proj, LinearProjection update_gate_proj,
                                 LinearAttentionInputProjectionConfig config);

  // x [B, T, hidden] through the chosen plan. The three other names are the same call, under
  // the names the block's prefill and cached entries use.
  LinearAttentionInputProjectionPackedOutput ForwardPackedForPlan(const mlx::core::array& x) const;
  LinearAttentionInputProjectionPackedOutput ForwardPacked(const mlx::core::array& x) const;
  LinearAttentionInputProjectionPackedOutput ForwardPrefillPacked(const mlx::core::array& x) const;
  LinearAttentionInputProjectionPackedOutput ForwardCachedPacked(const mlx::core::array& x) const;
  LinearAttentionInputProjectionPackedOutput ForwardPackedFused(const mlx::core::array& x) const;
  LinearAttentionInputProjectionPackedOutput ForwardPackedSharedFp16Tail(const mlx::core::array& x) const;
  LinearAttentionInputProjectionPackedOutput ForwardPackedGrouped(const mlx::core::array& x) const;
  // The plan's outputs with output_gate as [B, T, Hv, Dv].
  LinearAttentionInputProjectionPackedOutput Forward(const mlx::core::array& x) const;

  void SetLora(const LoraAdapterSet* set);
  void VisitLinearProjections(const std::function<void(LinearProjection&)>& visit);

  const std::vector<ProjectionGroup>& groups() const { return groups_; }
  const LinearAttentionInputProjectionConfig& config() const { return config_; }
  const std::optional<mlx::core::Dtype>& activation_dtype() const { return activation_dtype_; }
  LinearAttentionProjectionPlan plan() const { return plan_; }

 private:
  void CheckInput(const mlx::core::array& x) const;

  std::vector<ProjectionGroup> groups_;
  LinearAttentionInputProjectionConfig config_;
  std::optional<mlx::core::Dtype> activation_dtype_;
  LinearAttentionProjectionPlan plan_ = LinearAttentionProjectionPlan::Grouped;
};

LinearAttentionInputProjection LoadLinearAttentionInputProjection(
    const weights::SafetensorsManifest& manifest, const LinearAttentionInputProjectionTensorNames& names,
    const LinearAttentionInputProjectionConfig& config);

}  // namespace vez::nn
