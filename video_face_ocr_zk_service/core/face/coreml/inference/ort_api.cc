#include "video_face_ocr_zk_service/core/face/coreml/inference/ort_api.h"

#include <vector>

namespace tamsel::ort {
namespace {

// Fetched at static initialisation; null when the library lacks version 18.
const OrtApi* const g_api = OrtGetApiBase()->GetApi(kApiVersion);

TensorShape shapeOf(const OrtTypeInfo* info) {
  TensorShape out;
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  check(api().GetOnnxTypeFromTypeInfo(info, &kind));
  if (kind != ONNX_TYPE_TENSOR) return out;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(api().CastTypeInfoToTensorInfo(info, &tensor));
  out.isTensor = true;
  check(api().GetTensorElementType(tensor, &out.elementType));
  size_t n = 0;
  check(api().GetDimensionsCount(tensor, &n));
  out.dims.resize(n);
  if (n > 0) check(api().GetDimensions(tensor, out.dims.data(), n));
  return out;
}

std::string takeName(char* name) {
  std::string out = name != nullptr ? name : "";
  OrtAllocator* allocator = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&allocator));
  if (name != nullptr) check(api().AllocatorFree(allocator, name));
  return out;
}

OrtAllocator* defaultAllocator() {
  OrtAllocator* allocator = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&allocator));
  return allocator;
}

}  // namespace

const OrtApi& api() {
  if (g_api == nullptr) throw OrtError("ONNX Runtime does not offer C interface version 18");
  return *g_api;
}

void check(OrtStatus* status) {
  if (status == nullptr) return;
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw OrtError(message);
}

void releaseEnv(OrtEnv* p) { api().ReleaseEnv(p); }
void releaseSessionOptions(OrtSessionOptions* p) { api().ReleaseSessionOptions(p); }
void releaseSession(OrtSession* p) { api().ReleaseSession(p); }
void releaseValue(OrtValue* p) { api().ReleaseValue(p); }
void releaseMemoryInfo(OrtMemoryInfo* p) { api().ReleaseMemoryInfo(p); }
void releaseTypeInfo(OrtTypeInfo* p) { api().ReleaseTypeInfo(p); }
void releaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p) { api().ReleaseTensorTypeAndShapeInfo(p); }

Env makeEnv(OrtLoggingLevel level, const char* logId) {
  OrtEnv* env = nullptr;
  check(api().CreateEnv(level, logId, &env));
  return Env(env);
}

SessionOptions makeSessionOptions(int intraOpThreads) {
  OrtSessionOptions* options = nullptr;
  check(api().CreateSessionOptions(&options));
  SessionOptions owned(options);
  setIntraOpThreads(options, intraOpThreads);
  return owned;
}

void setIntraOpThreads(OrtSessionOptions* options, int threads) {
  check(api().SetIntraOpNumThreads(options, threads));
}

std::string appendCoreMLProvider(OrtSessionOptions* options, uint32_t flags) {
  const char* keys[] = {"MLComputeUnits"};
  const char* values[] = {flags == 4 ? "CPUAndNeuralEngine" : "ALL"};
  OrtStatus* status = api().SessionOptionsAppendExecutionProvider(options, "CoreML", keys, values, 1);
  if (status == nullptr) return "";
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return message.empty() ? "refused" : message;
}

Session makeSession(OrtEnv* env, const std::string& bytes, OrtSessionOptions* options) {
  OrtSession* session = nullptr;
  check(api().CreateSessionFromArray(env, bytes.data(), bytes.size(), options, &session));
  return Session(session);
}

MemoryInfo makeCpuMemoryInfo() {
  OrtMemoryInfo* info = nullptr;
  check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info));
  return MemoryInfo(info);
}

size_t inputCount(OrtSession* session) {
  size_t n = 0;
  check(api().SessionGetInputCount(session, &n));
  return n;
}

size_t outputCount(OrtSession* session) {
  size_t n = 0;
  check(api().SessionGetOutputCount(session, &n));
  return n;
}

std::string inputName(OrtSession* session, size_t index) {
  char* name = nullptr;
  check(api().SessionGetInputName(session, index, defaultAllocator(), &name));
  return takeName(name);
}

std::string outputName(OrtSession* session, size_t index) {
  char* name = nullptr;
  check(api().SessionGetOutputName(session, index, defaultAllocator(), &name));
  return takeName(name);
}

TensorShape inputShape(OrtSession* session, size_t index) {
  OrtTypeInfo* info = nullptr;
  check(api().SessionGetInputTypeInfo(session, index, &info));
  TypeInfo owned(info);
  return shapeOf(info);
}

TensorShape outputShape(OrtSession* session, size_t index) {
  OrtTypeInfo* info = nullptr;
  check(api().SessionGetOutputTypeInfo(session, index, &info));
  TypeInfo owned(info);
  return shapeOf(info);
}

TensorShape valueShape(const OrtValue* value) {
  TensorShape out;
  int isTensor = 0;
  check(api().IsTensor(value, &isTensor));
  if (!isTensor) return out;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  check(api().GetTensorTypeAndShape(value, &info));
  TensorInfo owned(info);
  out.isTensor = true;
  check(api().GetTensorElementType(info, &out.elementType));
  size_t n = 0;
  check(api().GetDimensionsCount(info, &n));
  out.dims.resize(n);
  if (n > 0) check(api().GetDimensions(info, out.dims.data(), n));
  return out;
}

}  // namespace tamsel::ort
