// What the sampler operations share: argument checks, host read-back and row helpers, and the
// way named kernels are made.
#include <limits>
#include <mutex>
#include <stdexcept>

#include "vez/generation/generation_internal.h"
#include "vez/generation/sampler_kernels.h"

namespace vez::generation {

void RequireRank2(const mx::array& a, const std::string& name) {
  if (a.ndim() != 2) throw std::runtime_error(name + " must be rank-2 [batch, vocab]");
}

void ValidateTopKAgainstLogits(const mx::array& logits, uint64_t top_k) {
  if (top_k == 0) return;
  RequireRank2(logits, "logits");
  if (top_k >= static_cast<uint64_t>(logits.shape(1))) {
    throw std::runtime_error("Sampling top_k must be in (0, vocab_size)");
  }
}

mx::array LogProbabilities(const mx::array& logits, std::optional<mx::Stream> stream) {
  return mx::subtract(logits, mx::logsumexp(logits, -1, true, On(stream)), On(stream));
}

}  // namespace vez::generation

namespace vez::generation::sampler_ops {

void RequireRank2(const mx::array& a, const std::string& name) {
  if (a.ndim() != 2) throw std::runtime_error(name + " must be rank-2 [batch, width]");
}

void RequireRank1(const mx::array& a, const std::string& name) {
  if (a.ndim() != 1) throw std::runtime_error(name + " must be rank-1");
}

void RequireSameBatchSize(const mx::array& logits, const mx::array& other, const std::string& name) {
  if (logits.shape(0) != other.shape(0)) throw std::runtime_error("logits and " + name + " batch dimension mismatch");
}

void ValidateBatchParameters(const mx::array& logits, const mx::array& parameters, const std::string& name) {
  RequireRank2(logits, "logits");
  RequireRank1(parameters, name);
  if (logits.shape(0) != parameters.shape(0)) throw std::runtime_error(name + " batch dimension mismatch");
}

void ValidatePaddedTokenList(const PaddedTokenList& list, int batch, const std::string& name) {
  RequireRank2(list.token_ids, name);
  RequireRank1(list.lengths, name);
  if (list.token_ids.shape(0) != batch || list.lengths.shape(0) != batch) {
    throw std::runtime_error(name + " batch dimension mismatch");
  }
}

void RequireRows(const mx::array& logits, const std::string& operation) {
  if (logits.shape(0) < 1) throw std::runtime_error(operation + " requires at least one row");
}

std::vector<int64_t> MaterializeInt64(const mx::array& a) { return mx::astype(a, mx::int64).to_vector<int64_t>(); }
std::vector<int32_t> MaterializeInt32(const mx::array& a) { return mx::astype(a, mx::int32).to_vector<int32_t>(); }
std::vector<float> MaterializeFloat(const mx::array& a) { return mx::astype(a, mx::float32).to_vector<float>(); }

mx::array SliceRow(const mx::array& matrix, int row) {
  RequireRank2(matrix, "value");
  return mx::slice(matrix, {row, 0}, {row + 1, matrix.shape(1)});
}

mx::array ConcatenateRows(const std::vector<mx::array>& rows, int batch) {
  if (rows.empty()) return mx::zeros({batch, 0}, mx::float32);
  if (rows.size() == 1) return rows.front();
  return mx::concatenate(rows, 0);
}

mx::array MakeRowTokenIds(const std::vector<int64_t>& ids) {
  std::vector<int32_t> narrowed;
  narrowed.reserve(ids.size());
  for (int64_t id : ids) {
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error("Token id exceeds int32 range");
    }
    narrowed.push_back(static_cast<int32_t>(id));
  }
  return mx::array(narrowed.begin(), {1, static_cast<int>(narrowed.size())}, mx::int32);
}

mx::array MakeRowFloatValues(const std::vector<float>& values) {
  return mx::array(values.begin(), {1, static_cast<int>(values.size())}, mx::float32);
}

mx::array EnsureTokenIds2d(const mx::array& token_ids) {
  mx::array ids = mx::astype(token_ids, mx::int32);
  if (ids.ndim() == 1) ids = mx::reshape(ids, {ids.shape(0), 1});
  RequireRank2(ids, "token_ids");
  return ids;
}

bool KernelDeviceAvailable() {
  return mx::default_device() == mx::Device(mx::Device::gpu) && mx::gpu::is_available();
}

bool IsKernelFloat(mx::Dtype dtype) { return dtype == mx::float16 || dtype == mx::float32 || dtype == mx::bfloat16; }

mx::fast::CustomKernelFunction MakeSamplerKernel(const std::string& name, const std::vector<std::string>& input_names,
                                                 const std::vector<std::string>& output_names) {
  static std::once_flag registered;
  std::call_once(registered, RegisterSamplerKernels);
  // The kernel's body is the CPU implementation registered above; its source text is its name.
  return mx::fast::metal_kernel(name, input_names, output_names, name, "", true, false);
}

}  // namespace vez::generation::sampler_ops
