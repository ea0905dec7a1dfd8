#include "video_face_ocr_zk_service/core/face/library/face_extractor.h"

#include <cmath>

#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

using tamsel::coreml::CFaceDetect;
using tamsel::coreml::CFaceEmbedding;
using tamsel::coreml::FaceFeatureArgs;
using tamsel::coreml::FaceObject;

TamselFaceExtractor::TamselFaceExtractor() : m_Embedding(std::make_unique<CFaceEmbedding>(FaceFeatureArgs())) {}

TamselFaceExtractor::~TamselFaceExtractor() = default;

bool TamselFaceExtractor::qualityOn() const {
  return std::fabs(m_qualityThreshold) > 0.000001f && !m_qualityModelPath.empty();
}

int TamselFaceExtractor::Init(const TamselVideoAnalyserCreateParams* params) {
  if (params == nullptr || params->pConfig == nullptr) {
    TAMSEL_LOG_FAILURE("params != nullptr && params->pConfig", tamsel::kTamselErrNull);
    return tamsel::kTamselErrNull;
  }
  const TamselConfig* config = params->pConfig;
  const char* faceDetectModelPath = config->strValue(kTamselFaceDetectModelPath, nullptr);
  const char* embeddingModelPath = config->strValue(kTamselFaceEmbeddingModelPath, nullptr);
  if (faceDetectModelPath != nullptr) m_detectModelPath = faceDetectModelPath;
  if (embeddingModelPath != nullptr) m_embeddingModelPath = embeddingModelPath;
  const char* detectUnits = config->strValue(kTamselFaceDetectComputeUnits, nullptr);
  const char* embeddingUnits = config->strValue(kTamselFaceEmbeddingComputeUnits, nullptr);
  m_detectComputeUnits = detectUnits != nullptr ? detectUnits : "";
  m_embeddingComputeUnits = embeddingUnits != nullptr ? embeddingUnits : "";
  m_detectArgs.scoreThreshold =
      config->float32Value(kTamselVideoAnalyserDetectFaceThreshold, m_detectArgs.scoreThreshold);

  auto pDetect = std::make_unique<CFaceDetect>(m_detectArgs);
  int rc = pDetect->loadModel(faceDetectModelPath, unitsOrNull(m_detectComputeUnits));
  if (rc < 0) TAMSEL_LOG_FAILURE("pDetect->loadModel(faceDetectModelPath, unitsOrNull(m_detectComputeUnits))", rc);
  m_detect.reset();
  if (rc >= 0) {
    m_detect = std::move(pDetect);
    rc = m_Embedding->loadModel(embeddingModelPath, unitsOrNull(m_embeddingComputeUnits));
    if (rc < 0) TAMSEL_LOG_FAILURE("m_Embedding.loadModel(embeddingModelPath, unitsOrNull(m_embeddingComputeUnits))", rc);
    m_embeddingLoaded = rc == 0;
  }

  m_quality.reset();
  m_qualityThreshold = config->float32Value(kTamselVideoAnalyserFaceQualityThreshold, 0.f);
  m_qualityModelPath.clear();
  const char* qualityPath = config->strValue(kTamselVideoAnalyserFaceQualityModelPath, nullptr);
  if (qualityPath != nullptr && *qualityPath != '\0') m_qualityModelPath = qualityPath;
  m_qualityUseCoreML = config->intValue(kTamselVideoAnalyserFaceQualityUseCoreML, 0);
  if (qualityOn()) {
    m_quality = std::make_unique<FaceQualityClassifier>();
    m_quality->loadModel(m_qualityModelPath.c_str(), m_qualityUseCoreML);
  }
  return rc;
}

int TamselFaceExtractor::detectFromCvMat(const cv::Mat& image, std::vector<FaceObject>& faces) {
  if (!m_detect) return tamsel::kTamselErrNull;
  const int rc = m_detect->detectFromCvMat(image, faces);
  return rc < 0 ? rc : tamsel::kTamselOk;
}

int TamselFaceExtractor::embeddingFromCvMat(const cv::Mat& image, ncnn::Mat& embedding, std::vector<FaceObject>& faces) {
  if (!m_detect) return tamsel::kTamselErrNull;
  int rc = m_detect->detectFromCvMat(image, faces);
  if (rc < 0) return rc;
  if (faces.empty()) return tamsel::kTamselOk;
  rc = m_Embedding->extractFromCvMat(image, faces, embedding);
  return rc < 0 ? rc : tamsel::kTamselOk;
}

int TamselFaceExtractor::singleEmbeddingFromCvMat(const cv::Mat& image, const std::vector<FaceObject>& faces,
                                                  ncnn::Mat& embedding) {
  if (!m_embeddingLoaded) return tamsel::kTamselErrNull;
  const int rc = m_Embedding->extractFromCvMat(image, faces, embedding);
  return rc < 0 ? rc : tamsel::kTamselOk;
}

bool TamselFaceExtractor::reloadDetect() {
  if (m_detectModelPath.empty()) return false;
  m_detect.reset();
  auto pDetect = std::make_unique<CFaceDetect>(m_detectArgs);
  if (pDetect->loadModel(m_detectModelPath.c_str(), unitsOrNull(m_detectComputeUnits)) < 0) return false;
  m_detect = std::move(pDetect);
  return true;
}

bool TamselFaceExtractor::reloadEmbedding() {
  if (m_embeddingModelPath.empty()) return false;
  if (m_embeddingLoaded) return true;
  m_embeddingLoaded = m_Embedding->loadModel(m_embeddingModelPath.c_str(), unitsOrNull(m_embeddingComputeUnits)) == 0;
  return m_embeddingLoaded;
}

bool TamselFaceExtractor::reloadFaceQuality() {
  if (!qualityOn()) return false;
  m_quality.reset();
  m_quality = std::make_unique<FaceQualityClassifier>();
  m_quality->loadModel(m_qualityModelPath.c_str(), m_qualityUseCoreML);
  return m_quality->isEnabled();
}

bool TamselFaceExtractor::unloadDetect() {
  m_detect.reset();
  return true;
}

bool TamselFaceExtractor::unloadEmbedding() {
  m_Embedding = std::make_unique<CFaceEmbedding>(FaceFeatureArgs());
  m_embeddingLoaded = false;
  return true;
}

bool TamselFaceExtractor::unloadFaceQuality() {
  m_quality.reset();
  return true;
}

bool TamselFaceExtractor::isFaceQualityLoaded() const { return m_quality && m_quality->isEnabled(); }
