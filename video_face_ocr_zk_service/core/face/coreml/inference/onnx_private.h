// The ONNX Runtime back end of the model runner: every model that is not a Core ML package or
// archive. Inputs go in as tensors over the matrices' own memory (float16 inputs are converted
// by truncation), outputs come back as float matrices (float16 widened exactly).
//
// The Core ML execution provider is asked for unless the token is CPU_ONLY; this platform's
// ONNX Runtime has none, so the refusal is logged and the session runs on the CPU provider.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/ort_api.h"

namespace tamsel {

class ONNXPrivate : public CExtractor::CExtractorPrivate {
 public:
  // computeUnits is the canonical token ("" for none).
  explicit ONNXPrivate(std::string computeUnits);
  ~ONNXPrivate() override;

  int loadModel(const char* path) override;
  int inputDescriptions(FeatureDescriptions& out) override;
  int outputDescriptions(FeatureDescriptions& out) override;
  int input(const char* name, const ncnn::Mat& data, bool prependBatch) override;
  int input(const std::map<std::string, ncnn::Mat>& inputs, bool prependBatch) override;
  int extract(const char* name, ncnn::Mat& out) override;

  // The element type a model's ONNX element type is described with (0 for none).
  static MultiArrayDataType dataTypeForElement(int onnxElementType);
  // An output tensor as a float matrix: float or float16, at most four dimensions that are not 1.
  static int createNcnnMatFromOrtTensor(const OrtValue* value, ncnn::Mat& out);

 private:
  ort::Value createOrtTensorFromNcnnMat(const OrtMemoryInfo* info, MultiArrayDataType type, const ncnn::Mat& m,
                                        bool prependBatch, std::vector<ncnn::Mat>& keepAlive);

  ort::Env env_;
  std::string computeUnits_;
  ort::Session session_;
  std::vector<std::string> outputNames_;
  std::map<std::string, ncnn::Mat> outputs_;
  FeatureDescriptions inputDescriptions_;
  FeatureDescriptions outputDescriptions_;
};

}  // namespace tamsel
