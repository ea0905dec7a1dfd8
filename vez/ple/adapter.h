// The RudevEZU adapter: a per-layer-embedding adapter that adds a learned, token-dependent
// residual to the text backbone's hidden state right after selected decoder layers (its sites).
//
// Built once from a loaded revision: the host tensors become arrays and the adapter is immutable
// afterwards apart from three staging counters. Every forward opens a RudevEzuForwardSession
// (forward_session.h) through BeginForward, which calls the site computations below layer by
// layer.
//
// Two choices shape an adapter. The revision's fusion mode: "gated" gives each site a small module
// (context projection, gate, output projection, optional norm, residual scale) applied to the
// running hidden state; "direct" precomputes one residual per site and position when the forward
// starts. The lookup mode: accelerator-resident keeps the factorized token bank as arrays and
// gathers token rows there; CPU prefetch lets the calling thread's CpuLookupPipeline compute every
// site's token signal on a worker thread while the first decoder layers run.
//
// Any number of threads may share one adapter. Each thread owns its own pipelines (a thread-local
// registry keyed by the adapter's process-unique context id, destroyed at thread exit).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "mlx/array.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/norms.h"
#include "vez/ple/cpu_lookup.h"
#include "vez/ple/forward_inputs.h"
#include "vez/ple/revision.h"

namespace vez::ple {

class RudevEzuForwardSession;

struct RudevEzuAdapterOptions {
  // 0: accelerator-resident lookup; 1: CPU prefetch. Any other non-zero value takes the CPU
  // branches (and, loaded through LoadRudevEzuAdapter, has no CPU bank).
  uint32_t lookup_mode = 0;
  // Accelerator mode: every site's token signal in one product when the forward starts.
  bool batched_token_signals = false;
  // Accelerator mode: forwards with ids and no mask gather token rows straight from the ids.
  bool device_token_lookup = false;
  // Accelerator mode: every site's fused signal when the forward starts (forced on for "direct").
  bool precomputed_site_signals = false;
};

class RudevEzuAdapter {
 public:
  // Throws std::invalid_argument for contradictory options, std::overflow_error for dimensions an
  // array cannot hold, and the revision's own errors for missing tensors.
  RudevEzuAdapter(RudevEzuRevision revision, RudevEzuAdapterOptions options);

  // Vocabulary, hidden size and depth must equal the model's, and every site's layer must be among
  // the active layer ids (in execution order).
  void ValidateModel(uint64_t vocab_size, uint64_t hidden_size, uint64_t num_layers,
                     const std::vector<uint64_t>& active_layer_ids) const;

  // `inputs` may be null (no ids, no mask).
  RudevEzuForwardSession BeginForward(const mlx::core::array& input_embeddings,
                                      const RudevEzuForwardInputs* inputs) const;

  std::vector<mlx::core::array> ParameterArrays() const;

  // The calling thread's pipeline for this adapter, created on first use.
  CpuLookupPipeline& PipelineForCurrentThread() const;
  // That pipeline's counters (zeros when the thread has none) with the adapter-wide staging ones.
  CpuLookupSnapshot CurrentThreadSnapshot() const;

  // Site computations. `context` is the forward's input embeddings [prefix, H], `hidden` the
  // hidden state after the site's layer [prefix, H], `token_rows` rows of the token factors
  // [prefix, R] and `blend` 1 at text and 0 at multimodal positions ([prefix, 1] or a scalar).
  mlx::core::array ApplySite(uint64_t site, const mlx::core::array& context, const mlx::core::array& token_signal,
                             const mlx::core::array& blend, const mlx::core::array& hidden) const;
  mlx::core::array ApplyPreparedSite(uint64_t site, const mlx::core::array& site_signal,
                                     const mlx::core::array& hidden) const;
  mlx::core::array ApplyAcceleratorSite(uint64_t site, const mlx::core::array& context,
                                        const mlx::core::array& token_rows, const mlx::core::array& blend,
                                        const mlx::core::array& hidden) const;
  // [S, prefix, P].
  mlx::core::array PrepareAcceleratorTokenSignals(const mlx::core::array& context,
                                                  const mlx::core::array& token_rows) const;
  // [prefix, S, P].
  mlx::core::array PrepareAcceleratorSiteSignals(const mlx::core::array& context, const mlx::core::array& token_rows,
                                                 const mlx::core::array& blend) const;
  // [prefix, S, H] ("direct" fusion).
  mlx::core::array PrepareAcceleratorDirectResiduals(const mlx::core::array& site_signals) const;
  // The bank's all-site result for the looked-up rows (site-major, S × N × P) placed at the text
  // positions of [S, prefix of `reference`, P], zeros elsewhere. Positions must be below
  // `position_count` (std::out_of_range otherwise).
  mlx::core::array StageCpuBatch(const mlx::core::array& reference, const std::vector<float>& values,
                                 const std::vector<uint64_t>& text_positions, uint64_t position_count) const;

  const RudevEzuRevision& revision() const { return revision_; }
  const RudevEzuAdapterOptions& options() const { return options_; }
  const nn::RmsNorm& context_norm() const { return context_norm_; }
  const std::optional<mlx::core::array>& token_factors() const { return token_factors_; }
  const std::optional<mlx::core::array>& unit_blend() const { return unit_blend_; }
  bool direct() const { return direct_output_weight_.has_value(); }
  uint64_t site_count() const { return revision_.sites.size(); }
  bool site_factor_cached(uint64_t site) const;
  uint64_t context_id() const { return context_id_; }

 private:
  struct SiteModule {
    nn::LinearProjection context_projection;
    nn::LinearProjection gate;
    nn::LinearProjection output;
    std::optional<nn::RmsNorm> norm;
    mlx::core::array residual_scale;
    std::optional<mlx::core::array> cached_site_factor;  // [R, P]
  };

  const SiteModule& Module(uint64_t site) const;

  RudevEzuRevision revision_;
  RudevEzuAdapterOptions options_;
  nn::RmsNorm context_norm_;
  std::vector<SiteModule> site_modules_;
  std::optional<mlx::core::array> token_factors_;                  // [V, R]
  std::optional<mlx::core::array> site_factors_;                   // [S, R, P]
  std::optional<mlx::core::array> context_projection_transposed_;  // [H, S·P]
  std::optional<mlx::core::array> site_factors_flat_;              // [R, S·P]
  std::optional<mlx::core::array> direct_output_weight_;           // [S, H, P]
  std::optional<mlx::core::array> direct_norm_weight_;             // [S, H]
  std::optional<mlx::core::array> direct_scales_;                  // [S]
  std::optional<mlx::core::array> unit_blend_;                     // scalar 1
  mutable std::atomic<uint64_t> staged_batches_{0}, staged_bytes_{0}, staging_ns_{0};
  uint64_t context_id_;
};

// Loads the revision (with a CPU bank exactly when `adapter_options` ask for CPU prefetch) and
// builds the adapter.
std::shared_ptr<const RudevEzuAdapter> LoadRudevEzuAdapter(const std::filesystem::path& path,
                                                           RudevEzuRevisionLoadOptions load_options,
                                                           RudevEzuAdapterOptions adapter_options);

// Destroys the calling thread's pipelines (each joins its worker); other threads' stay.
void ClearThreadLocalRudevEzuPipelines();

// Host values as an array of `dtype`: float32 as they are, bfloat16 rounded to nearest even (NaN
// becomes 0x7FC0); any other dtype, or a value count other than the shape's, is refused.
mlx::core::array HostArrayFromFloats(const std::vector<float>& values, const mlx::core::Shape& shape,
                                     mlx::core::Dtype dtype);

}  // namespace vez::ple
