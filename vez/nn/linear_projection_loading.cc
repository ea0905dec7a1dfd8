// Loading linear projections from safetensors and GGUF, and stacking two projections over one
// input into one product.
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/lora_registry.h"
#include "vez/weights/gguf_matrix_loaders.h"
#include "vez/weights/gguf_model.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;
using weights::AffineQuantizedMatrix;
using weights::GgufTensorLoadMode;

LinearProjection LoadLinearProjection(const weights::SafetensorsManifest& manifest, std::string_view weight_name,
                                      std::optional<std::string_view> bias_name, const LoraAdapterSet* lora) {
  const weights::TensorBuffer weight = weights::LoadTensorBuffer(manifest, weight_name);
  std::optional<mx::array> bias;
  if (bias_name) bias = weights::LoadTensorBuffer(manifest, *bias_name).ToMlxArray();
  LinearProjection projection(weight.ToMlxArray(), std::move(bias), std::string(weight_name));
  projection.SetLora(lora);
  return projection;
}

LinearProjection LoadLinearProjection(const weights::GgufModel& model, std::string_view weight_name,
                                      std::optional<std::string_view> bias_name, GgufTensorLoadMode mode,
                                      const LoraAdapterSet* lora, const weights::AffineQuantizedCache* cache) {
  const weights::GgufTensorInfo* info = model.FindTensor(weight_name);
  if (info == nullptr) throw std::runtime_error("GGUF tensor not found: " + std::string(weight_name));
  std::optional<mx::array> bias;
  if (bias_name) bias = weights::DenseTensorToMlxArray(model.LoadDenseTensor(*bias_name));
  std::optional<AffineQuantizedMatrix> matrix;
  if (info->quantized) {
    switch (mode) {
      case GgufTensorLoadMode::DenseDequantized: break;
      case GgufTensorLoadMode::Q8_0:
        if (info->type != "q8_0") {
          throw std::runtime_error("Native Q8_0 linear loading does not support GGUF type: " + info->type);
        }
        matrix = weights::LoadQ8_0AffineQuantizedMatrix(model, weight_name, cache);
        break;
      case GgufTensorLoadMode::SourceKAffine:
        matrix = weights::LoadSourceAwareKFamilyAffineQuantizedMatrix(model, weight_name, cache);
        break;
      case GgufTensorLoadMode::CanonicalAffine8:
        matrix = weights::LoadCanonicalKFamilyAffineQuantizedMatrix(model, weight_name, 8, cache);
        break;
      case GgufTensorLoadMode::MlxAffineQ8:
        matrix = weights::LoadOllamaAffineQuantizedMatrix(model, weight_name, 8, cache);
        break;
      case GgufTensorLoadMode::MlxAffineQ4:
        matrix = weights::LoadOllamaAffineQuantizedMatrix(model, weight_name, 4, cache);
        break;
      case GgufTensorLoadMode::Mxfp4:
        matrix = weights::LoadApproximateAffineQuantizedMatrix(model, weight_name, 32, 4, "mxfp4", cache, mx::bfloat16);
        break;
      case GgufTensorLoadMode::Mxfp8:
        matrix = weights::LoadApproximateAffineQuantizedMatrix(model, weight_name, 32, 8, "mxfp8", cache, mx::bfloat16);
        break;
      case GgufTensorLoadMode::Q8MlpMxfp4:
        if (weights::IsMlpProjectionWeightName(weight_name)) {
          matrix =
              weights::LoadApproximateAffineQuantizedMatrix(model, weight_name, 32, 4, "mxfp4", cache, mx::bfloat16);
        } else if (info->type == "q8_0") {
          matrix = weights::LoadQ8_0AffineQuantizedMatrix(model, weight_name, cache);
        } else {
          throw std::runtime_error("Hybrid Q8/MLP-MXFP4 linear loading does not support GGUF type: " + info->type);
        }
        break;
    }
  }
  std::optional<LinearProjection> projection;
  if (matrix) {
    projection.emplace(std::move(*matrix), std::move(bias), std::string(weight_name));
  } else {
    projection.emplace(weights::DenseTensorToMlxArray(model.LoadDenseTensor(weight_name)), std::move(bias),
                       std::string(weight_name));
  }
  projection->SetLora(lora);
  return std::move(*projection);
}

namespace {

bool QuantizedCanFuse(const QuantizedLinearProjection& qa, const QuantizedLinearProjection& qb) {
  const AffineQuantizedMatrix& a = qa.matrix();
  const AffineQuantizedMatrix& b = qb.matrix();
  if (a.cols != b.cols || a.group_size != b.group_size || a.bits != b.bits || a.mode != b.mode) return false;
  if (a.packed_weight.dtype() != b.packed_weight.dtype() || a.scales.dtype() != b.scales.dtype()) return false;
  if (a.biases.has_value() != b.biases.has_value()) return false;
  if (a.biases && a.biases->dtype() != b.biases->dtype()) return false;
  if (a.q8_0_blocks.has_value() != b.q8_0_blocks.has_value()) return false;
  if (a.q8_0_blocks && (a.q8_0_blocks->block_size != b.q8_0_blocks->block_size ||
                        a.q8_0_blocks->block_bytes != b.q8_0_blocks->block_bytes)) {
    return false;
  }
  if (a.k_quant_blocks.has_value() != b.k_quant_blocks.has_value()) return false;
  if (a.k_quant_blocks && (a.k_quant_blocks->block_bytes != b.k_quant_blocks->block_bytes ||
                           a.k_quant_blocks->block_size != b.k_quant_blocks->block_size ||
                           a.k_quant_blocks->quant_type != b.k_quant_blocks->quant_type)) {
    return false;
  }
  return true;
}

// Each side's bias in `type`, or zeros of its rows; none when neither side has one.
std::optional<mx::array> StackedBias(const std::optional<mx::array>& a, size_t a_rows, const std::optional<mx::array>& b,
                                     size_t b_rows, mx::Dtype type) {
  if (!a && !b) return std::nullopt;
  auto part = [&](const std::optional<mx::array>& bias, size_t rows) {
    if (!bias) return mx::zeros({static_cast<int32_t>(rows)}, type);
    return bias->dtype() == type ? *bias : mx::astype(*bias, type);
  };
  return mx::concatenate({part(a, a_rows), part(b, b_rows)}, 0);
}

LinearProjection BindCurrentThreadLocalLoraIfSet(LinearProjection projection) {
  if (HasThreadLocalActiveLoraAdapter()) projection.SetLora(ThreadLocalActiveLoraAdapter());
  return projection;
}

}  // namespace

bool CanFuseLinearProjections(const LinearProjection& a, const LinearProjection& b) {
  if (a.in_features() != b.in_features()) return false;
  if (!a.is_quantized() && !b.is_quantized()) return a.dense_weight()->dtype() == b.dense_weight()->dtype();
  if (a.is_quantized() && b.is_quantized()) return QuantizedCanFuse(a.quantized(), b.quantized());
  return false;
}

LinearProjection FuseLinearProjections(const LinearProjection& a, const LinearProjection& b) {
  if (a.in_features() != b.in_features()) throw std::runtime_error("FuseLinearProjections input feature mismatch");
  std::vector<LoraLinearBinding> bindings = a.lora_bindings();
  for (LoraLinearBinding binding : b.lora_bindings()) {
    binding.output_offset += a.out_features();
    bindings.push_back(std::move(binding));
  }
  if (!a.is_quantized() && !b.is_quantized()) {
    const mx::array wa = *a.dense_weight(), wb = *b.dense_weight();
    if (wa.dtype() != wb.dtype()) throw std::runtime_error("FuseLinearProjections weight dtype mismatch");
    mx::array w = mx::concatenate({wa, wb}, 0);
    std::optional<mx::array> bias =
        StackedBias(a.output_bias(), a.out_features(), b.output_bias(), b.out_features(), w.dtype());
    return BindCurrentThreadLocalLoraIfSet(LinearProjection(std::move(w), std::move(bias), std::move(bindings)));
  }
  if (a.is_quantized() && b.is_quantized()) {
    const QuantizedLinearProjection& qa = a.quantized();
    const QuantizedLinearProjection& qb = b.quantized();
    if (!QuantizedCanFuse(qa, qb)) throw std::runtime_error("FuseLinearProjections quantized projection mismatch");
    const AffineQuantizedMatrix& ma = qa.matrix();
    const AffineQuantizedMatrix& mb = qb.matrix();
    AffineQuantizedMatrix m{mx::concatenate({ma.packed_weight, mb.packed_weight}, 0),
                            mx::concatenate({ma.scales, mb.scales}, 0)};
    if (ma.biases) m.biases = mx::concatenate({*ma.biases, *mb.biases}, 0);
    m.rows = ma.rows + mb.rows;
    m.cols = ma.cols;
    m.group_size = ma.group_size;
    m.bits = ma.bits;
    m.mode = ma.mode;
    m.exact_gguf_q8_0 = ma.exact_gguf_q8_0 && mb.exact_gguf_q8_0;
    if (ma.q8_0_blocks) {
      mx::array blocks = mx::concatenate({ma.q8_0_blocks->blocks, mb.q8_0_blocks->blocks}, 0);
      mx::eval(blocks);
      m.q8_0_blocks = weights::LlamaQ8_0Matrix{blocks, m.rows, ma.cols, ma.group_size, ma.q8_0_blocks->block_bytes};
    }
    if (ma.k_quant_blocks) {
      mx::array blocks = mx::concatenate({ma.k_quant_blocks->blocks, mb.k_quant_blocks->blocks}, 0);
      mx::eval(blocks);
      m.k_quant_blocks = weights::LlamaQ4KMatrix{blocks, ma.k_quant_blocks->quant_type, m.rows, ma.cols,
                                                 ma.k_quant_blocks->block_size, ma.k_quant_blocks->block_bytes};
    }
    std::optional<mx::array> bias;
    if (qa.bias() || qb.bias()) {
      const mx::Dtype type = qa.bias() ? qa.bias()->dtype() : qb.bias()->dtype();
      bias = StackedBias(qa.bias(), ma.rows, qb.bias(), mb.rows, type);
    }
    return BindCurrentThreadLocalLoraIfSet(LinearProjection(std::move(m), std::move(bias), std::move(bindings)));
  }
  const mx::Dtype t = a.is_quantized() ? b.dense_weight()->dtype() : a.dense_weight()->dtype();
  mx::array w = mx::concatenate({a.DequantizeWeight(t), b.DequantizeWeight(t)}, 0);
  std::optional<mx::array> bias = StackedBias(a.output_bias(), a.out_features(), b.output_bias(), b.out_features(), t);
  return BindCurrentThreadLocalLoraIfSet(LinearProjection(std::move(w), std::move(bias), std::move(bindings)));
}

}  // namespace vez::nn
