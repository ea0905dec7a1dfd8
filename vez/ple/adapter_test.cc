// RudevEZU revisions, adapters and forward sessions: both forms of three revision kinds loaded
// against the numpy writer, every crafted revision's message, the adapter's options and model
// checks, and forward sessions in every lookup mode and option combination against numpy
// (tests/models/task_adapters.py), with their order, finish and bad-input errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mlx/mlx.h"
#include "vez/nn/test_fixtures.h"
#include "vez/ple/adapter.h"
#include "vez/ple/forward_session.h"
#include "vez/ple/revision.h"
#include "vez/ple/test_fixtures.h"

namespace vez::ple {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::Fixture;
using testing::Floats;
using testing::Ref;

const std::vector<std::string> kKinds{"gated_norm", "gated_plain", "direct"};
const std::vector<uint64_t> kSiteLayers{1, 3, 4};
constexpr uint64_t kLayers = 6;
constexpr char kCacheSwitch[] = "MLX_CPP_INFERENCE_DISABLE_RUDEVEZU_CACHED_SITE_FACTORS";

std::string Folder(const std::string& kind) { return Fixture("ple/" + kind + "/revision"); }
std::string Vez(const std::string& kind) { return Fixture("ple/" + kind + "/revision.vez"); }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(RudevEzuRevisionTest, BothFormsLoadEveryFieldAsWritten) {
  for (const std::string& kind : kKinds) {
    std::vector<RudevEzuRevision> forms;
    for (const std::string& path : {Folder(kind), Vez(kind)}) {
      SCOPED_TRACE(path);
      RudevEzuRevision r = LoadRudevEzuRevision(path, {});
      const RudevEzuConfig& c = r.config;
      EXPECT_EQ(c.adapter_name, "tiny-" + kind);
      EXPECT_EQ(std::vector<uint64_t>({c.vocab_size, c.hidden_size, c.num_hidden_layers, c.ple_dim, c.factor_rank}),
                std::vector<uint64_t>({40, 32, 6, 8, 4}));
      EXPECT_EQ(c.storage_mode, "factorized");
      EXPECT_EQ(c.granularity, "block");
      EXPECT_EQ(c.fusion_mode, kind == "direct" ? "direct" : "gated");  // gated_plain has no fusion_mode key
      EXPECT_EQ(c.activation, kind == "direct" ? "none" : kind == "gated_norm" ? "silu" : "gelu");
      EXPECT_EQ(c.use_rms_norm, kind == "gated_norm");
      EXPECT_EQ(c.rms_norm_eps, 1e-5f);
      ASSERT_EQ(r.sites.size(), 3u);
      EXPECT_EQ(r.sites[1].name, "layer.03.block");  // kept as written
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.sites[i].layer_index, kSiteLayers[i]);
      // Every required tensor, bit for bit, and nothing else (the unused index entry is dropped).
      const size_t expected_count = kind == "direct" ? 4 + 2 + 3 : kind == "gated_norm" ? 4 + 3 * 4 : 4 + 3 * 3;
      EXPECT_EQ(r.accelerator_tensors.size(), expected_count);
      for (const auto& [name, tensor] : r.accelerator_tensors) {
        EXPECT_EQ(tensor.dtype, kind == "gated_plain" ? HostTensor::DType::BFloat16 : HostTensor::DType::Float32) << name;
        EXPECT_EQ(tensor.ToFloat32(), Floats(Ref("ple/" + kind + "/refs.safetensors", name))) << name;
      }
      ASSERT_TRUE(r.cpu_bank);
      EXPECT_EQ(r.cpu_bank->token_factors(), r.Tensor(kTokenFactorsName).ToFloat32());
      EXPECT_EQ(r.cpu_bank->site_factors(), r.Tensor(kSiteFactorsName).ToFloat32());
      forms.push_back(std::move(r));
    }
    for (const auto& [name, tensor] : forms[0].accelerator_tensors) {
      EXPECT_EQ(tensor.bytes, forms[1].Tensor(name).bytes) << name;
      EXPECT_EQ(tensor.shape, forms[1].Tensor(name).shape) << name;
    }
    // Equal adapters from either form.
    const RudevEzuAdapter a(std::move(forms[0]), {}), b(std::move(forms[1]), {});
    ASSERT_EQ(a.ParameterArrays().size(), b.ParameterArrays().size());
    for (size_t i = 0; i < a.ParameterArrays().size(); ++i) {
      EXPECT_EQ(Floats(a.ParameterArrays()[i]), Floats(b.ParameterArrays()[i])) << i;
    }
    EXPECT_EQ(a.ParameterArrays()[0].dtype(), kind == "gated_plain" ? mx::bfloat16 : mx::float32);
  }
  RudevEzuRevisionLoadOptions no_bank;
  no_bank.build_cpu_bank = false;
  const RudevEzuRevision r = LoadRudevEzuRevision(Vez("direct"), no_bank);
  EXPECT_FALSE(r.cpu_bank);
  EXPECT_EQ(r.Tensor(kTokenFactorsName).shape, (std::vector<uint64_t>{40, 4}));
  EXPECT_EQ(ErrorOf([&] { r.Tensor("nope"); }), "RudevEZU accelerator tensor is absent: nope");
  HostTensor odd{static_cast<HostTensor::DType>(7), {1}, {0, 0}};
  EXPECT_EQ(ErrorOf([&] { odd.ToFloat32(); }), "Unsupported RudevEZU tensor dtype enum");
  HostTensor short_bytes{HostTensor::DType::Float32, {2}, {0, 0, 0, 0}};
  EXPECT_EQ(ErrorOf([&] { short_bytes.ToFloat32(); }), "HostTensor storage size does not match its shape/dtype");
}

TEST(RudevEzuRevisionTest, CraftedRevisionsGetTheirMessages) {
  const auto cases = testing::BadCases("bad/ple/");
  ASSERT_GT(cases.size(), 30u);
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { LoadRudevEzuRevision(path, {}); }), message) << path;
  }
  const std::string folder = Folder("gated_norm");
  const uint64_t index_size = std::filesystem::file_size(folder + "/index.json");
  const uint64_t entries = 4 + 3 * 4 + 1;
  const auto with = [](uint64_t index, uint64_t count, uint64_t bytes) {
    return RudevEzuRevisionLoadOptions{index, count, bytes, true};
  };
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuRevision(folder, with(index_size, entries - 1, 1ull << 30)); }),
            "RudevEZU tensor index has an invalid tensor table size");
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuRevision(folder, with(index_size - 1, entries, 1ull << 30)); }),
            "RudevEZU file exceeds configured size limit: " + folder + "/index.json");
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuRevision(folder, with(index_size, entries, 1000)); }),
            "RudevEZU logical tensor bytes exceed configured limit");
  // The .vez form has no limits.
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuRevision(Vez("gated_norm"), with(0, 0, 0)); }), "(no error)");
  const std::string missing = Fixture("no/such/revision");
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuRevision(missing, {}); }),
            "Cannot stat RudevEZU file " + missing + "/manifest.json: No such file or directory");
}

TEST(RudevEzuRevisionTest, DamagedRevisionsLoadOrThrow) {
  for (const std::string& path : {Folder("gated_norm"), Vez("gated_norm"), Folder("direct"), Vez("gated_plain")}) {
    testing::MutateAndLoad(path, [](const std::string& p) { LoadRudevEzuAdapter(p, {}, {}); }, 34, 120);
  }
}

TEST(RudevEzuAdapterTest, OptionsAreCheckedAndAdjusted) {
  RudevEzuAdapterOptions cpu{1, false, false, false};
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuAdapter(Folder("direct"), {}, cpu); }),
            "Direct RudevEZU inference currently requires accelerator-resident lookup");
  const auto direct = LoadRudevEzuAdapter(Folder("direct"), {}, {});
  EXPECT_TRUE(direct->options().precomputed_site_signals);
  EXPECT_EQ(ErrorOf([&] { direct->site_factor_cached(0); }), "RudevEZU site index is out of range");
  const RudevEzuAdapterOptions both{0, true, false, true};
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuAdapter(Folder("gated_norm"), {}, both); }),
            "RudevEZU batched token signals and precomputed site signals are mutually exclusive diagnostics");
  // The check precedes the forcing: batched signals pass on a direct revision.
  EXPECT_EQ(ErrorOf([&] { LoadRudevEzuAdapter(Folder("direct"), {}, {0, true, false, false}); }), "(no error)");
  // Lookup mode 2 takes the CPU branches but has no bank.
  const auto two = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {2, false, false, false});
  EXPECT_FALSE(two->token_factors().has_value());
  EXPECT_EQ(ErrorOf([&] { two->PipelineForCurrentThread(); }),
            "RudevEZU CPU-prefetch mode requires a materialized CPU factor bank");
  EXPECT_EQ(ErrorOf([&] { two->BeginForward(mx::zeros({2, 32}), nullptr); }),
            "RudevEZU CPU-prefetch mode requires a materialized CPU factor bank");
  // The cache switch is read at every construction.
  for (const auto& [value, cached] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {"1", false}, {"yes", false}, {"0", true}, {"off", true}, {"DISABLED", true}, {"", true}}) {
    ScopedEnv env(kCacheSwitch, value);
    const auto adapter = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {});
    for (uint64_t s = 0; s < 3; ++s) EXPECT_EQ(adapter->site_factor_cached(s), cached) << (value ? value : "unset");
  }
  // Parameter arrays: norm weight, bank, transposed projection (precomputed), then each module's.
  EXPECT_EQ(direct->ParameterArrays().size(), 1u + 2 + 1 + 3);
  EXPECT_EQ(LoadRudevEzuAdapter(Folder("gated_norm"), {}, {})->ParameterArrays().size(), 1u + 2 + 3 * 5);
  EXPECT_EQ(LoadRudevEzuAdapter(Folder("gated_plain"), {}, cpu)->ParameterArrays().size(), 1u + 3 * 4);
}

TEST(RudevEzuAdapterTest, ValidateModelChecksSizesAndTopology) {
  const auto adapter = LoadRudevEzuAdapter(Vez("gated_norm"), {}, {});
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::vector<uint64_t>, std::string>> cases{
      {40, 32, 6, {0, 1, 2, 3, 4, 5}, "(no error)"},
      {40, 32, 6, {1, 3, 4}, "(no error)"},
      {41, 32, 6, {0, 1, 2, 3, 4, 5}, "RudevEZU vocabulary size mismatch: adapter=40 model=41"},
      {40, 64, 6, {0, 1, 2, 3, 4, 5}, "RudevEZU hidden size mismatch: adapter=32 model=64"},
      {40, 32, 5, {0, 1, 2, 3, 4}, "RudevEZU model depth mismatch: adapter=6 model=5"},
      {40, 32, 6, {0, 1, 2, 4, 5}, "RudevEZU requested site is absent from the active decoder topology: layer.03.block"},
      {40, 32, 6, {1, 3}, "RudevEZU requested site is absent from the active decoder topology: layer.4.block"},
      {40, 32, 6, {}, "RudevEZU requested site is absent from the active decoder topology: layer.1.block"},
  };
  for (const auto& [v, h, l, active, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { adapter->ValidateModel(v, h, l, active); }), message);
  }
}

TEST(RudevEzuAdapterTest, HostStagingRoundsAndPlaces) {
  const float nan = std::nanf("");
  const mx::array b = HostArrayFromFloats({1.0f, nan, -nan, 1.00390625f, 1.01171875f}, {5}, mx::bfloat16);
  const mx::array bits = mx::view(b, mx::uint16);
  EXPECT_EQ(bits.to_vector<uint16_t>(), (std::vector<uint16_t>{0x3F80, 0x7FC0, 0x7FC0, 0x3F80, 0x3F82}));
  EXPECT_EQ(HostArrayFromFloats({0.1f}, {1}, mx::float32).item<float>(), 0.1f);
  EXPECT_EQ(ErrorOf([] { HostArrayFromFloats({1.0f}, {1}, mx::float16); }),
            "RudevEZU CPU staging supports only BF16 or FP32 adapter dtype");

  const auto adapter = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {});
  std::vector<float> values(3 * 3 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
  const mx::array reference = mx::zeros({4, 32});
  const std::vector<float> staged = Floats(adapter->StageCpuBatch(reference, values, {0, 2, 3}, 4));
  ASSERT_EQ(staged.size(), 3u * 4 * 8);
  for (uint64_t s = 0; s < 3; ++s) {
    const std::vector<uint64_t> rows{0, 2, 3};
    for (uint64_t j = 0; j < 3; ++j) {
      for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(staged[(s * 4 + rows[j]) * 8 + k], values[(s * 3 + j) * 8 + k]);
    }
    for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(staged[(s * 4 + 1) * 8 + k], 0.0f);
  }
  EXPECT_EQ(Floats(adapter->StageCpuBatch(mx::zeros({1, 3, 32}), values, {0, 1, 2}, 3)), values);
  EXPECT_EQ(adapter->StageCpuBatch(mx::zeros({1, 3, 32}), values, {0, 1, 2}, 3).shape(), (mx::Shape{3, 1, 3, 8}));
  EXPECT_EQ(ErrorOf([&] { adapter->StageCpuBatch(reference, values, {0, 1}, 4); }),
            "RudevEZU all-site CPU result shape mismatch");
  EXPECT_EQ(ErrorOf([&] { adapter->StageCpuBatch(reference, values, {0, 2, 4}, 4); }),
            "RudevEZU text position is outside the forward");
  EXPECT_EQ(ErrorOf([] { HostArrayFromFloats({1.0f, 2.0f}, {3}, mx::float32); }),
            "RudevEZU host values do not match the staged shape");
  const CpuLookupSnapshot snap = adapter->CurrentThreadSnapshot();
  EXPECT_EQ(snap.staged_batches, 3u);
  EXPECT_EQ(snap.staged_bytes, (3u * 4 * 8 + 2 * 3 * 3 * 8) * 4);
  EXPECT_EQ(snap.submitted, 0u);
}

// ---- forward sessions ----

struct InputCase {
  std::string name;
  bool ids, mask, int32_ids;
};
const std::vector<InputCase> kCases{
    {"ids", true, false, false}, {"tokens", true, false, true}, {"mixed", true, true, false},
    {"mask", false, true, false}, {"none", false, false, false}};

mx::array Input(const std::string& name) { return Ref("ple/inputs.safetensors", name); }

// Runs one forward over every layer with the case's inputs installed and compares the sites'
// outputs with numpy; layers without a site hand the hidden state back unchanged.
void RunForward(const RudevEzuAdapter& adapter, const std::string& kind, const InputCase& c, double tol,
                const std::string& what) {
  RudevEzuForwardInputs inputs;
  if (c.ids) inputs.token_ids = c.int32_ids ? mx::astype(Input(c.name + ".ids"), mx::int32) : Input(c.name + ".ids");
  if (c.mask) inputs.multimodal_mask = Input(c.name + ".mask");
  std::optional<ScopedRudevEzuForwardInputs> scope;
  if (c.ids || c.mask) scope.emplace(std::move(inputs));
  RudevEzuForwardSession session = adapter.BeginForward(Input(c.name + ".x"), CurrentRudevEzuForwardInputs());
  for (uint64_t layer = 0; layer < kLayers; ++layer) {
    const mx::array hidden = Input(c.name + ".hidden." + std::to_string(layer));
    const mx::array out = session.ApplyAfterLayer(layer, hidden);
    if (std::find(kSiteLayers.begin(), kSiteLayers.end(), layer) == kSiteLayers.end()) {
      EXPECT_EQ(out.id(), hidden.id()) << what << " layer " << layer;
      continue;
    }
    const mx::array expected = Ref("ple/" + kind + "/refs.safetensors", c.name + ".out." + std::to_string(layer));
    nn::testing::ExpectClose(out, expected, tol, tol, what + " " + c.name + " layer " + std::to_string(layer));
  }
  session.Finish();
  session.Finish();
}

double Tolerance(const std::string& kind) { return kind == "gated_plain" ? 3e-2 : 2e-4; }

TEST(RudevEzuForwardSessionTest, EveryModeAndOptionEqualsNumpy) {
  struct Mode {
    std::string name;
    RudevEzuAdapterOptions options;
  };
  const std::vector<Mode> modes{
      {"accelerator", {0, false, false, false}},
      {"batched", {0, true, false, false}},
      {"device", {0, false, true, false}},
      {"device batched", {0, true, true, false}},
      {"precomputed", {0, false, false, true}},
      {"device precomputed", {0, false, true, true}},
      {"cpu prefetch", {1, false, false, false}},
  };
  for (const std::string& kind : kKinds) {
    for (const Mode& mode : modes) {
      if (kind == "direct" && mode.options.lookup_mode != 0) continue;
      for (const char* caching : {"0", "1"}) {
        ScopedEnv env(kCacheSwitch, caching);
        const auto adapter = LoadRudevEzuAdapter(kind == "gated_plain" ? Vez(kind) : Folder(kind), {}, mode.options);
        const std::string what = kind + " " + mode.name + (caching[0] == '1' ? " uncached" : "");
        for (const InputCase& c : kCases) RunForward(*adapter, kind, c, Tolerance(kind), what);
      }
    }
  }
}

TEST(RudevEzuForwardSessionTest, CpuPrefetchCountsItsLookupsAndStaging) {
  const auto adapter = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {1, false, false, false});
  RunForward(*adapter, "gated_norm", kCases[2], Tolerance("gated_norm"), "mixed");
  const CpuLookupSnapshot s = adapter->CurrentThreadSnapshot();
  EXPECT_EQ(s.submitted, 1u);
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(s.consumed_ready + s.consumed_after_wait, 1u);
  EXPECT_EQ(s.result_bytes, 3u * 7 * 8 * 4) << "seven text positions of ten";
  EXPECT_EQ(s.staged_batches, 1u);
  EXPECT_EQ(s.staged_bytes, 3u * 10 * 8 * 4);
}

TEST(RudevEzuForwardSessionTest, OrderFinishAndBadInputs) {
  const auto adapter = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {});
  const mx::array x = Input("ids.x"), h = Input("ids.hidden.0");
  RudevEzuForwardSession session = adapter->BeginForward(x, nullptr);
  EXPECT_EQ(session.ApplyAfterLayer(0, h).id(), h.id());
  EXPECT_NE(session.ApplyAfterLayer(1, h).id(), h.id());
  EXPECT_EQ(session.ApplyAfterLayer(2, h).id(), h.id());
  EXPECT_EQ(ErrorOf([&] { session.ApplyAfterLayer(4, h); }), "RudevEZU decoder execution skipped requested site layer.03.block");
  RudevEzuForwardSession early = adapter->BeginForward(x, nullptr);
  early.ApplyAfterLayer(1, h);
  EXPECT_EQ(ErrorOf([&] { early.Finish(); }), "RudevEZU forward ended before all requested injection sites executed");
  RudevEzuForwardSession done = adapter->BeginForward(x, nullptr);
  for (uint64_t layer : kSiteLayers) done.ApplyAfterLayer(layer, h);
  EXPECT_EQ(done.ApplyAfterLayer(5, h).id(), h.id());
  done.Finish();
  EXPECT_EQ(ErrorOf([&] { done.ApplyAfterLayer(5, h); }), "RudevEZU forward session is already finished");
  RudevEzuForwardSession moved = std::move(early);
  EXPECT_EQ(ErrorOf([&] { early.ApplyAfterLayer(3, h); }), "RudevEZU forward session is already finished");
  early = std::move(moved);
  EXPECT_EQ(ErrorOf([&] { early.ApplyAfterLayer(3, h); }), "(no error)");

  const auto ids = [](std::initializer_list<int64_t> v, mx::Shape shape) { return mx::array(v, shape, mx::int64); };
  const auto open = [&](const RudevEzuAdapter& a, const mx::array& emb, std::optional<mx::array> token_ids,
                        std::optional<mx::array> mask) {
    RudevEzuForwardInputs in{std::move(token_ids), std::move(mask)};
    return ErrorOf([&] { a.BeginForward(emb, &in); });
  };
  const mx::array tokens = mx::zeros({3, 32});
  EXPECT_EQ(open(*adapter, mx::zeros({1, 1, 3, 32}), std::nullopt, std::nullopt),
            "RudevEZU input_embeddings must be [tokens, hidden] or [batch, seq, hidden]");
  EXPECT_EQ(open(*adapter, mx::zeros({3, 16}), std::nullopt, std::nullopt), "RudevEZU forward hidden size does not match adapter");
  EXPECT_EQ(open(*adapter, tokens, ids({1, 2, 3}, {1, 3}), std::nullopt), "RudevEZU token_ids shape does not match embeddings");
  EXPECT_EQ(open(*adapter, tokens, ids({1, 2}, {2}), std::nullopt), "RudevEZU token_ids shape does not match embeddings");
  EXPECT_EQ(open(*adapter, tokens, ids({1, 2, 3}, {3}), mx::array({true, false})),
            "RudevEZU multimodal_mask shape does not match embeddings");
  EXPECT_EQ(open(*adapter, tokens, std::nullopt, mx::array({true, false, true})),
            "RudevEZU token_ids are required for every text position");
  EXPECT_EQ(open(*adapter, tokens, std::nullopt, mx::array({true, true, true})), "(no error)");

  // Ids outside the vocabulary at text positions are refused on every path, also where the rows
  // are gathered from the bank arrays; at multimodal positions they are never read.
  const auto device = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {0, false, true, false});
  const auto cpu = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {1, false, false, false});
  for (const int64_t bad : {int64_t{-1}, int64_t{40}, int64_t{1} << 40}) {
    const std::string message = "PLE token ID " + std::to_string(bad) + " is outside [0, 40)";
    EXPECT_EQ(open(*adapter, tokens, ids({1, bad, 3}, {3}), std::nullopt), message);
    EXPECT_EQ(open(*device, tokens, ids({1, bad, 3}, {3}), std::nullopt), message);
    EXPECT_EQ(open(*device, tokens, ids({1, 2, bad}, {3}), mx::array({false, false, true})), "(no error)");
    RudevEzuForwardInputs in{ids({bad, 2, 3}, {3}), std::nullopt};
    RudevEzuForwardSession s = cpu->BeginForward(tokens, &in);
    EXPECT_EQ(s.ApplyAfterLayer(0, tokens).id(), tokens.id());
    EXPECT_EQ(ErrorOf([&] { s.ApplyAfterLayer(1, tokens); }), "CPU PLE lookup failed: " + message);
  }
  // The pipeline is idle again after each failure; a second session opened while the first's
  // lookup is outstanding is refused; dropping a fresh session leaves the pipeline ready.
  RudevEzuForwardInputs good{ids({1, 2, 3}, {3}), std::nullopt};
  {
    RudevEzuForwardSession first = cpu->BeginForward(tokens, &good);
    EXPECT_EQ(ErrorOf([&] { cpu->BeginForward(tokens, &good); }), "CpuLookupPipeline accepts exactly one outstanding lookup");
  }
  for (int round = 0; round < 3; ++round) cpu->BeginForward(tokens, &good);
  RudevEzuForwardSession last = cpu->BeginForward(tokens, &good);
  for (uint64_t layer : kSiteLayers) last.ApplyAfterLayer(layer, tokens);
  last.Finish();
}

// Threads sharing one CPU-prefetch adapter run their own pipelines and get numpy's results; the
// registry is per thread, survives across forwards and is emptied on request.
TEST(RudevEzuForwardSessionTest, ThreadsUseTheirOwnPipelines) {
  const auto adapter = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {1, false, false, false});
  const auto other = LoadRudevEzuAdapter(Folder("gated_norm"), {}, {1, false, false, false});
  CpuLookupPipeline* mine = &adapter->PipelineForCurrentThread();
  EXPECT_EQ(&adapter->PipelineForCurrentThread(), mine);
  EXPECT_NE(&other->PipelineForCurrentThread(), mine);
  std::vector<CpuLookupPipeline*> seen(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (const InputCase& c : kCases) RunForward(*adapter, "gated_norm", c, 2e-4, "thread " + std::to_string(t));
      }
      seen[t] = &adapter->PipelineForCurrentThread();
      EXPECT_EQ(adapter->CurrentThreadSnapshot().submitted, 2u * kCases.size());
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 3; ++t) EXPECT_NE(seen[t], mine);
  EXPECT_EQ(adapter->CurrentThreadSnapshot().submitted, 0u);
  RunForward(*adapter, "gated_norm", kCases[0], 2e-4, "main");
  EXPECT_EQ(adapter->CurrentThreadSnapshot().submitted, 1u);
  ClearThreadLocalRudevEzuPipelines();
  EXPECT_EQ(adapter->CurrentThreadSnapshot().submitted, 0u);
  RunForward(*adapter, "gated_norm", kCases[0], 2e-4, "after clearing");
  EXPECT_EQ(adapter->CurrentThreadSnapshot().submitted, 1u);
}

}  // namespace
}  // namespace vez::ple
