// The face library's settings (kinds, conversions, copies, the C functions' codes and failure
// lines) and its result blocks (prefix, close and clone functions).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/common_log.h"
#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/face/tamsel_allocator.h"
#include "video_face_ocr_zk_service/core/face/tamsel_config.h"

namespace {

using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;

struct ConfigHandle {
  ConfigHandle() { EXPECT_EQ(TamselConfig_Create(nullptr, &config), 0); }
  ~ConfigHandle() { TamselConfig_Destory(&config); }
  TamselConfig* config = nullptr;
};

TEST(TamselConfigTest, ValuesKeepTheirKindAndTextConvertsForEveryGetter) {
  ConfigHandle h;
  TamselConfig* c = h.config;
  ASSERT_NE(c, nullptr);
  int32_t i = 7;
  int64_t l = 7;
  float f = 7;
  double d = 7;
  int8_t b = 7;
  const char* s = "x";

  // Absent keys: the C getters write their zero defaults and still succeed.
  EXPECT_EQ(TamselConfig_GetIntValue(c, "absent", &i), 0);
  EXPECT_EQ(TamselConfig_GetInt64Value(c, "absent", &l), 0);
  EXPECT_EQ(TamselConfig_GetFloat32Value(c, "absent", &f), 0);
  EXPECT_EQ(TamselConfig_GetFloat64Value(c, "absent", &d), 0);
  EXPECT_EQ(TamselConfig_GetBooleanValue(c, "absent", &b), 0);
  EXPECT_EQ(TamselConfig_GetStrValue(c, "absent", &s), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(f, 0.f);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c->intValue(kTamselVideoAnalyserChunkFrames, 2), 2);
  EXPECT_FLOAT_EQ(c->float32Value(kTamselVideoAnalyserFaceThreshold, 0.6f), 0.6f);

  // Text reads through every getter.
  struct TextCase {
    const char* text;
    int32_t as_int;
    float as_float;
    int8_t as_bool;
  };
  for (const TextCase& t : {TextCase{"42", 42, 42.f, 1}, TextCase{"0", 0, 0.f, 1}, TextCase{"", 0, 0.f, 0},
                            TextCase{"-3.5x", -3, -3.5f, 1}}) {
    ASSERT_EQ(TamselConfig_SetStrValue(c, "k", t.text), 0);
    TamselConfig_GetIntValue(c, "k", &i);
    TamselConfig_GetInt64Value(c, "k", &l);
    TamselConfig_GetFloat32Value(c, "k", &f);
    TamselConfig_GetFloat64Value(c, "k", &d);
    TamselConfig_GetBooleanValue(c, "k", &b);
    TamselConfig_GetStrValue(c, "k", &s);
    EXPECT_EQ(i, t.as_int) << t.text;
    EXPECT_EQ(l, t.as_int) << t.text;
    EXPECT_FLOAT_EQ(f, t.as_float) << t.text;
    EXPECT_DOUBLE_EQ(d, t.as_float) << t.text;
    EXPECT_EQ(b, t.as_bool) << t.text;
    EXPECT_STREQ(s, t.text);
  }
  // The text handed out is the configuration's own copy.
  std::string mine = "model.onnx";
  TamselConfig_SetStrValue(c, kTamselFaceDetectModelPath, mine.c_str());
  mine[0] = 'X';
  TamselConfig_GetStrValue(c, kTamselFaceDetectModelPath, &s);
  EXPECT_STREQ(s, "model.onnx");
  EXPECT_NE(s, mine.c_str());

  // Setting another kind replaces the text; numbers read back in their own width.
  TamselConfig_SetIntValue(c, kTamselFaceDetectModelPath, 5);
  TamselConfig_GetStrValue(c, kTamselFaceDetectModelPath, &s);
  EXPECT_EQ(s, nullptr);
  TamselConfig_SetInt64Value(c, "l", int64_t{1} << 40);
  TamselConfig_SetFloat32Value(c, "f", 0.25f);
  TamselConfig_SetFloat64Value(c, "d", 1e300);
  TamselConfig_SetBooleanValue(c, "b", 17);
  TamselConfig_GetInt64Value(c, "l", &l);
  TamselConfig_GetFloat32Value(c, "f", &f);
  TamselConfig_GetFloat64Value(c, "d", &d);
  TamselConfig_GetBooleanValue(c, "b", &b);
  TamselConfig_GetIntValue(c, kTamselFaceDetectModelPath, &i);
  EXPECT_EQ(l, int64_t{1} << 40);
  EXPECT_EQ(f, 0.25f);
  EXPECT_EQ(d, 1e300);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(c->booleanValue("b", false));
}

TEST(TamselConfigTest, ClonesAreIndependent) {
  ConfigHandle h;
  TamselConfig_SetStrValue(h.config, "text", "one");
  TamselConfig_SetIntValue(h.config, "n", 1);
  TamselConfig* copy = nullptr;
  ASSERT_EQ(TamselConfig_Clone(h.config, &copy), 0);
  ASSERT_NE(copy, nullptr);
  TamselConfig_SetStrValue(copy, "text", "two");
  TamselConfig_SetIntValue(copy, "n", 2);
  EXPECT_STREQ(h.config->strValue("text", nullptr), "one");
  EXPECT_EQ(h.config->intValue("n", 0), 1);
  EXPECT_STREQ(copy->strValue("text", nullptr), "two");

  TamselConfig assigned;
  assigned = *copy;
  TamselConfig_Destory(&copy);
  EXPECT_EQ(copy, nullptr);
  EXPECT_STREQ(assigned.strValue("text", nullptr), "two");  // survives its source
  EXPECT_EQ(TamselConfig_Destory(&copy), 0);
  EXPECT_EQ(TamselConfig_Destory(nullptr), 0);
}

TEST(TamselConfigTest, NullArgumentsAreRefusedWithTheirLines) {
  TempDir dir;
  AppConfig log;
  log.log_file = dir.file("face.log");
  CommonLog::init(log);
  ConfigHandle h;
  int32_t i = 0;
  TamselHead* head = nullptr;
  struct Case {
    int32_t code;
    const char* line;
  };
  const Case cases[] = {
      {TamselConfig_Create(nullptr, nullptr), "TamselConfig::create(ppConfig)"},
      {TamselConfig_Clone(nullptr, nullptr), "pConfig != nullptr"},
      {TamselConfig_Clone(h.config, nullptr), "ppConfig != nullptr"},
      {TamselConfig_SetIntValue(nullptr, "k", 1), "pConfig != nullptr"},
      {TamselConfig_SetStrValue(h.config, nullptr, "v"), "key != nullptr"},
      {TamselConfig_GetIntValue(h.config, "k", nullptr), "pValue != nullptr"},
      {TamselConfig_GetIntValue(nullptr, nullptr, &i), "pConfig != nullptr"},
      {TAMSEL_Alloc(nullptr, 8, nullptr, nullptr), "ppHead != nullptr"},
      {TAMSEL_Clone(nullptr, &head, nullptr, nullptr, nullptr), "pSrcHead != nullptr"},
      {TAMSEL_Free(nullptr), "ppHead != nullptr"},
  };
  log.log_file.clear();
  CommonLog::init(log);
  const std::string text = ReadFile(dir.file("face.log"));
  size_t at = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, -1) << c.line;
    // In order, one error line each, carrying the unit's file name.
    const std::string want = std::string("msg=FAILED TO CALL ") + c.line + " with error: -1\n";
    const size_t found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << text;
    at = found + want.size();
  }
  EXPECT_NE(text.find("[error] [VideoFaceOcrZk] phase=face event=tamsel src=tamsel_config.cc msg="), std::string::npos);
  EXPECT_NE(text.find("src=tamsel_allocator.cc msg=FAILED TO CALL ppHead"), std::string::npos);
}

struct CloseLog {
  int calls = 0;
  void* context = nullptr;
  TamselHead* head = nullptr;
};

TEST(TamselAllocatorTest, BlocksCarryTheirSizeContextAndCloseFunction) {
  CloseLog log;
  auto close = [](void* context, TamselHead* head) {
    auto* l = static_cast<CloseLog*>(context);
    l->calls++, l->context = context, l->head = head;
  };
  TamselHead* head = nullptr;
  ASSERT_EQ(TAMSEL_Alloc(&head, 4188, &log, close), 0);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->size, 4188u);
  auto* bytes = reinterpret_cast<unsigned char*>(head);
  for (int k = 4; k < 4188; ++k) ASSERT_EQ(bytes[k], 0) << k;  // zero-filled
  for (int k = 4; k < 4188; ++k) bytes[k] = static_cast<unsigned char>(k * 7);

  // A clone copies every byte and has its own context and close function; cloneFn runs last.
  CloseLog clone_log;
  static const TamselHead* seen_src = nullptr;
  static TamselHead* seen_new = nullptr;
  auto deepen = [](void*, TamselHead* fresh, const TamselHead* src) {
    seen_new = fresh, seen_src = src;
    return 0;
  };
  TamselHead* copy = nullptr;
  ASSERT_EQ(TAMSEL_Clone(head, &copy, &clone_log, close, deepen), 0);
  EXPECT_EQ(std::memcmp(copy, head, 4188), 0);
  EXPECT_EQ(seen_new, copy);
  EXPECT_EQ(seen_src, head);

  TamselHead* freed = head;
  EXPECT_EQ(TAMSEL_Free(&head), 0);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.head, freed);
  EXPECT_EQ(TAMSEL_Free(&head), 0);  // now null: nothing happens
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(clone_log.calls, 0);
  EXPECT_EQ(TAMSEL_Free(&copy), 0);
  EXPECT_EQ(clone_log.calls, 1);

  // A block smaller than its head still holds the head; no close function is fine.
  TamselHead* tiny = nullptr;
  ASSERT_EQ(TAMSEL_Alloc(&tiny, 1, nullptr, nullptr), 0);
  EXPECT_EQ(tiny->size, 1u);
  EXPECT_EQ(TAMSEL_Free(&tiny), 0);
}

}  // namespace
