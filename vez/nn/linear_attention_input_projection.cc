// The linear-attention input projection: fusion of neighbouring projections, the plan choice and
// the three plans.
#include "vez/nn/linear_attention_input_projection.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/nn/quantized_linear_projection.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

LinearAttentionInputProjection::LinearAttentionInputProjection(LinearProjection mixed_qkv_proj,
                                                               LinearProjection output_gate_proj,
                                                               LinearProjection decay_proj,
                                                               LinearProjection update_gate_proj,
                                                               LinearAttentionInputProjectionConfig config)
    : config_(config) {
  if (config_.num_key_heads == 0) Fail("num_key_heads must be positive");
  if (config_.num_value_heads == 0) Fail("num_value_heads must be positive");
  if (config_.key_head_dim == 0) Fail("key_head_dim must be positive");
  if (config_.value_head_dim == 0) Fail("value_head_dim must be positive");
  const size_t in = mixed_qkv_proj.in_features();
  for (const LinearProjection* p : {&output_gate_proj, &decay_proj, &update_gate_proj}) {
    if (p->in_features() != in) Fail("LinearAttentionInputProjection projections must share input features");
  }
  const size_t hk = config_.num_key_heads, hv = config_.num_value_heads;
  const size_t widths[4] = {2 * hk * config_.key_head_dim + hv * config_.value_head_dim, hv * config_.value_head_dim,
                            hv, hv};
  if (mixed_qkv_proj.out_features() != widths[0]) Fail("LinearAttentionInputProjection mixed_qkv_proj out_features mismatch");
  if (output_gate_proj.out_features() != widths[1]) {
    Fail("LinearAttentionInputProjection output_gate_proj out_features mismatch");
  }
  if (decay_proj.out_features() != widths[2]) Fail("LinearAttentionInputProjection decay_proj out_features mismatch");
  if (update_gate_proj.out_features() != widths[3]) {
    Fail("LinearAttentionInputProjection update_gate_proj out_features mismatch");
  }
  LinearProjection* projections[4] = {&mixed_qkv_proj, &output_gate_proj, &decay_proj, &update_gate_proj};
  ProjectionGroup group{std::move(*projections[0]), {widths[0]}, 0};
  for (size_t i = 1; i < 4; ++i) {
    if (CanFuseLinearProjections(group.projection, *projections[i])) {
      group.projection = FuseLinearProjections(group.projection, *projections[i]);
      group.split_sizes.push_back(widths[i]);
    } else {
      groups_.push_back(std::move(group));
      group = ProjectionGroup{std::move(*projections[i]), {widths[i]}, i};
    }
  }
  groups_.push_back(std::move(group));

  if (groups_.size() == 1 && groups_[0].split_sizes.size() == 4) {
    plan_ = LinearAttentionProjectionPlan::Fused;
  } else if (groups_.size() == 2 && groups_[0].first_output == 0 && groups_[0].split_sizes.size() == 1 &&
             groups_[1].first_output == 1 && groups_[1].split_sizes.size() == 3) {
    const auto tail = groups_[1].projection.dense_weight();
    const LinearProjection& head = groups_[0].projection;
    if (tail && tail->dtype() == mx::float16 && head.is_quantized() && head.quantized().matrix().bits == 8 &&
        head.quantized().matrix().group_size == 32 && head.quantized().matrix().mode == "affine") {
      plan_ = LinearAttentionProjectionPlan::SharedFp16Tail;
      activation_dtype_ = mx::float16;
    }
  }
}

void LinearAttentionInputProjection::CheckInput(const mx::array& x) const {
  if (x.ndim() != 3) Fail("LinearAttentionInputProjection input must be rank-3 [batch, seq, hidden]");
  if (static_cast<size_t>(x.shape(2)) != groups_[0].projection.in_features()) {
    Fail("LinearAttentionInputProjection input hidden size does not match in_features");
  }
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardPackedForPlan(const mx::array& x) const {
  switch (plan_) {
    case LinearAttentionProjectionPlan::Fused: return ForwardPackedFused(x);
    case LinearAttentionProjectionPlan::SharedFp16Tail: return ForwardPackedSharedFp16Tail(x);
    case LinearAttentionProjectionPlan::Grouped: return ForwardPackedGrouped(x);
  }
  Fail("LinearAttentionInputProjection unknown projection plan");
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardPacked(const mx::array& x) const {
  return ForwardPackedForPlan(x);
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardPrefillPacked(const mx::array& x) const {
  return ForwardPackedForPlan(x);
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardCachedPacked(const mx::array& x) const {
  return ForwardPackedForPlan(x);
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardPackedFused(const mx::array& x) const {
  CheckInput(x);
  const int q = static_cast<int>(2 * config_.num_key_heads * config_.key_head_dim +
                                 config_.num_value_heads * config_.value_head_dim);
  const int g = static_cast<int>(config_.num_value_heads * config_.value_head_dim);
  const int hv = static_cast<int>(config_.num_value_heads);
  auto parts = mx::split(groups_[0].projection.Forward(x), mx::Shape{q, q + g, q + g + hv}, 2);
  if (parts.size() != 4) Fail("LinearAttentionInputProjection fused projection split failed");
  return {parts[0], parts[1], parts[2], parts[3]};
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardPackedSharedFp16Tail(
    const mx::array& x) const {
  CheckInput(x);
  const mx::array x16 = x.dtype() == mx::float16 ? x : mx::astype(x, mx::float16);
  const mx::array qkv = groups_[0].projection.Forward(x16);
  const int g = static_cast<int>(config_.num_value_heads * config_.value_head_dim);
  const int hv = static_cast<int>(config_.num_value_heads);
  auto parts = mx::split(groups_.at(1).projection.Forward(x16), mx::Shape{g, g + hv}, 2);
  if (parts.size() != 3) Fail("LinearAttentionInputProjection shared fp16 tail split failed");
  return {qkv, parts[0], parts[1], parts[2]};
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::ForwardPackedGrouped(const mx::array& x) const {
  CheckInput(x);
  const mx::array xg = activation_dtype_ && *activation_dtype_ != x.dtype() ? mx::astype(x, *activation_dtype_) : x;
  std::optional<mx::array> slots[4];
  for (const ProjectionGroup& group : groups_) {
    if (group.split_sizes.empty()) Fail("Projection group must contain at least one segment");
    const mx::array y = group.projection.Forward(xg);
    std::vector<mx::array> parts;
    if (group.split_sizes.size() == 1) {
      parts.push_back(y);
    } else {
      mx::Shape at;
      int sum = 0;
      for (size_t j = 0; j + 1 < group.split_sizes.size(); ++j) at.push_back(sum += static_cast<int>(group.split_sizes[j]));
      parts = mx::split(y, at, static_cast<int>(y.ndim()) - 1);
    }
    if (parts.size() != group.split_sizes.size()) Fail("LinearAttentionInputProjection grouped projection split failed");
    for (size_t j = 0; j < parts.size(); ++j) slots[group.first_output + j] = parts[j];
  }
  for (const auto& slot : slots) {
    if (!slot) Fail("LinearAttentionInputProjection grouped projection did not populate all outputs");
  }
  return {*slots[0], *slots[1], *slots[2], *slots[3]};
}

LinearAttentionInputProjectionPackedOutput LinearAttentionInputProjection::Forward(const mx::array& x) const {
  auto out = ForwardPackedForPlan(x);
  out.output_gate = mx::reshape(out.output_gate, {x.shape(0), x.shape(1), static_cast<int>(config_.num_value_heads),
                                                  static_cast<int>(config_.value_head_dim)});
  return out;
}

void LinearAttentionInputProjection::SetLora(const LoraAdapterSet* set) {
  for (auto& group : groups_) group.projection.SetLora(set);
}

void LinearAttentionInputProjection::VisitLinearProjections(const std::function<void(LinearProjection&)>& visit) {
  for (auto& group : groups_) visit(group.projection);
}

LinearAttentionInputProjection LoadLinearAttentionInputProjection(const weights::SafetensorsManifest& manifest,
                                                                  const LinearAttentionInputProjectionTensorNames& names,
                                                                  const LinearAttentionInputProjectionConfig& config) {
  const auto load = [&](const LinearAttentionInputProjectionTensorNames::Entry& e) {
    return LoadLinearProjection(manifest, e.weight, e.bias, nullptr);
  };
  return LinearAttentionInputProjection(load(names.mixed_qkv_proj), load(names.output_gate_proj),
                                        load(names.decay_proj), load(names.update_gate_proj), config);
}

}  // namespace vez::nn
