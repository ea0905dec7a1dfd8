// Dense-array operations on nested vectors, for the PLDA transform, the VBx iterations, the
// clustering pipeline and the diarization engine. A matrix is a vector of rows; a 3-D array is a
// vector of matrices. There is no matrix class or linear-algebra library underneath on purpose: the
// callers hold their data in this shape already, and the summation orders below are part of the
// results (clustering labels can change with the last bit of a score).
//
// Every operation takes its input by constant reference and returns a new array. Shape errors throw
// std::runtime_error with the fixed texts "Matrix not regular" (transpose) and "Matrix
// multiplication dimension mismatch" (dot). No state: safe to call from any thread.
#ifndef SPEAKER_EMBEDDING_SRC_UTILS_ARRMATH_H_
#define SPEAKER_EMBEDDING_SRC_UTILS_ARRMATH_H_

#include <vector>

namespace utils::arrmath {

template <typename T>
using Matrix = std::vector<std::vector<T>>;
template <typename T>
using Array3 = std::vector<Matrix<T>>;

// C×R from R×C. Every row must be as long as the first; an empty matrix, or one whose first row is
// empty, gives an empty result.
Matrix<float> transpose(const Matrix<float>& m);
Matrix<double> transpose(const Matrix<double>& m);

// A (n×k) times B (k×m). An empty A or B gives an empty result; otherwise A's first row must be as
// long as B has rows. Each element is accumulated over k in order, one fused multiply-add per term.
Matrix<double> dot(const Matrix<double>& a, const Matrix<double>& b);

// Each row scaled to unit Euclidean length (norm summed in single precision with fused
// multiply-add). A row whose norm is 0 or NaN is left as it is.
Matrix<float> normalize_dim1(const Matrix<float>& m);

// Softmax along each row, shifted by the row maximum. `axis` is accepted for the callers' sake and
// ignored: the softmax always runs along rows. Empty rows stay empty.
Matrix<double> softmax(const Matrix<double>& m, int axis);

// The sum of all elements in single precision, in row order. A 3-D array sums each matrix into its
// own subtotal first, then adds the subtotals in order, so the result can differ from one flat sum
// of the same values.
float sum(const Matrix<float>& m);
float sum(const Array3<float>& a);

// Element-wise conversion keeping the nesting: float to double is exact, double to float rounds to
// nearest.
Matrix<double> convert(const Matrix<float>& m);
Matrix<float> convert(const Matrix<double>& m);
Array3<double> convert(const Array3<float>& a);
Array3<float> convert(const Array3<double>& a);

}  // namespace utils::arrmath

#endif  // SPEAKER_EMBEDDING_SRC_UTILS_ARRMATH_H_
