// The single front for the three face models: the detector, the embedding and the optional
// quality classifier. Init reads their paths, compute units and thresholds from the analyser's
// configuration and loads them; each model can then be unloaded and reloaded on its own from the
// stored settings (to free memory between tasks). One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ncnn/cv.h"
#include "platform/ncnn/mat.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding.h"
#include "video_face_ocr_zk_service/core/face/library/face_quality_classifier.h"
#include "video_face_ocr_zk_service/core/face/tamsel_config.h"

class TamselFaceExtractor {
 public:
  TamselFaceExtractor();
  virtual ~TamselFaceExtractor();
  TamselFaceExtractor(const TamselFaceExtractor&) = delete;
  TamselFaceExtractor& operator=(const TamselFaceExtractor&) = delete;

  // Loads all three models: the code of the detector's load, or of the embedding's when the
  // detector loaded; -1 without parameters or configuration. A failed detector leaves the
  // embedding unloaded too.
  int Init(const TamselVideoAnalyserCreateParams* params);

  // -1 without a detector; else the detector's code.
  int detectFromCvMat(const cv::Mat& image, std::vector<tamsel::coreml::FaceObject>& faces);
  // Detects, then embeds every face found (one row each): -1 without a detector; 0 with the
  // embedding untouched when no face was found.
  int embeddingFromCvMat(const cv::Mat& image, ncnn::Mat& embedding, std::vector<tamsel::coreml::FaceObject>& faces);
  // Embeds the given faces: -1 unless the embedding is loaded.
  int singleEmbeddingFromCvMat(const cv::Mat& image, const std::vector<tamsel::coreml::FaceObject>& faces,
                               ncnn::Mat& embedding);

  bool reloadDetect();
  bool reloadEmbedding();
  bool reloadFaceQuality();
  bool unloadDetect();
  bool unloadEmbedding();
  bool unloadFaceQuality();
  bool isFaceQualityLoaded() const;
  // The classifier that exists now (null when none); a worker borrows it.
  FaceQualityClassifier* faceQualityClassifier() const { return m_quality.get(); }

 private:
  static const char* unitsOrNull(const std::string& units) { return units.empty() ? nullptr : units.c_str(); }
  bool qualityOn() const;

  std::unique_ptr<tamsel::coreml::CFaceDetect> m_detect;
  std::unique_ptr<tamsel::coreml::CFaceEmbedding> m_Embedding;
  std::unique_ptr<FaceQualityClassifier> m_quality;
  bool m_embeddingLoaded = false;
  std::string m_detectModelPath;
  std::string m_embeddingModelPath;
  std::string m_detectComputeUnits;
  std::string m_embeddingComputeUnits;
  std::string m_qualityModelPath;
  tamsel::coreml::FaceDetectArgs m_detectArgs;
  float m_qualityThreshold = 0.f;
  int32_t m_qualityUseCoreML = 0;
};
