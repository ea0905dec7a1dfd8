#include "reranker/learning_cv/temporal_learning_cv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <onnxruntime_cxx_api.h>

#include "reranker/learning_cv/onnx_dynamic_frames.h"
#include "reranker/learning_cv/temporal_learning_cv_coreml.h"
#include "reranker/media/frame_input.h"

namespace learning_cv {
namespace {

constexpr int64_t kEmbeddingWidth = 128;
constexpr int64_t kMaxOnnxBytes = 536870912;
constexpr float kFill[3] = {123.0f / 255.0f, 116.0f / 255.0f, 103.0f / 255.0f};
constexpr const char* kOutputNames[] = {"logits", "frame_embeddings", "change_logits", "attention"};

struct CancelledError {};

// Per-axis taps of the fixed-point bilinear enlargement (11 fraction bits).
struct BilinearTaps {
  std::vector<int64_t> i0, i1, w0, w1;
};

BilinearTaps bilinear_taps(int32_t n, int32_t m) {
  BilinearTaps taps;
  for (int32_t j = 0; j < m; ++j) {
    const float pos = static_cast<float>(std::fma(j + 0.5, static_cast<double>(n) / m, -0.5));
    const float f = std::floor(pos);
    int64_t i0 = 0;
    float frac = 0.0f;
    if (f >= 0.0f) {
      i0 = std::min<int64_t>(static_cast<int64_t>(f), n - 1);
      frac = f < static_cast<float>(n - 1) ? pos - f : 0.0f;
    }
    taps.i0.push_back(i0);
    taps.i1.push_back(std::min<int64_t>(i0 + 1, n - 1));
    taps.w0.push_back(static_cast<int64_t>(std::nearbyint((1.0f - frac) * 2048.0f)));
    taps.w1.push_back(static_cast<int64_t>(std::nearbyint(frac * 2048.0f)));
  }
  return taps;
}

std::vector<uint8_t> bilinear_resize(const video_media::DecodedRgbFrame& frame, int32_t tw, int32_t th) {
  const BilinearTaps xs = bilinear_taps(frame.width, tw);
  const BilinearTaps ys = bilinear_taps(frame.height, th);
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th * 3);
  const size_t stride = static_cast<size_t>(frame.width) * 3;
  for (int32_t y = 0; y < th; ++y) {
    const uint8_t* r0 = &frame.rgb[static_cast<size_t>(ys.i0[y]) * stride];
    const uint8_t* r1 = &frame.rgb[static_cast<size_t>(ys.i1[y]) * stride];
    for (int32_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int64_t top = xs.w0[x] * r0[xs.i0[x] * 3 + c] + xs.w1[x] * r0[xs.i1[x] * 3 + c];
        const int64_t bottom = xs.w0[x] * r1[xs.i0[x] * 3 + c] + xs.w1[x] * r1[xs.i1[x] * 3 + c];
        const int64_t v = (ys.w1[y] * bottom + ys.w0[y] * top + (int64_t{1} << 21)) >> 22;
        out[(static_cast<size_t>(y) * tw + x) * 3 + c] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
      }
    }
  }
  return out;
}

std::vector<double> softmax(const std::vector<float>& values) {
  const float top = *std::max_element(values.begin(), values.end());
  std::vector<double> e(values.size());
  double sum = 0.0;
  for (size_t i = 0; i < values.size(); ++i) {
    e[i] = std::exp(static_cast<double>(values[i] - top));
    sum += e[i];
  }
  for (double& v : e) v /= std::max(sum, 1e-12);
  return e;
}

// (confidence, entropy)
std::pair<double, double> entropy_confidence(const std::vector<double>& p) {
  if (p.size() < 2) return {1.0, 0.0};
  double h = 0.0;
  for (double v : p) {
    const double q = std::clamp(v, 1e-8, 1.0);
    h -= q * std::log(q);
  }
  const double confidence = std::clamp(1.0 - h / std::max(std::log(static_cast<double>(p.size())), 1e-12), 0.0, 1.0);
  return {confidence, h};
}

std::string fnv1a64_hex(const void* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

std::string read_model_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("learning-CV ONNX model not found: " + path);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (!in || size < 1 || size > kMaxOnnxBytes) {
    throw std::runtime_error("learning-CV ONNX file is unreadable or outside size bounds");
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) throw std::runtime_error("learning-CV ONNX file read failed");
  return bytes;
}

}  // namespace

struct TemporalLearningCvRuntime::Impl {
  Ort::Env environment{ORT_LOGGING_LEVEL_WARNING, "vorn_r5_learning_cv"};
  Ort::SessionOptions session_options;
  std::unique_ptr<Ort::Session> session;
  std::unique_ptr<TemporalLearningCvCoreMl> coreml;
  int32_t max_frames = 0;
  int32_t image_size = 0;
  int32_t classes = 0;
  mutable std::mutex mutex;

  std::vector<std::vector<float>> run_onnx(std::vector<float>& tensor, int64_t frames) const {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t s = image_size;
    const int64_t shape[] = {1, frames, 3, s, s};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(), shape, 5);
    const char* input_names[] = {"frames"};
    auto values = session->Run(Ort::RunOptions{nullptr}, input_names, &input, 1, kOutputNames, 4);
    if (values.size() != 4) throw std::runtime_error("unexpected learning-CV output count");
    std::vector<std::vector<float>> outputs;
    for (Ort::Value& value : values) {
      const auto info = value.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error("learning-CV ONNX output must be FP32");
      }
      const float* data = value.GetTensorData<float>();
      outputs.emplace_back(data, data + info.GetElementCount());
    }
    return outputs;
  }
};

TemporalLearningCvRuntime::TemporalLearningCvRuntime() : impl_(std::make_unique<Impl>()) {}
TemporalLearningCvRuntime::~TemporalLearningCvRuntime() = default;

bool TemporalLearningCvRuntime::load(const std::string& model_path, int32_t max_frames, int32_t image_size,
                                     int32_t classes, std::string& error, const std::string& compiled_cache_dir,
                                     const Log& log) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  error.clear();
  if (impl_->session || impl_->coreml) return true;
  if (max_frames < 1 || max_frames > 512 || image_size < 1 || image_size > 4096 || classes < 1 || classes > 4096) {
    error = "INVALID_PAYLOAD: learning-CV dimensions are outside safe bounds";
    return false;
  }
  try {
    const std::string extension = std::filesystem::path(model_path).extension().string();
    if (extension == ".mlmodelc" || extension == ".mlpackage") {
      auto coreml = std::make_unique<TemporalLearningCvCoreMl>();
      coreml->load(model_path, max_frames, image_size, classes, compiled_cache_dir, log);
      impl_->coreml = std::move(coreml);
    } else {
      impl_->session_options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
      impl_->session_options.SetIntraOpNumThreads(1);
      impl_->session_options.SetInterOpNumThreads(1);
      const std::string model = onnx_with_dynamic_frames(read_model_file(model_path), max_frames);
      auto session =
          std::make_unique<Ort::Session>(impl_->environment, model.data(), model.size(), impl_->session_options);
      bool contract = session->GetInputCount() == 1;
      if (contract) {
        const Ort::TypeInfo type = session->GetInputTypeInfo(0);  // owns what `info` views
        const auto info = type.GetTensorTypeAndShapeInfo();
        const std::vector<int64_t> dims = info.GetShape();
        contract = dims.size() == 5 && (dims[0] == 1 || dims[0] == -1) && dims[1] == -1 && dims[2] == 3 &&
                   dims[3] == image_size && dims[4] == image_size &&
                   info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
      }
      if (!contract) throw std::runtime_error("learning-CV ONNX frames input contract mismatch");
      impl_->session = std::move(session);
    }
  } catch (const std::exception& e) {
    impl_->session.reset();
    impl_->coreml.reset();
    error = std::string("MODEL_LOAD_FAILED: learning-CV load failed: ") + e.what();
    return false;
  }
  impl_->max_frames = max_frames;
  impl_->image_size = image_size;
  impl_->classes = classes;
  return true;
}

void TemporalLearningCvRuntime::unload() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->coreml.reset();
  impl_->session.reset();
}

bool TemporalLearningCvRuntime::loaded() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->session || impl_->coreml;
}

std::string TemporalLearningCvRuntime::backend_name() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->coreml) return "coreml_cpu_fp32";
  if (impl_->session) return "onnx_cpu_fp32";
  return "unloaded";
}

bool temporal_learning_cv_letterbox(const video_media::DecodedRgbFrame& frame, int32_t size,
                                    std::span<float> destination, std::string& error) {
  const size_t plane = static_cast<size_t>(std::max(size, 0)) * static_cast<size_t>(std::max(size, 0));
  if (size < 1 || size > 4096 || destination.size() != 3 * plane) {
    error = "INVALID_FRAME_DIMENSIONS: learning-CV destination size is invalid";
    return false;
  }
  if (frame.width < 1 || frame.width > 715827882 || frame.height < 1) {
    error = "INVALID_FRAME_DIMENSIONS: learning-CV received invalid dimensions";
    return false;
  }
  if (frame.rgb.size() != static_cast<uint64_t>(frame.width) * static_cast<uint64_t>(frame.height) * 3u) {
    error = "INVALID_FRAME_DIMENSIONS: learning-CV RGB buffer size is invalid";
    return false;
  }
  const double scale = static_cast<double>(size) / std::max(frame.width, frame.height);
  const auto fit = [&](int32_t length) {
    return static_cast<int32_t>(std::clamp(std::nearbyint(scale * length), 1.0, static_cast<double>(size)));
  };
  const int32_t w = fit(frame.width);
  const int32_t h = fit(frame.height);
  const std::vector<uint8_t> resized =
      scale <= 1.0 ? video_media::area_resample_separable(frame.rgb.data(), frame.width, frame.height, 3, w, h)
                   : bilinear_resize(frame, w, h);
  for (int c = 0; c < 3; ++c) std::fill_n(destination.begin() + c * plane, plane, kFill[c]);
  const int32_t left = (size - w) / 2;
  const int32_t top = (size - h) / 2;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t at = static_cast<size_t>(top + y) * size + (left + x);
      const uint8_t* pixel = &resized[(static_cast<size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) destination[c * plane + at] = static_cast<float>(pixel[c]) / 255.0f;
    }
  }
  return true;
}

bool TemporalLearningCvRuntime::predict(const std::vector<video_media::DecodedRgbFrame>& frames,
                                        TemporalLearningCvOutput& output, std::string& error,
                                        const video_media::Cancelled& cancelled) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  output = TemporalLearningCvOutput{};
  error.clear();
  if (video_media::is_cancelled(cancelled)) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  if (!impl_->session && !impl_->coreml) {
    error = "MODEL_LOAD_FAILED: learning-CV runtime is not loaded";
    return false;
  }
  const int64_t n = static_cast<int64_t>(frames.size());
  if (n == 0 || n > impl_->max_frames) {
    error = "INVALID_PAYLOAD: learning-CV requires 1 to " + std::to_string(impl_->max_frames) + " frames";
    return false;
  }
  // Every later cancel check ends the call the same way.
  const auto check = [&] {
    if (video_media::is_cancelled(cancelled)) throw CancelledError{};
  };
  try {
    const int64_t s = impl_->image_size;
    const uint64_t block = 3u * static_cast<uint64_t>(s) * static_cast<uint64_t>(s);
    if (block > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(n)) {
      error = "OUT_OF_MEMORY: learning-CV input tensor size overflows";
      return false;
    }
    std::vector<float> tensor(block * static_cast<uint64_t>(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
      check();
      if (!temporal_learning_cv_letterbox(frames[static_cast<size_t>(i)], impl_->image_size,
                                          std::span<float>(tensor.data() + i * block, block), error)) {
        return false;
      }
    }
    check();
    output.input_tensor_shape = {1, n, 3, s, s};
    output.input_tensor_fnv1a64 = fnv1a64_hex(tensor.data(), tensor.size() * sizeof(float));
    const char* capture = std::getenv("VORN_R5_LEARNING_CV_CAPTURE_INPUT");
    if (capture != nullptr && std::strcmp(capture, "1") == 0) output.captured_input = tensor;

    std::vector<std::vector<float>> outputs = impl_->coreml ? impl_->coreml->predict(tensor, static_cast<int32_t>(n))
                                                            : impl_->run_onnx(tensor, n);
    check();
    const std::vector<float>& logits = outputs[0];
    const std::vector<float>& embeddings = outputs[1];
    const std::vector<float>& changes = outputs[2];
    const std::vector<float>& attention = outputs[3];
    if (logits.size() != static_cast<size_t>(impl_->classes) ||
        embeddings.size() != static_cast<size_t>(n * kEmbeddingWidth) || changes.size() != static_cast<size_t>(n - 1) ||
        attention.size() != static_cast<size_t>(n)) {
      error = "INFERENCE_FAILED: learning-CV output shape mismatch: logits=" + std::to_string(logits.size()) +
              " embeddings=" + std::to_string(embeddings.size()) + " changes=" + std::to_string(changes.size()) +
              " attention=" + std::to_string(attention.size());
      return false;
    }
    if (!all_finite(logits)) {
      error = "INFERENCE_FAILED: learning-CV logits contain non-finite values";
      return false;
    }
    output.probabilities = softmax(logits);
    output.logits = logits;
    std::tie(output.entropy_confidence, output.entropy) = entropy_confidence(output.probabilities);
    if (!all_finite(embeddings) || !all_finite(changes) || !all_finite(attention)) {
      error = "INFERENCE_FAILED: learning-CV outputs contain non-finite values";
      return false;
    }
    for (int64_t i = 0; i < n; ++i) {
      check();
      output.frame_embeddings.emplace_back(embeddings.begin() + i * kEmbeddingWidth,
                                           embeddings.begin() + (i + 1) * kEmbeddingWidth);
    }
    output.change_logits = changes;
    for (float c : changes) {
      check();
      output.change_probabilities.push_back(1.0 / (1.0 + std::exp(-static_cast<double>(c))));
    }
    output.attention.assign(attention.begin(), attention.end());
    check();
    return true;
  } catch (const CancelledError&) {
    error = "RUNTIME_CANCELLED";
    return false;
  } catch (const std::exception& e) {
    error = std::string("INFERENCE_FAILED: learning-CV inference failed: ") + e.what();
    return false;
  }
}

}  // namespace learning_cv
