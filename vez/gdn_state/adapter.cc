#include "vez/gdn_state/adapter.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "mlx/mlx.h"

namespace vez::gdn_state {

namespace mx = mlx::core;

namespace {

std::atomic<uint64_t> g_next_gdn_state_context_id{1};

constexpr uint64_t kMaxShapeElem = 2147483647;

void CheckShapeElems(std::initializer_list<uint64_t> dims) {
  for (uint64_t d : dims) {
    if (d > kMaxShapeElem) throw std::overflow_error("GDN-state shape exceeds MLX ShapeElem range");
  }
}

bool Contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

GdnStateAdapter::GdnStateAdapter(GdnStateRevision revision)
    : revision_(std::move(revision)), context_id_(g_next_gdn_state_context_id.fetch_add(1)) {
  initial_states_.reserve(revision_.sites.size());
  for (size_t i = 0; i < revision_.sites.size(); ++i) {
    const GdnStateSite& site = revision_.sites[i];
    const std::vector<float> values = revision_.Tensor(i).ToFloat32();
    CheckShapeElems({site.num_value_heads, site.key_head_dim, site.value_head_dim});
    const int hv = static_cast<int>(site.num_value_heads), dk = static_cast<int>(site.key_head_dim),
              dv = static_cast<int>(site.value_head_dim);
    mx::array state = mx::expand_dims(mx::transpose(mx::array(values.begin(), {hv, dk, dv}, mx::float32), {0, 2, 1}), 0);
    // Materialised in the backbone's layout once, so a forward only shares or broadcasts it.
    state = mx::contiguous(state);
    mx::eval(state);
    if (!layer_sites_.emplace(site.layer_index, i).second) {
      throw std::runtime_error("GDN-state adapter contains a duplicate layer");
    }
    initial_states_.push_back(std::move(state));
  }
  revision_.tensors.clear();
}

void GdnStateAdapter::ValidateModel(uint64_t num_layers, uint64_t num_value_heads, uint64_t key_head_dim,
                                    uint64_t value_head_dim, const std::vector<uint64_t>& gated_delta_layers,
                                    const std::vector<uint64_t>& active_layers) const {
  for (const GdnStateSite& site : revision_.sites) {
    if (site.layer_index >= num_layers) throw std::runtime_error("GDN-state site exceeds model layer count: " + site.name);
    if (!Contains(gated_delta_layers, site.layer_index)) {
      throw std::runtime_error("GDN-state site does not target a gated-delta layer: " + site.name);
    }
    if (!Contains(active_layers, site.layer_index)) {
      throw std::runtime_error("GDN-state site targets a layer disabled by active LoRA: " + site.name);
    }
    if (site.num_value_heads != num_value_heads || site.key_head_dim != key_head_dim ||
        site.value_head_dim != value_head_dim) {
      throw std::runtime_error("GDN-state site shape metadata does not match model: " + site.name);
    }
  }
}

std::optional<mx::array> GdnStateAdapter::InitialState(uint64_t layer, uint64_t batch) const {
  if (batch == 0) throw std::invalid_argument("GDN-state batch size must be positive");
  const auto it = layer_sites_.find(layer);
  if (it == layer_sites_.end()) return std::nullopt;
  const mx::array& state = initial_states_[it->second];
  if (batch == 1) return state;
  CheckShapeElems({batch});
  mx::Shape shape = state.shape();
  shape[0] = static_cast<int>(batch);
  return mx::broadcast_to(state, shape);
}

std::shared_ptr<const GdnStateAdapter> LoadGdnStateAdapter(const std::filesystem::path& path,
                                                           GdnStateRevisionLoadOptions options) {
  return std::make_shared<const GdnStateAdapter>(LoadGdnStateRevision(path, options));
}

}  // namespace vez::gdn_state
