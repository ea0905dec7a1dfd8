// The face library's settings: an ordered map from key text to a typed value, created,
// filled, read and destroyed through the C functions below (or the class interface inside the
// library). Every key the library reads is exported as a constant.
//
// A value keeps the kind it was stored with; getters read its 8-byte slot in the width they ask
// for, so a key is read with the getter of its kind. Text values convert for every getter (atoi,
// atof, non-empty means true). An absent key reads as the getter's default.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <string>

extern "C" {
extern const char* const kTamselFaceDetectModelPath;
extern const char* const kTamselFaceEmbeddingModelPath;
extern const char* const kTamselFaceDetectComputeUnits;
extern const char* const kTamselFaceEmbeddingComputeUnits;
extern const char* const kTamselVideoAnalyserChunkFrames;
extern const char* const kTamselVideoAnalyserChunkFrameInterval;
extern const char* const kTamselVideoAnalyserClipMinGaps;
extern const char* const kTamselVideoAnalyserFaceThreshold;
extern const char* const kTamselVideoAnalyserDetectFaceThreshold;
extern const char* const kTamselVideoAnalyserClusterThreshold;
extern const char* const kTamselVideoAnalyserClusterMinSize;
extern const char* const kTamselVideoAnalyserFaceBrightMinThreshold;
extern const char* const kTamselVideoAnalyserFaceYawMaxThreshold;
extern const char* const kTamselVideoAnalyserFaceQualityModelPath;
extern const char* const kTamselVideoAnalyserFaceQualityThreshold;
extern const char* const kTamselVideoAnalyserFaceTrackingIoUThreshold;
extern const char* const kTamselVideoAnalyserFaceQualityUseCoreML;
extern const char* const kTamselVideoAnalyserAV1KeyFrame;
}

class TamselConfig {
 public:
  enum ConfigValueKind : int32_t { None = 0, Int = 1, Int64 = 2, Float32 = 3, Float64 = 4, Boolean = 5, Str = 6 };

  class Value {
   public:
    Value() = default;
    Value(const Value& other);
    Value& operator=(const Value& other);
    virtual ~Value();

    ConfigValueKind kind = None;
    union {
      int32_t i32;
      int64_t i64;
      float f32;
      double f64;
      uint8_t boolean;
      char* text;
      unsigned char bytes[8];
    } slot{};

    void reset();
  };

  TamselConfig() = default;
  TamselConfig(const TamselConfig& other) = default;
  TamselConfig& operator=(const TamselConfig& other) = default;
  virtual ~TamselConfig() = default;

  // Configurations live in blocks of the library's allocator.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

  // A new empty configuration into *ppConfig (null when memory ran out): -1 for a null ppConfig.
  static int create(TamselConfig** ppConfig);

  int setIntValue(const char* key, int32_t value);
  int setInt64Value(const char* key, int64_t value);
  int setFloat32Value(const char* key, float value);
  int setFloat64Value(const char* key, double value);
  int setBooleanValue(const char* key, bool value);
  // A text whose copy cannot be made is stored as kind None.
  int setStrValue(const char* key, const char* value);

  int32_t intValue(const char* key, int32_t def) const;
  int64_t int64Value(const char* key, int64_t def) const;
  float float32Value(const char* key, float def) const;
  double float64Value(const char* key, double def) const;
  bool booleanValue(const char* key, bool def) const;
  // The configuration's own copy, valid until the key is set again or the configuration goes.
  const char* strValue(const char* key, const char* def) const;

 private:
  Value& slotFor(const char* key);
  std::map<std::string, Value> values_;
};

extern "C" {
int32_t TamselConfig_Create(void* reserved, TamselConfig** ppConfig);
int32_t TamselConfig_Clone(const TamselConfig* pConfig, TamselConfig** ppConfig);
int32_t TamselConfig_Destory(TamselConfig** ppConfig);

int32_t TamselConfig_SetIntValue(TamselConfig* pConfig, const char* key, int32_t value);
int32_t TamselConfig_SetInt64Value(TamselConfig* pConfig, const char* key, int64_t value);
int32_t TamselConfig_SetFloat32Value(TamselConfig* pConfig, const char* key, float value);
int32_t TamselConfig_SetFloat64Value(TamselConfig* pConfig, const char* key, double value);
int32_t TamselConfig_SetBooleanValue(TamselConfig* pConfig, const char* key, int32_t value);
int32_t TamselConfig_SetStrValue(TamselConfig* pConfig, const char* key, const char* value);

int32_t TamselConfig_GetIntValue(const TamselConfig* pConfig, const char* key, int32_t* pValue);
int32_t TamselConfig_GetInt64Value(const TamselConfig* pConfig, const char* key, int64_t* pValue);
int32_t TamselConfig_GetFloat32Value(const TamselConfig* pConfig, const char* key, float* pValue);
int32_t TamselConfig_GetFloat64Value(const TamselConfig* pConfig, const char* key, double* pValue);
int32_t TamselConfig_GetBooleanValue(const TamselConfig* pConfig, const char* key, int8_t* pValue);
int32_t TamselConfig_GetStrValue(const TamselConfig* pConfig, const char* key, const char** pValue);
}

// The creation record of an analyser: the caller sets structSize (16); every setting of the
// analyser and its face extractor is read from pConfig.
struct TamselVideoAnalyserCreateParams {
  int32_t structSize;
  TamselConfig* pConfig;
};
