// The face library's one way to run a neural network stored in a file. A CNet loads a model and
// owns the back end that runs it; a CExtractor is the light handle through which a caller feeds
// named input tensors and reads named output tensors.
//
// The back end follows the file name: Core ML packages (".mlpackage") and encrypted Core ML model
// archives (".mlmodel.archive") run on the Core ML back end, everything else on ONNX Runtime.
// A back end keeps the outputs of its last run, so a net and all its handles serve one thread at
// a time. Result codes are those of the table below; other negative values are negated platform
// error codes from file or compile operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ncnn/mat.h"

namespace tamsel {

inline constexpr int kNetOk = 0;
inline constexpr int kNetErrArgument = -1;     // missing or empty argument, unusable compute units or input
inline constexpr int kNetErrNoModel = -2;      // no model loaded
inline constexpr int kNetErrNotFound = -3;     // named input or output not found
inline constexpr int kNetErrFailed = -5;       // load failed by an exception, folder not made, prediction failed
inline constexpr int kNetErrModelFile = -6;    // model file cannot be opened, decrypted or loaded
inline constexpr int kNetErrUnsupported = -7;  // tensor shape or element type unsupported, inputs not as expected

// Core ML feature-type numbers.
enum FeatureType : int32_t {
  FeatureTypeInvalid = 0,
  FeatureTypeInt64 = 1,
  FeatureTypeDouble = 2,
  FeatureTypeString = 3,
  FeatureTypeImage = 4,
  FeatureTypeMultiArray = 5,
  FeatureTypeDictionary = 6,
  FeatureTypeSequence = 7,
};

// Core ML's multi-array element-type codes, so the Core ML back end passes them through.
enum MultiArrayDataType : int32_t {
  MultiArrayDataTypeNone = 0,
  MultiArrayDataTypeFloat16 = 0x10010,
  MultiArrayDataTypeFloat32 = 0x10020,
  MultiArrayDataTypeFloat64 = 0x10040,
  MultiArrayDataTypeInt32 = 0x20020,
};

struct MultiArrayConstraint {
  std::vector<int32_t> shape;  // outermost first; -1 for a dynamic dimension
  MultiArrayDataType dataType = MultiArrayDataTypeFloat32;
};

// The description of one model input or output. Copies copy the constraint deeply.
struct FeatureValue {
  FeatureValue() = default;
  FeatureValue(const FeatureValue& other);
  FeatureValue& operator=(const FeatureValue& other);
  ~FeatureValue();

  FeatureType type = FeatureTypeInvalid;
  // Set only when type is FeatureTypeMultiArray.
  MultiArrayConstraint* multiArrayConstraint = nullptr;
};

// Name → description, ordered by name.
using FeatureDescriptions = std::map<std::string, FeatureValue>;

class CExtractor {
 public:
  // The back end a net runs its model on.
  class CExtractorPrivate {
   public:
    virtual ~CExtractorPrivate();
    virtual int loadModel(const char* path) = 0;
    virtual int inputDescriptions(FeatureDescriptions& out) = 0;
    virtual int outputDescriptions(FeatureDescriptions& out) = 0;
    // prependBatch presents a 4-dimensional tensor (c, d, h, w) as [1, c, d, h, w].
    virtual int input(const char* name, const ncnn::Mat& data, bool prependBatch) = 0;
    virtual int input(const std::map<std::string, ncnn::Mat>& inputs, bool prependBatch) = 0;
    virtual int extract(const char* name, ncnn::Mat& out) = 0;

    // Creates the back end the path names, loads it and hands it out in *out (null on failure).
    // Exceptions of the load are logged as "failed to load model <path>: <text>" and give -5.
    static int loadModel(const std::string& path, bool flag, CExtractorPrivate** out, const char* computeUnits);
  };

  explicit CExtractor(CExtractorPrivate* backEnd = nullptr) : d_(backEnd) {}
  CExtractor(const CExtractor& other) = default;
  CExtractor& operator=(const CExtractor& other) = default;
  virtual ~CExtractor() = default;

  // -2 without a back end.
  int input(const char* name, const ncnn::Mat& data, bool prependBatch = false);
  int input(const std::map<std::string, ncnn::Mat>& inputs);
  int extract(const char* name, ncnn::Mat& out);

 private:
  CExtractorPrivate* d_;  // not owned
};

class CNet {
 public:
  // The flag is handed to a Core ML back end, which keeps it; nothing depends on it.
  explicit CNet(bool flag = false) : flag_(flag) {}
  virtual ~CNet();
  CNet(const CNet&) = delete;
  CNet& operator=(const CNet&) = delete;

  // -1 for a null path. A failed load keeps the previous model; a successful one replaces it,
  // ending every handle made before.
  int loadModel(const char* path, const char* computeUnits = nullptr);
  int inputDescriptions(FeatureDescriptions& out);
  int outputDescriptions(FeatureDescriptions& out);
  // A handle on the current back end (a handle whose calls answer -2 when none is loaded).
  CExtractor create_extractor() const { return CExtractor(d_.get()); }

 private:
  bool flag_;
  std::unique_ptr<CExtractor::CExtractorPrivate> d_;
};

// An input with no data pointer or no elements (channels × channel step of 0).
inline bool emptyInput(const ncnn::Mat& m) { return m.data == nullptr || static_cast<size_t>(m.c) * m.cstep == 0; }

// Inputs are read as 4-byte elements (float, or int32 for integer inputs); a matrix of any other
// element size would be read past its end.
inline bool usableInputElements(const ncnn::Mat& m) { return m.elemsize == 4 && m.elempack <= 1; }

// Which back end a path takes.
enum class BackEndKind { kCoreML, kONNX };
BackEndKind backEndForPath(const std::string& path);

// The canonical compute-units token: "" for none, else upper-cased with '-' as '_' and the
// aliases folded (CPU → CPU_ONLY, GPU → CPU_GPU, ANE/NPU/CPU_ANE → CPU_NPU); unknown tokens pass
// through upper-cased.
std::string canonicalizeComputeUnitsToken(const char* token);

// The folder of the compiled Core ML cache; null or empty clears it (encrypted archives then load
// in memory). Read at every Core ML load.
void setFaceCoreMLCompiledCacheDir(const char* dir);
// A copy of the folder text, taken under its mutex.
std::string faceCoreMLCompiledCacheDir();

namespace face {
// Process-wide settings, written once by the service's start-up before any model loads.
extern int32_t g_cpu_intra_op_threads;          // intra-op threads of every ONNX Runtime session
extern int32_t g_accelerated_intra_op_threads;  // of sessions that ask for the Core ML provider
extern int32_t g_device_mode;                   // quality model: 1 CPU+NPU, 2 CPU+GPU, 3 CPU only, else all
extern int32_t g_video_decode_threads;          // threads of each software video decoder
// The device mode of a compute-units setting: "CPU_NPU" 1, "CPU_GPU" 2, "CPU_ONLY" 3, "ALL" 4,
// anything else 0.
int32_t deviceModeFromComputeUnits(const std::string& units);
}  // namespace face

}  // namespace tamsel
