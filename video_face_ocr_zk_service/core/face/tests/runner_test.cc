// The model runner over both back ends: back-end choice and compute-unit tokens, named tensors
// (float16 inputs and outputs, a 5-dimensional batch) equal to numpy through ONNX Runtime, a
// Core ML package and an encrypted archive; the compiled-model cache and its stamp; in-memory
// archives; strict and fallback compute units; output conversion rules; and bad model files,
// each with its code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <filesystem>

#include "common/common_log.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/coreml_private.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/onnx_private.h"
#include "video_face_ocr_zk_service/core/face/tests/face_fixture.h"
#include "video_face_ocr_zk_service/core/face/toolkit/md5.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::Models;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;


ncnn::Mat Filled(ncnn::Mat m, const std::vector<float>& values) {
  EXPECT_EQ(static_cast<size_t>(m.w) * m.h * m.d * m.c, values.size());
  const size_t plane = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; ++q) {
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep, values.data() + q * plane, plane * 4);
  }
  return m;
}

void ExpectValues(const ncnn::Mat& m, const std::vector<float>& want, const char* what) {
  const size_t plane = static_cast<size_t>(m.w) * m.h * m.d;
  ASSERT_EQ(plane * m.c, want.size()) << what;
  for (int q = 0; q < m.c; ++q) {
    for (size_t i = 0; i < plane; ++i) {
      const float got = static_cast<const float*>(m.data)[q * m.cstep + i], w = want[q * plane + i];
      if (std::isinf(w)) {
        EXPECT_EQ(got, w) << what << "[" << q * plane + i << "]";
      } else {
        EXPECT_NEAR(got, w, 1e-3f * std::max(1.f, std::fabs(w))) << what << "[" << q * plane + i << "]";
      }
    }
  }
}

struct CacheDir {
  explicit CacheDir(const std::string& dir) { setFaceCoreMLCompiledCacheDir(dir.c_str()); }
  ~CacheDir() { setFaceCoreMLCompiledCacheDir(nullptr); }
};

TEST(TamselRunnerTest, BackEndsFollowTheNameAndTokensAreCanonical) {
  struct Path {
    const char* path;
    BackEndKind kind;
  };
  for (const Path& p : {Path{"face.mlpackage", BackEndKind::kCoreML}, {"det.mlmodel.archive", BackEndKind::kCoreML},
                        {".mlpackage", BackEndKind::kCoreML}, {"det.mlmodel", BackEndKind::kONNX},
                        {"det.onnx", BackEndKind::kONNX}, {"det.MLPACKAGE", BackEndKind::kONNX},
                        {"det.mlmodel.ARCHIVE", BackEndKind::kONNX}, {"mlpackage", BackEndKind::kONNX}}) {
    EXPECT_EQ(backEndForPath(p.path), p.kind) << p.path;
  }
  struct Token {
    const char* in;
    const char* out;
  };
  for (const Token& t : {Token{"cpu", "CPU_ONLY"}, {"cpu-only", "CPU_ONLY"}, {"CPU_ONLY", "CPU_ONLY"},
                         {"gpu", "CPU_GPU"}, {"cpu_gpu", "CPU_GPU"}, {"ane", "CPU_NPU"}, {"npu", "CPU_NPU"},
                         {"cpu-ane", "CPU_NPU"}, {"Cpu-Npu", "CPU_NPU"}, {"all", "ALL"}, {"auto", "AUTO"},
                         {"", ""}}) {
    EXPECT_EQ(canonicalizeComputeUnitsToken(t.in), t.out) << t.in;
  }
  EXPECT_EQ(canonicalizeComputeUnitsToken(nullptr), "");
  struct Mode {
    const char* units;
    int mode;
  };
  for (const Mode& m : {Mode{"CPU_NPU", 1}, {"CPU_GPU", 2}, {"CPU_ONLY", 3}, {"ALL", 4}, {"cpu", 0}, {"", 0}}) {
    EXPECT_EQ(face::deviceModeFromComputeUnits(m.units), m.mode) << m.units;
  }
  EXPECT_EQ(face::g_cpu_intra_op_threads, 1);
  EXPECT_EQ(face::g_accelerated_intra_op_threads, 1);
  EXPECT_EQ(face::g_device_mode, 0);
  EXPECT_EQ(face::g_video_decode_threads, 1);
  setFaceCoreMLCompiledCacheDir("/some/where");
  EXPECT_EQ(faceCoreMLCompiledCacheDir(), "/some/where");
  setFaceCoreMLCompiledCacheDir("");
  EXPECT_EQ(faceCoreMLCompiledCacheDir(), "");
  setFaceCoreMLCompiledCacheDir("/some/where");
  setFaceCoreMLCompiledCacheDir(nullptr);
  EXPECT_EQ(faceCoreMLCompiledCacheDir(), "");
}

// Runs both runner networks on one net and checks every output against numpy.
void RunRunnerModels(const std::string& suffix, bool coreml) {
  const auto& M = Models();
  SCOPED_TRACE(suffix);
  CNet net;
  ASSERT_EQ(net.loadModel(M.file("runner" + suffix).c_str()), 0);
  FeatureDescriptions in, out;
  ASSERT_EQ(net.inputDescriptions(in), 0);
  ASSERT_EQ(net.outputDescriptions(out), 0);
  ASSERT_EQ(in.count("x"), 1u);
  EXPECT_EQ(in["x"].type, FeatureTypeMultiArray);
  EXPECT_EQ(in["x"].multiArrayConstraint->shape, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(in["x"].multiArrayConstraint->dataType, MultiArrayDataTypeFloat32);
  // A 4-dimensional matrix fed as [1, c, d, h, w].
  ncnn::Mat x = Filled(ncnn::Mat(5, 4, 3, 2), M.floats("runner_x.f32"));
  CExtractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("x", x, true), 0);
  ncnn::Mat y;
  ASSERT_EQ(ex.extract("y", y), 0);
  EXPECT_EQ(y.dims, 4);
  EXPECT_EQ(y.c, 2);
  EXPECT_EQ(y.d, 3);
  EXPECT_EQ(y.h, 4);
  EXPECT_EQ(y.w, 5);
  EXPECT_EQ(y.cstep, 60u);
  ExpectValues(y, M.floats("runner_y.f32"), "y");
  // Without the batch the rank does not match.
  EXPECT_LT(ex.input("x", x, false), 0);

  ASSERT_EQ(net.loadModel(M.file("runner_half" + suffix).c_str()), 0);
  ASSERT_EQ(net.inputDescriptions(in), 0);
  EXPECT_EQ(in["h"].multiArrayConstraint->dataType, MultiArrayDataTypeFloat16);
  EXPECT_EQ(in["k"].multiArrayConstraint->shape, (std::vector<int32_t>{4, 5}));
  ASSERT_EQ(net.outputDescriptions(out), 0);
  EXPECT_EQ(out["h16"].multiArrayConstraint->dataType, MultiArrayDataTypeFloat16);
  ex = net.create_extractor();
  // Float matrices for a half input are narrowed by truncation (70000 becomes infinity, tiny
  // values signed zeros).
  const std::map<std::string, ncnn::Mat> inputs = {{"h", Filled(ncnn::Mat(5, 4, 3), M.floats("runner_h.f32"))},
                                                   {"k", Filled(ncnn::Mat(5, 4), M.floats("runner_k.f32"))}};
  ASSERT_EQ(ex.input(inputs), 0);
  ncnn::Mat hf, h16;
  ASSERT_EQ(ex.extract("hf", hf), 0);
  EXPECT_EQ(hf.dims, 3);
  ExpectValues(hf, M.floats("runner_hf.f32"), "hf");
  if (coreml) {
    EXPECT_EQ(ex.extract("h16", h16), -7);  // only float32 outputs
  } else {
    ASSERT_EQ(ex.extract("h16", h16), 0);  // widened exactly
    ExpectValues(h16, M.floats("runner_h16.f32"), "h16");
  }
}

TEST(TamselRunnerTest, NamedTensorsEqualNumpyOnEveryBackEnd) {
  const auto& M = Models();
  RunRunnerModels(".onnx", false);
  {
    CacheDir cache(M.dir.file("cache_tensors"));
    RunRunnerModels(".mlpackage", true);
    RunRunnerModels(".mlmodel.archive", true);
  }
  RunRunnerModels(".mlmodel.archive", true);  // in memory
}

TEST(TamselRunnerTest, TheCacheCompilesOnceAndAgainWhenTheWeightsChange) {
  const auto& M = Models();
  const std::string cacheDir = M.dir.file("cache_stamp");
  CacheDir cache(cacheDir);
  const std::string source = M.file("emb.mlpackage");
  const std::string folder = cacheDir + "/" + hash::md5(source);
  const std::string weights = folder + "/model.espresso.weights";
  auto load = [&]() {
    LogCapture log;
    CNet net;
    const int rc = net.loadModel(source.c_str(), "CPU_ONLY");
    std::string lines = log.finish();
    EXPECT_EQ(rc, 0);
    return lines;
  };
  std::string lines = load();
  EXPECT_NE(lines.find("CoreML compiled_cache_dir=" + cacheDir + " path=" + source), std::string::npos) << lines;
  EXPECT_NE(lines.find("CoreML compiled .mlmodelc dest=" + folder), std::string::npos) << lines;
  EXPECT_NE(lines.find("CoreML loaded compute_units=CPU_ONLY path="), std::string::npos) << lines;
  ASSERT_TRUE(fs::is_regular_file(weights));
  EXPECT_EQ(ReadFile(weights + ".md5"), hash::fast_file_md5(weights.c_str()));
  EXPECT_EQ(hash::md5(source).size(), 31u);

  lines = load();
  EXPECT_EQ(lines.find("CoreML compiled .mlmodelc"), std::string::npos) << lines;

  // A touched weights file (new modification time) is compiled again, and stamped again.
  struct utimbuf times {1000000000, 1000000000};
  ASSERT_EQ(::utime(weights.c_str(), &times), 0);
  lines = load();
  EXPECT_NE(lines.find("CoreML compiled .mlmodelc dest=" + folder), std::string::npos) << lines;
  EXPECT_EQ(ReadFile(weights + ".md5"), hash::fast_file_md5(weights.c_str()));
  // So is a folder whose stamp went missing.
  fs::remove(weights + ".md5");
  lines = load();
  EXPECT_NE(lines.find("CoreML compiled .mlmodelc"), std::string::npos) << lines;
  // Nothing of the compile is left in the temporary folder.
  for (const auto& entry : fs::directory_iterator(M.dir.path())) {
    const std::string name = entry.path().filename();
    EXPECT_FALSE(name.size() == 37 && name[0] == '.') << entry.path();
  }
}

TEST(TamselRunnerTest, ArchivesLoadWithACacheAndInMemoryWithout) {
  const auto& M = Models();
  const std::string archive = M.file("det.mlmodel.archive");
  {
    CacheDir cache(M.dir.file("cache_archive"));
    CNet net;
    ASSERT_EQ(net.loadModel(archive.c_str()), 0);
    EXPECT_TRUE(fs::exists(M.dir.file("cache_archive/" + hash::md5(archive) + "/model.espresso.weights")));
  }
  // In memory: nothing plain reaches the disk, the user's cache folder included.
  const fs::path home_cache = M.dir.file(".cache");
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(M.dir.path())) before.push_back(e.path().filename());
  LogCapture log;
  CNet net;
  const int rc = net.loadModel(archive.c_str());
  const std::string& lines = log.finish();
  ASSERT_EQ(rc, 0);
  EXPECT_NE(lines.find("loadModel: " + archive), std::string::npos) << lines;
  EXPECT_NE(lines.find("CoreML loaded compute_units=CPU_NPU path=" + archive), std::string::npos) << lines;
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(M.dir.path())) after.push_back(e.path().filename());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
  FeatureDescriptions out;
  ASSERT_EQ(net.outputDescriptions(out), 0);
  EXPECT_EQ(out.size(), 3u);
}

TEST(TamselRunnerTest, ComputeUnitsLoadStrictlyOrFallBack) {
  const auto& M = Models();
  const std::string package = M.file("runner.mlpackage");
  CacheDir cache(M.dir.file("cache_units"));
  {
    LogCapture log;
    CNet net;
    const int rc = net.loadModel(package.c_str(), "ane");
    EXPECT_NE(log.finish().find("CoreML loaded compute_units=CPU_NPU"), std::string::npos);
    EXPECT_EQ(rc, 0);
  }
  setenv("ZELKOR_COREML_NO_NEURAL_ENGINE", "1", 1);
  {
    // Asked for strictly: one try, no per-try warning, then the error.
    LogCapture log;
    CNet net;
    const int rc = net.loadModel(package.c_str(), "CPU_NPU");
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(lines.find("CoreML load failed"), std::string::npos) << lines;
    EXPECT_NE(lines.find("failed to load compiled CoreML model " + package + " compute_units=CPU_NPU error="),
              std::string::npos)
        << lines;
  }
  {
    // No token: the Neural Engine fails with a warning, then all units load with one.
    LogCapture log;
    CNet net;
    const int rc = net.loadModel(package.c_str());
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(lines.find("CoreML load failed compute_units=CPU_NPU path=" + package + " error="), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("CoreML fallback loaded compute_units=ALL path=" + package), std::string::npos) << lines;
  }
  {
    // Archives in memory follow the same rules.
    setFaceCoreMLCompiledCacheDir(nullptr);
    LogCapture log;
    CNet net;
    const int rc = net.loadModel(M.file("runner.mlmodel.archive").c_str());
    EXPECT_NE(log.finish().find("CoreML fallback loaded compute_units=ALL"), std::string::npos);
    EXPECT_EQ(rc, 0);
    setFaceCoreMLCompiledCacheDir(M.dir.file("cache_units").c_str());
  }
  unsetenv("ZELKOR_COREML_NO_NEURAL_ENGINE");
  {
    // An unknown token is refused at load, after the model was compiled and stamped.
    LogCapture log;
    CNet net;
    const std::string other = M.file("runner_half.mlpackage");
    const int rc = net.loadModel(other.c_str(), "auto");
    EXPECT_NE(log.finish().find("invalid compute_units=AUTO"), std::string::npos);
    EXPECT_EQ(rc, -1);
    const std::string folder = M.dir.file("cache_units/" + hash::md5(other));
    EXPECT_TRUE(fs::exists(folder + "/model.espresso.weights.md5"));
  }
  {
    // ONNX Runtime takes any token; the Core ML provider it asks for is not in this build.
    LogCapture log;
    CNet net;
    const int rc = net.loadModel(M.file("runner.onnx").c_str(), "auto") | net.loadModel(M.file("runner.onnx").c_str(), "npu") |
                   net.loadModel(M.file("runner.onnx").c_str(), "cpu");
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(lines.find("ONNX load ep=CoreML ort=1.18.1 requested_device=AUTO flags=0 cpu_fallback=true path="),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("requested_device=CPU_NPU flags=4 cpu_fallback=true"), std::string::npos) << lines;
    EXPECT_NE(lines.find("ONNX load ep=CPU compute_units=CPU_ONLY path="), std::string::npos) << lines;
  }
}

TEST(TamselRunnerTest, CoreMLOutputsFollowTheStrideRules) {
  namespace cm = zelkor::coreml;
  std::vector<float> storage(2 * 1 * 3 * 8 * 16, 1.5f);
  auto wrap = [&](std::vector<int64_t> shape, std::vector<int64_t> strides,
                  cm::MultiArrayDataType type = cm::MultiArrayDataType::kFloat32) {
    return cm::MultiArray::Wrap(storage.data(), shape, type, strides, nullptr, nullptr);
  };
  ncnn::Mat out;
  // [1, 1, 3, 8, 8] becomes c = 1, d = 3, h = 8, w = 8.
  ASSERT_EQ(CoreMLPrivate::extractMultiArray(wrap({1, 1, 3, 8, 8}, {192, 192, 64, 8, 1}), out), 0);
  EXPECT_EQ(out.c, 1);
  EXPECT_EQ(out.d, 3);
  EXPECT_EQ(out.h, 8);
  EXPECT_EQ(out.w, 8);
  EXPECT_EQ(out.cstep, 192u);
  // Channels spread wider than the plane keep their distance.
  ASSERT_EQ(CoreMLPrivate::extractMultiArray(wrap({2, 8, 8}, {100, 8, 1}), out), 0);
  EXPECT_EQ(out.cstep, 100u);
  EXPECT_EQ(out[100], 1.5f);
  struct Case {
    cm::MultiArrayRef array;
    const char* why;
  };
  for (const Case& c : {Case{wrap({2, 1, 3, 8, 8}, {192, 192, 64, 8, 1}), "five dimensions, the first not 1"},
                        {wrap({3, 8, 8}, {64, 8, 2}), "elements apart"},
                        {wrap({3, 8, 8}, {128, 16, 1}), "padded rows"},
                        {wrap({3, 8, 8}, {64, 8, 1}, cm::MultiArrayDataType::kFloat16), "half precision"},
                        {wrap({3, 8, 8}, {64, 8, 1}, cm::MultiArrayDataType::kInt32), "integers"}}) {
    ncnn::Mat untouched;
    EXPECT_EQ(CoreMLPrivate::extractMultiArray(c.array, untouched), -7) << c.why;
    EXPECT_TRUE(untouched.empty()) << c.why;
  }
}

TEST(TamselRunnerTest, CallsOnEmptyNetsAndBadInputsHaveTheirCodes) {
  const auto& M = Models();
  CNet empty;
  FeatureDescriptions d;
  EXPECT_EQ(empty.inputDescriptions(d), -2);
  EXPECT_EQ(empty.outputDescriptions(d), -2);
  CExtractor none = empty.create_extractor();
  ncnn::Mat m(4);
  m.fill(1.f);
  EXPECT_EQ(none.input("x", m), -2);
  EXPECT_EQ(none.input(std::map<std::string, ncnn::Mat>{{"x", m}}), -2);
  EXPECT_EQ(none.extract("y", m), -2);

  for (const char* suffix : {".onnx", ".mlpackage"}) {
    SCOPED_TRACE(suffix);
    CacheDir cache(M.dir.file("cache_inputs"));
    CNet net;
    ASSERT_EQ(net.loadModel(M.file(std::string("runner_half") + suffix).c_str()), 0);
    CExtractor ex = net.create_extractor();
    ncnn::Mat h(5, 4, 3), k(5, 4);
    h.fill(1.f);
    k.fill(1.f);
    ncnn::Mat out;
    EXPECT_EQ(ex.extract("hf", out), -3);  // nothing predicted yet (ONNX: no output stored)
    EXPECT_EQ(ex.input(nullptr, h), -1);
    EXPECT_EQ(ex.input("h", ncnn::Mat()), -1);
    EXPECT_EQ(ex.input("nope", h), -1);
    EXPECT_EQ(ex.input(std::map<std::string, ncnn::Mat>{}), -1);
    EXPECT_EQ(ex.input(std::map<std::string, ncnn::Mat>{{"h", h}, {"nope", k}}), -3);
    EXPECT_EQ(ex.input(std::map<std::string, ncnn::Mat>{{"h", h}, {"k", ncnn::Mat()}}), -1);
    // A shape the graph refuses is a failed run, not a thrown exception.
    EXPECT_EQ(ex.input(std::map<std::string, ncnn::Mat>{{"h", h}, {"k", ncnn::Mat(4, 5)}}), -5);
    // Bytes are not read as floats (nor past their end).
    EXPECT_EQ(ex.input(std::map<std::string, ncnn::Mat>{{"h", h}, {"k", ncnn::Mat(5, 4, static_cast<size_t>(1))}}), -7);
    ASSERT_EQ(ex.input(std::map<std::string, ncnn::Mat>{{"h", h}, {"k", k}}), 0);
    EXPECT_EQ(ex.extract("nope", out), -3);
    ASSERT_EQ(ex.extract("hf", out), 0);
    EXPECT_EQ(out[0], 2.f);
  }
  // Outputs other than float and float16 are refused.
  CNet net;
  ASSERT_EQ(net.loadModel(M.file("runner_int64.onnx").c_str()), 0);
  LogCapture log;
  ncnn::Mat x(3, 2);
  x.fill(0.5f);
  const int rc = net.create_extractor().input("x", x);
  EXPECT_NE(log.finish().find("only support float32 tensor"), std::string::npos);
  EXPECT_EQ(rc, -7);
}

TEST(TamselRunnerTest, BadModelFilesFailWithTheirCodesAndKeepTheLoadedModel) {
  const auto& M = Models();
  TempDir dir;
  WriteFile(dir.file("empty.onnx"), "");
  WriteFile(dir.file("damaged.onnx"), M.bytes("runner.onnx").substr(0, 100));
  fs::create_directory(dir.file("folder.onnx"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.onnx").c_str(), 0600), 0);
  const std::string archive = M.bytes("runner.mlmodel.archive");
  WriteFile(dir.file("truncated.mlmodel.archive"), archive.substr(0, archive.size() - 16));
  WriteFile(dir.file("odd.mlmodel.archive"), archive.substr(0, archive.size() - 5));
  WriteFile(dir.file("plain.mlmodel.archive"), M.bytes("runner.mlmodel"));
  WriteFile(dir.file("cache_is_a_file"), "x");
  fs::create_directory(dir.file("empty.mlpackage"));
  struct Case {
    std::string path;
    const char* cache;  // null: in memory
    int code;
    const char* line;
  };
  const std::string missing = dir.file("missing.onnx");
  const Case cases[] = {
      {missing, nullptr, -5, "failed to load model "},
      {dir.file("empty.onnx"), nullptr, -5, "failed to load model "},
      {dir.file("damaged.onnx"), nullptr, -5, "failed to load model "},
      {dir.file("folder.onnx"), nullptr, -6, "failed to open: "},
      {dir.file("fifo.onnx"), nullptr, -5, "not a file or package"},
      {dir.file("truncated.mlmodel.archive"), nullptr, -6, "invalid model file "},
      {dir.file("odd.mlmodel.archive"), nullptr, -6, "crypt status: -4303"},
      {dir.file("plain.mlmodel.archive"), nullptr, -6, "invalid model file "},
      {dir.file("truncated.mlmodel.archive"), "cache", -6, "failed to loadModelFromEncrypt"},
      {M.file("runner.mlpackage"), nullptr, -6, "invalid model file "},
      {dir.file("empty.mlpackage"), "cache", -5, "compileModelAtURL error: "},
      {M.file("runner.mlpackage"), "cache_is_a_file", -ENOTDIR, "failed to create folder "},
  };
  CNet net;
  ASSERT_EQ(net.loadModel(M.file("runner.onnx").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CacheDir cache(c.cache ? dir.file(c.cache) : "");
    LogCapture log;
    const int rc = net.loadModel(c.path.c_str());
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, c.code);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
  }
  EXPECT_EQ(net.loadModel(nullptr), -1);
  {
    LogCapture log;
    CoreMLPrivate empty(false, "");
    const int rc = empty.loadModel("");
    EXPECT_NE(log.finish().find("the argment 'modelPath' is NULL or empty"), std::string::npos);
    EXPECT_EQ(rc, -1);
  }
  // The first model still runs.
  ncnn::Mat x(5, 4, 3, 2), y;
  x.fill(1.f);
  CExtractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("x", x, true), 0);
  ASSERT_EQ(ex.extract("y", y), 0);
  EXPECT_EQ(y[0], 3.f);
}

TEST(TamselRunnerTest, TheArchiveKeyIsASettingWithTheBuiltInDefault) {
  const auto& M = Models();
  TempDir dir;
  const std::string key = "0123456789abcdef0123456789abcdef", iv = "fedcba9876543210fedcba9876543210";
  const std::string archive = dir.file("own.mlmodel.archive");
  auto r = zelkor::testing::Run("/usr/bin/openssl", {"enc", "-aes-128-cbc", "-K", key, "-iv", iv, "-in",
                                                     M.file("runner.mlmodel"), "-out", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string builtInKey = objc::modelArchiveKeyHex(), builtInIv = objc::modelArchiveIvHex();
  EXPECT_EQ(builtInKey.size(), 32u);
  CNet net;
  {
    LogCapture log;
    const int rc = net.loadModel(archive.c_str());  // the built-in key is the wrong one
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, -6);
    EXPECT_NE(lines.find("invalid model file " + archive + " with error: crypt status: "), std::string::npos) << lines;
  }
  objc::setModelArchiveKey(key.c_str(), iv.c_str());
  {
    LogCapture log;
    const int rc = net.loadModel(archive.c_str());
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, 0);
    // Key material never reaches a line.
    EXPECT_EQ(lines.find(key), std::string::npos);
    EXPECT_EQ(lines.find(iv), std::string::npos);
  }
  objc::setModelArchiveKey(nullptr, "");
  EXPECT_EQ(objc::modelArchiveKeyHex(), builtInKey);
  EXPECT_EQ(objc::modelArchiveIvHex(), builtInIv);
  EXPECT_EQ(net.loadModel(M.file("runner.mlmodel.archive").c_str()), 0);
}

TEST(TamselRunnerTest, TwoProcessesTakeTheInitialisationLockInTurn) {
  const auto& M = Models();
  TempDir dir;
  const std::string probe = std::string(ZELKOR_BIN_DIR) + "/../tests/tamsel_face_probe";
  const std::string lock = "VORN_COREML_INITIALIZATION_LOCK=" + dir.file("lock/init.lock");
  zelkor::testing::Process::Options slow, quick;
  // The first process compiles slowly while it holds the lock.
  slow.env = {lock, "ZELKOR_COREML_FAULTS=compile=stall:2500"};
  quick.env = {lock};
  auto first = zelkor::testing::Process::Start(probe, {M.file("runner.mlpackage"), dir.file("cache1")}, slow);
  ASSERT_TRUE(first->WaitForStdout("[CoreMLInit] acquired wait_ms=", std::chrono::seconds(60))) << first->AllOutput();
  auto second = zelkor::testing::Process::Start(probe, {M.file("runner.mlpackage"), dir.file("cache2")}, quick);
  const auto waiting = second->WaitForStdout("[CoreMLInit] waiting elapsed_ms=", std::chrono::seconds(60));
  ASSERT_TRUE(waiting) << second->AllOutput();
  EXPECT_NE(waiting->find("pid=" + std::to_string(first->pid())), std::string::npos) << *waiting;
  const auto acquired = second->WaitForStdout("[CoreMLInit] acquired wait_ms=", std::chrono::seconds(60));
  ASSERT_TRUE(acquired) << second->AllOutput();
  EXPECT_EQ(first->Wait(std::chrono::seconds(60)), 0) << first->AllOutput();
  EXPECT_EQ(second->Wait(std::chrono::seconds(60)), 0) << second->AllOutput();
  // The second took the lock only after the first released it, and waited for most of the stall.
  const auto released = first->WaitForStdout("[CoreMLInit] released held_ms=", std::chrono::seconds(1));
  ASSERT_TRUE(released);
  const long waited = std::stol(acquired->substr(acquired->find("wait_ms=") + 8));
  EXPECT_GT(waited, 1000) << *acquired;
  EXPECT_TRUE(second->WaitForStdout("loaded rc=0", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tamsel
