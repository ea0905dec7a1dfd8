// Cost of the per-layer-embedding (RudevEZU) adapter against what it rides on, measured in the
// same run:
//  - a forward session with 8 sites (V 152,000, hidden 2048, R 64, P 256, bfloat16 weights) over
//    a 512-token prefill and a one-token decode, opened, applied after each of 8 layers and
//    finished, with accelerator-resident lookup (plain, and with device token lookup and
//    precomputed site signals as the language engine loads adapters) and with CPU prefetch; the
//    anchor is the same forward (prefill, or decode over 512 cached positions) of one
//    full-attention decoder layer of that width. Counter "of_layer" is the session's time / the layer's time (aim: below 1).
//  - loading a ~100 MB float32 revision from a folder and from a .vez file; the anchor is a plain
//    read of the same file's bytes. Counter "of_read" is the load's time / the read's time
//    (aim: at most 1.5).
// Run with OMP_NUM_THREADS=8.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "full_attention_layer.h"
#include "mlx/mlx.h"
#include "vez/nn/attention_projection.h"
#include "vez/nn/key_value_cache.h"
#include "vez/ple/adapter.h"
#include "vez/ple/forward_session.h"
#include "vez/weights/affine_cache_writer.h"

namespace {

using namespace bench_layers;
using namespace vez::ple;

constexpr uint64_t kVocab = 152000, kRank = 64, kPle = 256, kSites = 8;
constexpr int kPrefill = 512;

// ---- a forward session against one decoder layer ----

HostTensor RandomTensor(std::vector<uint64_t> shape, float scale, uint32_t seed, HostTensor::DType dtype) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  HostTensor t{dtype, std::move(shape), {}};
  const size_t width = dtype == HostTensor::DType::Float32 ? 4 : 2;
  t.bytes.resize(n * width);
  for (uint64_t i = 0; i < n; ++i) {
    const float v = uniform(gen);
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    std::memcpy(t.bytes.data() + i * width, reinterpret_cast<const char*>(&bits) + (4 - width), width);
  }
  return t;
}

// A gated revision with norms over kSites sites at layers 0 … 7, tensors in `dtype`.
RudevEzuRevision MakeRevision(uint64_t rank, HostTensor::DType dtype) {
  RudevEzuRevision r;
  r.config = {"bench", kVocab, static_cast<uint64_t>(kHidden), kSites, kPle, rank, "factorized", "block", "gated",
              "silu", true, 1e-6f};
  for (uint64_t i = 0; i < kSites; ++i) r.sites.push_back({"layer." + std::to_string(i) + ".block", i});
  auto& t = r.accelerator_tensors;
  const uint64_t h = kHidden;
  t.emplace(kTokenFactorsName, RandomTensor({kVocab, rank}, 1.0f, 1, dtype));
  t.emplace(kSiteFactorsName, RandomTensor({kSites, rank, kPle}, 0.1f, 2, dtype));
  t.emplace(kContextProjectionName, RandomTensor({kSites * kPle, h}, 0.05f, 3, dtype));
  t.emplace(kContextNormName, RandomTensor({kPle}, 1.0f, 4, dtype));
  for (uint64_t i = 0; i < kSites; ++i) {
    const uint32_t seed = 10 + 10 * static_cast<uint32_t>(i);
    t.emplace(BranchTensorName(i, "gate.weight"), RandomTensor({kPle, h}, 0.05f, seed, dtype));
    t.emplace(BranchTensorName(i, "output.weight"), RandomTensor({h, kPle}, 0.05f, seed + 1, dtype));
    t.emplace(BranchTensorName(i, "norm.weight"), RandomTensor({h}, 1.0f, seed + 2, dtype));
    t.emplace(BranchTensorName(i, "residual_scale"), RandomTensor({}, 0.1f, seed + 3, dtype));
  }
  return r;
}

const RudevEzuAdapter& Adapter(uint32_t lookup_mode) {
  static std::map<uint32_t, std::unique_ptr<RudevEzuAdapter>> adapters;
  auto& slot = adapters[lookup_mode];
  if (!slot) {
    RudevEzuRevision r = MakeRevision(kRank, HostTensor::DType::BFloat16);
    r.cpu_bank = std::make_shared<const FactorizedCpuBank>(kVocab, kSites, kRank, kPle, r.Tensor(kTokenFactorsName).ToFloat32(),
                                                           r.Tensor(kSiteFactorsName).ToFloat32());
    // Mode 2: accelerator-resident with device token lookup and precomputed site signals, as
    // the language engine loads its adapters.
    const RudevEzuAdapterOptions options =
        lookup_mode == 2 ? RudevEzuAdapterOptions{0, false, true, true} : RudevEzuAdapterOptions{lookup_mode, false, false, false};
    slot = std::make_unique<RudevEzuAdapter>(std::move(r), options);
  }
  return *slot;
}

int Tokens(benchmark::State& state) { return state.range(0) == 0 ? kPrefill : 1; }

void BM_DecoderLayer(benchmark::State& state) {
  static const FullAttentionDecoderLayer layer = MakeLayer(100);
  const int tokens = Tokens(state);
  const mx::array x = mx::random::normal({1, tokens, kHidden}, mx::bfloat16, 0, 1, mx::random::key(3));
  const mx::array cached = mx::random::normal({1, kKvHeads, kPrefill, kHeadDim}, mx::bfloat16, 0, 1, mx::random::key(4));
  std::optional<mx::array> mask;
  if (tokens > 1) mask = BuildCausalAttentionMask(tokens, tokens, 0, -1e9f, mx::bfloat16);
  for (auto _ : state) {
    KeyValueCache cache;
    if (tokens == 1) cache.UpdateAndFetch(cached, cached);
    const int offset = tokens == 1 ? kPrefill : 0;
    FastRotaryEmbedding rope{kHeadDim / 4, false, 10000000.0f, 1.0f, offset};
    const auto out = layer.Forward(x, rope, mask, &cache, tokens > 1);
    benchmark::DoNotOptimize(out.output.data<void>());
  }
}

void BM_RudevEzuSession(benchmark::State& state) {
  const RudevEzuAdapter& adapter = Adapter(static_cast<uint32_t>(state.range(1)));
  const int tokens = Tokens(state);
  const mx::array x = mx::random::normal({1, tokens, kHidden}, mx::bfloat16, 0, 1, mx::random::key(5));
  const mx::array ids = mx::random::randint(0, static_cast<int>(kVocab), {1, tokens}, mx::int64, mx::random::key(6));
  for (auto _ : state) {
    ScopedRudevEzuForwardInputs scope(RudevEzuForwardInputs{ids, std::nullopt});
    RudevEzuForwardSession session = adapter.BeginForward(x, CurrentRudevEzuForwardInputs());
    mx::array h = x;
    for (uint64_t layer = 0; layer < kSites; ++layer) h = session.ApplyAfterLayer(layer, h);
    session.Finish();
    benchmark::DoNotOptimize(h.data<void>());
  }
}

// ---- loading a revision against reading its bytes ----

struct RevisionFiles {
  std::filesystem::path root, folder, vez;
  ~RevisionFiles() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// R 80 in float32: ~100 MB of tensors.
const RevisionFiles& Files() {
  static const RevisionFiles files = [] {
    char pattern[] = "/tmp/zk-bench-XXXXXX";
    RevisionFiles f;
    f.root = mkdtemp(pattern);
    f.folder = f.root / "revision";
    f.vez = f.root / "revision.vez";
    std::filesystem::create_directories(f.folder);
    const RudevEzuRevision r = MakeRevision(80, HostTensor::DType::Float32);
    std::string sites = "[";
    for (const auto& s : r.sites) sites += (sites.size() > 1 ? ",\"" : "\"") + s.name + "\"";
    sites += "]";
    const std::string config =
        "{\"adapter_name\":\"bench\",\"vocab_size\":152000,\"hidden_size\":2048,\"num_hidden_layers\":8,\"ple_dim\":256,"
        "\"factor_rank\":80,\"storage_mode\":\"factorized\",\"granularity\":\"block\",\"activation\":\"silu\","
        "\"use_rms_norm\":true,\"rms_norm_eps\":1e-6}";
    const std::string manifest = "{\"format\":\"rudevezu\",\"format_version\":1,\"site_count\":8,\"storage_mode\":\"factorized\"}";
    std::ofstream bin(f.folder / "tensors.bin", std::ios::binary);
    std::string index = "{\"format\":\"rudevezu-tensors\",\"format_version\":1,\"tensors\":{";
    uint64_t offset = 0;
    vez::weights::AffineCacheWriter writer(f.vez, true);
    for (const auto& [name, t] : r.accelerator_tensors) {
      bin.write(reinterpret_cast<const char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
      std::string shape;
      std::vector<int64_t> dims;
      for (uint64_t d : t.shape) {
        shape += (shape.empty() ? "" : ",") + std::to_string(d);
        dims.push_back(static_cast<int64_t>(d));
      }
      index += (offset == 0 ? "\"" : ",\"") + name + "\":{\"dtype\":\"float32\",\"shape\":[" + shape +
               "],\"offset\":" + std::to_string(offset) + ",\"nbytes\":" + std::to_string(t.bytes.size()) + "}";
      offset += t.bytes.size();
      writer.AddDense(name, writer.WriteRawBytes(t.bytes, dims, "float32", name));
    }
    index += "}}";
    writer.Finish({{"rudevezu/adapter_config.json", config}, {"rudevezu/sites.json", sites},
                   {"rudevezu/manifest.json", manifest}},
                  "bench", "bench");
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"adapter_config.json", config}, {"sites.json", sites}, {"manifest.json", manifest}, {"index.json", index}}) {
      std::ofstream(f.folder / name) << text;
    }
    return f;
  }();
  return files;
}

std::filesystem::path Source(benchmark::State& state) {
  return state.range(0) == 0 ? Files().folder / "tensors.bin" : Files().vez;
}

void BM_ReadBytes(benchmark::State& state) {
  const std::filesystem::path path = Source(state);
  const size_t size = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::vector<char> bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}

void BM_LoadRevision(benchmark::State& state) {
  const std::filesystem::path path = state.range(0) == 0 ? Files().folder : Files().vez;
  RudevEzuRevisionLoadOptions options;
  options.build_cpu_bank = false;
  for (auto _ : state) {
    RudevEzuRevision r = LoadRudevEzuRevision(path, options);
    benchmark::DoNotOptimize(r.accelerator_tensors.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(std::filesystem::file_size(Source(state))) * state.iterations());
}

// Arguments: (0 prefill of 512 | 1 decode of one token) and, for the session, the mode (0
// accelerator-resident, 1 CPU prefetch, 2 accelerator-resident with the engine's options).
BENCHMARK(BM_DecoderLayer)->ArgNames({"decode"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RudevEzuSession)
    ->ArgNames({"decode", "mode"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Arguments: 0 folder, 1 .vez.
BENCHMARK(BM_ReadBytes)->ArgNames({"vez"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadRevision)->ArgNames({"vez"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adds each measured row's ratio to its anchor from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (Run& r : out) {
      const std::string name = r.benchmark_name();
      const double t = r.GetAdjustedRealTime();
      const auto after = [&](const std::string& prefix) { return name.substr(prefix.size()); };
      if (name.rfind("BM_DecoderLayer/", 0) == 0) {
        anchors_["layer" + after("BM_DecoderLayer/").substr(0, 8)] = t;
      } else if (name.rfind("BM_RudevEzuSession/", 0) == 0) {
        const auto it = anchors_.find("layer" + after("BM_RudevEzuSession/").substr(0, 8));
        if (it != anchors_.end()) r.counters["of_layer"] = t / it->second;
      } else if (name.rfind("BM_ReadBytes/", 0) == 0) {
        anchors_["read" + after("BM_ReadBytes/").substr(0, 5)] = t;
      } else if (name.rfind("BM_LoadRevision/", 0) == 0) {
        const auto it = anchors_.find("read" + after("BM_LoadRevision/").substr(0, 5));
        if (it != anchors_.end()) r.counters["of_read"] = t / it->second;
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  std::map<std::string, double> anchors_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
