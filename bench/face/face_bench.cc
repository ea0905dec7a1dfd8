// One frame of the face models through the model runner, detector (320 × 320) then embedding
// (112 × 112), on the ONNX Runtime back end and on the Core ML back end, each beside bare ONNX
// Runtime sessions running the same files on the same inputs with the same thread count (one
// intra-op thread, the library's default). The ratios at the end are the runner's cost per frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include <onnxruntime_cxx_api.h>

#include "bench/rate_reporter.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive_key.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string dir;
  ncnn::Mat detInput, embInput;  // [1, 3, 320, 320] and [1, 3, 112, 112] as one channel of depth 3
  Fixture() {
    char templ[] = "/tmp/zk-face-bench-XXXXXX";
    dir = mkdtemp(templ);
    setenv("HOME", dir.c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("VORN_COREML_INITIALIZATION_LOCK", (dir + "/init.lock").c_str(), 1);
    const std::string run = "cd '" ZELKOR_SOURCE_DIR "' && " ZELKOR_SYSTEM_PYTHON " -m tests.models.face_nets '" + dir +
                            "/m' " + tamsel::objc::modelArchiveKeyHex() + " " + tamsel::objc::modelArchiveIvHex() +
                            " > /dev/null";
    if (std::system(run.c_str()) != 0) {
      std::fprintf(stderr, "cannot generate the face models\n");
      std::exit(1);
    }
    tamsel::setFaceCoreMLCompiledCacheDir((dir + "/cache").c_str());
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    detInput.create(320, 320, 3, 1);
    embInput.create(112, 112, 3, 1);
    for (ncnn::Mat* m : {&detInput, &embInput}) {
      for (size_t i = 0; i < m->total(); ++i) (*m)[i] = u(rng);
    }
  }
  ~Fixture() { fs::remove_all(dir); }
  std::string file(const std::string& name) const { return dir + "/m/" + name; }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void RunnerFrame(benchmark::State& state, const char* detFile, const char* embFile) {
  tamsel::CNet det, emb;
  if (det.loadModel(F().file(detFile).c_str()) != 0 || emb.loadModel(F().file(embFile).c_str()) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  ncnn::Mat score, bbox, landmark, feature;
  for (auto _ : state) {
    tamsel::CExtractor d = det.create_extractor();
    d.input("input", F().detInput);
    d.extract("score", score);
    d.extract("bbox", bbox);
    d.extract("landmark", landmark);
    tamsel::CExtractor e = emb.create_extractor();
    e.input("data", F().embInput);
    e.extract("feature", feature);
    benchmark::DoNotOptimize(feature.data);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RunnerFrameOnnx(benchmark::State& state) { RunnerFrame(state, "det.onnx", "emb.onnx"); }
void BM_RunnerFrameCoreML(benchmark::State& state) { RunnerFrame(state, "det.mlpackage", "emb.mlpackage"); }

void BM_BareSessionFrame(benchmark::State& state) {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "face-bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session det(env, F().file("det.onnx").c_str(), options);
  Ort::Session emb(env, F().file("emb.onnx").c_str(), options);
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t detShape[] = {1, 3, 320, 320}, embShape[] = {1, 3, 112, 112};
  const char* detIn[] = {"input"};
  const char* detOut[] = {"score", "bbox", "landmark"};
  const char* embIn[] = {"data"};
  const char* embOut[] = {"feature"};
  for (auto _ : state) {
    Ort::Value d = Ort::Value::CreateTensor<float>(memory, static_cast<float*>(F().detInput.data),
                                                   F().detInput.total(), detShape, 4);
    auto detOutputs = det.Run(Ort::RunOptions{nullptr}, detIn, &d, 1, detOut, 3);
    Ort::Value e = Ort::Value::CreateTensor<float>(memory, static_cast<float*>(F().embInput.data),
                                                   F().embInput.total(), embShape, 4);
    auto embOutputs = emb.Run(Ort::RunOptions{nullptr}, embIn, &e, 1, embOut, 1);
    benchmark::DoNotOptimize(embOutputs.front().GetTensorData<float>());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareSessionFrame)->UseRealTime();
BENCHMARK(BM_RunnerFrameOnnx)->UseRealTime();
BENCHMARK(BM_RunnerFrameCoreML)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.rates["BM_BareSessionFrame/real_time"];
  for (const char* name : {"BM_RunnerFrameOnnx/real_time", "BM_RunnerFrameCoreML/real_time"}) {
    const double rate = reporter.rates[name];
    if (bare > 0 && rate > 0) {
      std::printf("frames/s: bare sessions %.1f, %s %.1f; ratio runner / bare = %.3f\n", bare, name, rate, rate / bare);
    }
  }
  benchmark::Shutdown();
  return 0;
}
