#include "ner_label_service/mmbert/multi_task_model.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "ner_label_service/modernbert/model.h"
#include "vez/nn/activations.h"
#include "vez/runtime/engine_runtime.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::mmbert {

namespace mx = mlx::core;

struct MultiTaskModelImpl {
  Config config;
  modernbert::Model encoder;
  nn::LinearProjection token_head;
  nn::LinearProjection classification_dense;
  nn::LayerNorm classification_norm;
  std::vector<nn::LinearProjection> classification_heads;
};

namespace {

void SetEnvironmentDefault(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  if (setenv(name, value, 0) != 0)
    throw std::runtime_error(std::string("failed to set mmBERT GPU process default: ") + name);
}

// Command-buffer limits of the GPU array layer; a value already in the environment wins.
void ConfigureMmBertGpuProcessDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetEnvironmentDefault("MLX_MAX_OPS_PER_BUFFER", "1");
    SetEnvironmentDefault("MLX_MAX_MB_PER_BUFFER", "1");
  });
}

void RequireLinearShape(const nn::LinearProjection& projection, size_t inputs, size_t outputs,
                        const std::string& name) {
  if (projection.in_features() != inputs || projection.out_features() != outputs) {
    throw std::runtime_error(name + " has shape [" + std::to_string(projection.out_features()) + ", " +
                             std::to_string(projection.in_features()) + "]; expected [" + std::to_string(outputs) +
                             ", " + std::to_string(inputs) + "]");
  }
}

class TensorSource {
 public:
  explicit TensorSource(const weights::AffineQuantizedCache& cache) : cache_(cache) {}

  mx::array LoadArray(const std::string& name) const {
    std::optional<mx::array> array = cache_.LoadDenseArray(name);
    if (!array) throw std::runtime_error("mmBERT dense tensor not found in VEZ: " + name);
    return *array;
  }

  nn::LinearProjection LoadLinear(const std::string& weight, const std::optional<std::string>& bias_name) const {
    std::optional<mx::array> bias;
    if (bias_name) bias = LoadArray(*bias_name);  // a missing bias is named before the weight
    if (std::optional<weights::AffineQuantizedMatrix> matrix = cache_.LoadMatrix(weight)) {
      return nn::LinearProjection(std::move(*matrix), bias, weight);
    }
    if (std::optional<mx::array> dense = cache_.LoadDenseArray(weight))
      return nn::LinearProjection(*dense, bias, weight);
    throw std::runtime_error("mmBERT linear tensor not found in VEZ: " + weight);
  }

  nn::LayerNorm LoadLayerNorm(const std::string& prefix, bool with_bias, float eps, size_t size) const {
    mx::array weight = LoadArray(prefix + "weight");
    std::optional<mx::array> bias;
    if (with_bias) bias = LoadArray(prefix + "bias");
    nn::LayerNorm norm(weight, bias, eps);
    if (norm.hidden_size() != size) throw std::runtime_error(prefix + "weight size does not match mmBERT hidden size");
    return norm;
  }

  std::optional<weights::AffineQuantizedMatrix> LoadMatrix(const std::string& name) const {
    return cache_.LoadMatrix(name);
  }
  std::optional<mx::array> LoadDense(const std::string& name) const { return cache_.LoadDenseArray(name); }

 private:
  const weights::AffineQuantizedCache& cache_;
};

std::unique_ptr<MultiTaskModelImpl> LoadFromSource(Config config, const TensorSource& source) {
  const modernbert::Config& enc = config.encoder;
  const std::string& P = config.tensor_names.encoder_prefix;
  const size_t E = enc.hidden_size;
  const size_t I = enc.intermediate_size;
  const auto norm = [&](const std::string& prefix) {
    return source.LoadLayerNorm(prefix, config.norm_bias, enc.norm_eps, E);
  };

  const std::string embedding_name = P + "embeddings.tok_embeddings.weight";
  std::optional<nn::TokenEmbedding> embeddings;
  if (auto matrix = source.LoadMatrix(embedding_name)) {
    embeddings.emplace(std::move(*matrix));
  } else if (auto dense = source.LoadDense(embedding_name)) {
    embeddings.emplace(*dense);
  } else {
    throw std::runtime_error("mmBERT embedding tensor not found in VEZ: " + embedding_name);
  }
  if (embeddings->vocab_size() != enc.vocab_size || embeddings->dims() != E) {
    throw std::runtime_error("mmBERT token embedding shape does not match config");
  }
  nn::LayerNorm embedding_norm = norm(P + "embeddings.norm.");

  std::vector<modernbert::Layer> layers;
  for (uint64_t i = 0; i < enc.num_hidden_layers; ++i) {
    const std::string Q = P + "layers." + std::to_string(i) + ".";
    std::optional<nn::LayerNorm> attn_norm;
    if (i > 0) attn_norm = norm(Q + "attn_norm.");
    nn::LinearProjection wqkv = source.LoadLinear(Q + "attn.Wqkv.weight", std::nullopt);
    nn::LinearProjection wo = source.LoadLinear(Q + "attn.Wo.weight", std::nullopt);
    RequireLinearShape(wqkv, E, 3 * E, Q + "attn.Wqkv.weight");
    RequireLinearShape(wo, E, E, Q + "attn.Wo.weight");
    nn::LinearProjection wi = source.LoadLinear(Q + "mlp.Wi.weight", std::nullopt);
    nn::LinearProjection mlp_wo = source.LoadLinear(Q + "mlp.Wo.weight", std::nullopt);
    RequireLinearShape(wi, E, 2 * I, Q + "mlp.Wi.weight");
    RequireLinearShape(mlp_wo, I, E, Q + "mlp.Wo.weight");
    modernbert::SelfAttention attention(std::move(wqkv), std::move(wo), enc.num_attention_heads, enc.HeadDim());
    nn::LayerNorm mlp_norm = norm(Q + "mlp_norm.");
    modernbert::Mlp mlp(std::move(wi), std::move(mlp_wo), I);
    const bool sliding = modernbert::IsSlidingLayerType(enc.layer_types[i]);
    layers.emplace_back(std::move(attn_norm), std::move(attention), std::move(mlp_norm), std::move(mlp), sliding);
  }
  nn::LayerNorm final_norm = norm(P + "final_norm.");
  modernbert::Model encoder(enc, std::move(*embeddings), std::move(embedding_norm), std::move(layers),
                            std::move(final_norm));

  const TensorNames& names = config.tensor_names;
  nn::LinearProjection token_head = source.LoadLinear(names.token_head_weight, names.token_head_bias);
  RequireLinearShape(token_head, E, config.token_label_count(), names.token_head_weight);
  const std::string& D = names.classification_prediction_head_prefix;
  std::optional<std::string> dense_bias;
  if (config.classifier_bias) dense_bias = D + "dense.bias";
  nn::LinearProjection dense = source.LoadLinear(D + "dense.weight", dense_bias);
  RequireLinearShape(dense, E, E, D + "dense.weight");
  nn::LayerNorm classification_norm = norm(D + "norm.");
  std::vector<nn::LinearProjection> heads;
  for (const ClassificationTaskConfig& task : config.cls_tasks) {
    const std::string H = names.classification_heads_prefix + task.name;
    heads.push_back(source.LoadLinear(H + ".weight", H + ".bias"));
    RequireLinearShape(heads.back(), E, task.labels.size(), H + ".weight");
  }
  return std::make_unique<MultiTaskModelImpl>(MultiTaskModelImpl{std::move(config), std::move(encoder),
                                                                 std::move(token_head), std::move(dense),
                                                                 std::move(classification_norm), std::move(heads)});
}

}  // namespace

MultiTaskModel::MultiTaskModel(std::unique_ptr<MultiTaskModelImpl> impl) : impl_(std::move(impl)) {}
MultiTaskModel::MultiTaskModel(MultiTaskModel&&) noexcept = default;
MultiTaskModel& MultiTaskModel::operator=(MultiTaskModel&&) noexcept = default;
MultiTaskModel::~MultiTaskModel() = default;

const Config& MultiTaskModel::config() const {
  if (!impl_) throw std::runtime_error("mmBERT MultiTaskModel is empty");
  return impl_->config;
}

UnifiedOutput MultiTaskModel::PredictAll(const Inputs& inputs, bool return_hidden_states) const {
  if (!impl_) throw std::runtime_error("mmBERT MultiTaskModel is empty");
  const MultiTaskModelImpl& m = *impl_;
  runtime::CheckCancelled();
  if (inputs.input_ids.ndim() != 2 || inputs.input_ids.shape(1) == 0) {
    throw std::runtime_error("mmBERT input_ids must be non-empty rank-2 [batch, sequence]");
  }
  mx::array hidden = m.encoder.Forward({inputs.input_ids, inputs.attention_mask});
  runtime::CheckCancelled();
  if (hidden.dtype() == mx::bfloat16) hidden = mx::astype(hidden, mx::float32);

  mx::array logits = m.token_head.Forward(hidden);
  mx::array probabilities = mx::softmax(logits, -1);
  mx::array label_ids = mx::argmax(probabilities, -1);
  mx::array confidences = mx::max(probabilities, -1);
  const int batch = hidden.shape(0);
  const int width = hidden.shape(2);
  mx::array pooled = mx::reshape(mx::slice(hidden, {0, 0, 0}, {batch, 1, width}), {batch, width});
  pooled = m.classification_norm.Forward(
      nn::ApplyActivation(m.classification_dense.Forward(pooled), nn::ActivationKind::Gelu));
  std::vector<ClassificationTaskOutput> classifications;
  for (size_t k = 0; k < m.classification_heads.size(); ++k) {
    runtime::CheckCancelled();
    mx::array task_logits = m.classification_heads[k].Forward(pooled);
    classifications.push_back({m.config.cls_tasks[k].name, task_logits, mx::sigmoid(task_logits)});
  }
  runtime::CheckCancelled();
  std::optional<mx::array> states;
  if (return_hidden_states) states = hidden;
  return {std::move(classifications), logits, probabilities, label_ids, confidences, states};
}

MultiTaskModel LoadMultiTaskModelFromVez(const std::string& path) {
  ConfigureMmBertGpuProcessDefaults();
  std::unique_ptr<MultiTaskModelImpl> impl;
  {
    weights::AffineQuantizedCache cache(path, false);
    const std::optional<std::string> blob = cache.LoadTextBlob(kConfigBlob);
    if (!blob) throw std::runtime_error(std::string("mmBERT VEZ is missing config blob: ") + kConfigBlob);
    impl = LoadFromSource(ParseConfigJson(*blob, kConfigBlob), TensorSource(cache));
  }
  return MultiTaskModel(std::move(impl));
}

}  // namespace vez::mmbert
