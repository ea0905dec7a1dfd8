#include "asr/src/core/asr/whisper/whisper_model.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "asr/src/core/asr/whisper/deep_decoder_profile.h"
#include "mlx/mlx.h"
#include "vez/nn/activations.h"
#include "vez/nn/env_switches.h"

namespace asr::whisper {

namespace mx = mlx::core;

namespace {

// Read at the first cache reset of the process: on unless exactly "0".
bool FixedCrossCacheSwitch() {
  static const bool on = vez::nn::env::DefaultOn("WHISPER_MLX_FIXED_CROSS_KV");
  return on;
}

// Read at the first decode step of the process.
bool SplitProjectionProfileSwitch() {
  static const bool on = vez::nn::env::Flag("WHISPER_MLX_SPLIT_DECODER_PROJECTION_PROFILE");
  return on;
}

// Deep mode (profile mode 2): evaluate and time one stage.
void DeepEval(std::vector<mx::array> arrays, DeepProfileStage stage) {
  if (!g_deep_decoder_profile.deep()) return;
  DeepProfileStageTimer timer(stage);
  mx::eval(std::move(arrays));
}

mx::array SplitHeads(const mx::array& y, uint64_t n_heads, uint64_t head_dim) {
  const int b = y.shape(0), l = y.shape(1);
  return mx::transpose(mx::reshape(y, {b, l, static_cast<int>(n_heads), static_cast<int>(head_dim)}), {0, 2, 1, 3});
}

mx::array MergeHeads(const mx::array& o) {
  const int b = o.shape(0), h = o.shape(1), l = o.shape(2), d = o.shape(3);
  return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, h * d});
}

mx::array Mlp(const WhisperMlp& mlp, const mx::array& x) {
  return mlp.fc2.Forward(vez::nn::ApplyActivation(mlp.fc1.Forward(x), vez::nn::ActivationKind::Gelu));
}

// One attention call. `weights_out`, when given, receives the softmax weights [B, H, L, S]
// (non-causal attention only); otherwise the fused attention runs.
mx::array Attend(const WhisperAttention& attn, const mx::array& x, const mx::array& source,
                 vez::nn::KeyValueCache* self_cache, FixedCrossKeyValueCache* cross_cache, AttnCacheMode mode,
                 bool causal, std::optional<mx::array>* weights_out) {
  DeepProfileStageTimer build(DeepProfileStage::kGraphBuild);
  const mx::array q = SplitHeads(attn.q_proj.Forward(x), attn.n_heads, attn.head_dim);
  std::optional<mx::array> k, v;
  if (mode == AttnCacheMode::Reuse) {
    if (cross_cache == nullptr) throw std::runtime_error("Whisper cross-attention cache is missing");
    auto [keys, values] = cross_cache->Fetch();
    k = keys;
    v = values;
  } else {
    k = SplitHeads(attn.k_proj.Forward(source), attn.n_heads, attn.head_dim);
    v = SplitHeads(attn.v_proj.Forward(source), attn.n_heads, attn.head_dim);
    if (mode == AttnCacheMode::Update) {
      if (causal && self_cache == nullptr) throw std::runtime_error("Whisper self-attention cache is missing");
      if (!causal && cross_cache == nullptr) throw std::runtime_error("Whisper cross-attention cache is missing");
      DeepEval({*k, *v}, causal ? DeepProfileStage::kSelfKvProjectionEval : DeepProfileStage::kCrossKvProjectionEval);
      auto [keys, values] = causal ? self_cache->UpdateAndFetch(*k, *v) : cross_cache->Fill(*k, *v);
      k = keys;
      v = values;
      DeepEval({*k, *v}, causal ? DeepProfileStage::kSelfKvUpdateEval : DeepProfileStage::kCrossKvFillEval);
    }
  }
  mx::array o = q;
  if (weights_out != nullptr) {
    if (causal) throw std::runtime_error("Attention weight capture is only implemented for non-causal attention");
    const mx::array scores =
        mx::multiply(mx::matmul(q, mx::transpose(*k, {0, 1, 3, 2})), mx::array(attn.scale, mx::float32));
    const mx::array weights = mx::softmax(mx::astype(scores, mx::float32), -1);
    *weights_out = weights;
    o = mx::matmul(weights, *v);
  } else {
    o = mx::fast::scaled_dot_product_attention(q, *k, *v, attn.scale, causal ? "causal" : "");
  }
  return attn.out_proj.Forward(MergeHeads(o));
}

std::string HealthText(const std::string& name, const ArrayHealth& h) {
  std::ostringstream out;
  out << name << ":total=" << h.total << ",finite=" << h.finite << ",nan=" << h.nan << ",posinf=" << h.posinf
      << ",neginf=" << h.neginf;
  if (h.finite != 0) out << ",min=" << h.min << ",max=" << h.max;
  return out.str();
}

// The dtype diagnostic of one decode step: the health of the hidden state after each stage,
// written as one line to standard error. It only reports.
class DtypeDiagnostic {
 public:
  explicit DtypeDiagnostic(bool active) : active_(active) {}
  void Record(const std::string& name, const mx::array& a) {
    if (!active_) return;
    if (!records_.empty()) records_ += ";";
    records_ += HealthText(name, ComputeArrayHealth(a));
  }
  void Write() const {
    if (active_) std::fprintf(stderr, "[WHISPER_MLX_DTYPE_DIAGNOSTIC] stages=%s\n", records_.c_str());
  }

 private:
  bool active_;
  std::string records_;
};

// The first self or cross cache's keys, for the no-op test of a gather.
bool IsIdentityGather(const std::optional<mx::array>& keys, const std::vector<int32_t>& indices) {
  if (!keys.has_value() || static_cast<size_t>(keys->shape(0)) != indices.size()) return false;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] != static_cast<int32_t>(i)) return false;
  }
  return true;
}

void GatherCache(vez::nn::KeyValueCache& cache, const mx::array& rows) {
  auto [keys, values] = cache.Fetch();
  const mx::array taken_keys = mx::take(keys, rows, 0);
  const mx::array taken_values = mx::take(values, rows, 0);
  cache = vez::nn::KeyValueCache{};
  cache.UpdateAndFetch(taken_keys, taken_values);
}

void EvalCaches(std::vector<mx::array*> arrays) {
  std::vector<mx::array> list;
  for (mx::array* a : arrays) list.push_back(*a);
  DeepEval(std::move(list), DeepProfileStage::kCacheGatherEval);
}

}  // namespace

ArrayHealth ComputeArrayHealth(const mx::array& a) {
  ArrayHealth health;
  const std::vector<float> values = (a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32)).to_vector<float>();
  float min = std::numeric_limits<float>::infinity(), max = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    health.total += 1;
    if (std::isnan(v)) {
      health.nan += 1;
    } else if (std::isinf(v)) {
      (v > 0 ? health.posinf : health.neginf) += 1;
    } else {
      health.finite += 1;
      min = std::min(min, v);
      max = std::max(max, v);
    }
  }
  health.min = min;
  health.max = max;
  return health;
}

std::pair<mx::array, mx::array> FixedCrossKeyValueCache::Fill(const mx::array& new_keys, const mx::array& new_values) {
  if (!fixed) return fallback.UpdateAndFetch(new_keys, new_values);
  for (const auto& [array, name] : {std::pair{&new_keys, "keys"}, std::pair{&new_values, "values"}}) {
    if (array->ndim() != 4) {
      throw std::runtime_error(std::string("Whisper fixed cross-KV ") + name + " must be rank-4 [batch, heads, seq, dim]");
    }
  }
  for (const auto& [array, name] : {std::pair{&new_keys, "keys"}, std::pair{&new_values, "values"}}) {
    if (expected_length == 0 || static_cast<uint64_t>(array->shape(2)) != expected_length) {
      throw std::runtime_error(std::string("Whisper fixed cross-KV ") + name +
                               " sequence length does not match max_source_positions");
    }
  }
  for (int axis = 0; axis < 3; ++axis) {
    if (new_keys.shape(axis) != new_values.shape(axis)) {
      throw std::runtime_error("Whisper fixed cross-KV key/value shape mismatch");
    }
  }
  if (keys.has_value()) throw std::runtime_error("Whisper fixed cross-KV cache cannot be filled twice");
  keys = new_keys;
  values = new_values;
  return {*keys, *values};
}

std::pair<mx::array, mx::array> FixedCrossKeyValueCache::Fetch() const {
  if (!fixed) return fallback.Fetch();
  if (!keys.has_value() || !values.has_value()) throw std::runtime_error("Whisper fixed cross-KV cache is empty");
  return {*keys, *values};
}

WhisperModel::WhisperModel() : session_mutex_(std::make_unique<std::mutex>()) {}

WhisperModel::WhisperModel(std::unique_ptr<WhisperModelImpl> impl)
    : impl_(std::move(impl)), session_mutex_(std::make_unique<std::mutex>()) {
  if (impl_) ResetDecoderCaches();
}

WhisperModel::~WhisperModel() = default;

WhisperModel::WhisperModel(const WhisperModel& other) : session_mutex_(std::make_unique<std::mutex>()) {
  auto lock = other.LockSession();
  if (other.impl_) impl_ = std::make_unique<WhisperModelImpl>(*other.impl_);
  lock.unlock();
  if (impl_) ResetDecoderCaches();
}

WhisperModel& WhisperModel::operator=(const WhisperModel& other) {
  if (this != &other) *this = WhisperModel(other);
  return *this;
}

WhisperModel::WhisperModel(WhisperModel&& other) noexcept = default;
WhisperModel& WhisperModel::operator=(WhisperModel&& other) noexcept = default;

std::unique_lock<std::mutex> WhisperModel::LockSession() const {
  if (!session_mutex_) throw std::runtime_error("WhisperModel session lock is empty");
  return std::unique_lock<std::mutex>(*session_mutex_);
}

WhisperModel WhisperModel::CreateSession() const {
  Require();
  return WhisperModel(*this);
}

WhisperModelImpl& WhisperModel::Require() const {
  if (!impl_) throw std::runtime_error("WhisperModel is empty");
  return *impl_;
}

const WhisperConfig& WhisperModel::config() const { return Require().config; }
mx::Dtype WhisperModel::compute_dtype() const { return Require().compute_dtype; }

mx::array WhisperModel::Encode(const mx::array& mel) const {
  WhisperModelImpl& m = Require();
  if (mel.ndim() != 3) throw std::runtime_error("Whisper mel must be rank-3 [N, n_mels, n_frames]");
  const mx::array input = mel.dtype() == m.compute_dtype ? mel : mx::astype(mel, m.compute_dtype);
  if (!m.conv1 || !m.conv2 || !m.encoder_positions || !m.encoder_layer_norm ||
      m.encoder_blocks.size() != m.config.encoder_layers) {
    throw std::runtime_error("Whisper MLX encoder is unavailable in decoder-only mode");
  }
  // The convolutions would take any band count that matches their weight; saying which count the
  // model wants is clearer than the convolution's own shape error.
  if (static_cast<uint64_t>(input.shape(1)) != m.config.num_mel_bins) {
    throw std::runtime_error("Whisper mel has " + std::to_string(input.shape(1)) + " bands; the model needs " +
                             std::to_string(m.config.num_mel_bins) + " (num_mel_bins)");
  }
  const auto gelu = vez::nn::ActivationKind::Gelu;
  mx::array x = mx::transpose(input, {0, 2, 1});
  x = vez::nn::ApplyActivation(m.conv1->Forward(x), gelu);
  x = vez::nn::ApplyActivation(m.conv2->Forward(x), gelu);
  // The whole positional table is added: a window must give exactly max_source_positions frames.
  if (x.shape(1) != m.encoder_positions->shape(0)) {
    throw std::runtime_error("Whisper mel of " + std::to_string(input.shape(2)) + " frames gives " +
                             std::to_string(x.shape(1)) + " encoder frames; the encoder needs max_source_positions (" +
                             std::to_string(m.encoder_positions->shape(0)) + ")");
  }
  x = mx::add(x, *m.encoder_positions);
  for (const EncoderLayer& layer : m.encoder_blocks) {
    const mx::array h = layer.self_attn_layer_norm.Forward(x);
    x = mx::add(x, Attend(layer.self_attn, h, h, nullptr, nullptr, AttnCacheMode::None, false, nullptr));
    x = mx::add(x, Mlp(layer.mlp, layer.final_layer_norm.Forward(x)));
  }
  return m.encoder_layer_norm->Forward(x);
}

mx::array WhisperModel::DecodeStep(const mx::array& tokens, const mx::array& encoder_states) const {
  return Step(tokens, encoder_states, nullptr).logits;
}

mx::array WhisperModel::DecodeStepBatch(const mx::array& tokens, const mx::array& encoder_states) const {
  return Step(tokens, encoder_states, nullptr).logits;
}

DecodeStepTrace WhisperModel::DecodeStepWithSelectedCrossQKs(const mx::array& tokens, const mx::array& encoder_states,
                                                             const std::vector<WhisperAlignmentHead>& heads) const {
  return Step(tokens, encoder_states, &heads);
}

DecodeStepTrace WhisperModel::Step(const mx::array& tokens, const mx::array& encoder_states,
                                   const std::vector<WhisperAlignmentHead>* heads) const {
  WhisperModelImpl& m = Require();
  if (tokens.ndim() != 2) throw std::runtime_error("Whisper tokens must be rank-2 [A, T]");
  auto& profile = g_deep_decoder_profile;
  if (profile.enabled && profile.counting_steps) profile.decode_steps += 1;
  // A head index past the layer's heads would otherwise fail deep in a gather, or not at all.
  if (heads != nullptr) {
    for (const WhisperAlignmentHead& head : *heads) {
      if (head.head >= m.config.decoder_attention_heads) {
        throw std::runtime_error("Whisper alignment head " + std::to_string(head.head) +
                                 " is out of range for decoder_attention_heads " +
                                 std::to_string(m.config.decoder_attention_heads));
      }
    }
  }
  const uint64_t past = m.self_caches.empty() ? 0 : m.self_caches.front().offset;
  const auto t = static_cast<uint64_t>(tokens.shape(1));
  const auto positions = static_cast<uint64_t>(m.decoder_positions.shape(0));
  if (past + t > positions) {
    throw std::runtime_error("Whisper decoder positions " + std::to_string(past) + " to " +
                             std::to_string(past + t) + " pass max_target_positions (" + std::to_string(positions) +
                             ")");
  }

  mx::array x = DeepProfileGraphBuild([&] {
    const mx::array e = m.token_embedding.Forward(tokens);
    const int d = m.decoder_positions.shape(1);
    const mx::array p = mx::slice(m.decoder_positions, {static_cast<int>(past), 0}, {static_cast<int>(past + t), d});
    return mx::add(e, p);
  });
  DeepEval({x}, DeepProfileStage::kEmbeddingEval);
  DtypeDiagnostic diagnostic(past == 0 && vez::nn::env::Flag("WHISPER_MLX_DTYPE_DIAGNOSTIC"));
  diagnostic.Record("embedding", x);

  DecodeStepTrace trace{mx::array(0.0f), {}};
  for (size_t l = 0; l < m.decoder_blocks.size(); ++l) {
    const DecoderLayer& layer = m.decoder_blocks[l];
    std::vector<int32_t> layer_heads;
    if (heads != nullptr) {
      for (const WhisperAlignmentHead& head : *heads) {
        if (head.layer == l) layer_heads.push_back(static_cast<int32_t>(head.head));
      }
    }
    const mx::array h = layer.self_attn_layer_norm.Forward(x);
    x = mx::add(x, Attend(layer.self_attn, h, h, &m.self_caches[l], nullptr, AttnCacheMode::Update, true, nullptr));
    DeepEval({x}, DeepProfileStage::kSelfAttentionEval);

    std::optional<mx::array> weights;
    const AttnCacheMode cross_mode = m.cross_filled[l] ? AttnCacheMode::Reuse : AttnCacheMode::Update;
    x = mx::add(x, Attend(layer.encoder_attn, layer.encoder_attn_layer_norm.Forward(x), encoder_states, nullptr,
                          &m.cross_caches[l], cross_mode, false, layer_heads.empty() ? nullptr : &weights));
    m.cross_filled[l] = 1;
    DeepEval({x}, DeepProfileStage::kCrossAttentionEval);

    x = mx::add(x, Mlp(layer.mlp, layer.final_layer_norm.Forward(x)));
    DeepEval({x}, DeepProfileStage::kMlpEval);
    diagnostic.Record("layer" + std::to_string(l), x);
    if (!layer_heads.empty()) {
      const mx::array index(layer_heads.data(), {static_cast<int>(layer_heads.size())}, mx::int32);
      trace.selected_cross_qks.push_back(mx::take(*weights, index, 1));
    }
  }
  x = m.decoder_layer_norm.Forward(x);
  DeepEval({x}, DeepProfileStage::kFinalNormEval);
  diagnostic.Record("final_norm", x);

  if (SplitProjectionProfileSwitch()) {
    const auto start = std::chrono::steady_clock::now();
    mx::eval(x);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "[WHISPER_MLX_MODEL_PROFILE] stage=decoder_body batch=%lld tokens=%lld past=%zu body_eval_ms=%.3f\n",
                 static_cast<long long>(x.shape(0)), static_cast<long long>(x.shape(1)), static_cast<size_t>(past), ms);
  }
  trace.logits = DeepProfileGraphBuild([&] { return m.token_embedding.AsLinear(x); });
  DeepEval({trace.logits}, DeepProfileStage::kVocabProjectionEval);
  diagnostic.Record("logits", trace.logits);
  diagnostic.Write();
  return trace;
}

void WhisperModel::ResetDecoderCaches() const {
  WhisperModelImpl& m = Require();
  DeepProfileStageTimer timer(DeepProfileStage::kKvCacheCreate);
  const size_t layers = m.config.decoder_layers;
  m.self_caches.assign(layers, vez::nn::KeyValueCache{});
  FixedCrossKeyValueCache empty;
  empty.expected_length = m.config.max_source_positions;
  empty.fixed = FixedCrossCacheSwitch();
  m.cross_caches.assign(layers, empty);
  m.cross_filled.assign(layers, 0);
}

void WhisperModel::GatherDecoderSelfCaches(const std::vector<int32_t>& indices) const {
  WhisperModelImpl& m = Require();
  if (m.self_caches.empty() || indices.empty() || IsIdentityGather(m.self_caches.front().keys, indices)) return;
  DeepProfileGraphBuild([&] {
    const mx::array rows(indices.data(), {static_cast<int>(indices.size())}, mx::int32);
    for (vez::nn::KeyValueCache& cache : m.self_caches) GatherCache(cache, rows);
    return 0;
  });
  std::vector<mx::array*> arrays;
  for (vez::nn::KeyValueCache& cache : m.self_caches) cache.AppendArraysForEval(arrays);
  EvalCaches(arrays);
}

void WhisperModel::GatherDecoderCrossCaches(const std::vector<int32_t>& indices) const {
  WhisperModelImpl& m = Require();
  if (m.cross_caches.empty() || indices.empty()) return;
  const FixedCrossKeyValueCache& first = m.cross_caches.front();
  if (IsIdentityGather(first.fixed ? first.keys : first.fallback.keys, indices)) return;
  DeepProfileGraphBuild([&] {
    const mx::array rows(indices.data(), {static_cast<int>(indices.size())}, mx::int32);
    for (FixedCrossKeyValueCache& cache : m.cross_caches) {
      if (!cache.fixed) {
        GatherCache(cache.fallback, rows);
        continue;
      }
      if (!cache.keys || !cache.values) throw std::runtime_error("Whisper fixed cross-KV cache cannot gather before fill");
      cache.keys = mx::take(*cache.keys, rows, 0);
      cache.values = mx::take(*cache.values, rows, 0);
    }
    return 0;
  });
  std::vector<mx::array*> arrays;
  for (FixedCrossKeyValueCache& cache : m.cross_caches) {
    if (!cache.fixed) {
      cache.fallback.AppendArraysForEval(arrays);
    } else {
      arrays.push_back(&*cache.keys);
      arrays.push_back(&*cache.values);
    }
  }
  EvalCaches(arrays);
}

void WhisperModel::GatherDecoderCaches(const std::vector<int32_t>& indices) const {
  GatherDecoderSelfCaches(indices);
  GatherDecoderCrossCaches(indices);
}

void WhisperModel::LoadLidGate(const std::string& path) {
  WhisperModelImpl& m = Require();
  m.lid_gate = LidGate::Load(path, m.config.d_model);
}

bool WhisperModel::HasLidGate() const { return impl_ && impl_->lid_gate && impl_->lid_gate->valid(); }

const LidGateInfo& WhisperModel::lid_gate_info() const {
  WhisperModelImpl& m = Require();
  if (!m.lid_gate || !m.lid_gate->valid()) throw std::runtime_error("Whisper LID gate is not loaded");
  return m.lid_gate->info();
}

LidGateResult WhisperModel::EvaluateLidGate(const mx::array& encoder_states, uint64_t valid_frames,
                                            uint64_t batch_index) const {
  WhisperModelImpl& m = Require();
  if (!m.lid_gate || !m.lid_gate->valid()) throw std::runtime_error("Whisper LID gate is not loaded");
  return m.lid_gate->Evaluate(encoder_states, valid_frames, batch_index);
}

}  // namespace asr::whisper
