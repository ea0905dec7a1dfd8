// Normalisations, rotary embedding and attention, each one pass in float32.
#include "mlx/fast.h"

#include <cblas.h>

#include <cmath>

#include "kernels.h"
#include "mlx/linalg.h"

namespace mlx::core::fast {

namespace {

void require_float(const array& x, const char* op) {
  if (!issubdtype(x.dtype(), floating)) {
    throw std::invalid_argument(std::string("[") + op + "] Input must be a floating type, got " +
                                dtype_to_string(x.dtype()) + ".");
  }
}

// A rank-1 parameter of length d as float32, or an empty vector when absent.
std::vector<float> vector_param(const std::optional<array>& p, int64_t d, const char* what, const char* op) {
  if (!p) return {};
  if (p->ndim() != 1 || p->shape(0) != d) {
    throw std::invalid_argument(std::string("[") + op + "] " + what + " must have shape (" + std::to_string(d) +
                                "), got " + detail::shape_to_string(p->shape()) + ".");
  }
  return p->to_vector<float>();
}

// Applies fn(in row, out row) to every last-axis row of x in float32; result in `out_type`.
template <typename F>
array per_row(const array& x, Dtype out_type, F fn) {
  const array xf = astype(contiguous(x), float32);
  const int64_t d = x.ndim() ? x.shape(-1) : 1;
  const int64_t rows = d ? static_cast<int64_t>(x.size()) / d : 0;
  array out = array::empty(x.shape(), float32);
  const float* px = xf.data<float>();
  float* po = detail::out_ptr<float>(out);
#pragma omp parallel for schedule(static) if (rows * d > (1 << 16))
  for (int64_t r = 0; r < rows; ++r) fn(px + r * d, po + r * d, d);
  return astype(out, out_type);
}

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice) {
  require_float(x, "rms_norm");
  if (x.ndim() == 0) throw std::invalid_argument("[rms_norm] Input must have at least one dimension.");
  const std::vector<float> w = vector_param(weight, x.shape(-1), "weight", "rms_norm");
  const Dtype out_type = weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype();
  return per_row(x, out_type, [&](const float* in, float* out, int64_t d) {
    double ss = 0;
    for (int64_t i = 0; i < d; ++i) ss += static_cast<double>(in[i]) * in[i];
    const float r = 1.0f / std::sqrt(static_cast<float>(ss / d) + eps);
    for (int64_t i = 0; i < d; ++i) out[i] = in[i] * r * (w.empty() ? 1.0f : w[i]);
  });
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice) {
  require_float(x, "layer_norm");
  if (x.ndim() == 0) throw std::invalid_argument("[layer_norm] Input must have at least one dimension.");
  const std::vector<float> w = vector_param(weight, x.shape(-1), "weight", "layer_norm");
  const std::vector<float> b = vector_param(bias, x.shape(-1), "bias", "layer_norm");
  Dtype out_type = x.dtype();
  if (weight) out_type = promote_types(out_type, weight->dtype());
  if (bias) out_type = promote_types(out_type, bias->dtype());
  return per_row(x, out_type, [&](const float* in, float* out, int64_t d) {
    double mean = 0;
    for (int64_t i = 0; i < d; ++i) mean += in[i];
    mean /= d;
    double var = 0;
    for (int64_t i = 0; i < d; ++i) var += (in[i] - mean) * (in[i] - mean);
    var /= d;
    const float r = 1.0f / std::sqrt(static_cast<float>(var) + eps);
    for (int64_t i = 0; i < d; ++i) {
      out[i] = static_cast<float>(in[i] - mean) * r * (w.empty() ? 1.0f : w[i]) + (b.empty() ? 0.0f : b[i]);
    }
  });
}

namespace {

array rope_impl(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
                const std::vector<float>& offsets, const std::optional<array>& freqs) {
  require_float(x, "rope");
  if (x.ndim() < 2) throw std::invalid_argument("[rope] Input must have at least two dimensions.");
  const int64_t D = x.shape(-1), L = x.shape(-2);
  if (dims <= 0 || dims > D || dims % 2 != 0) {
    throw std::invalid_argument("[rope] dims must be even, positive and at most the last extent; got " +
                                std::to_string(dims) + " for " + std::to_string(D) + ".");
  }
  if (freqs && base) throw std::invalid_argument("[rope] Give either base or freqs, not both.");
  if (!freqs && !base) throw std::invalid_argument("[rope] Either base or freqs is needed.");
  const int half = dims / 2;
  std::vector<float> inv(half);
  if (freqs) {
    const std::vector<float> f = vector_param(freqs, half, "freqs", "rope");
    for (int i = 0; i < half; ++i) inv[i] = 1.0f / f[i];
  } else {
    for (int i = 0; i < half; ++i) inv[i] = std::pow(*base, -static_cast<float>(2 * i) / dims);
  }
  const int64_t lead = x.ndim() >= 3 ? x.shape(0) : 1;
  if (offsets.size() != 1 && static_cast<int64_t>(offsets.size()) != lead) {
    throw std::invalid_argument("[rope] An offset array must hold one offset or one per entry of the first axis.");
  }
  const array xf = astype(contiguous(x), float32);
  array out = array::empty(x.shape(), float32);
  const float* px = xf.data<float>();
  float* po = detail::out_ptr<float>(out);
  const int64_t rows = D ? static_cast<int64_t>(x.size()) / D : 0;
  const int64_t per_lead = lead ? rows / lead : 0;
#pragma omp parallel for schedule(static) if (rows * D > (1 << 16))
  for (int64_t r = 0; r < rows; ++r) {
    const float off = offsets.size() == 1 ? offsets[0] : offsets[per_lead ? r / per_lead : 0];
    const float pos = off + static_cast<float>(r % L);
    const float* in = px + r * D;
    float* o = po + r * D;
    for (int i = 0; i < half; ++i) {
      const float theta = scale * pos * inv[i];
      const float c = std::cos(theta), s = std::sin(theta);
      const int64_t a = traditional ? 2 * i : i;
      const int64_t b = traditional ? 2 * i + 1 : i + half;
      const float x1 = in[a], x2 = in[b];
      o[a] = x1 * c - x2 * s;
      o[b] = x1 * s + x2 * c;
    }
    for (int64_t i = dims; i < D; ++i) o[i] = in[i];
  }
  return astype(out, x.dtype());
}

}  // namespace

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs, StreamOrDevice) {
  return rope_impl(x, dims, traditional, base, scale, {static_cast<float>(offset)}, freqs);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs, StreamOrDevice) {
  if (offset.ndim() > 1) throw std::invalid_argument("[rope] The offset must be a scalar or a vector.");
  return rope_impl(x, dims, traditional, base, scale, offset.to_vector<float>(), freqs);
}

array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode, const std::optional<array>& mask_arr,
                                   const std::optional<array>& sinks, StreamOrDevice) {
  const char* op = "scaled_dot_product_attention";
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) {
    throw std::invalid_argument("[scaled_dot_product_attention] queries, keys and values must be 4-dimensional.");
  }
  require_float(queries, op);
  const int B = queries.shape(0), H = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
  const int Hk = keys.shape(1), S = keys.shape(2), Dv = values.shape(3);
  if (keys.shape(0) != B || values.shape(0) != B || values.shape(1) != Hk || values.shape(2) != S ||
      keys.shape(3) != D) {
    throw std::invalid_argument("[scaled_dot_product_attention] Shapes of queries " +
                                detail::shape_to_string(queries.shape()) + ", keys " +
                                detail::shape_to_string(keys.shape()) + " and values " +
                                detail::shape_to_string(values.shape()) + " do not agree.");
  }
  if (Hk <= 0 || H % Hk != 0) {
    throw std::invalid_argument("[scaled_dot_product_attention] The number of query heads must be a multiple of the "
                                "number of key/value heads.");
  }
  if (mask_mode != "" && mask_mode != "causal" && mask_mode != "array") {
    throw std::invalid_argument("[scaled_dot_product_attention] Unknown mask mode \"" + mask_mode + "\".");
  }
  if (mask_mode == "array" && !mask_arr) {
    throw std::invalid_argument("[scaled_dot_product_attention] Mask mode \"array\" needs a mask.");
  }
  std::optional<array> mask;
  if (mask_arr && mask_mode != "causal") {
    const Shape full = {B, H, L, S};
    if (broadcast_shapes(mask_arr->shape(), full) != full) {
      throw std::invalid_argument("[scaled_dot_product_attention] Mask of shape " +
                                  detail::shape_to_string(mask_arr->shape()) + " does not broadcast to " +
                                  detail::shape_to_string(full) + ".");
    }
    array m = *mask_arr;
    if (m.dtype() == bool_) m = where(m, array(0.0f), array(-INFINITY));
    mask = detail::materialize(m, full, float32);
  }
  std::vector<float> sink;
  if (sinks) sink = vector_param(sinks, H, "sinks", op);
  const array q = astype(contiguous(queries), float32);
  const array k = astype(contiguous(keys), float32);
  const array v = astype(contiguous(values), float32);
  array out = array::empty({B, H, L, Dv}, float32);
  float* po = detail::out_ptr<float>(out);
  const int groups = H / Hk;
  const bool causal = mask_mode == "causal";  // tested once per score below
#pragma omp parallel for collapse(2) schedule(static) if (static_cast<int64_t>(B) * H * L * S > (1 << 14))
  for (int b = 0; b < B; ++b) {
    for (int h = 0; h < H; ++h) {
      std::vector<float> p(static_cast<size_t>(L) * S);
      const float* pq = q.data<float>() + (static_cast<int64_t>(b) * H + h) * L * D;
      const int64_t kv = static_cast<int64_t>(b) * Hk + h / groups;
      const float* pk = k.data<float>() + kv * S * D;
      const float* pv = v.data<float>() + kv * S * Dv;
      if (L > 0 && S > 0 && D > 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, S, D, scale, pq, D, pk, D, 0.0f, p.data(), S);
      } else {
        std::fill(p.begin(), p.end(), 0.0f);
      }
      const float* pm = mask ? mask->data<float>() + (static_cast<int64_t>(b) * H + h) * L * S : nullptr;
      for (int i = 0; i < L; ++i) {
        float* row = p.data() + static_cast<int64_t>(i) * S;
        float mx = sink.empty() ? -INFINITY : sink[h];
        for (int j = 0; j < S; ++j) {
          if (pm) row[j] += pm[static_cast<int64_t>(i) * S + j];
          if (causal && j > i + S - L) row[j] = -INFINITY;
          mx = std::max(mx, row[j]);
        }
        if (mx == -INFINITY) {
          // Nothing to attend to: the row's output is zero rather than NaN.
          std::fill(row, row + S, 0.0f);
          continue;
        }
        double sum = sink.empty() ? 0.0 : std::exp(sink[h] - mx);
        for (int j = 0; j < S; ++j) {
          row[j] = std::exp(row[j] - mx);
          sum += row[j];
        }
        const float inv = static_cast<float>(1.0 / sum);
        for (int j = 0; j < S; ++j) row[j] *= inv;
      }
      float* o = po + (static_cast<int64_t>(b) * H + h) * L * Dv;
      if (L > 0 && Dv > 0 && S > 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, L, Dv, S, 1.0f, p.data(), S, pv, Dv, 0.0f, o, Dv);
      } else {
        std::fill(o, o + static_cast<int64_t>(L) * Dv, 0.0f);
      }
    }
  }
  return astype(out, queries.dtype());
}

}  // namespace mlx::core::fast
