// ONNX Runtime for the face library: the C interface table of version 18, fetched once at static
// initialisation and used by every ONNX Runtime call of the library, with small owners of its
// objects. A failed call throws OrtError carrying ONNX Runtime's message.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamsel::ort {

inline constexpr uint32_t kApiVersion = 18;
// The version text the library's lines name.
inline constexpr char kVersionText[] = "1.18.1";

class OrtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The version-18 table; throws OrtError when the library does not offer it.
const OrtApi& api();
// Throws OrtError with the status's message (and releases it) when status is not null.
void check(OrtStatus* status);

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p != nullptr) Release(p);
  }
};
void releaseEnv(OrtEnv* p);
void releaseSessionOptions(OrtSessionOptions* p);
void releaseSession(OrtSession* p);
void releaseValue(OrtValue* p);
void releaseMemoryInfo(OrtMemoryInfo* p);
void releaseTypeInfo(OrtTypeInfo* p);
void releaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p);

using Env = std::unique_ptr<OrtEnv, Releaser<OrtEnv, releaseEnv>>;
using SessionOptions = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, releaseSessionOptions>>;
using Session = std::unique_ptr<OrtSession, Releaser<OrtSession, releaseSession>>;
using Value = std::unique_ptr<OrtValue, Releaser<OrtValue, releaseValue>>;
using MemoryInfo = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, releaseMemoryInfo>>;
using TypeInfo = std::unique_ptr<OrtTypeInfo, Releaser<OrtTypeInfo, releaseTypeInfo>>;
using TensorInfo = std::unique_ptr<OrtTensorTypeAndShapeInfo, Releaser<OrtTensorTypeAndShapeInfo, releaseTensorTypeAndShapeInfo>>;

Env makeEnv(OrtLoggingLevel level, const char* logId);
SessionOptions makeSessionOptions(int intraOpThreads);
void setIntraOpThreads(OrtSessionOptions* options, int threads);
// Asks for ONNX Runtime's Core ML execution provider (flags 4: only on devices with a Neural
// Engine). Builds without that provider refuse; the text of the refusal is returned (empty when
// the provider was taken), and the session then runs on the CPU provider.
std::string appendCoreMLProvider(OrtSessionOptions* options, uint32_t flags);
Session makeSession(OrtEnv* env, const std::string& bytes, OrtSessionOptions* options);
MemoryInfo makeCpuMemoryInfo();

// Input or output names in session order.
std::string inputName(OrtSession* session, size_t index);
std::string outputName(OrtSession* session, size_t index);
size_t inputCount(OrtSession* session);
size_t outputCount(OrtSession* session);

// A tensor's description; isTensor false for any other kind of value.
struct TensorShape {
  bool isTensor = false;
  ONNXTensorElementDataType elementType = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
};
TensorShape inputShape(OrtSession* session, size_t index);
TensorShape outputShape(OrtSession* session, size_t index);
TensorShape valueShape(const OrtValue* value);

}  // namespace tamsel::ort
