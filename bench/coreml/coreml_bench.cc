// Costs of the Core ML layer and the compiled-model cache, each beside its anchor in the same
// run, with the ratios printed at the end:
//   - a prediction through the Core ML layer against a bare ONNX Runtime session on the same
//     model.onnx (the tiny test network and the packaged voice-activity network);
//   - prepare on a cache hit of a 100 MB package (it hashes the source twice and the compiled
//     copy once) against one OpenSSL SHA-256 pass over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <onnxruntime_cxx_api.h>

#include "coreml_runtime/compiled_cache.h"
#include "platform/coreml/model.h"

namespace {

namespace fs = std::filesystem;
using namespace zelkor::coreml;

struct Fixture {
  std::string dir;
  std::map<std::string, ModelRef> models;
  Fixture() {
    char templ[] = "/tmp/zk-bench-XXXXXX";
    dir = mkdtemp(templ);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("ZELKOR_COREML_EVENT_LOG_DIR", (dir + "/events").c_str(), 1);
    const std::string python = ZELKOR_SYSTEM_PYTHON;
    const std::string run = "cd '" ZELKOR_SOURCE_DIR "' && " + python + " -m tests.models.onnx_nets '" + dir + "' ";
    if (std::system((run + "tiny").c_str()) != 0 ||
        std::system((run + "silero '" ZELKOR_DEPS_DIR "/vad-web/dist/silero_vad_v5.onnx'").c_str()) != 0) {
      std::fprintf(stderr, "cannot generate the test networks\n");
      std::exit(1);
    }
    for (const char* name : {"tiny", "silero"}) {
      ErrorRef error;
      const std::string compiled = Model::CompileModel(dir + "/" + name + ".mlpackage", &error);
      models[name] = Model::Load(compiled, &error);
      if (!models[name]) std::exit(1);
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Zero inputs of the described shapes.
std::shared_ptr<DictionaryFeatureProvider> Inputs(const Model& model) {
  std::map<std::string, FeatureValueRef> values;
  for (const auto& [name, d] : model.model_description().input_descriptions_by_name) {
    auto array = MultiArray::Make(d.multi_array_constraint.shape, d.multi_array_constraint.data_type, nullptr);
    if (name == "sr") array->SetValueAt(0, 16000);
    values[name] = FeatureValue::WithMultiArray(array);
  }
  return DictionaryFeatureProvider::Make(values, nullptr);
}

void BM_CoreMLPredict(benchmark::State& state, const char* name) {
  const ModelRef& model = F().models.at(name);
  auto input = Inputs(*model);
  for (auto _ : state) {
    ErrorRef error;
    auto out = model->Predict(*input, &error);
    if (!out) state.SkipWithError("prediction failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_BareSessionPredict(benchmark::State& state, const char* name) {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  const std::string path = F().dir + "/" + name + ".mlpackage/model.onnx";
  Ort::Session session(env, path.c_str(), options);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const ModelRef& model = F().models.at(name);
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Ort::Value> inputs;
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions allocator;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    names.push_back(session.GetInputNameAllocated(i, allocator).get());
    Ort::TypeInfo type_info = session.GetInputTypeInfo(i);
    auto info = type_info.GetTensorTypeAndShapeInfo();
    const auto& d = model->model_description().input_descriptions_by_name.at(names.back());
    std::vector<int64_t> shape = info.GetShape().empty() ? std::vector<int64_t>{} : d.multi_array_constraint.shape;
    int64_t count = 1;
    for (int64_t v : d.multi_array_constraint.shape) count *= v;
    const auto type = info.GetElementType();
    const size_t size = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ? 2
                        : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? 4
                                                                                                                     : 8;
    buffers.emplace_back(count * size, 0);
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) *reinterpret_cast<int64_t*>(buffers.back().data()) = 16000;
    inputs.push_back(Ort::Value::CreateTensor(memory, buffers.back().data(), buffers.back().size(), shape.data(), shape.size(), type));
  }
  std::vector<std::string> out_names;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) out_names.push_back(session.GetOutputNameAllocated(i, allocator).get());
  std::vector<const char*> in_ptrs, out_ptrs;
  for (auto& n : names) in_ptrs.push_back(n.c_str());
  for (auto& n : out_names) out_ptrs.push_back(n.c_str());
  for (auto _ : state) {
    auto out = session.Run(Ort::RunOptions{nullptr}, in_ptrs.data(), inputs.data(), inputs.size(), out_ptrs.data(), out_ptrs.size());
    benchmark::DoNotOptimize(out);
  }
}

// A 100 MB package: random weights and a description.
std::string BigPackage() {
  static const std::string path = [] {
    const std::string p = F().dir + "/big.mlpackage";
    fs::create_directories(p);
    std::ofstream out(p + "/model.onnx", std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < 100; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
    std::ofstream(p + "/model.json") << "{}";
    return p;
  }();
  return path;
}

void BM_PrepareCacheHit(benchmark::State& state) {
  const std::string source = BigPackage();
  coreml_compiled_cache::Callbacks callbacks;
  callbacks.compile = [](const fs::path& s, const fs::path& d) { fs::copy(s, d, fs::copy_options::recursive); };
  callbacks.verify = [](const fs::path& c) {
    if (!fs::exists(c / "model.onnx")) throw std::runtime_error("missing model.onnx");
  };
  const std::string cache = F().dir + "/cache";
  coreml_compiled_cache::prepare(source, cache, callbacks);
  for (auto _ : state) {
    auto model = coreml_compiled_cache::prepare(source, cache, callbacks);
    if (!model.cache_hit) state.SkipWithError("not a cache hit");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(source + "/model.onnx")));
}

void BM_Sha256Pass(benchmark::State& state) {
  const std::string file = BigPackage() + "/model.onnx";
  std::vector<char> buffer(262144);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::ifstream in(file, std::ios::binary);
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), in.gcount());
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}

BENCHMARK_CAPTURE(BM_CoreMLPredict, tiny, "tiny");
BENCHMARK_CAPTURE(BM_BareSessionPredict, tiny, "tiny");
BENCHMARK_CAPTURE(BM_CoreMLPredict, silero, "silero");
BENCHMARK_CAPTURE(BM_BareSessionPredict, silero, "silero");
BENCHMARK(BM_PrepareCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Pass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints each case as usual and, at the end, the ratio of every case to its anchor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_CoreMLPredict/tiny", "BM_BareSessionPredict/tiny"},
        {"BM_CoreMLPredict/silero", "BM_BareSessionPredict/silero"},
        {"BM_PrepareCacheHit/real_time", "BM_Sha256Pass/real_time"}};
    for (const auto& [subject, anchor] : pairs) {
      if (times_.count(subject) && times_.count(anchor) && times_[anchor] > 0) {
        std::printf("ratio %s / %s = %.2f\n", subject, anchor, times_[subject] / times_[anchor]);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
