#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect_priv.h"

#include <algorithm>
#include <cmath>

#include "video_face_ocr_zk_service/core/face/toolkit/image.h"

namespace tamsel::coreml {

namespace {

int rdiv(int64_t a, int64_t b) { return static_cast<int>((a + b / 2) / b); }

float overlap(const Rect& a, const Rect& b) {
  const float iw = std::max(0.f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const float ih = std::max(0.f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  return iw * ih;
}

}  // namespace

int CFaceDetectPrivate::loadModel(const char* model_path, const char* compute_units) {
  int rc = m_retinaface.loadModel(model_path, compute_units);
  if (rc < 0) {
    TAMSEL_LOG_FAILURE("m_retinaface.loadModel(model_path, compute_units)", rc);
    return rc;
  }
  FeatureDescriptions inputDescriptions, outputDescriptions;
  rc = m_retinaface.inputDescriptions(inputDescriptions);
  if (rc < 0) {
    TAMSEL_LOG_FAILURE("m_retinaface.inputDescriptions(inputDescriptions)", rc);
    return rc;
  }
  rc = m_retinaface.outputDescriptions(outputDescriptions);
  if (rc < 0) {
    TAMSEL_LOG_FAILURE("m_retinaface.outputDescriptions(outputDescriptions)", rc);
    return rc;
  }
  TAMSEL_CHECK(inputDescriptions.size() == 1, kTamselErrContract);
  TAMSEL_CHECK(outputDescriptions.size() == 3, kTamselErrContract);
  auto itInputDescription = inputDescriptions.begin();
  TAMSEL_CHECK(itInputDescription != inputDescriptions.end(), kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.type == FeatureTypeMultiArray, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->dataType == MultiArrayDataTypeFloat32,
               kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape.size() == 4, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape[0] == 1, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape[1] == 3, kTamselErrContract);
  const auto& shape = itInputDescription->second.multiArrayConstraint->shape;
  // A dynamic side cannot size the letterbox.
  TAMSEL_CHECK(shape[2] > 0 && shape[3] > 0, kTamselErrContract);
  inputName = itInputDescription->first;
  H = shape[2];
  W = shape[3];
  return kTamselOk;
}

int CFaceDetectPrivate::detect(const cv::Mat& image, std::vector<FaceObject>& faces) {
  if (image.empty() || image.channels() != 3) return kTamselErrNull;
  const int rows = image.rows, cols = image.cols;
  ncnn::Mat in = image::fitInWithBlackRightOrBottom(image, W, H);
  if (in.empty()) return kTamselErrNull;
  int contentW, contentH;
  if (int64_t{W} * rows <= int64_t{H} * cols) {
    contentW = W;
    contentH = std::min(rdiv(int64_t{rows} * W, cols), H);
  } else {
    contentW = std::min(rdiv(int64_t{cols} * H, rows), W);
    contentH = H;
  }
  static const float kMeans[3] = {104.f, 117.f, 123.f};
  in.substract_mean_normalize(kMeans, nullptr);
  // [1, 3, H, W]: one channel of depth 3.
  ncnn::Mat batch = in.reshape(W, H, 3, 1);
  CExtractor ex = m_retinaface.create_extractor();
  int rc = ex.input(inputName.c_str(), batch);
  if (rc < 0) return rc;
  ncnn::Mat score, bbox, landmark;
  if ((rc = ex.extract("score", score)) < 0) return rc;
  if ((rc = ex.extract("bbox", bbox)) < 0) return rc;
  if ((rc = ex.extract("landmark", landmark)) < 0) return rc;

  const std::vector<float> priors = priorbox::make_priorbox(W, H, false);
  const size_t count = priors.size() / 4;
  // The outputs must hold one row per prior.
  auto rowsOf = [](const ncnn::Mat& m, size_t width) { return m.empty() ? 0 : m.total() / width; };
  if (rowsOf(score, 2) < count || rowsOf(bbox, 4) < count || rowsOf(landmark, 10) < count) {
    TAMSEL_LOG_ERROR("detector outputs have fewer rows than the %zu priors", count);
    return kTamselErrContract;
  }
  const float scaleW = static_cast<float>(rdiv(int64_t{W} * cols, contentW));
  const float scaleH = static_cast<float>(rdiv(int64_t{H} * rows, contentH));
  const float* s = score;
  const float* b = bbox;
  const float* l = landmark;

  std::vector<FaceObject> proposals;
  for (size_t i = 0; i < count; ++i) {
    const float conf = s[i * 2 + 1];
    if (!(conf > args.confidenceThreshold && conf > args.scoreThreshold)) continue;
    const float px = priors[i * 4], py = priors[i * 4 + 1], pw = priors[i * 4 + 2], ph = priors[i * 4 + 3];
    const float* d = b + i * 4;
    const float cx = px + d[0] * 0.1f * pw, cy = py + d[1] * 0.1f * ph;
    const float w = pw * std::exp(d[2] * 0.2f), h = ph * std::exp(d[3] * 0.2f);
    const float x1 = cx - w / 2, y1 = cy - h / 2;
    FaceObject face;
    face.rect.x = x1 * scaleW;
    face.rect.y = y1 * scaleH;
    face.rect.width = (x1 + w) * scaleW - face.rect.x;
    face.rect.height = (y1 + h) * scaleH - face.rect.y;
    const float* lm = l + i * 10;
    for (int k = 0; k < 5; ++k) {
      face.landmarks[k].x = (px + lm[2 * k] * 0.1f * pw) * scaleW;
      face.landmarks[k].y = (py + lm[2 * k + 1] * 0.1f * ph) * scaleH;
    }
    face.prob = conf;
    proposals.push_back(face);
  }
  if (!proposals.empty()) {
    sort::qsort_descent_inplace(proposals, 0, static_cast<int>(proposals.size()) - 1,
                                [](const FaceObject& f) { return f.prob; });
  }
  if (proposals.size() > static_cast<size_t>(std::max(0, args.topK))) proposals.resize(std::max(0, args.topK));

  std::vector<size_t> picked;
  std::vector<float> areas(proposals.size());
  for (size_t i = 0; i < proposals.size(); ++i) areas[i] = proposals[i].rect.area();
  for (size_t i = 0; i < proposals.size(); ++i) {
    bool keep = true;
    for (size_t j : picked) {
      const float inter = overlap(proposals[i].rect, proposals[j].rect);
      if (inter / (areas[i] + areas[j] - inter) > args.nmsThreshold) {
        keep = false;
        break;
      }
    }
    if (keep) picked.push_back(i);
  }

  faces.clear();
  for (size_t i : picked) {
    FaceObject face = proposals[i];
    const Rect r = face.rect;
    if ((r.width + r.height) / 2 <= static_cast<float>(args.minFaceSize)) continue;
    const float maxX = static_cast<float>(cols - 1), maxY = static_cast<float>(rows - 1);
    const float left = std::max(0.f, std::min(r.x, maxX));
    const float right = std::max(0.f, std::min(r.x + r.width, maxX));
    const float top = std::max(0.f, std::min(r.y, maxY));
    const float bottom = std::max(0.f, std::min(r.y + r.height, maxY));
    face.rect = Rect{left, top, right - left, bottom - top};
    faces.push_back(face);
  }
  return kTamselOk;
}

}  // namespace tamsel::coreml
