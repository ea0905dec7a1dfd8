#include "video_face_ocr_zk_service/core/face/library/face_quality_classifier.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/ort_api.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"
#include "video_face_ocr_zk_service/core/face/toolkit/coreml_initialization.h"
#include "video_face_ocr_zk_service/core/face/toolkit/md5.h"

namespace ort = tamsel::ort;

class FaceQualityClassifier::FaceQualityClassifierPrivate {
 public:
  FaceQualityClassifierPrivate() : env(ort::makeEnv(ORT_LOGGING_LEVEL_ERROR, "FaceQualityClassifier")) {}

  ort::Env env;
  ort::Session session;
  std::string inputName;
  std::string outputName;
  int inputSize = 224;
  bool enabled = false;
};

FaceQualityClassifier::FaceQualityClassifier() : d_(std::make_unique<FaceQualityClassifierPrivate>()) {}

FaceQualityClassifier::~FaceQualityClassifier() = default;

bool FaceQualityClassifier::isEnabled() const { return d_ && d_->enabled; }

int FaceQualityClassifier::loadModel(const char* path, int useCoreML) {
  if (path == nullptr || *path == '\0') {
    TAMSEL_LOG_WARN("[FaceQualityClassifier] Model path is empty, classifier disabled");
    return 0;
  }
  d_->enabled = false;
  std::optional<di12_coreml::InitializationAttempt> attempt;
  try {
    ort::SessionOptions options = ort::makeSessionOptions(tamsel::face::g_cpu_intra_op_threads);
    const int mode = tamsel::face::g_device_mode;
    if (useCoreML != 0 && mode != 3) {
      ort::setIntraOpThreads(options.get(), tamsel::face::g_accelerated_intra_op_threads);
      const char* device = mode == 1 ? "CPUAndNeuralEngine" : mode == 2 ? "CPUAndGPU" : "ALL";
      attempt.emplace(path, std::string("ort_neuralnetwork_") + device, [](const std::string& line) {
        TAMSEL_LOG_INFO("%s", line.c_str());
      });
      const unsigned flags = mode == 1 ? 4u : 0u;
      const std::string refusal = ort::appendCoreMLProvider(options.get(), flags);
      if (!refusal.empty()) {
        TAMSEL_LOG_INFO("[FaceQualityClassifier] CoreML execution provider unavailable, running on CPU error=%s",
                        refusal.c_str());
      }
      TAMSEL_LOG_INFO("[FaceQualityClassifier] CoreML execution provider enabled ort=%s requested_device=%s flags=%u",
                      ort::kVersionText, device, flags);
    } else {
      TAMSEL_LOG_INFO("[FaceQualityClassifier] CoreML disabled, using CPU execution provider");
    }
    std::string bytes;
    if (!tamsel::fileUtils::read_regular_file(path, &bytes)) {
      TAMSEL_LOG_WARN("[FaceQualityClassifier] Failed to open: %s", path);
      return -6;
    }
    ort::Session session = ort::makeSession(d_->env.get(), bytes, options.get());
    if (ort::inputCount(session.get()) == 0) {
      TAMSEL_LOG_WARN("[FaceQualityClassifier] Model has no input nodes");
      return -7;
    }
    const ort::TensorShape shape = ort::inputShape(session.get(), 0);
    if (shape.dims.size() != 4) {
      TAMSEL_LOG_WARN("[FaceQualityClassifier] Unexpected input dimensions: expected 4, got %zu", shape.dims.size());
      return -7;
    }
    int64_t side = 224;
    if (shape.dims[1] == 3 || shape.dims[1] == -1) {
      side = shape.dims[2];
    } else if (shape.dims[3] == 3 || shape.dims[3] == -1) {
      side = shape.dims[1];
    }
    if (side <= 0 || side > 65536) side = 224;
    if (ort::outputCount(session.get()) == 0) {
      TAMSEL_LOG_WARN("[FaceQualityClassifier] Model has no output nodes");
      return -7;
    }
    std::string inputName = ort::inputName(session.get(), 0);
    std::string outputName = ort::outputName(session.get(), 0);
    if (attempt) attempt->mark_succeeded();
    d_->session = std::move(session);
    d_->inputSize = static_cast<int>(side);
    d_->inputName = std::move(inputName);
    d_->outputName = std::move(outputName);
    d_->enabled = true;
    TAMSEL_LOG_INFO("[FaceQualityClassifier] Model loaded successfully: %s, input size=%dx%d", path, d_->inputSize,
                    d_->inputSize);
    return 0;
  } catch (const std::exception& e) {
    d_->session.reset();
    d_->enabled = false;
    TAMSEL_LOG_WARN("[FaceQualityClassifier] Failed to load model %s: %s", path, e.what());
    return -5;
  }
}

float FaceQualityClassifier::classify(const cv::Mat& image, const tamsel::coreml::FaceObject& face) const {
  if (!d_ || !d_->enabled || !d_->session || image.empty()) return 0.5f;
  // Boxes arrive as floats: anything outside the int range is no box at all.
  const tamsel::Rect& r = face.rect;
  for (float v : {r.x, r.y, r.width, r.height}) {
    if (!(std::fabs(v) < 2e9f)) return 0.5f;
  }
  int x = static_cast<int>(r.x), y = static_cast<int>(r.y);
  int w = static_cast<int>(r.width), h = static_cast<int>(r.height);
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  h = std::min(h, image.rows - y);
  w = std::min(w, image.cols - x);
  if (h <= 0 || w <= 0) return 0.5f;
  cv::Mat crop(image, cv::Rect(x, y, w, h));
  if (crop.empty()) return 0.5f;
  return classifyResizedImage(crop);
}

float FaceQualityClassifier::classifyFaceImage(const cv::Mat& faceImage) const { return classifyResizedImage(faceImage); }

float FaceQualityClassifier::classifyResizedImage(const cv::Mat& image) const {
  if (!d_ || !d_->enabled || !d_->session || image.empty()) return 0.5f;
  // The model run reads three bytes a pixel: other layouts have no score.
  if (image.channels() != 3) return 0.5f;
  try {
    const int S = d_->inputSize;
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(S, S));
    std::vector<float> planes(static_cast<size_t>(3) * S * S);
    const size_t plane = static_cast<size_t>(S) * S;
    for (size_t i = 0; i < plane; ++i) {
      const unsigned char* px = resized.data + i * 3;
      planes[i] = px[2] / 255.0f;
      planes[plane + i] = px[1] / 255.0f;
      planes[2 * plane + i] = px[0] / 255.0f;
    }
    const int64_t shape[4] = {1, 3, S, S};
    ort::MemoryInfo info = ort::makeCpuMemoryInfo();
    OrtValue* raw = nullptr;
    ort::check(ort::api().CreateTensorWithDataAsOrtValue(info.get(), planes.data(), planes.size() * sizeof(float),
                                                         shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    ort::Value input(raw);
    const char* inNames[] = {d_->inputName.c_str()};
    const char* outNames[] = {d_->outputName.c_str()};
    const OrtValue* inputs[] = {input.get()};
    OrtValue* outRaw = nullptr;
    ort::check(ort::api().Run(d_->session.get(), nullptr, inNames, inputs, 1, outNames, 1, &outRaw));
    ort::Value output(outRaw);
    if (!output) return 0.5f;
    const ort::TensorShape outShape = ort::valueShape(output.get());
    if (!outShape.isTensor || outShape.elementType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return 0.5f;
    size_t count = 1;
    for (int64_t d : outShape.dims) count *= static_cast<size_t>(std::max<int64_t>(d, 0));
    void* data = nullptr;
    ort::check(ort::api().GetTensorMutableData(output.get(), &data));
    if (count == 0 || data == nullptr) return 0.5f;
    const float* v = static_cast<const float*>(data);
    if (count == 1) {
      if (v[0] >= 0.f && v[0] <= 1.f) return v[0];
      return 1.f / (1.f + std::exp(-v[0]));
    }
    const float a = v[0], b = v[1];
    if (std::fabs(a + b - 1.f) < 0.1f && a >= 0.f && b >= 0.f) return b;
    const float m = std::max(a, b);
    const float ea = std::exp(a - m), eb = std::exp(b - m);
    return eb / (ea + eb);
  } catch (const std::exception& e) {
    TAMSEL_LOG_WARN("[FaceQualityClassifier] Classification failed: %s", e.what());
    return 0.5f;
  }
}
