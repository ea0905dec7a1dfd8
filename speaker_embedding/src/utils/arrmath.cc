#include "speaker_embedding/src/utils/arrmath.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace utils::arrmath {
namespace {

template <typename T>
Matrix<T> transpose_impl(const Matrix<T>& m) {
  if (m.empty()) return {};
  const std::size_t cols = m.front().size();
  for (const auto& row : m) {
    if (row.size() != cols) throw std::runtime_error("Matrix not regular");
  }
  Matrix<T> out(cols, std::vector<T>(m.size()));
  for (std::size_t r = 0; r < m.size(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) out[c][r] = m[r][c];
  }
  return out;
}

template <typename To, typename From>
Matrix<To> convert_matrix(const Matrix<From>& m) {
  Matrix<To> out;
  out.reserve(m.size());
  for (const auto& row : m) out.emplace_back(row.begin(), row.end());
  return out;
}

template <typename To, typename From>
Array3<To> convert_array3(const Array3<From>& a) {
  Array3<To> out;
  out.reserve(a.size());
  for (const auto& m : a) out.push_back(convert_matrix<To>(m));
  return out;
}

}  // namespace

Matrix<float> transpose(const Matrix<float>& m) { return transpose_impl(m); }
Matrix<double> transpose(const Matrix<double>& m) { return transpose_impl(m); }

Matrix<double> dot(const Matrix<double>& a, const Matrix<double>& b) {
  if (a.empty() || b.empty()) return {};
  const std::size_t inner = a.front().size();
  if (inner != b.size()) throw std::runtime_error("Matrix multiplication dimension mismatch");
  const std::size_t cols = b.front().size();
  // Only the first rows set the shape; a ragged operand must fail here rather than read past the
  // end of a short row.
  for (const auto& row : a) {
    if (row.size() != inner) throw std::runtime_error("Matrix multiplication dimension mismatch");
  }
  for (const auto& row : b) {
    if (row.size() != cols) throw std::runtime_error("Matrix multiplication dimension mismatch");
  }
  Matrix<double> out(a.size(), std::vector<double>(cols, 0.0));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t t = 0; t < inner; ++t) out[i][j] = std::fma(a[i][t], b[t][j], out[i][j]);
    }
  }
  return out;
}

Matrix<float> normalize_dim1(const Matrix<float>& m) {
  Matrix<float> out = m;
  for (auto& row : out) {
    if (row.empty()) continue;
    float sq = 0.0f;
    for (float x : row) sq = std::fma(x, x, sq);
    const float norm = std::sqrt(sq);
    if (norm > 0.0f) {
      for (float& x : row) x /= norm;
    }
  }
  return out;
}

Matrix<double> softmax(const Matrix<double>& m, int /*axis*/) {
  Matrix<double> out = m;
  for (auto& row : out) {
    if (row.empty()) continue;
    double top = row.front();
    for (double x : row) {
      if (x > top) top = x;
    }
    double total = 0.0;
    for (double& x : row) {
      x = std::exp(x - top);
      total += x;
    }
    for (double& x : row) x /= total;
  }
  return out;
}

float sum(const Matrix<float>& m) {
  float total = 0.0f;
  for (const auto& row : m) {
    for (float x : row) total += x;
  }
  return total;
}

float sum(const Array3<float>& a) {
  float total = 0.0f;
  for (const auto& m : a) total += sum(m);
  return total;
}

Matrix<double> convert(const Matrix<float>& m) { return convert_matrix<double>(m); }
Matrix<float> convert(const Matrix<double>& m) { return convert_matrix<float>(m); }
Array3<double> convert(const Array3<float>& a) { return convert_array3<double>(a); }
Array3<float> convert(const Array3<double>& a) { return convert_array3<float>(a); }

}  // namespace utils::arrmath
