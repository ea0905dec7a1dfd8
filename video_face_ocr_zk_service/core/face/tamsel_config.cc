#include "video_face_ocr_zk_service/core/face/tamsel_config.h"

#include <cstdlib>
#include <cstring>

#include "video_face_ocr_zk_service/core/face/tamsel_allocator.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

extern "C" {
const char* const kTamselFaceDetectModelPath = "tamsel.faceDetect.model";
const char* const kTamselFaceEmbeddingModelPath = "tamsel.faceEmbedding.model";
const char* const kTamselFaceDetectComputeUnits = "tamsel.faceDetect.computeUnits";
const char* const kTamselFaceEmbeddingComputeUnits = "tamsel.faceEmbedding.computeUnits";
const char* const kTamselVideoAnalyserChunkFrames = "tamsel.video.analyser.chunk.frames";
const char* const kTamselVideoAnalyserChunkFrameInterval = "tamsel.video.analyser.chunk.frame.interval";
const char* const kTamselVideoAnalyserClipMinGaps = "tamsel.video.analyser.clip.mingaps";
const char* const kTamselVideoAnalyserFaceThreshold = "tamsel.video.analyser.face.threshold";
const char* const kTamselVideoAnalyserDetectFaceThreshold = "tamsel.video.analyser.face.detect.conf";
const char* const kTamselVideoAnalyserClusterThreshold = "tamsel.video.analyser.cluster.threshold";
const char* const kTamselVideoAnalyserClusterMinSize = "tamsel.video.analyser.cluster.min.size";
const char* const kTamselVideoAnalyserFaceBrightMinThreshold = "tamsel.video.analyser.bright.threshold";
const char* const kTamselVideoAnalyserFaceYawMaxThreshold = "tamsel.video.analyser.yaw.threshold";
const char* const kTamselVideoAnalyserFaceQualityModelPath = "tamsel.video.analyser.facequality.model";
const char* const kTamselVideoAnalyserFaceQualityThreshold = "tamsel.video.analyser.facequality.threshold";
const char* const kTamselVideoAnalyserFaceTrackingIoUThreshold = "tamsel.video.analyser.face.tracking.iou.threshold";
const char* const kTamselVideoAnalyserFaceQualityUseCoreML = "tamsel.video.analyser.face.quality.use.coreml";
const char* const kTamselVideoAnalyserAV1KeyFrame = "tamsel.video.analyser.av1.keyframe";
}

TamselConfig::Value::Value(const Value& other) { *this = other; }

TamselConfig::Value& TamselConfig::Value::operator=(const Value& other) {
  if (this == &other) return *this;
  reset();
  kind = other.kind;
  slot = other.slot;
  if (kind == Str) {
    slot.text = other.slot.text ? strdup(other.slot.text) : nullptr;
    if (!slot.text) kind = None;
  }
  return *this;
}

TamselConfig::Value::~Value() { reset(); }

void TamselConfig::Value::reset() {
  if (kind == Str) std::free(slot.text);
  kind = None;
  std::memset(&slot, 0, sizeof slot);
}

void* TamselConfig::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}

void* TamselConfig::operator new(size_t size, const std::nothrow_t&) noexcept {
  TamselHead* head = nullptr;
  if (TAMSEL_Alloc(&head, static_cast<uint32_t>(size), nullptr, nullptr) != 0) return nullptr;
  return head;
}

void TamselConfig::operator delete(void* p) noexcept {
  auto* head = static_cast<TamselHead*>(p);
  TAMSEL_Free(&head);
}

int TamselConfig::create(TamselConfig** ppConfig) {
  if (!ppConfig) return tamsel::kTamselErrNull;
  *ppConfig = new (std::nothrow) TamselConfig();
  return tamsel::kTamselOk;
}

TamselConfig::Value& TamselConfig::slotFor(const char* key) {
  Value& v = values_[key];
  v.reset();
  return v;
}

int TamselConfig::setIntValue(const char* key, int32_t value) {
  Value& v = slotFor(key);
  v.kind = Int, v.slot.i32 = value;
  return 0;
}
int TamselConfig::setInt64Value(const char* key, int64_t value) {
  Value& v = slotFor(key);
  v.kind = Int64, v.slot.i64 = value;
  return 0;
}
int TamselConfig::setFloat32Value(const char* key, float value) {
  Value& v = slotFor(key);
  v.kind = Float32, v.slot.f32 = value;
  return 0;
}
int TamselConfig::setFloat64Value(const char* key, double value) {
  Value& v = slotFor(key);
  v.kind = Float64, v.slot.f64 = value;
  return 0;
}
int TamselConfig::setBooleanValue(const char* key, bool value) {
  Value& v = slotFor(key);
  v.kind = Boolean, v.slot.boolean = value ? 1 : 0;
  return 0;
}
int TamselConfig::setStrValue(const char* key, const char* value) {
  Value& v = slotFor(key);
  // A null text is stored as the empty text.
  v.slot.text = strdup(value ? value : "");
  v.kind = v.slot.text ? Str : None;
  return 0;
}

namespace {

const TamselConfig::Value* Find(const std::map<std::string, TamselConfig::Value>& values, const char* key) {
  auto it = values.find(key ? key : "");
  return it == values.end() ? nullptr : &it->second;
}

}  // namespace

int32_t TamselConfig::intValue(const char* key, int32_t def) const {
  const Value* v = Find(values_, key);
  if (!v) return def;
  if (v->kind == None) return 0;
  return v->kind == Str ? std::atoi(v->slot.text) : v->slot.i32;
}

int64_t TamselConfig::int64Value(const char* key, int64_t def) const {
  const Value* v = Find(values_, key);
  if (!v) return def;
  if (v->kind == None) return 0;
  return v->kind == Str ? static_cast<int64_t>(std::atoi(v->slot.text)) : v->slot.i64;
}

float TamselConfig::float32Value(const char* key, float def) const {
  const Value* v = Find(values_, key);
  if (!v) return def;
  if (v->kind == None) return 0;
  return v->kind == Str ? static_cast<float>(std::atof(v->slot.text)) : v->slot.f32;
}

double TamselConfig::float64Value(const char* key, double def) const {
  const Value* v = Find(values_, key);
  if (!v) return def;
  if (v->kind == None) return 0;
  return v->kind == Str ? std::atof(v->slot.text) : v->slot.f64;
}

bool TamselConfig::booleanValue(const char* key, bool def) const {
  const Value* v = Find(values_, key);
  if (!v) return def;
  if (v->kind == None) return false;
  return v->kind == Str ? v->slot.text[0] != '\0' : v->slot.bytes[0] != 0;
}

const char* TamselConfig::strValue(const char* key, const char* def) const {
  const Value* v = Find(values_, key);
  if (!v) return def;
  return v->kind == Str ? v->slot.text : nullptr;
}

extern "C" int32_t TamselConfig_Create(void*, TamselConfig** ppConfig) {
  const int code = TamselConfig::create(ppConfig);
  if (code != 0) TAMSEL_LOG_FAILURE("TamselConfig::create(ppConfig)", code);
  return code;
}

extern "C" int32_t TamselConfig_Clone(const TamselConfig* pConfig, TamselConfig** ppConfig) {
  TAMSEL_CHECK(pConfig != nullptr, tamsel::kTamselErrNull);
  TAMSEL_CHECK(ppConfig != nullptr, tamsel::kTamselErrNull);
  try {
    *ppConfig = new (std::nothrow) TamselConfig(*pConfig);
  } catch (const std::bad_alloc&) {
    *ppConfig = nullptr;  // the block was had but a key could not be copied
  }
  TAMSEL_CHECK(*ppConfig != nullptr, tamsel::kTamselErrNoMemory);
  return tamsel::kTamselOk;
}

extern "C" int32_t TamselConfig_Destory(TamselConfig** ppConfig) {
  if (ppConfig && *ppConfig) {
    delete *ppConfig;
    *ppConfig = nullptr;
  }
  return tamsel::kTamselOk;
}

#define TAMSEL_CONFIG_SETTER(Name, Type, Call)                                          \
  extern "C" int32_t TamselConfig_Set##Name##Value(TamselConfig* pConfig, const char* key, Type value) { \
    TAMSEL_CHECK(pConfig != nullptr, tamsel::kTamselErrNull);                             \
    TAMSEL_CHECK(key != nullptr, tamsel::kTamselErrNull);                                 \
    const int code = Call;                                                                \
    if (code != 0) TAMSEL_LOG_FAILURE(#Call, code);                                       \
    return code;                                                                          \
  }
TAMSEL_CONFIG_SETTER(Int, int32_t, pConfig->setIntValue(key, value))
TAMSEL_CONFIG_SETTER(Int64, int64_t, pConfig->setInt64Value(key, value))
TAMSEL_CONFIG_SETTER(Float32, float, pConfig->setFloat32Value(key, value))
TAMSEL_CONFIG_SETTER(Float64, double, pConfig->setFloat64Value(key, value))
TAMSEL_CONFIG_SETTER(Boolean, int32_t, pConfig->setBooleanValue(key, value))
TAMSEL_CONFIG_SETTER(Str, const char*, pConfig->setStrValue(key, value))
#undef TAMSEL_CONFIG_SETTER

#define TAMSEL_CONFIG_GETTER(Name, Type, Call)                                               \
  extern "C" int32_t TamselConfig_Get##Name##Value(const TamselConfig* pConfig, const char* key, Type* pValue) { \
    TAMSEL_CHECK(pConfig != nullptr, tamsel::kTamselErrNull);                                  \
    TAMSEL_CHECK(key != nullptr, tamsel::kTamselErrNull);                                      \
    TAMSEL_CHECK(pValue != nullptr, tamsel::kTamselErrNull);                                   \
    *pValue = Call;                                                                            \
    return tamsel::kTamselOk;                                                                  \
  }
TAMSEL_CONFIG_GETTER(Int, int32_t, pConfig->intValue(key, 0))
TAMSEL_CONFIG_GETTER(Int64, int64_t, pConfig->int64Value(key, 0))
TAMSEL_CONFIG_GETTER(Float32, float, pConfig->float32Value(key, 0.f))
TAMSEL_CONFIG_GETTER(Float64, double, pConfig->float64Value(key, 0.0))
TAMSEL_CONFIG_GETTER(Boolean, int8_t, pConfig->booleanValue(key, false) ? 1 : 0)
TAMSEL_CONFIG_GETTER(Str, const char*, pConfig->strValue(key, nullptr))
#undef TAMSEL_CONFIG_GETTER
