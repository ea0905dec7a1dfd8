#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"

#include <cctype>
#include <exception>

#include "video_face_ocr_zk_service/core/face/coreml/inference/coreml_private.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/onnx_private.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

namespace tamsel {

namespace face {
int32_t g_cpu_intra_op_threads = 1;
int32_t g_accelerated_intra_op_threads = 1;
int32_t g_device_mode = 0;
int32_t g_video_decode_threads = 1;

int32_t deviceModeFromComputeUnits(const std::string& units) {
  if (units == "CPU_NPU") return 1;
  if (units == "CPU_GPU") return 2;
  if (units == "CPU_ONLY") return 3;
  if (units == "ALL") return 4;
  return 0;
}
}  // namespace face

namespace {
std::mutex g_faceCoreMLCompiledCacheDirMutex;
std::string g_faceCoreMLCompiledCacheDir;

bool endsWith(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}
}  // namespace

void setFaceCoreMLCompiledCacheDir(const char* dir) {
  std::lock_guard<std::mutex> lock(g_faceCoreMLCompiledCacheDirMutex);
  g_faceCoreMLCompiledCacheDir = dir != nullptr ? dir : "";
}

std::string faceCoreMLCompiledCacheDir() {
  std::lock_guard<std::mutex> lock(g_faceCoreMLCompiledCacheDirMutex);
  return g_faceCoreMLCompiledCacheDir;
}

FeatureValue::FeatureValue(const FeatureValue& other) : type(other.type) {
  if (other.multiArrayConstraint != nullptr) multiArrayConstraint = new MultiArrayConstraint(*other.multiArrayConstraint);
}

FeatureValue& FeatureValue::operator=(const FeatureValue& other) {
  if (this == &other) return *this;
  MultiArrayConstraint* copy =
      other.multiArrayConstraint != nullptr ? new MultiArrayConstraint(*other.multiArrayConstraint) : nullptr;
  delete multiArrayConstraint;
  multiArrayConstraint = copy;
  type = other.type;
  return *this;
}

FeatureValue::~FeatureValue() { delete multiArrayConstraint; }

CExtractor::CExtractorPrivate::~CExtractorPrivate() = default;

BackEndKind backEndForPath(const std::string& path) {
  if (endsWith(path, ".mlmodel.archive") || endsWith(path, ".mlpackage")) return BackEndKind::kCoreML;
  return BackEndKind::kONNX;
}

std::string canonicalizeComputeUnitsToken(const char* token) {
  if (token == nullptr || *token == '\0') return "";
  std::string t(token);
  for (char& ch : t) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (ch == '-') ch = '_';
  }
  if (t == "CPU" || t == "CPU_ONLY") return "CPU_ONLY";
  if (t == "GPU" || t == "CPU_GPU") return "CPU_GPU";
  if (t == "ALL") return "ALL";
  if (t == "CPU_NPU" || t == "CPU_ANE" || t == "ANE" || t == "NPU") return "CPU_NPU";
  return t;
}

int CExtractor::CExtractorPrivate::loadModel(const std::string& path, bool flag, CExtractorPrivate** out,
                                             const char* computeUnits) {
  *out = nullptr;
  const std::string units = canonicalizeComputeUnitsToken(computeUnits);
  std::unique_ptr<CExtractorPrivate> backEnd;
  try {
    if (backEndForPath(path) == BackEndKind::kCoreML) {
      backEnd = std::make_unique<CoreMLPrivate>(flag, units);
    } else {
      backEnd = std::make_unique<ONNXPrivate>(units);
    }
    const int rc = backEnd->loadModel(path.c_str());
    if (rc < 0) return rc;
    *out = backEnd.release();
    return rc;
  } catch (const std::exception& e) {
    TAMSEL_LOG_ERROR("failed to load model %s: %s", path.c_str(), e.what());
    return kNetErrFailed;
  }
}

CNet::~CNet() = default;

int CNet::loadModel(const char* path, const char* computeUnits) {
  if (path == nullptr) return kNetErrArgument;
  CExtractor::CExtractorPrivate* backEnd = nullptr;
  const int rc = CExtractor::CExtractorPrivate::loadModel(path, flag_, &backEnd, computeUnits);
  if (rc < 0) return rc;
  d_.reset(backEnd);
  return kNetOk;
}

int CNet::inputDescriptions(FeatureDescriptions& out) {
  if (!d_) return kNetErrNoModel;
  return d_->inputDescriptions(out) < 0 ? kNetErrNoModel : kNetOk;
}

int CNet::outputDescriptions(FeatureDescriptions& out) {
  if (!d_) return kNetErrNoModel;
  return d_->outputDescriptions(out) < 0 ? kNetErrNoModel : kNetOk;
}

int CExtractor::input(const char* name, const ncnn::Mat& data, bool prependBatch) {
  if (d_ == nullptr) return kNetErrNoModel;
  return d_->input(name, data, prependBatch);
}

int CExtractor::input(const std::map<std::string, ncnn::Mat>& inputs) {
  if (d_ == nullptr) return kNetErrNoModel;
  return d_->input(inputs, false);
}

int CExtractor::extract(const char* name, ncnn::Mat& out) {
  if (d_ == nullptr) return kNetErrNoModel;
  return d_->extract(name, out);
}

}  // namespace tamsel
