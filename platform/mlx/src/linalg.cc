// Matrix products over OpenBLAS, and convolutions lowered to them (im2col).
#include "mlx/linalg.h"

#include <cblas.h>

#include <algorithm>
#include <tuple>

#include "kernels.h"

namespace mlx::core {

namespace {

Dtype product_type(const array& a, const array& b, const char* op) {
  const Dtype t = promote_types(a.dtype(), b.dtype());
  if (!issubdtype(t, floating)) {
    throw std::invalid_argument(std::string("[") + op + "] Only real floating point types are supported but " +
                                dtype_to_string(a.dtype()) + " and " + dtype_to_string(b.dtype()) +
                                " were provided which results in " + dtype_to_string(t) + ".");
  }
  return t;
}

// How to hand one operand's last two axes to gemm without copying: the pointer, whether it is
// transposed and its leading dimension. Returns false when the layout needs a copy.
bool gemm_layout(const array& x, CBLAS_TRANSPOSE& trans, int& ld) {
  const int nd = static_cast<int>(x.ndim());
  const int64_t rows = x.shape()[nd - 2], cols = x.shape()[nd - 1];
  const int64_t sr = x.strides()[nd - 2], sc = x.strides()[nd - 1];
  if ((sc == 1 || cols == 1) && sr >= cols) {
    trans = CblasNoTrans;
    ld = static_cast<int>(std::max<int64_t>(sr, std::max<int64_t>(cols, 1)));
    return sr > 0 || rows == 1;
  }
  if ((sr == 1 || rows == 1) && sc >= rows) {
    trans = CblasTrans;
    ld = static_cast<int>(std::max<int64_t>(sc, std::max<int64_t>(rows, 1)));
    return sc > 0 || cols == 1;
  }
  return false;
}

// The float32 (or float64) operand whose matrices gemm can read directly.
array gemm_operand(const array& x, Dtype work) {
  array y = x.dtype() == work ? x : astype(x, work);
  CBLAS_TRANSPOSE t;
  int ld;
  if (!gemm_layout(y, t, ld)) y = contiguous(y);
  return y;
}

// Offset of batch element `i` (row-major over `batch`) with the operand's batch strides.
int64_t batch_offset(const array& x, const Shape& batch, int64_t i) {
  const Strides st = detail::broadcast_strides(
      detail::make_view(x, Shape(x.shape().begin(), x.shape().end() - 2), Strides(x.strides().begin(), x.strides().end() - 2),
                        x.offset()),
      batch);
  int64_t off = x.offset();
  for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
    off += (i % batch[d]) * st[d];
    i /= batch[d];
  }
  return off;
}

// Drops the unit axes that 1-D operands gained and rounds to the result type.
array finish(array out, const array& a_in, const array& b_in, Dtype out_type) {
  if (a_in.ndim() == 1) out = squeeze(out, -2);
  if (b_in.ndim() == 1) out = squeeze(out, -1);
  return astype(out, out_type);
}

// a (float32, [M, K]) times a 2-D float16/bfloat16 b ([K, N]), converting b to float32 a tile
// of output columns at a time, so a large half-precision weight never exists in float32 whole.
// A transposed weight view (b = Wᵀ with W row-major) converts whole rows of W per tile.
array half_weight_product(const array& a, const array& b, const Shape& out_shape) {
  const int M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  CBLAS_TRANSPOSE ta;
  int lda;
  gemm_layout(a, ta, lda);
  const bool b_transposed = b.strides()[0] == 1 && b.strides()[1] >= K;
  const int tile = static_cast<int>(std::clamp<int64_t>((int64_t{16} << 20) / (4 * int64_t{K}), 64, N));
  array out = array::empty(out_shape, float32);
  float* po = detail::out_ptr<float>(out);
  const float* pa = static_cast<const float*>(a.buffer()->ptr()) + a.offset();
  if (M <= 8 && b_transposed && ta == CblasNoTrans && (b.dtype() == float16 || b.dtype() == bfloat16)) {
    // Decoding: each weight row is read once in its 16-bit form and converted on the fly.
    const int64_t row_stride = b.strides()[1];
    detail::dispatch_float(b.dtype(), "matmul", [&](auto t) {
      using T = typename decltype(t)::type;
      const T* pw = static_cast<const T*>(b.buffer()->ptr()) + b.offset();
#pragma omp parallel
      {
        std::vector<float> row(static_cast<size_t>(K));
#pragma omp for schedule(static)
        for (int n = 0; n < N; ++n) {
          const T* w = pw + n * row_stride;
          for (int k = 0; k < K; ++k) row[k] = detail::convert<float>(w[k]);
          for (int m = 0; m < M; ++m) {
            const float* x = pa + static_cast<int64_t>(m) * lda;
            float acc = 0;
            for (int k = 0; k < K; ++k) acc += x[k] * row[k];
            po[static_cast<int64_t>(m) * N + n] = acc;
          }
        }
      }
    });
    return out;
  }
  for (int n0 = 0; n0 < N; n0 += tile) {
    const int nt = std::min(tile, N - n0);
    if (b_transposed) {
      // Rows n0..n0+nt of W, as [nt, K] float32.
      const array wt = astype(contiguous(transpose(slice(b, {0, n0}, {K, n0 + nt}))), float32);
      cblas_sgemm(CblasRowMajor, ta, CblasTrans, M, nt, K, 1.0f, pa, lda, wt.data<float>(), K, 0.0f, po + n0, N);
    } else {
      const array bt = astype(contiguous(slice(b, {0, n0}, {K, n0 + nt})), float32);
      cblas_sgemm(CblasRowMajor, ta, CblasNoTrans, M, nt, K, 1.0f, pa, lda, bt.data<float>(), nt, 0.0f, po + n0, N);
    }
  }
  return out;
}

}  // namespace

// M · N · K up to which one product of a batch is left to a single thread.
constexpr int64_t kSmallProductVolume = int64_t{1} << 22;

array matmul(const array& a_in, const array& b_in, StreamOrDevice) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0) {
    throw std::invalid_argument("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
  }
  const Dtype out_type = product_type(a_in, b_in, "matmul");
  array a = a_in.ndim() == 1 ? expand_dims(a_in, 0) : a_in;
  array b = b_in.ndim() == 1 ? expand_dims(b_in, 1) : b_in;
  const int M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  if (b.shape(-2) != K) {
    throw std::invalid_argument("[matmul] Last dimension of first input with shape " + detail::shape_to_string(a_in.shape()) +
                                " must match second to last dimension of second input with shape " +
                                detail::shape_to_string(b_in.shape()) + ".");
  }
  const Shape batch = broadcast_shapes(Shape(a.shape().begin(), a.shape().end() - 2),
                                       Shape(b.shape().begin(), b.shape().end() - 2));
  Shape out_shape = batch;
  out_shape.push_back(M);
  out_shape.push_back(N);
  const Dtype work = out_type == float64 ? float64 : float32;
  const int64_t nbatch = static_cast<int64_t>(detail::shape_size(batch));
  // A stack of matrices times one shared matrix is one tall product.
  bool b_shared = true;
  for (size_t i = 0; i + 2 < b.ndim(); ++i) b_shared = b_shared && (b.shape()[i] == 1 || b.strides()[i] == 0);
  if (nbatch > 1 && b_shared && a.flags().row_contiguous && a.size() == static_cast<size_t>(nbatch) * M * K) {
    a = reshape(a, {static_cast<int32_t>(nbatch * M), K});
    Shape first(b.ndim(), 1);
    first[b.ndim() - 2] = K;
    first[b.ndim() - 1] = N;
    b = reshape(slice(b, Shape(b.ndim(), 0), first), {K, N});
    array flat = matmul(a, b);
    return finish(reshape(flat, out_shape), a_in, b_in, out_type);
  }
  if (nbatch == 1 && b.dtype() != work && b.ndim() == 2 && M > 0 && N > 0 && K > 0) {
    return finish(half_weight_product(gemm_operand(a, work), b, out_shape), a_in, b_in, out_type);
  }
  a = gemm_operand(a, work);
  b = gemm_operand(b, work);
  array out = array::empty(out_shape, work);
  if (out.size() > 0) {
    CBLAS_TRANSPOSE ta, tb;
    int lda, ldb;
    gemm_layout(a, ta, lda);
    gemm_layout(b, tb, ldb);
    // A stack of small products runs one product per thread (BLAS then stays on its thread):
    // threading each small product on its own costs more than the product.
    const bool per_thread = nbatch > 1 && static_cast<int64_t>(M) * N * K <= kSmallProductVolume;
#pragma omp parallel for schedule(static) if (per_thread)
    for (int64_t i = 0; i < nbatch; ++i) {
      const int64_t oa = batch_offset(a, batch, i), ob = batch_offset(b, batch, i);
      if (work == float32) {
        const float* pa = static_cast<const float*>(a.buffer()->ptr()) + oa;
        const float* pb = static_cast<const float*>(b.buffer()->ptr()) + ob;
        float* po = detail::out_ptr<float>(out) + i * M * N;
        if (K == 0) {
          std::fill(po, po + static_cast<int64_t>(M) * N, 0.0f);
        } else {
          cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, 1.0f, pa, lda, pb, ldb, 0.0f, po, std::max(N, 1));
        }
      } else {
        const double* pa = static_cast<const double*>(a.buffer()->ptr()) + oa;
        const double* pb = static_cast<const double*>(b.buffer()->ptr()) + ob;
        double* po = detail::out_ptr<double>(out) + i * M * N;
        if (K == 0) {
          std::fill(po, po + static_cast<int64_t>(M) * N, 0.0);
        } else {
          cblas_dgemm(CblasRowMajor, ta, tb, M, N, K, 1.0, pa, lda, pb, ldb, 0.0, po, std::max(N, 1));
        }
      }
    }
  }
  return finish(out, a_in, b_in, out_type);
}

array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice s) {
  const Dtype out_type = promote_types(product_type(a, b, "addmm"), c.dtype());
  const Dtype work = out_type == float64 ? float64 : float32;
  array ab = matmul(astype(a, work), astype(b, work), s);
  if (broadcast_shapes(c.shape(), ab.shape()) != ab.shape()) {
    throw std::invalid_argument("[addmm] Input c of shape " + detail::shape_to_string(c.shape()) +
                                " does not broadcast to the product's shape " + detail::shape_to_string(ab.shape()) + ".");
  }
  array r = add(multiply(array(alpha, work), ab), multiply(array(beta, work), astype(c, work)));
  return astype(r, out_type);
}

namespace {

// General channels-last convolution over `nd` spatial axes, by im2col and one product per
// group.
array conv_nd(const array& input, const array& weight, const std::vector<int>& stride, const std::vector<int>& padding,
              const std::vector<int>& dilation, int groups, const char* op) {
  const size_t nd = stride.size();
  if (input.ndim() != nd + 2 || weight.ndim() != nd + 2) {
    throw std::invalid_argument(std::string("[") + op + "] Input and weight must have " + std::to_string(nd + 2) +
                                " dimensions.");
  }
  const Dtype out_type = product_type(input, weight, op);
  const int N = input.shape(0), C = input.shape(-1), O = weight.shape(0), Cg = weight.shape(-1);
  if (groups <= 0 || C % groups != 0 || O % groups != 0 || Cg * groups != C) {
    throw std::invalid_argument(std::string("[") + op + "] Input channels " + std::to_string(C) +
                                " do not match weight channels " + std::to_string(Cg) + " with " +
                                std::to_string(groups) + " groups.");
  }
  std::vector<int> in_sp(nd), k_sp(nd), out_sp(nd);
  for (size_t i = 0; i < nd; ++i) {
    if (stride[i] <= 0 || dilation[i] <= 0 || padding[i] < 0) {
      throw std::invalid_argument(std::string("[") + op + "] Stride and dilation must be positive, padding non-negative.");
    }
    in_sp[i] = input.shape()[1 + i];
    k_sp[i] = weight.shape()[1 + i];
    const int64_t span = static_cast<int64_t>(in_sp[i]) + 2 * padding[i] - static_cast<int64_t>(dilation[i]) * (k_sp[i] - 1) - 1;
    if (span < 0) throw std::invalid_argument(std::string("[") + op + "] Kernel is larger than the padded input.");
    out_sp[i] = static_cast<int>(span / stride[i] + 1);
  }
  const array x = astype(contiguous(input), float32);
  const array w = astype(contiguous(weight), float32);
  int64_t n_out = 1, n_k = 1;
  for (size_t i = 0; i < nd; ++i) {
    n_out *= out_sp[i];
    n_k *= k_sp[i];
  }
  const int Og = O / groups;
  Shape out_shape = {N};
  out_shape.insert(out_shape.end(), out_sp.begin(), out_sp.end());
  out_shape.push_back(O);
  array out = zeros(out_shape, float32);
  if (out.size() == 0 || n_k * Cg == 0) return astype(out, out_type);
  float* po = detail::out_ptr<float>(out);
  const float* px = x.data<float>();
  const float* pw = w.data<float>();
  // Rows: output positions; columns: kernel positions × group channels.
  std::vector<float> cols(static_cast<size_t>(n_out * n_k * Cg));
  std::vector<float> wg(static_cast<size_t>(n_k * Cg * Og));
  std::vector<float> res(static_cast<size_t>(n_out * Og));
  std::vector<int64_t> in_strides(nd);
  int64_t st = C;
  for (int i = static_cast<int>(nd) - 1; i >= 0; --i) {
    in_strides[i] = st;
    st *= in_sp[i];
  }
  const int64_t batch_stride = st;
  for (int g = 0; g < groups; ++g) {
    // Weight of this group as [n_k · Cg, Og].
    for (int o = 0; o < Og; ++o) {
      for (int64_t k = 0; k < n_k * Cg; ++k) wg[k * Og + o] = pw[(static_cast<int64_t>(g) * Og + o) * n_k * Cg + k];
    }
    for (int n = 0; n < N; ++n) {
      std::fill(cols.begin(), cols.end(), 0.0f);
      std::vector<int> opos(nd, 0);
      for (int64_t p = 0; p < n_out; ++p) {
        std::vector<int> kpos(nd, 0);
        for (int64_t k = 0; k < n_k; ++k) {
          int64_t off = n * batch_stride;
          bool inside = true;
          for (size_t i = 0; i < nd && inside; ++i) {
            const int64_t pos = static_cast<int64_t>(opos[i]) * stride[i] - padding[i] + static_cast<int64_t>(kpos[i]) * dilation[i];
            inside = pos >= 0 && pos < in_sp[i];
            off += pos * in_strides[i];
          }
          if (inside) {
            std::copy(px + off + g * Cg, px + off + (g + 1) * Cg, cols.begin() + (p * n_k + k) * Cg);
          }
          for (int i = static_cast<int>(nd) - 1; i >= 0; --i) {
            if (++kpos[i] < k_sp[i]) break;
            kpos[i] = 0;
          }
        }
        for (int i = static_cast<int>(nd) - 1; i >= 0; --i) {
          if (++opos[i] < out_sp[i]) break;
          opos[i] = 0;
        }
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(n_out), Og, static_cast<int>(n_k * Cg),
                  1.0f, cols.data(), static_cast<int>(n_k * Cg), wg.data(), Og, 0.0f, res.data(), Og);
      for (int64_t p = 0; p < n_out; ++p) {
        std::copy(res.begin() + p * Og, res.begin() + (p + 1) * Og, po + (n * n_out + p) * O + g * Og);
      }
    }
  }
  return astype(out, out_type);
}

}  // namespace

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups,
             StreamOrDevice) {
  return conv_nd(input, weight, {stride}, {padding}, {dilation}, groups, "conv1d");
}

array conv3d(const array& input, const array& weight, const std::tuple<int, int, int>& stride,
             const std::tuple<int, int, int>& padding, const std::tuple<int, int, int>& dilation, int groups,
             StreamOrDevice) {
  auto v = [](const std::tuple<int, int, int>& t) {
    return std::vector<int>{std::get<0>(t), std::get<1>(t), std::get<2>(t)};
  };
  return conv_nd(input, weight, v(stride), v(padding), v(dilation), groups, "conv3d");
}

}  // namespace mlx::core
