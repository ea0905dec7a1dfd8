#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding_priv.h"

#include <cmath>
#include <cstring>

#include "platform/ncnn/pixel.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

namespace tamsel::coreml {

const float kFaceAlignTemplate[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                      71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

int CFaceEmbeddingPrivate::loadModel(const char* model_path, const char* compute_units) {
  int rc = m_embedding.loadModel(model_path, compute_units);
  if (rc < 0) {
    TAMSEL_LOG_FAILURE("m_embedding.loadModel(model_path, compute_units)", rc);
    return rc;
  }
  FeatureDescriptions inputDescriptions, outputDescriptions;
  rc = m_embedding.inputDescriptions(inputDescriptions);
  if (rc < 0) {
    TAMSEL_LOG_FAILURE("m_embedding.inputDescriptions(inputDescriptions)", rc);
    return rc;
  }
  rc = m_embedding.outputDescriptions(outputDescriptions);
  if (rc < 0) {
    TAMSEL_LOG_FAILURE("m_embedding.outputDescriptions(outputDescriptions)", rc);
    return rc;
  }
  TAMSEL_CHECK(inputDescriptions.size() == 1, kTamselErrContract);
  TAMSEL_CHECK(outputDescriptions.size() == 1, kTamselErrContract);
  auto itInputDescription = inputDescriptions.begin();
  auto itOutputDescription = outputDescriptions.begin();
  TAMSEL_CHECK(itInputDescription != inputDescriptions.end(), kTamselErrContract);
  TAMSEL_CHECK(itOutputDescription != outputDescriptions.end(), kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.type == FeatureTypeMultiArray, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->dataType ==MultiArrayDataTypeFloat32 || (*itInputDescription).second.multiArrayConstraint->dataType ==MultiArrayDataTypeFloat16, kTamselErrContract);  // NOLINT
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape.size() == 4, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape[0] == 1, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape[1] == 3, kTamselErrContract);
  TAMSEL_CHECK((*itInputDescription).second.multiArrayConstraint->shape[2] == (*itInputDescription).second.multiArrayConstraint->shape[3], kTamselErrContract);  // NOLINT
  // A dynamic side cannot size the aligned face.
  TAMSEL_CHECK(itInputDescription->second.multiArrayConstraint->shape[2] > 0, kTamselErrContract);
  inputName = itInputDescription->first;
  outputName = itOutputDescription->first;
  S = itInputDescription->second.multiArrayConstraint->shape[2];
  return kTamselOk;
}

cv::Mat CFaceEmbeddingPrivate::align_image(const cv::Mat& image, const FaceObject& face) const {
  float points[10];
  for (int k = 0; k < 5; ++k) {
    points[2 * k] = face.landmarks[k].x;
    points[2 * k + 1] = face.landmarks[k].y;
  }
  // tm maps template (output) positions into the image.
  float tm[6];
  ncnn::get_affine_transform(kFaceAlignTemplate, points, 5, tm);
  cv::Mat aligned(S, S, image.channels());
  switch (image.channels()) {
    case 1: ncnn::warpaffine_bilinear_c1(image.data, image.cols, image.rows, aligned.data, S, S, tm); break;
    case 3: ncnn::warpaffine_bilinear_c3(image.data, image.cols, image.rows, aligned.data, S, S, tm); break;
    default: ncnn::warpaffine_bilinear_c4(image.data, image.cols, image.rows, aligned.data, S, S, tm); break;
  }
  return aligned;
}

std::vector<float> CFaceEmbeddingPrivate::extract_feat(const cv::Mat& aligned) {
  const int type = aligned.channels() == 1   ? ncnn::Mat::PIXEL_GRAY2RGB
                   : aligned.channels() == 3 ? ncnn::Mat::PIXEL_BGR2RGB
                                             : ncnn::Mat::PIXEL_BGRA2RGB;
  ncnn::Mat in = ncnn::Mat::from_pixels(aligned.data, type, S, S);
  static const float kMean[3] = {127.5f, 127.5f, 127.5f};
  static const float kNorm[3] = {0.0078431373f, 0.0078431373f, 0.0078431373f};
  in.substract_mean_normalize(kMean, kNorm);
  ncnn::Mat batch = in.reshape(S, S, 3, 1);  // [1, 3, S, S]
  CExtractor ex = m_embedding.create_extractor();
  ex.input(inputName.c_str(), batch);
  ncnn::Mat out;
  ex.extract(outputName.c_str(), out);
  std::vector<float> feature;
  if (out.empty()) return feature;
  // Channel by channel, so padding between channels is skipped.
  const size_t plane = static_cast<size_t>(out.w) * out.h * out.d;
  for (int q = 0; q < out.c; ++q) {
    const float* p = static_cast<const float*>(out.data) + q * out.cstep;
    feature.insert(feature.end(), p, p + plane);
  }
  double sum = 0;
  for (float v : feature) sum += static_cast<double>(v) * v;
  const double norm = std::sqrt(sum);
  if (norm > 0) {
    for (float& v : feature) v = static_cast<float>(v / norm);
  }
  return feature;
}

int CFaceEmbeddingPrivate::extract(const cv::Mat& image, const std::vector<FaceObject>& faces, ncnn::Mat& embedding) {
  if (faces.empty()) return kTamselOk;
  const int c = image.channels();
  if (image.empty() || (c != 1 && c != 3 && c != 4) || S <= 0) return kTamselErrNull;
  for (size_t i = 0; i < faces.size(); ++i) {
    const std::vector<float> feature = extract_feat(align_image(image, faces[i]));
    if (feature.empty()) return kTamselErrNull;
    if (i == 0) embedding.create(static_cast<int>(feature.size()), static_cast<int>(faces.size()));
    if (static_cast<int>(feature.size()) != embedding.w) return kTamselErrNull;
    std::memcpy(embedding.row(static_cast<int>(i)), feature.data(), feature.size() * sizeof(float));
  }
  return kTamselOk;
}

}  // namespace tamsel::coreml
