#include "reranker/video_classification/class_prototypes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

namespace video_classification {
namespace {

constexpr uint64_t kMaxHeaderBytes = 16777216;

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// The header's tensor description, read with the JSON library's own checks.
bool read_tensor_entry(const std::string& header_text, const std::string& path, uint64_t expected_rows,
                       uint64_t expected_dim, uint64_t& begin, uint64_t& end, std::string& error) {
  try {
    const nlohmann::json header = nlohmann::json::parse(header_text);
    if (!header.is_object() || !header.contains("class_prototypes") || !header["class_prototypes"].is_object()) {
      return fail(error, "class_prototypes tensor is missing from " + path);
    }
    const nlohmann::json& tensor = header["class_prototypes"];
    const std::string dtype = tensor.contains("dtype") ? tensor.at("dtype").get<std::string>() : std::string();
    if (dtype != "F32") return fail(error, "class_prototypes must use F32 dtype");
    const auto shape = tensor.at("shape").get<std::vector<uint64_t>>();
    const auto offsets = tensor.at("data_offsets").get<std::vector<uint64_t>>();
    if (shape.size() != 2 || shape[0] != expected_rows || shape[1] != expected_dim || offsets.size() != 2) {
      return fail(error, "class_prototypes shape does not match expected " + std::to_string(expected_rows) + "x" +
                             std::to_string(expected_dim));
    }
    begin = offsets[0];
    end = offsets[1];
    return true;
  } catch (const nlohmann::json::exception& e) {
    return fail(error, std::string("class prototypes safetensors parse failed: ") + e.what());
  }
}

// Single-precision norm with fused multiply-add; a zero norm leaves the values as they are.
float row_norm(const float* row, uint64_t length) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < length; ++i) sum = std::fma(row[i], row[i], sum);
  const float n = std::sqrt(sum);
  return n == 0.0f ? 1.0f : n;
}

bool all_finite(const float* row, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (!std::isfinite(row[i])) return false;
  }
  return true;
}

}  // namespace

bool l2_normalize_row_float32(float* row, uint64_t length, std::string& error) {
  if (length == 0) return true;
  if (!all_finite(row, length)) return fail(error, "INFERENCE_FAILED: class_prototypes contains non-finite values");
  const float n = row_norm(row, length);
  for (uint64_t i = 0; i < length; ++i) row[i] /= n;
  return true;
}

bool load_class_prototypes_safetensors(const std::string& path, uint64_t expected_rows, uint64_t expected_dim,
                                       ClassPrototypeMatrix& matrix, std::string& error) {
  matrix = ClassPrototypeMatrix{};
  error.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "class prototypes file is not readable: " + path);
  unsigned char size_bytes[8];
  if (!in.read(reinterpret_cast<char*>(size_bytes), 8)) {
    return fail(error, "class prototypes safetensors header is truncated: " + path);
  }
  uint64_t header_bytes = 0;
  for (int i = 7; i >= 0; --i) header_bytes = (header_bytes << 8) | size_bytes[i];
  if (header_bytes == 0 || header_bytes > kMaxHeaderBytes) {
    return fail(error, "class prototypes safetensors header size is invalid");
  }
  std::string header(header_bytes, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header_bytes))) {
    return fail(error, "class prototypes safetensors JSON header is truncated");
  }
  uint64_t begin = 0;
  uint64_t end = 0;
  if (!read_tensor_entry(header, path, expected_rows, expected_dim, begin, end, error)) return false;
  const uint64_t rows = expected_rows;
  const uint64_t dim = expected_dim;
  if (dim != 0 && rows > std::numeric_limits<uint64_t>::max() / dim) {
    return fail(error, "OUT_OF_MEMORY: class_prototypes shape exceeds addressable memory");
  }
  const uint64_t count = rows * dim;
  if (end < begin || count >= (uint64_t{1} << 62) || end - begin != count * 4) {
    return fail(error, "class_prototypes data offsets are invalid");
  }
  in.seekg(static_cast<std::streamoff>(8 + header_bytes + begin));
  matrix.rows = rows;
  matrix.dim = dim;
  matrix.values.resize(count);
  // The file's float32 values are little-endian, as is this machine.
  if (!in || !in.read(reinterpret_cast<char*>(matrix.values.data()), static_cast<std::streamsize>(end - begin))) {
    matrix = ClassPrototypeMatrix{};
    return fail(error, "class_prototypes tensor data is truncated");
  }
  for (uint64_t r = 0; r < rows; ++r) {
    if (!l2_normalize_row_float32(&matrix.values[r * dim], dim, error)) {
      matrix = ClassPrototypeMatrix{};
      return false;
    }
  }
  return true;
}

bool jina_classification_scores(const std::vector<std::vector<float>>& embeddings,
                                const ClassPrototypeMatrix& prototypes, const std::vector<std::string>& labels,
                                double temperature, VideoClassificationScores& scores, std::string& error) {
  scores = VideoClassificationScores{};
  error.clear();
  if (embeddings.empty()) return fail(error, "Jina image embedding output is empty");
  const uint64_t rows = prototypes.rows;
  const uint64_t dim = prototypes.dim;
  if (rows == 0 || dim == 0 || rows * dim != prototypes.values.size() || labels.size() != rows) {
    return fail(error, "Jina classification prototype matrix is invalid");
  }
  if (!std::isfinite(temperature) || temperature <= 0.0) {
    return fail(error, "Jina classification temperature must be positive");
  }
  const float temperature_f = static_cast<float>(temperature);
  if (!std::isfinite(temperature_f) || temperature_f <= 0.0f) {
    return fail(error, "Jina classification temperature is not representable as float32");
  }
  std::vector<float> unit = prototypes.values;
  for (uint64_t r = 0; r < rows; ++r) {
    if (!l2_normalize_row_float32(&unit[r * dim], dim, error)) return false;
  }

  VideoClassificationScores out;
  std::vector<float> sums(rows, 0.0f);
  std::vector<float> frame(dim);
  for (const std::vector<float>& embedding : embeddings) {
    if (embedding.size() != dim) return fail(error, "Jina image embedding dimension does not match class prototypes");
    if (!all_finite(embedding.data(), dim)) {
      return fail(error, "INFERENCE_FAILED: Jina image embedding contains non-finite values");
    }
    const float n = row_norm(embedding.data(), dim);
    for (uint64_t i = 0; i < dim; ++i) frame[i] = embedding[i] / n;
    std::vector<float> cosines(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      const float* p = &unit[r * dim];
      float dot = 0.0f;
      for (uint64_t i = 0; i < dim; ++i) dot += frame[i] * p[i];
      cosines[r] = dot;
      sums[r] += dot;
    }
    out.per_frame_cosine.push_back(std::move(cosines));
  }
  const float frames = static_cast<float>(embeddings.size());
  std::vector<float> logits(rows);
  out.mean_cosine.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    out.mean_cosine[r] = sums[r] / frames;
    logits[r] = out.mean_cosine[r] / temperature_f;
  }
  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> e(rows);
  double total = 0.0;
  for (uint64_t r = 0; r < rows; ++r) {
    e[r] = std::exp(static_cast<double>(logits[r]) - static_cast<double>(top));
    total += e[r];
  }
  if (!std::isfinite(total) || total <= 0.0) {
    return fail(error, "INFERENCE_FAILED: Jina classification softmax is non-finite");
  }
  out.probabilities.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    out.probabilities[r] = static_cast<float>(e[r] / std::max(total, 1e-12));
    out.ranked.emplace_back(labels[r], static_cast<double>(out.probabilities[r]));
  }
  std::stable_sort(out.ranked.begin(), out.ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  scores = std::move(out);
  return true;
}

}  // namespace video_classification
