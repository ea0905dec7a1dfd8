#include "video_face_ocr_zk_service/core/face/coreml/inference/onnx_private.h"

#include <cstring>

#include "video_face_ocr_zk_service/core/face/coreml/inference/half.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/mat_layout.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"
#include "video_face_ocr_zk_service/core/face/toolkit/coreml_initialization.h"
#include "video_face_ocr_zk_service/core/face/toolkit/md5.h"

namespace tamsel {
namespace {

// Indexed by ONNX tensor element type 0 to 20.
const MultiArrayDataType s_ONNXTensorElementDataTypeMap[21] = {
    MultiArrayDataTypeNone,    MultiArrayDataTypeFloat32, MultiArrayDataTypeNone,    MultiArrayDataTypeNone,
    MultiArrayDataTypeNone,    MultiArrayDataTypeNone,    MultiArrayDataTypeInt32,   MultiArrayDataTypeNone,
    MultiArrayDataTypeNone,    MultiArrayDataTypeNone,    MultiArrayDataTypeFloat16, MultiArrayDataTypeFloat64,
    MultiArrayDataTypeNone,    MultiArrayDataTypeNone,    MultiArrayDataTypeNone,    MultiArrayDataTypeNone,
    MultiArrayDataTypeFloat16, MultiArrayDataTypeNone,    MultiArrayDataTypeNone,    MultiArrayDataTypeNone,
    MultiArrayDataTypeNone,
};

FeatureValue describe(const ort::TensorShape& shape) {
  FeatureValue value;
  if (!shape.isTensor) return value;
  value.type = FeatureTypeMultiArray;
  value.multiArrayConstraint = new MultiArrayConstraint();
  for (int64_t d : shape.dims) value.multiArrayConstraint->shape.push_back(static_cast<int32_t>(d));
  const int t = static_cast<int>(shape.elementType);
  if (t >= 0 && t <= 20) value.multiArrayConstraint->dataType = s_ONNXTensorElementDataTypeMap[t];
  return value;
}

FeatureDescriptions makeDescriptions(OrtSession* session, bool inputs) {
  FeatureDescriptions out;
  const size_t n = inputs ? ort::inputCount(session) : ort::outputCount(session);
  for (size_t i = 0; i < n; ++i) {
    const std::string name = inputs ? ort::inputName(session, i) : ort::outputName(session, i);
    out[name] = describe(inputs ? ort::inputShape(session, i) : ort::outputShape(session, i));
  }
  return out;
}

size_t planeOf(const ncnn::Mat& m) {
  return static_cast<size_t>(m.w) * m.h * (m.dims == 4 ? m.d : 1);
}

}  // namespace

ONNXPrivate::ONNXPrivate(std::string computeUnits)
    : env_(ort::makeEnv(ORT_LOGGING_LEVEL_ERROR, "ONNXPrivate")), computeUnits_(std::move(computeUnits)) {}

ONNXPrivate::~ONNXPrivate() = default;

MultiArrayDataType ONNXPrivate::dataTypeForElement(int onnxElementType) {
  if (onnxElementType < 0 || onnxElementType > 20) return MultiArrayDataTypeFloat32;
  return s_ONNXTensorElementDataTypeMap[onnxElementType];
}

int ONNXPrivate::loadModel(const char* path) {
  const std::string policy = computeUnits_.empty() ? "ort_neuralnetwork_all_v1" : "ort_" + computeUnits_ + "_v1";
  di12_coreml::InitializationAttempt attempt(path, policy, [](const std::string& line) {
    TAMSEL_LOG_INFO("%s", line.c_str());
  });
  std::string bytes;
  if (!fileUtils::read_regular_file(path, &bytes)) {
    TAMSEL_LOG_ERROR("failed to open: %s", path);
    return kNetErrModelFile;
  }
  ort::SessionOptions options = ort::makeSessionOptions(face::g_cpu_intra_op_threads);
  if (computeUnits_ == "CPU_ONLY") {
    TAMSEL_LOG_INFO("ONNX load ep=CPU compute_units=CPU_ONLY path=%s", path);
  } else {
    ort::setIntraOpThreads(options.get(), face::g_accelerated_intra_op_threads);
    const uint32_t flags = computeUnits_ == "CPU_NPU" ? 4u : 0u;
    const std::string refusal = ort::appendCoreMLProvider(options.get(), flags);
    if (!refusal.empty()) {
      // Without the provider the whole graph runs on the CPU provider, as it would for the parts
      // the provider cannot take.
      TAMSEL_LOG_INFO("ONNX CoreML execution provider unavailable, running on CPU path=%s error=%s", path,
                      refusal.c_str());
    }
    TAMSEL_LOG_INFO("ONNX load ep=CoreML ort=%s requested_device=%s flags=%u cpu_fallback=true path=%s",
                    ort::kVersionText, computeUnits_.c_str(), flags, path);
  }
  ort::Session session;
  try {
    session = ort::makeSession(env_.get(), bytes, options.get());
  } catch (const std::exception& e) {
    TAMSEL_LOG_ERROR("failed to load model %s: %s", path, e.what());
    return kNetErrFailed;
  }
  session_ = std::move(session);
  inputDescriptions_ = makeDescriptions(session_.get(), true);
  outputDescriptions_ = makeDescriptions(session_.get(), false);
  outputNames_.clear();
  const size_t n = ort::outputCount(session_.get());
  for (size_t i = 0; i < n; ++i) outputNames_.push_back(ort::outputName(session_.get(), i));
  attempt.mark_succeeded();
  return kNetOk;
}

int ONNXPrivate::inputDescriptions(FeatureDescriptions& out) {
  out = inputDescriptions_;
  return kNetOk;
}

int ONNXPrivate::outputDescriptions(FeatureDescriptions& out) {
  out = outputDescriptions_;
  return kNetOk;
}

int ONNXPrivate::input(const char* name, const ncnn::Mat& data, bool prependBatch) {
  if (name == nullptr) {
    TAMSEL_LOG_ERROR("inputName is null-pointer");
    return kNetErrArgument;
  }
  if (emptyInput(data)) {
    TAMSEL_LOG_ERROR("inputData is empty");
    return kNetErrArgument;
  }
  auto it = inputDescriptions_.find(name);
  if (it == inputDescriptions_.end()) {
    TAMSEL_LOG_ERROR("not found input: %s", name);
    return kNetErrArgument;
  }
  if (it->second.type != FeatureTypeMultiArray) {
    TAMSEL_LOG_ERROR("input data type is invalid");
    return kNetErrArgument;
  }
  return input(std::map<std::string, ncnn::Mat>{{name, data}}, prependBatch);
}

int ONNXPrivate::input(const std::map<std::string, ncnn::Mat>& inputs, bool prependBatch) {
  if (inputs.empty()) {
    TAMSEL_LOG_ERROR("inputs is empty");
    return kNetErrArgument;
  }
  if (!session_) return kNetErrNoModel;
  // ONNX Runtime's own failures (a shape the graph refuses, a failed run) are reported here
  // rather than thrown at the caller.
  try {
    ort::MemoryInfo info = ort::makeCpuMemoryInfo();
    std::vector<ncnn::Mat> keepAlive;
    std::vector<const char*> names;
    std::vector<ort::Value> tensors;
    for (const auto& [name, data] : inputs) {
      auto it = inputDescriptions_.find(name);
      if (it == inputDescriptions_.end()) {
        TAMSEL_LOG_ERROR("not found input: %s", name.c_str());
        return kNetErrNotFound;
      }
      if (it->second.type != FeatureTypeMultiArray || it->second.multiArrayConstraint == nullptr) {
        TAMSEL_LOG_ERROR("input data type is invalid");
        return kNetErrArgument;
      }
      if (emptyInput(data)) {
        TAMSEL_LOG_ERROR("not found input: '%s' data is empty", name.c_str());
        return kNetErrArgument;
      }
      if (!usableInputElements(data)) {
        TAMSEL_LOG_ERROR("input '%s' has %zu-byte elements, only 4-byte elements are supported", name.c_str(),
                         data.elemsize);
        return kNetErrUnsupported;
      }
      names.push_back(name.c_str());
      tensors.push_back(createOrtTensorFromNcnnMat(info.get(), it->second.multiArrayConstraint->dataType, data,
                                                   prependBatch, keepAlive));
    }
    std::vector<const OrtValue*> values;
    for (const auto& t : tensors) values.push_back(t.get());
    std::vector<const char*> outputNames;
    for (const auto& n : outputNames_) outputNames.push_back(n.c_str());
    std::vector<OrtValue*> raw(outputNames.size(), nullptr);
    ort::check(ort::api().Run(session_.get(), nullptr, names.data(), values.data(), values.size(),
                              outputNames.data(), outputNames.size(), raw.data()));
    std::vector<ort::Value> results;
    for (OrtValue* v : raw) results.emplace_back(v);
    for (size_t i = 0; i < results.size(); ++i) {
      ncnn::Mat out;
      const int rc = createNcnnMatFromOrtTensor(results[i].get(), out);
      if (rc != kNetOk) return rc;
      outputs_[outputNames_[i]] = out;
    }
  } catch (const std::exception& e) {
    TAMSEL_LOG_ERROR("failed to run model: %s", e.what());
    return kNetErrFailed;
  }
  return kNetOk;
}

ort::Value ONNXPrivate::createOrtTensorFromNcnnMat(const OrtMemoryInfo* info, MultiArrayDataType type,
                                                   const ncnn::Mat& m, bool prependBatch,
                                                   std::vector<ncnn::Mat>& keepAlive) {
  std::vector<int64_t> shape;
  switch (m.dims) {
    case 2: shape = {m.h, m.w}; break;
    case 3: shape = {m.c, m.h, m.w}; break;
    case 4:
      shape = prependBatch ? std::vector<int64_t>{1, m.c, m.d, m.h, m.w} : std::vector<int64_t>{m.c, m.d, m.h, m.w};
      break;
    default: shape = {m.w}; break;
  }
  const bool half = type == MultiArrayDataTypeFloat16;
  const size_t plane = m.dims >= 3 ? planeOf(m) : static_cast<size_t>(m.w) * (m.dims == 2 ? m.h : 1);
  const size_t count = plane * static_cast<size_t>(m.dims >= 3 ? m.c : 1);
  const size_t srcStep = m.dims >= 3 ? m.cstep : plane;
  const int channels = m.dims >= 3 ? m.c : 1;
  void* data = m.data;
  if (half) {
    // Converted into a dense copy: channels laid end to end, as the tensor reads them.
    ncnn::Mat copy(static_cast<int>(count), static_cast<size_t>(2));
    auto* dst = static_cast<uint16_t*>(copy.data);
    for (int q = 0; q < channels; ++q) {
      const float* src = static_cast<const float*>(m.data) + q * srcStep;
      for (size_t i = 0; i < plane; ++i) dst[q * plane + i] = half::fromFloatTruncated(src[i]);
    }
    keepAlive.push_back(copy);
    data = copy.data;
  } else if (srcStep != plane) {
    // Padded channels are packed densely first.
    ncnn::Mat copy(static_cast<int>(count), m.elemsize);
    for (int q = 0; q < channels; ++q) {
      std::memcpy(static_cast<unsigned char*>(copy.data) + q * plane * m.elemsize,
                  static_cast<const unsigned char*>(m.data) + q * srcStep * m.elemsize, plane * m.elemsize);
    }
    keepAlive.push_back(copy);
    data = copy.data;
  } else {
    keepAlive.push_back(m);
  }
  const ONNXTensorElementDataType element = half ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
                                            : type == MultiArrayDataTypeInt32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32
                                                                              : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  OrtValue* value = nullptr;
  ort::check(ort::api().CreateTensorWithDataAsOrtValue(info, data, count * (half ? 2 : 4), shape.data(), shape.size(),
                                                       element, &value));
  return ort::Value(value);
}

int ONNXPrivate::createNcnnMatFromOrtTensor(const OrtValue* value, ncnn::Mat& out) {
  const ort::TensorShape shape = ort::valueShape(value);
  if (!shape.isTensor) {
    TAMSEL_LOG_ERROR("Ort::Value is not a tensor");
    return kNetErrUnsupported;
  }
  if (shape.elementType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
      shape.elementType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    TAMSEL_LOG_ERROR("only support float32 tensor");
    return kNetErrUnsupported;
  }
  std::vector<int64_t> dims = shape.dims;
  const int n = static_cast<int>(dims.size());
  if (n > 4) {
    for (int i = 0; i < n - 4; ++i) {
      if (dims[i] != 1) {
        TAMSEL_LOG_ERROR("only support <= 4 dims, but got %d", n);
        return kNetErrUnsupported;
      }
    }
    dims.erase(dims.begin(), dims.end() - 4);
  }
  // A scalar reads as one value.
  if (dims.empty()) dims = {1};
  size_t count = 1;
  for (int64_t d : dims) count *= static_cast<size_t>(d);
  const int w = static_cast<int>(dims.back());
  const int h = dims.size() >= 2 ? static_cast<int>(dims[dims.size() - 2]) : 1;
  const int d = dims.size() == 4 ? static_cast<int>(dims[1]) : 1;
  const int c = dims.size() >= 3 ? static_cast<int>(dims[0]) : 1;
  ncnn::Mat mat = matWithLayout(static_cast<int>(dims.size()), w, h, d, c, static_cast<size_t>(w) * h * d);
  if (count > 0) {
    void* src = nullptr;
    ort::check(ort::api().GetTensorMutableData(const_cast<OrtValue*>(value), &src));
    if (shape.elementType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      std::memcpy(mat.data, src, count * 4);
    } else {
      const auto* h = static_cast<const uint16_t*>(src);
      auto* f = static_cast<float*>(mat.data);
      for (size_t i = 0; i < count; ++i) f[i] = half::toFloat(h[i]);
    }
  }
  out = mat;
  return kNetOk;
}

int ONNXPrivate::extract(const char* name, ncnn::Mat& out) {
  auto it = name != nullptr ? outputs_.find(name) : outputs_.end();
  if (it == outputs_.end()) {
    TAMSEL_LOG_ERROR("output name not found: %s", name != nullptr ? name : "(null)");
    return kNetErrNotFound;
  }
  out = it->second;
  return kNetOk;
}

}  // namespace tamsel
