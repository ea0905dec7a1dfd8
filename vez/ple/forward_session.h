// One forward of the text backbone through a RudevEZU adapter.
//
// The backbone opens a session with the forward's input embeddings and the thread's current
// forward inputs (forward_inputs.h), calls ApplyAfterLayer after every decoder layer it runs, in
// execution order, with the layer's id in the model, continues with the hidden state it returns,
// and calls Finish after the last layer. The session decides once, when it opens, where the token
// part of every site's signal comes from: a CPU lookup submitted to the thread's pipeline (it runs
// while the first layers do), token rows gathered from the adapter's bank arrays, or signals
// precomputed for every site.
//
// A session belongs to the thread that opened it. It is move-only; destroying one whose CPU
// lookup is still outstanding waits for it and leaves the pipeline idle for the next forward.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx/array.h"
#include "vez/ple/forward_inputs.h"

namespace vez::ple {

class RudevEzuAdapter;
class CpuLookupPipeline;

class RudevEzuForwardSession {
 public:
  // input_embeddings: [tokens, H] or [batch, seq, H]; inputs may be null. The adapter must
  // outlive the session.
  RudevEzuForwardSession(const RudevEzuAdapter* adapter, const mlx::core::array& input_embeddings,
                         const RudevEzuForwardInputs* inputs);
  ~RudevEzuForwardSession();
  RudevEzuForwardSession(RudevEzuForwardSession&& other) noexcept;
  RudevEzuForwardSession& operator=(RudevEzuForwardSession&& other) noexcept;
  RudevEzuForwardSession(const RudevEzuForwardSession&) = delete;
  RudevEzuForwardSession& operator=(const RudevEzuForwardSession&) = delete;

  // The hidden state to continue with after layer `layer` (the same array when no site is there).
  mlx::core::array ApplyAfterLayer(uint64_t layer, const mlx::core::array& hidden);
  // Ends the session; every site must have been applied. Finishing twice is harmless.
  void Finish();
  // Waits for and discards an outstanding CPU lookup, swallowing its failure.
  void CancelOutstanding();

 private:
  void TakeOver(RudevEzuForwardSession& other);

  const RudevEzuAdapter* adapter_ = nullptr;
  CpuLookupPipeline* pipeline_ = nullptr;
  std::optional<mlx::core::array> input_embeddings_;
  std::optional<mlx::core::array> cpu_token_signals_;  // [S, prefix, P]
  std::optional<mlx::core::array> token_rows_;         // [prefix, R]
  std::optional<mlx::core::array> text_blend_;         // [prefix, 1] or a scalar
  std::optional<mlx::core::array> token_signals_;      // [S, prefix, P]
  std::optional<mlx::core::array> site_signals_;       // [prefix, S, P]
  std::optional<mlx::core::array> direct_residuals_;   // [prefix, S, H]
  std::vector<int64_t> lookup_token_ids_;               // one per text position
  std::vector<uint64_t> text_positions_;                // flattened indices, in order
  uint64_t position_count_ = 0;
  uint64_t next_site_ = 0;
  bool cpu_lookup_outstanding_ = false;
  bool finished_ = false;
};

}  // namespace vez::ple
