#include "vez/nn/rotary.h"

#include <stdexcept>

#include "mlx/mlx.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

mx::array SliceLastDim(const mx::array& x, int begin, int end) {
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  start.back() = begin;
  stop.back() = end;
  return mx::slice(x, start, stop);
}

mx::array ConcatenateLastDim(const mx::array& a, const mx::array& b) {
  return mx::concatenate({a, b}, static_cast<int>(a.ndim()) - 1);
}

mx::array ApplyRotaryToTensor(const mx::array& x, const mx::array& cos, const mx::array& sin, int rotary_dim) {
  const mx::array x_rot = SliceLastDim(x, 0, rotary_dim);
  const mx::array y = mx::add(mx::multiply(x_rot, cos), mx::multiply(RotateHalf(x_rot), sin));
  if (x.shape(-1) == rotary_dim) return y;
  return ConcatenateLastDim(y, SliceLastDim(x, rotary_dim, x.shape(-1)));
}

bool CombinableQk(const mx::array& q, const mx::array& k) {
  return q.ndim() == 4 && k.ndim() == 4 && q.dtype() == k.dtype() && q.shape(0) == k.shape(0) &&
         q.shape(2) == k.shape(2) && q.shape(3) == k.shape(3);
}

std::pair<mx::array, mx::array> SplitHeads(const mx::array& both, int query_heads, const char* message) {
  std::vector<mx::array> parts = mx::split(both, mx::Shape{query_heads}, 1);
  if (parts.size() != 2) throw std::runtime_error(message);
  return {parts[0], parts[1]};
}

mx::array Rope(const mx::array& x, const FastRotaryEmbedding& e) {
  if (const int* offset = std::get_if<int>(&e.offset)) {
    return mx::fast::rope(x, e.dims, e.traditional, e.base, e.scale, *offset, e.freqs);
  }
  return mx::fast::rope(x, e.dims, e.traditional, e.base, e.scale, std::get<mx::array>(e.offset), e.freqs);
}

}  // namespace

mx::array RotateHalf(const mx::array& x) {
  if (x.ndim() == 0) throw std::runtime_error("RotateHalf input must have at least one dimension");
  const int d = x.shape(-1);
  if (d <= 0 || d % 2 != 0) throw std::runtime_error("RotateHalf requires an even positive last dimension");
  return ConcatenateLastDim(mx::negative(SliceLastDim(x, d / 2, d)), SliceLastDim(x, 0, d / 2));
}

std::pair<mx::array, mx::array> ApplyRotaryPositionEmbedding(const mx::array& q, const mx::array& k,
                                                             const mx::array& cos, const mx::array& sin,
                                                             int unsqueeze_dim) {
  if (q.ndim() != k.ndim()) throw std::runtime_error("ApplyRotaryPositionEmbedding queries/keys rank mismatch");
  if (cos.ndim() != sin.ndim()) throw std::runtime_error("ApplyRotaryPositionEmbedding cos/sin rank mismatch");
  if (q.ndim() != cos.ndim() + 1) {
    throw std::runtime_error("ApplyRotaryPositionEmbedding expects cos/sin rank to be one less than q/k");
  }
  if (unsqueeze_dim < 0 || unsqueeze_dim > static_cast<int>(cos.ndim())) {
    throw std::runtime_error("ApplyRotaryPositionEmbedding unsqueeze_dim out of range");
  }
  const int r = cos.ndim() == 0 ? 0 : cos.shape(-1);
  if (r <= 0 || r % 2 != 0) throw std::runtime_error("ApplyRotaryPositionEmbedding rotary_dim must be positive and even");
  if (sin.shape(-1) != r) throw std::runtime_error("ApplyRotaryPositionEmbedding cos/sin last dimension mismatch");
  if (q.shape(-1) < r || k.shape(-1) < r) {
    throw std::runtime_error("ApplyRotaryPositionEmbedding rotary_dim exceeds q/k last dimension");
  }
  const mx::array c = mx::expand_dims(cos, unsqueeze_dim);
  const mx::array s = mx::expand_dims(sin, unsqueeze_dim);
  if (unsqueeze_dim == 1 && cos.ndim() == 3 && CombinableQk(q, k)) {
    const mx::array both = ApplyRotaryToTensor(mx::concatenate({q, k}, 1), c, s, r);
    return SplitHeads(both, q.shape(1), "ApplyRotaryPositionEmbedding failed to split combined q/k output");
  }
  return {ApplyRotaryToTensor(q, c, s, r), ApplyRotaryToTensor(k, c, s, r)};
}

std::pair<mx::array, mx::array> ApplyRotaryPositionEmbeddingFast(const mx::array& q, const mx::array& k,
                                                                 const FastRotaryEmbedding& e) {
  if (q.ndim() != k.ndim()) throw std::runtime_error("ApplyRotaryPositionEmbeddingFast queries/keys rank mismatch");
  if (e.dims <= 0 || e.dims % 2 != 0) {
    throw std::runtime_error("ApplyRotaryPositionEmbeddingFast dims must be positive and even");
  }
  if (q.ndim() == 0 || q.shape(-1) < e.dims || k.shape(-1) < e.dims) {
    throw std::runtime_error("ApplyRotaryPositionEmbeddingFast dims exceed q/k last dimension");
  }
  if (CombinableQk(q, k)) {
    const mx::array both = Rope(mx::concatenate({q, k}, 1), e);
    return SplitHeads(both, q.shape(1), "ApplyRotaryPositionEmbeddingFast failed to split combined q/k output");
  }
  return {Rope(q, e), Rope(k, e)};
}

}  // namespace vez::nn
