// The GDN-state adapter: a loaded revision turned into what the text backbone needs at run time,
// one evaluated float32 initial recurrent state per targeted gated-delta layer in the backbone's
// state layout [1, Hv, Dv, Dk] (the revision stores [Hv, Dk, Dv]).
//
// Immutable after construction and shared as a pointer to const: any number of threads may call
// it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mlx/array.h"
#include "vez/gdn_state/revision.h"

namespace vez::gdn_state {

class GdnStateAdapter {
 public:
  explicit GdnStateAdapter(GdnStateRevision revision);

  // Checks the sites against the model, site by site, and throws at the first mismatch: a layer
  // past the model, a layer that is not gated-delta, a layer disabled by the active LoRA set, or
  // head sizes that differ. The id lists may be in any order.
  void ValidateModel(uint64_t num_layers, uint64_t num_value_heads, uint64_t key_head_dim, uint64_t value_head_dim,
                     const std::vector<uint64_t>& gated_delta_layers, const std::vector<uint64_t>& active_layers) const;

  // The initial state of `layer` for `batch` sequences, [batch, Hv, Dv, Dk] float32, or nullopt
  // when no site targets it. Batch 1 shares the stored array; larger batches broadcast it.
  std::optional<mlx::core::array> InitialState(uint64_t layer, uint64_t batch) const;

  std::vector<mlx::core::array> ParameterArrays() const { return initial_states_; }

  const GdnStateRevision& revision() const { return revision_; }
  uint64_t context_id() const { return context_id_; }

 private:
  GdnStateRevision revision_;  // config and sites; the host tensors are dropped once converted
  std::vector<mlx::core::array> initial_states_;
  std::map<uint64_t, uint64_t> layer_sites_;  // layer index → site position
  uint64_t context_id_;
};

std::shared_ptr<const GdnStateAdapter> LoadGdnStateAdapter(const std::filesystem::path& path,
                                                           GdnStateRevisionLoadOptions options);

}  // namespace vez::gdn_state
