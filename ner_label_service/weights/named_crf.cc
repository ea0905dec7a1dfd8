#include "ner_label_service/weights/named_crf.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mlx/mlx.h"

namespace vez::weights {
namespace {

namespace mx = mlx::core;

std::vector<float> LoadDenseFloat32(const AffineQuantizedCache& cache, const std::string& name,
                                    const std::vector<uint64_t>& shape) {
  if (!cache.ContainsDense(name)) {
    if (cache.ContainsAffine(name)) throw std::runtime_error("Named CRF tensor must be dense, but is affine: " + name);
    throw std::runtime_error("Named CRF tensor is missing from the VEZ dense table: " + name);
  }
  std::optional<mx::array> array = cache.LoadDenseArray(name);
  if (!array) throw std::runtime_error("Named CRF tensor could not be loaded from the VEZ dense table: " + name);
  if (array->dtype() != mx::float32) throw std::runtime_error("Named CRF tensor must have dtype float32: " + name);
  if (array->ndim() != shape.size()) throw std::runtime_error("Named CRF tensor has an unexpected rank: " + name);
  uint64_t product = 1;
  for (size_t k = 0; k < shape.size(); ++k) {
    const auto dim = static_cast<uint64_t>(array->shape(static_cast<int>(k)));
    if (dim != shape[k]) throw std::runtime_error("Named CRF tensor has an unexpected shape: " + name);
    if (dim != 0 && product > std::numeric_limits<uint64_t>::max() / dim) {
      throw std::runtime_error("Named CRF tensor shape is too large: " + name);
    }
    product *= dim;
  }
  if (product != array->size()) throw std::runtime_error("Named CRF tensor size does not match its shape: " + name);
  mx::eval(*array);
  std::vector<float> values = array->to_vector<float>();
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw std::runtime_error("Named CRF tensor contains a non-finite value at index " + std::to_string(i) + ": " +
                               name);
    }
  }
  return values;
}

}  // namespace

nn::LinearChainCrfParameters LoadNamedLinearChainCrf(const AffineQuantizedCache& cache, const std::string& name,
                                                     uint64_t expected_label_count) {
  if (name.empty()) throw std::invalid_argument("Named CRF decoder name must not be empty");
  const uint64_t L = expected_label_count;
  if (L == 0) throw std::invalid_argument("Named CRF expected_label_count must be greater than zero");
  if (L >= 4294967296ull) throw std::invalid_argument("Named CRF expected_label_count is too large");
  const std::string prefix = "crf_decoders." + name + ".";
  nn::LinearChainCrfParameters p;
  p.label_count = L;
  p.start_transitions = LoadDenseFloat32(cache, prefix + "start_transitions", {L});
  p.transitions = LoadDenseFloat32(cache, prefix + "transitions", {L, L});
  p.end_transitions = LoadDenseFloat32(cache, prefix + "end_transitions", {L});
  return p;
}

}  // namespace vez::weights
