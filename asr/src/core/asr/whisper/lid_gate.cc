#include "asr/src/core/asr/whisper/lid_gate.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/weights/safetensors.h"
#include "vez/weights/safetensors_metadata.h"

namespace asr::whisper {

namespace mx = mlx::core;

struct LidGate::Impl {
  LidGateInfo info;
  mx::array frame_weight = mx::zeros({1}, mx::float32);
  mx::array frame_bias = mx::zeros({1}, mx::float32);
  mx::array norm_weight = mx::zeros({1}, mx::float32);
  mx::array norm_bias = mx::zeros({1}, mx::float32);
  mx::array bottleneck_weight = mx::zeros({1}, mx::float32);
  mx::array bottleneck_bias = mx::zeros({1}, mx::float32);
  mx::array language_weight = mx::zeros({1}, mx::float32);
  mx::array language_bias = mx::zeros({1}, mx::float32);
  mx::array validity_weight = mx::zeros({1}, mx::float32);
  mx::array validity_bias = mx::zeros({1}, mx::float32);
};

namespace {

constexpr uint64_t kMaxDimension = 1048576;
constexpr uint32_t kMaxLabelLength = 1024;

uint64_t CheckedProduct(uint64_t a, uint64_t b, const std::string& what) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    throw std::runtime_error("LID gate dimension overflow for " + what);
  }
  return a * b;
}

// The binary head, read field by field. Every read is checked against the bytes the file still
// holds before anything is allocated for it: a header may declare sizes whose float arrays would
// be terabytes, and such a file must fail as truncated, not by exhausting memory.
class HeadReader {
 public:
  HeadReader(std::ifstream& in, const std::string& path, uint64_t size) : in_(in), path_(path), size_(size) {}

  void ReadExact(void* out, uint64_t n, const std::string& what) {
    if (n > size_ - offset_ || !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) {
      throw std::runtime_error("Truncated LID gate " + what + ": " + path_);
    }
    offset_ += n;
  }

  uint32_t ReadU32(const std::string& what) {
    unsigned char bytes[4];
    ReadExact(bytes, 4, what);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }

  // n little-endian floats as an array of `shape`.
  mx::array ReadFloats(uint64_t n, mx::Shape shape, const std::string& what) {
    const uint64_t bytes = CheckedProduct(n, sizeof(float), what);
    if (bytes > size_ - offset_) throw std::runtime_error("Truncated LID gate " + what + ": " + path_);
    std::vector<float> values(n);
    ReadExact(values.data(), bytes, what);
    return mx::array(values.begin(), std::move(shape), mx::float32);
  }

 private:
  std::ifstream& in_;
  const std::string& path_;
  uint64_t size_;
  uint64_t offset_ = 0;
};

void CheckHiddenSize(uint64_t hidden, uint64_t expected) {
  if (expected != 0 && hidden != expected) {
    throw std::runtime_error("LID gate hidden size " + std::to_string(hidden) + " does not match Whisper encoder state " +
                             std::to_string(expected));
  }
}

void LoadBinary(std::ifstream& in, uint64_t file_size, const std::string& path, uint64_t expected_hidden,
                LidGate::Impl& head) {
  HeadReader reader(in, path, file_size);
  char magic[8];
  reader.ReadExact(magic, 8, "magic");
  const uint32_t version = reader.ReadU32("version");
  const uint64_t h = reader.ReadU32("hidden size");
  const uint64_t c = reader.ReadU32("class count");
  const uint64_t v = reader.ReadU32("validity class count");
  const uint64_t b = reader.ReadU32("bottleneck size");
  const uint64_t label_count = reader.ReadU32("label count");
  auto in_range = [](uint64_t x, uint64_t low) { return x >= low && x <= kMaxDimension; };
  if (version != 1 || !in_range(h, 1) || !in_range(c, 1) || !in_range(v, 2) || !in_range(b, 1) || label_count != c) {
    throw std::runtime_error("Unsupported VLIDGATE header in " + path);
  }
  CheckHiddenSize(h, expected_hidden);
  LidGateInfo info{h, c, v, b, {}};
  for (uint64_t i = 0; i < c; ++i) {
    const uint32_t length = reader.ReadU32("label length");
    if (length > kMaxLabelLength) throw std::runtime_error("Invalid LID gate label length in " + path);
    std::string label(length, '\0');
    reader.ReadExact(label.data(), length, "label");
    info.labels.push_back(std::move(label));
  }
  const uint64_t stats = CheckedProduct(2, h, "stats");
  const int hi = static_cast<int>(h), si = static_cast<int>(stats), bi = static_cast<int>(b);
  const int ci = static_cast<int>(c), vi = static_cast<int>(v);
  head.frame_weight = reader.ReadFloats(h, {hi, 1}, "frame weight");
  head.frame_bias = reader.ReadFloats(1, {1}, "frame bias");
  head.norm_weight = reader.ReadFloats(stats, {si}, "bottleneck layernorm weight");
  head.norm_bias = reader.ReadFloats(stats, {si}, "bottleneck layernorm bias");
  head.bottleneck_weight =
      reader.ReadFloats(CheckedProduct(stats, b, "bottleneck weight"), {si, bi}, "bottleneck weight");
  head.bottleneck_bias = reader.ReadFloats(b, {bi}, "bottleneck bias");
  head.language_weight = reader.ReadFloats(CheckedProduct(b, c, "language weight"), {bi, ci}, "language weight");
  head.language_bias = reader.ReadFloats(c, {ci}, "language bias");
  head.validity_weight = reader.ReadFloats(CheckedProduct(b, v, "validity weight"), {bi, vi}, "validity weight");
  head.validity_bias = reader.ReadFloats(v, {vi}, "validity bias");
  head.info = std::move(info);
}

const std::string& RequireMetadata(const std::map<std::string, std::string>& metadata, const std::string& key,
                                   const std::string& path) {
  auto it = metadata.find(key);
  if (it == metadata.end()) throw std::runtime_error("Missing LID gate metadata '" + key + "' in " + path);
  return it->second;
}

// The whole string must be a base-10 number in 1..1048576 (leading white space is skipped, as
// the standard conversion does; anything after the digits is refused).
uint64_t MetadataSize(const std::map<std::string, std::string>& metadata, const std::string& key,
                      const std::string& path) {
  const std::string& text = RequireMetadata(metadata, key, path);
  uint64_t value = 0;
  size_t used = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < 1 || value > kMaxDimension) {
    throw std::runtime_error("Invalid LID gate metadata '" + key + "' in " + path);
  }
  return value;
}

mx::array RequireTensor(const vez::weights::SafetensorsManifest& manifest, const std::string& name,
                        const std::vector<int64_t>& shape, const std::string& path) {
  const vez::weights::TensorMetadata* tensor = manifest.FindTensor(name);
  if (tensor == nullptr) throw std::runtime_error("Missing LID gate tensor '" + name + "' in " + path);
  if (tensor->shape != shape) throw std::runtime_error("Invalid shape for LID gate tensor '" + name + "' in " + path);
  if (tensor->dtype != vez::core::DType::kFloat32) {
    throw std::runtime_error("LID gate tensor '" + name + "' must be float32 in " + path);
  }
  return vez::weights::LoadTensorBuffer(manifest, name).ToMlxArray();
}

void LoadSafetensors(const std::string& path, uint64_t expected_hidden, LidGate::Impl& head) {
  const auto manifest = vez::weights::LoadSafetensorsFileManifest(path);
  const auto metadata = vez::weights::LoadSafetensorsFileMetadata(path);
  const std::pair<const char*, const char*> kFixed[] = {
      {"format", "whisper_lid_gate_mlx"}, {"version", "1"}, {"layout", "right_matmul"}};
  for (const auto& [key, expected] : kFixed) {
    if (RequireMetadata(metadata, key, path) != expected) {
      throw std::runtime_error("Unsupported MLX LID gate metadata in " + path);
    }
  }
  const uint64_t h = MetadataSize(metadata, "hidden_size", path);
  const uint64_t c = MetadataSize(metadata, "class_count", path);
  const uint64_t v = MetadataSize(metadata, "validity_class_count", path);
  const uint64_t b = MetadataSize(metadata, "bottleneck_size", path);
  if (v < 2) throw std::runtime_error("MLX LID gate needs at least two validity classes in " + path);
  CheckHiddenSize(h, expected_hidden);
  LidGateInfo info{h, c, v, b, {}};
  const std::string& csv = RequireMetadata(metadata, "labels_csv", path);
  size_t start = 0;
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    if (comma == std::string::npos) comma = csv.size();
    if (comma > start) info.labels.push_back(csv.substr(start, comma - start));
    start = comma + 1;
  }
  if (info.labels.size() != c) throw std::runtime_error("MLX LID gate label count mismatch in " + path);
  const int64_t H = static_cast<int64_t>(h), S = 2 * H, B = static_cast<int64_t>(b);
  const int64_t C = static_cast<int64_t>(c), V = static_cast<int64_t>(v);
  head.frame_weight = RequireTensor(manifest, "frame.weight", {H, 1}, path);
  head.frame_bias = RequireTensor(manifest, "frame.bias", {1}, path);
  head.norm_weight = RequireTensor(manifest, "bottleneck_norm.weight", {S}, path);
  head.norm_bias = RequireTensor(manifest, "bottleneck_norm.bias", {S}, path);
  head.bottleneck_weight = RequireTensor(manifest, "bottleneck.weight", {S, B}, path);
  head.bottleneck_bias = RequireTensor(manifest, "bottleneck.bias", {B}, path);
  head.language_weight = RequireTensor(manifest, "language.weight", {B, C}, path);
  head.language_bias = RequireTensor(manifest, "language.bias", {C}, path);
  head.validity_weight = RequireTensor(manifest, "validity.weight", {B, V}, path);
  head.validity_bias = RequireTensor(manifest, "validity.bias", {V}, path);
  head.info = std::move(info);
}

// Softmax of a host list: non-finite scores get probability 0; with no finite score, or a sum
// that is not a positive finite number, every class gets 1/n.
std::vector<float> Softmax(const std::vector<float>& x) {
  std::vector<float> p(x.size());
  if (x.empty()) return p;
  const float uniform = 1.0f / static_cast<float>(x.size());
  float max = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : x) {
    if (std::isfinite(v)) {
      max = any ? std::max(max, v) : v;
      any = true;
    }
  }
  if (!any) return std::vector<float>(x.size(), uniform);
  double sum = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    p[i] = std::isfinite(x[i]) ? std::exp(x[i] - max) : 0.0f;
    sum += p[i];
  }
  if (!(sum > 0) || !std::isfinite(sum)) return std::vector<float>(x.size(), uniform);
  for (float& v : p) v = static_cast<float>(v / sum);
  return p;
}

// The best and runner-up indices in one pass; ties keep the lower index.
std::pair<int32_t, int32_t> TopTwo(const std::vector<float>& p) {
  int32_t best = -1, second = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(p.size()); ++i) {
    if (best < 0 || p[i] > p[best]) {
      second = best;
      best = i;
    } else if (second < 0 || p[i] > p[second]) {
      second = i;
    }
  }
  return {best, second};
}

}  // namespace

LidGate LidGate::Load(const std::string& path, uint64_t expected_hidden_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open LID gate: " + path);
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(0, std::ios::beg);
  const uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  char magic[8];
  if (size < 8 || !in.read(magic, 8)) throw std::runtime_error("Truncated LID gate magic: " + path);
  auto head = std::make_shared<Impl>();
  if (std::memcmp(magic, "VLIDGATE", 8) == 0) {
    in.seekg(0, std::ios::beg);
    LoadBinary(in, size, path, expected_hidden_size, *head);
  } else {
    in.close();
    LoadSafetensors(path, expected_hidden_size, *head);
  }
  mx::eval(head->frame_weight, head->frame_bias, head->norm_weight, head->norm_bias, head->bottleneck_weight,
            head->bottleneck_bias, head->language_weight, head->language_bias, head->validity_weight,
            head->validity_bias);
  LidGate gate;
  gate.impl_ = std::move(head);
  return gate;
}

const LidGateInfo& LidGate::info() const {
  if (!impl_) throw std::runtime_error("LID gate is not loaded");
  return impl_->info;
}

LidGateResult LidGate::Evaluate(const mx::array& encoder_hidden, uint64_t valid_frames, uint64_t batch_index) const {
  if (!impl_) throw std::runtime_error("LID gate is not loaded");
  if (encoder_hidden.ndim() != 3) throw std::runtime_error("LID gate encoder hidden must be [N, T, D]");
  const auto n = static_cast<uint64_t>(encoder_hidden.shape(0));
  const auto t = static_cast<uint64_t>(encoder_hidden.shape(1));
  const int d = encoder_hidden.shape(2);
  if (batch_index >= n) throw std::runtime_error("LID gate batch index is out of range");
  if (static_cast<uint64_t>(d) != impl_->info.hidden_size) {
    throw std::runtime_error("LID gate encoder hidden size mismatch");
  }
  if (valid_frames == 0 || valid_frames > t) {
    throw std::runtime_error("LID gate valid encoder frame count is out of range");
  }
  const Impl& g = *impl_;
  const int b = static_cast<int>(batch_index), f = static_cast<int>(valid_frames);
  const mx::array x = mx::astype(mx::reshape(mx::slice(encoder_hidden, {b, 0, 0}, {b + 1, f, d}), {f, d}), mx::float32);

  mx::array w = mx::sigmoid(mx::add(mx::matmul(x, g.frame_weight), g.frame_bias));
  w = mx::maximum(w, mx::array(1e-6f));
  w = mx::divide(w, mx::add(mx::sum(w), mx::array(1e-8f)));
  const mx::array mean = mx::sum(mx::multiply(w, x), 0, true);
  const mx::array var = mx::sum(mx::multiply(w, mx::square(mx::subtract(x, mean))), 0, true);
  const mx::array stddev = mx::sqrt(mx::add(var, mx::array(1e-6f)));
  const mx::array stats = mx::concatenate({mean, stddev}, 1);

  const mx::array m = mx::mean(stats, -1, true);
  const mx::array centred = mx::subtract(stats, m);
  const mx::array v = mx::mean(mx::square(centred), -1, true);
  mx::array normed = mx::divide(centred, mx::sqrt(mx::add(v, mx::array(1e-5f))));
  normed = mx::add(mx::multiply(normed, g.norm_weight), g.norm_bias);

  mx::array h = mx::add(mx::matmul(normed, g.bottleneck_weight), g.bottleneck_bias);
  h = mx::multiply(mx::multiply(mx::array(0.5f), h),
                   mx::add(mx::array(1.0f), mx::erf(mx::multiply(h, mx::array(0.70710677f)))));
  const mx::array language = mx::add(mx::matmul(h, g.language_weight), g.language_bias);
  const mx::array validity = mx::add(mx::matmul(h, g.validity_weight), g.validity_bias);
  mx::eval(language, validity);

  LidGateResult result;
  result.language_logits = language.to_vector<float>();
  result.validity_logits = validity.to_vector<float>();
  result.language_probabilities = Softmax(result.language_logits);
  result.validity_probabilities = Softmax(result.validity_logits);
  const auto [best, second] = TopTwo(result.language_probabilities);
  result.language_index = best;
  if (best >= 0) {
    result.language = g.info.labels[static_cast<size_t>(best)];
    result.top_probability = result.language_probabilities[static_cast<size_t>(best)];
  }
  if (second >= 0) result.second_probability = result.language_probabilities[static_cast<size_t>(second)];
  result.margin = result.top_probability - result.second_probability;
  double entropy = 0;
  for (float p : result.language_probabilities) {
    if (p > 0) entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-12);
  }
  result.entropy = static_cast<float>(entropy);
  result.validity_index = TopTwo(result.validity_probabilities).first;
  if (!result.validity_probabilities.empty()) result.validity_probability = result.validity_probabilities[0];
  return result;
}

}  // namespace asr::whisper
