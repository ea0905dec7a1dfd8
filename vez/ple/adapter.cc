#include "vez/ple/adapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "mlx/mlx.h"
#include "vez/nn/activations.h"
#include "vez/nn/env_switches.h"
#include "vez/ple/forward_session.h"

namespace vez::ple {

namespace mx = mlx::core;

namespace {

std::atomic<uint64_t> g_next_ple_context_id{1};

// Each thread's pipelines by adapter context id; destroyed (joining their workers) when the
// thread ends.
thread_local std::unordered_map<uint64_t, std::unique_ptr<CpuLookupPipeline>> g_thread_local_ple_pipelines;

constexpr uint64_t kMaxShapeElem = 2147483647;

int ShapeElem(uint64_t d) {
  if (d > kMaxShapeElem) throw std::overflow_error("RudevEZU shape exceeds MLX ShapeElem range");
  return static_cast<int>(d);
}

mx::Shape ToShape(const std::vector<uint64_t>& dims) {
  mx::Shape shape;
  for (uint64_t d : dims) shape.push_back(ShapeElem(d));
  return shape;
}

// bfloat16 keeps its raw 16-bit values; float32 (and anything else) goes through ToFloat32.
mx::array HostTensorToMlx(const HostTensor& t) {
  const mx::Shape shape = ToShape(t.shape);
  if (t.dtype != HostTensor::DType::BFloat16) {
    const std::vector<float> values = t.ToFloat32();
    return mx::array(values.begin(), shape, mx::float32);
  }
  if (t.bytes.size() != t.element_count() * 2) throw std::runtime_error("HostTensor storage size does not match its shape/dtype");
  void* block = std::malloc(std::max<size_t>(t.bytes.size(), 1));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, t.bytes.data(), t.bytes.size());
  try {
    return mx::array(block, shape, mx::bfloat16, [](void* p) { std::free(p); });
  } catch (...) {
    std::free(block);
    throw;
  }
}

mx::array Cast(const mx::array& a, mx::Dtype dtype) { return a.dtype() == dtype ? a : mx::astype(a, dtype); }

mx::array Scalar(float value, mx::Dtype dtype) { return mx::array(value, dtype); }

// 1/√2 rounded to single precision: the weight of the context and token parts in the mix.
constexpr float kMixScale = 0.70710677f;

mx::Shape PrefixShape(const mx::array& a) {
  if (a.ndim() <= 1) return {};
  return mx::Shape(a.shape().begin(), a.shape().end() - 1);
}

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

mx::array HostArrayFromFloats(const std::vector<float>& values, const mx::Shape& shape, mx::Dtype dtype) {
  size_t count = 1;
  for (int d : shape) count *= static_cast<size_t>(std::max(d, 0));
  if (count != values.size()) throw std::invalid_argument("RudevEZU host values do not match the staged shape");
  if (dtype == mx::float32) return mx::array(values.begin(), shape, mx::float32);
  if (dtype != mx::bfloat16) throw std::runtime_error("RudevEZU CPU staging supports only BF16 or FP32 adapter dtype");
  std::vector<mx::bfloat16_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t b;
    std::memcpy(&b, &values[i], 4);
    const bool nan = (b & 0x7FFFFFFFu) > 0x7F800000u;
    out[i] = mx::bfloat16_t::from_bits(nan ? uint16_t{0x7FC0} : static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16));
  }
  return mx::array(out.begin(), shape, mx::bfloat16);
}

RudevEzuAdapter::RudevEzuAdapter(RudevEzuRevision revision, RudevEzuAdapterOptions options)
    : revision_(std::move(revision)),
      options_(options),
      context_norm_(HostTensorToMlx(revision_.Tensor(kContextNormName)), revision_.config.rms_norm_eps),
      context_id_(g_next_ple_context_id.fetch_add(1, std::memory_order_relaxed)) {
  const RudevEzuConfig& c = revision_.config;
  const bool direct_fusion = c.fusion_mode == "direct";
  const bool accelerator = options_.lookup_mode == 0;
  if (options_.batched_token_signals && options_.precomputed_site_signals) {
    throw std::invalid_argument(
        "RudevEZU batched token signals and precomputed site signals are mutually exclusive diagnostics");
  }
  if (direct_fusion) options_.precomputed_site_signals = true;
  if (accelerator) {
    if (options_.device_token_lookup) unit_blend_ = Scalar(1.0f, context_norm_.weight().dtype());
    token_factors_ = HostTensorToMlx(revision_.Tensor(kTokenFactorsName));
    site_factors_ = HostTensorToMlx(revision_.Tensor(kSiteFactorsName));
  }
  const mx::array w = HostTensorToMlx(revision_.Tensor(kContextProjectionName));  // [S·P, H]
  const uint64_t s = revision_.sites.size(), p = c.ple_dim, r = c.factor_rank;
  if (accelerator && options_.precomputed_site_signals) {
    const int rank = ShapeElem(r), width = ShapeElem(s * p);
    // A transposed view: products with few rows read W's rows as stored.
    context_projection_transposed_ = mx::transpose(w, {1, 0});
    site_factors_flat_ = mx::reshape(mx::transpose(*site_factors_, {1, 0, 2}), {rank, width});
    mx::eval(*context_projection_transposed_, *site_factors_flat_);
  }
  if (direct_fusion) {
    if (!accelerator) {
      throw std::invalid_argument("Direct RudevEZU inference currently requires accelerator-resident lookup");
    }
    direct_output_weight_ = HostTensorToMlx(revision_.Tensor(kDirectOutputName));
    direct_norm_weight_ = HostTensorToMlx(revision_.Tensor(kDirectNormName));
    std::vector<float> scales;
    for (uint64_t i = 0; i < s; ++i) {
      const std::vector<float> v = revision_.Tensor(DirectScaleName(i)).ToFloat32();
      if (v.size() != 1) throw std::runtime_error("Direct RudevEZU scale must be scalar");
      scales.push_back(v[0]);
    }
    direct_scales_ = HostArrayFromFloats(scales, {ShapeElem(s)}, direct_output_weight_->dtype());
    mx::eval(*direct_output_weight_, *direct_norm_weight_, *direct_scales_);
  }
  const bool cache_factors =
      site_factors_.has_value() && !nn::env::WordFlag("MLX_CPP_INFERENCE_DISABLE_RUDEVEZU_CACHED_SITE_FACTORS");
  site_modules_.reserve(s);
  for (uint64_t i = 0; i < s; ++i) {
    const int begin = ShapeElem(i * p), end = ShapeElem((i + 1) * p);
    if (w.ndim() < 2) throw std::out_of_range("RudevEZU context projection weight must have at least two axes");
    mx::array rows = mx::slice(w, {begin, 0}, {end, w.shape(1)});
    if (direct_fusion) continue;
    std::optional<nn::RmsNorm> norm;
    if (c.use_rms_norm) norm.emplace(HostTensorToMlx(revision_.Tensor(BranchTensorName(i, "norm.weight"))), c.rms_norm_eps);
    std::optional<mx::array> cached;
    if (cache_factors) cached = mx::take(*site_factors_, static_cast<int>(i), 0);
    site_modules_.push_back(SiteModule{
        nn::LinearProjection(std::move(rows), std::nullopt, std::string()),
        nn::LinearProjection(HostTensorToMlx(revision_.Tensor(BranchTensorName(i, "gate.weight"))), std::nullopt,
                             std::string()),
        nn::LinearProjection(HostTensorToMlx(revision_.Tensor(BranchTensorName(i, "output.weight"))), std::nullopt,
                             std::string()),
        std::move(norm), HostTensorToMlx(revision_.Tensor(BranchTensorName(i, "residual_scale"))), std::move(cached)});
  }
  if (accelerator) revision_.cpu_bank.reset();
  revision_.accelerator_tensors.clear();
}

void RudevEzuAdapter::ValidateModel(uint64_t vocab_size, uint64_t hidden_size, uint64_t num_layers,
                                    const std::vector<uint64_t>& active_layer_ids) const {
  const RudevEzuConfig& c = revision_.config;
  if (vocab_size != c.vocab_size) {
    throw std::runtime_error("RudevEZU vocabulary size mismatch: adapter=" + std::to_string(c.vocab_size) +
                             " model=" + std::to_string(vocab_size));
  }
  if (hidden_size != c.hidden_size) {
    throw std::runtime_error("RudevEZU hidden size mismatch: adapter=" + std::to_string(c.hidden_size) +
                             " model=" + std::to_string(hidden_size));
  }
  if (num_layers != c.num_hidden_layers) {
    throw std::runtime_error("RudevEZU model depth mismatch: adapter=" + std::to_string(c.num_hidden_layers) +
                             " model=" + std::to_string(num_layers));
  }
  size_t at = 0;
  for (const RudevEzuSite& site : revision_.sites) {
    while (at < active_layer_ids.size() && active_layer_ids[at] < site.layer_index) ++at;
    if (at == active_layer_ids.size() || active_layer_ids[at] != site.layer_index) {
      throw std::runtime_error("RudevEZU requested site is absent from the active decoder topology: " + site.name);
    }
  }
}

RudevEzuForwardSession RudevEzuAdapter::BeginForward(const mx::array& input_embeddings,
                                                     const RudevEzuForwardInputs* inputs) const {
  return RudevEzuForwardSession(this, input_embeddings, inputs);
}

const RudevEzuAdapter::SiteModule& RudevEzuAdapter::Module(uint64_t site) const {
  if (site >= site_modules_.size()) throw std::out_of_range("RudevEZU site index is out of range");
  return site_modules_[site];
}

bool RudevEzuAdapter::site_factor_cached(uint64_t site) const { return Module(site).cached_site_factor.has_value(); }

mx::array RudevEzuAdapter::ApplySite(uint64_t site, const mx::array& context, const mx::array& token_signal,
                                     const mx::array& blend, const mx::array& hidden) const {
  const SiteModule& m = Module(site);
  mx::array ctx = m.context_projection.Forward(context);
  const mx::array tok = Cast(token_signal, ctx.dtype());
  ctx = mx::multiply(ctx, Scalar(1.0f / std::sqrt(static_cast<float>(revision_.config.hidden_size)), ctx.dtype()));
  ctx = context_norm_.Forward(ctx);
  const mx::array mixed = mx::multiply(mx::add(ctx, tok), Scalar(kMixScale, ctx.dtype()));
  const mx::array signal = mx::add(ctx, mx::multiply(Cast(blend, ctx.dtype()), mx::subtract(mixed, ctx)));
  return ApplyPreparedSite(site, signal, hidden);
}

mx::array RudevEzuAdapter::ApplyPreparedSite(uint64_t site, const mx::array& site_signal, const mx::array& hidden) const {
  const SiteModule& m = Module(site);
  mx::array signal = Cast(site_signal, hidden.dtype());
  const nn::ActivationKind kind = revision_.config.activation == "silu" ? nn::ActivationKind::Silu : nn::ActivationKind::Gelu;
  const mx::array g = nn::ApplyActivation(m.gate.Forward(hidden), kind);
  signal = Cast(signal, g.dtype());
  mx::array o = m.output.Forward(mx::multiply(g, signal));
  if (m.norm) o = m.norm->Forward(o);
  o = Cast(o, hidden.dtype());
  return mx::add(hidden, mx::multiply(Cast(m.residual_scale, hidden.dtype()), o));
}

mx::array RudevEzuAdapter::ApplyAcceleratorSite(uint64_t site, const mx::array& context, const mx::array& token_rows,
                                                const mx::array& blend, const mx::array& hidden) const {
  if (!token_factors_ || !site_factors_) throw std::logic_error("RudevEZU accelerator lookup tensors are unavailable");
  const SiteModule& m = Module(site);
  const mx::array factor = m.cached_site_factor ? *m.cached_site_factor : mx::take(*site_factors_, static_cast<int>(site), 0);
  return ApplySite(site, context, mx::matmul(token_rows, factor), blend, hidden);
}

mx::array RudevEzuAdapter::PrepareAcceleratorTokenSignals(const mx::array& context, const mx::array& token_rows) const {
  if (!site_factors_) throw std::logic_error("RudevEZU batched token signal tensors are unavailable");
  if (context.ndim() < 2) throw std::runtime_error("RudevEZU batched signals require at least one position axis");
  const uint64_t prefix_rank = context.ndim() - 1;
  const RudevEzuConfig& c = revision_.config;
  mx::Shape rows_shape{1};
  rows_shape.insert(rows_shape.end(), token_rows.shape().begin(), token_rows.shape().end());
  mx::Shape factor_shape{ShapeElem(site_count())};
  factor_shape.insert(factor_shape.end(), prefix_rank - 1, 1);
  factor_shape.push_back(ShapeElem(c.factor_rank));
  factor_shape.push_back(ShapeElem(c.ple_dim));
  return mx::matmul(mx::reshape(token_rows, rows_shape), mx::reshape(*site_factors_, factor_shape));
}

mx::array RudevEzuAdapter::PrepareAcceleratorSiteSignals(const mx::array& context, const mx::array& token_rows,
                                                         const mx::array& blend) const {
  if (!context_projection_transposed_ || !site_factors_flat_) {
    throw std::logic_error("RudevEZU precomputed site projection tensors are unavailable");
  }
  if (context.ndim() < 2) throw std::runtime_error("RudevEZU precomputed site signals require a position axis");
  mx::Shape shape = PrefixShape(context);
  shape.push_back(ShapeElem(site_count()));
  shape.push_back(ShapeElem(revision_.config.ple_dim));
  mx::array ctx = mx::matmul(context, *context_projection_transposed_);
  ctx = mx::multiply(ctx, Scalar(1.0f / std::sqrt(static_cast<float>(revision_.config.hidden_size)), ctx.dtype()));
  ctx = context_norm_.Forward(mx::reshape(ctx, shape));
  const mx::array tok = Cast(mx::reshape(mx::matmul(token_rows, *site_factors_flat_), shape), ctx.dtype());
  const mx::array mixed = mx::multiply(mx::add(ctx, tok), Scalar(kMixScale, ctx.dtype()));
  mx::array b = Cast(blend, ctx.dtype());
  if (b.ndim() >= 1) {
    mx::Shape blend_shape = PrefixShape(context);
    blend_shape.push_back(1);
    blend_shape.push_back(1);
    b = mx::reshape(b, blend_shape);
  }
  return mx::add(ctx, mx::multiply(b, mx::subtract(mixed, ctx)));
}

mx::array RudevEzuAdapter::PrepareAcceleratorDirectResiduals(const mx::array& site_signals) const {
  if (!direct_output_weight_ || !direct_norm_weight_ || !direct_scales_) {
    throw std::logic_error("Direct RudevEZU projection tensors are unavailable");
  }
  const mx::array wt = mx::transpose(*direct_output_weight_, {0, 2, 1});  // [S, P, H]
  const mx::array x = Cast(mx::expand_dims(site_signals, -2), wt.dtype());
  const mx::array y = mx::squeeze(mx::matmul(x, wt), -2);  // [prefix, S, H]
  const int prefix_rank = static_cast<int>(y.ndim()) - 2;
  const int s = ShapeElem(site_count()), h = ShapeElem(revision_.config.hidden_size);
  mx::Shape norm_shape(prefix_rank, 1), scale_shape(prefix_rank, 1);
  norm_shape.insert(norm_shape.end(), {s, h});
  scale_shape.insert(scale_shape.end(), {s, 1});
  mx::array z = mx::astype(y, mx::float32);
  z = mx::multiply(z, mx::rsqrt(mx::add(mx::mean(mx::square(z), -1, true), Scalar(revision_.config.rms_norm_eps, mx::float32))));
  z = mx::multiply(z, mx::reshape(mx::astype(*direct_norm_weight_, mx::float32), norm_shape));
  z = mx::multiply(z, mx::reshape(mx::astype(*direct_scales_, mx::float32), scale_shape));
  return mx::astype(z, y.dtype());
}

mx::array RudevEzuAdapter::StageCpuBatch(const mx::array& reference, const std::vector<float>& values,
                                         const std::vector<uint64_t>& text_positions, uint64_t position_count) const {
  const uint64_t start = NowNs();
  const uint64_t n = text_positions.size(), s = site_count(), p = revision_.config.ple_dim;
  if (n * p * s != values.size()) throw std::runtime_error("RudevEZU all-site CPU result shape mismatch");
  bool in_order = position_count == n;
  for (uint64_t j = 0; j < n; ++j) {
    // A position past the forward would write outside the staged rows.
    if (text_positions[j] >= position_count) throw std::out_of_range("RudevEZU text position is outside the forward");
    in_order = in_order && text_positions[j] == j;
  }
  std::vector<float> scattered;
  if (!in_order) {
    scattered.assign(s * position_count * p, 0.0f);
    for (uint64_t site = 0; site < s; ++site) {
      for (uint64_t j = 0; j < n; ++j) {
        std::memcpy(&scattered[(site * position_count + text_positions[j]) * p], &values[(site * n + j) * p],
                    p * sizeof(float));
      }
    }
  }
  mx::Shape shape{ShapeElem(s)};
  for (int d : PrefixShape(reference)) shape.push_back(d);
  shape.push_back(ShapeElem(p));
  mx::array staged = HostArrayFromFloats(in_order ? values : scattered, shape, context_norm_.weight().dtype());
  staged_batches_.fetch_add(1, std::memory_order_relaxed);
  staged_bytes_.fetch_add(staged.nbytes(), std::memory_order_relaxed);
  staging_ns_.fetch_add(NowNs() - start, std::memory_order_relaxed);
  return staged;
}

std::vector<mx::array> RudevEzuAdapter::ParameterArrays() const {
  std::vector<mx::array> out{context_norm_.weight()};
  if (token_factors_) {
    out.push_back(*token_factors_);
    out.push_back(*site_factors_);
  }
  if (context_projection_transposed_) out.push_back(*context_projection_transposed_);
  if (direct_output_weight_) {
    out.push_back(*direct_output_weight_);
    out.push_back(*direct_norm_weight_);
    out.push_back(*direct_scales_);
  }
  for (const SiteModule& m : site_modules_) {
    for (const nn::LinearProjection* proj : {&m.context_projection, &m.gate, &m.output}) {
      for (const mx::array& a : proj->ParameterArrays()) out.push_back(a);
    }
    if (m.norm) out.push_back(m.norm->weight());
    out.push_back(m.residual_scale);
  }
  return out;
}

CpuLookupPipeline& RudevEzuAdapter::PipelineForCurrentThread() const {
  if (!revision_.cpu_bank) throw std::logic_error("RudevEZU CPU-prefetch mode requires a materialized CPU factor bank");
  std::unique_ptr<CpuLookupPipeline>& slot = g_thread_local_ple_pipelines[context_id_];
  if (!slot) slot = std::make_unique<CpuLookupPipeline>(revision_.cpu_bank);
  return *slot;
}

CpuLookupSnapshot RudevEzuAdapter::CurrentThreadSnapshot() const {
  CpuLookupSnapshot s;
  const auto it = g_thread_local_ple_pipelines.find(context_id_);
  if (it != g_thread_local_ple_pipelines.end() && it->second) s = it->second->snapshot();
  s.staged_batches = staged_batches_.load(std::memory_order_relaxed);
  s.staged_bytes = staged_bytes_.load(std::memory_order_relaxed);
  s.staging_ns = staging_ns_.load(std::memory_order_relaxed);
  return s;
}

void ClearThreadLocalRudevEzuPipelines() { g_thread_local_ple_pipelines.clear(); }

std::shared_ptr<const RudevEzuAdapter> LoadRudevEzuAdapter(const std::filesystem::path& path,
                                                           RudevEzuRevisionLoadOptions load_options,
                                                           RudevEzuAdapterOptions adapter_options) {
  load_options.build_cpu_bank = adapter_options.lookup_mode == 1;
  return std::make_shared<const RudevEzuAdapter>(LoadRudevEzuRevision(path, load_options), adapter_options);
}

}  // namespace vez::ple
