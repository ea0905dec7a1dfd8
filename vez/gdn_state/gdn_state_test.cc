// GDN-state revisions and adapters: both forms loaded against the numpy writer, the initial
// states' layout and a linear-attention decoder layer started from one against numpy, the model
// checks, every crafted revision's message, and seeded damage to both forms.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "mlx/mlx.h"
#include "vez/gdn_state/adapter.h"
#include "vez/gdn_state/revision.h"
#include "vez/nn/test_fixtures.h"
#include "vez/ple/test_fixtures.h"

namespace vez::gdn_state {
namespace {
namespace mx = mlx::core;
using ple::testing::ErrorOf;
using ple::testing::Fixture;
using ple::testing::Floats;
using ple::testing::Ref;

const std::vector<std::string> kForms{"gdn/revision", "gdn/revision.vez"};

TEST(GdnStateRevisionTest, BothFormsLoadEveryFieldAsWritten) {
  std::vector<GdnStateRevision> loaded;
  for (const auto& form : kForms) {
    SCOPED_TRACE(form);
    GdnStateRevision r = LoadGdnStateRevision(Fixture(form), {});
    EXPECT_EQ(r.config.adapter_name, "tiny-gdn");
    EXPECT_EQ(r.config.parameter_dtype, "bfloat16");
    EXPECT_EQ(r.config.selected_layers, "1,3");
    EXPECT_TRUE(r.config.enabled);
    ASSERT_EQ(r.sites.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.sites[i].layer_index, i == 0 ? 1u : 3u);
      EXPECT_EQ(r.sites[i].name, "layer." + std::to_string(r.sites[i].layer_index) + ".linear_attn.recurrent_state");
      EXPECT_EQ(r.sites[i].num_value_heads, 4u);
      EXPECT_EQ(r.sites[i].key_head_dim, 32u);
      EXPECT_EQ(r.sites[i].value_head_dim, 32u);
    }
    // The unused index entry of the folder is validated but not kept.
    ASSERT_EQ(r.tensors.size(), 2u);
    EXPECT_EQ(r.Tensor(0).dtype, HostTensor::DType::Float32);
    EXPECT_EQ(r.Tensor(1).dtype, HostTensor::DType::BFloat16);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.Tensor(i).shape, (std::vector<uint64_t>{4, 32, 32}));
      EXPECT_EQ(r.Tensor(i).element_count(), 4096u);
      // Bit for bit: float32 copied, bfloat16 widened exactly.
      EXPECT_EQ(r.Tensor(i).ToFloat32(), Floats(Ref("gdn/refs.safetensors", TensorName(i))));
    }
    EXPECT_EQ(ErrorOf([&] { r.Tensor(2); }), "GDN-state site index is out of range");
    loaded.push_back(std::move(r));
  }
  EXPECT_EQ(loaded[0].tensors.at(TensorName(1)).bytes, loaded[1].tensors.at(TensorName(1)).bytes);
  loaded[0].tensors.erase(TensorName(1));
  EXPECT_EQ(ErrorOf([&] { loaded[0].Tensor(1); }), "GDN-state tensor is absent: states.1.recurrent_state");
  HostTensor bad{HostTensor::DType::BFloat16, {3}, std::vector<uint8_t>(4)};
  EXPECT_EQ(ErrorOf([&] { bad.ToFloat32(); }), "GDN-state tensor storage size does not match shape/dtype");
  EXPECT_EQ(ErrorOf([&] { HostTensor{HostTensor::DType::Float32, {1ull << 40, 1ull << 40}, {}}.element_count(); }),
            "GDN-state tensor shape overflows size_t: HostTensor");
}

TEST(GdnStateRevisionTest, FolderAndVezGiveEqualAdapters) {
  const auto a = LoadGdnStateAdapter(Fixture(kForms[0]), {});
  const auto b = LoadGdnStateAdapter(Fixture(kForms[1]), {});
  EXPECT_NE(a->context_id(), b->context_id());
  ASSERT_EQ(a->ParameterArrays().size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Floats(a->ParameterArrays()[i]), Floats(b->ParameterArrays()[i]));
  EXPECT_TRUE(a->revision().tensors.empty());
}

// A revision built in memory: one site at layer 5 with Hv 2, Dk 3, Dv 4 holding 0 … 23.
GdnStateRevision Counting(HostTensor::DType dtype) {
  GdnStateRevision r;
  r.config = {"counting", "float32", "5", true};
  r.sites.push_back({"layer.5.linear_attn.recurrent_state", 5, 2, 3, 4});
  HostTensor t{dtype, {2, 3, 4}, {}};
  for (int v = 0; v < 24; ++v) {
    const float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const int width = dtype == HostTensor::DType::Float32 ? 4 : 2;
    for (int b = 4 - width; b < 4; ++b) t.bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
  }
  r.tensors.emplace(TensorName(0), std::move(t));
  return r;
}

TEST(GdnStateAdapterTest, InitialStatesTakeTheBackboneLayout) {
  for (auto dtype : {HostTensor::DType::Float32, HostTensor::DType::BFloat16}) {
    const GdnStateAdapter adapter(Counting(dtype));
    const auto state = adapter.InitialState(5, 1);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->shape(), (mx::Shape{1, 2, 4, 3}));
    EXPECT_EQ(state->dtype(), mx::float32);
    // Stored [1, 0, 2] is state [0, 1, 2, 0].
    EXPECT_EQ(mx::slice(*state, {0, 1, 2, 0}, {1, 2, 3, 1}).item<float>(), 14.0f);
    EXPECT_EQ(adapter.InitialState(5, 1)->id(), state->id()) << "batch 1 shares the stored state";
    const auto three = adapter.InitialState(5, 3);
    EXPECT_EQ(three->shape(), (mx::Shape{3, 2, 4, 3}));
    for (int b = 0; b < 3; ++b) EXPECT_EQ(Floats(mx::slice(*three, {b, 0, 0, 0}, {b + 1, 2, 4, 3})), Floats(*state));
    EXPECT_FALSE(adapter.InitialState(4, 2).has_value());
    EXPECT_EQ(ErrorOf([&] { adapter.InitialState(4, 0); }), "GDN-state batch size must be positive");
    EXPECT_EQ(ErrorOf([&] { adapter.InitialState(5, 0); }), "GDN-state batch size must be positive");
    EXPECT_EQ(ErrorOf([&] { adapter.InitialState(5, 1ull << 31); }), "GDN-state shape exceeds MLX ShapeElem range");
  }
  GdnStateRevision twice = Counting(HostTensor::DType::Float32);
  twice.sites.push_back(twice.sites[0]);
  twice.tensors.emplace(TensorName(1), twice.tensors.at(TensorName(0)));
  EXPECT_EQ(ErrorOf([&] { GdnStateAdapter{std::move(twice)}; }), "GDN-state adapter contains a duplicate layer");
  GdnStateRevision huge = Counting(HostTensor::DType::Float32);
  huge.sites[0].key_head_dim = 1ull << 31;
  huge.tensors.at(TensorName(0)).shape = {2, 0, 4};
  huge.tensors.at(TensorName(0)).bytes.clear();
  EXPECT_EQ(ErrorOf([&] { GdnStateAdapter{std::move(huge)}; }), "GDN-state shape exceeds MLX ShapeElem range");
}

// The decoder layer of the linear-attention tests started from site 0's state equals numpy
// started from the same stored state.
TEST(GdnStateAdapterTest, DecoderLayerStartedFromTheStateEqualsNumpy) {
  const auto adapter = LoadGdnStateAdapter(Fixture("gdn/revision"), {});
  const auto layer = nn::testing::LoadTinyLinearAttentionDecoder(
      weights::LoadSafetensorsFileManifest(Fixture("gdn/decoder.safetensors")));
  const auto out = layer.Forward(Ref("gdn/refs.safetensors", "x"), std::nullopt, adapter->InitialState(1, 1),
                                 std::nullopt, false, true);
  nn::testing::ExpectClose(out.output, Ref("gdn/refs.safetensors", "output"), 1e-4, 1e-4, "output");
  nn::testing::ExpectClose(out.recurrent_state, Ref("gdn/refs.safetensors", "recurrent_state"), 1e-4, 1e-4, "state");
}

TEST(GdnStateAdapterTest, ValidateModelNamesTheFirstMismatchingSite) {
  const auto adapter = LoadGdnStateAdapter(Fixture("gdn/revision.vez"), {});
  const std::string site1 = "layer.1.linear_attn.recurrent_state", site3 = "layer.3.linear_attn.recurrent_state";
  struct Case {
    uint64_t layers, hv, dk, dv;
    std::vector<uint64_t> gated, active;
    std::string message;
  };
  const std::vector<Case> cases{
      {4, 4, 32, 32, {0, 1, 3}, {3, 2, 1, 0}, "(no error)"},
      {3, 4, 32, 32, {1, 3}, {0, 1, 2, 3}, "GDN-state site exceeds model layer count: " + site3},
      {4, 4, 32, 32, {3}, {0, 1, 2, 3}, "GDN-state site does not target a gated-delta layer: " + site1},
      {4, 4, 32, 32, {}, {}, "GDN-state site does not target a gated-delta layer: " + site1},
      {4, 4, 32, 32, {1, 3}, {0, 1, 2}, "GDN-state site targets a layer disabled by active LoRA: " + site3},
      {4, 4, 32, 16, {1, 3}, {0, 1, 2, 3}, "GDN-state site shape metadata does not match model: " + site1},
      {4, 2, 32, 32, {1, 3}, {0, 1, 2, 3}, "GDN-state site shape metadata does not match model: " + site1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { adapter->ValidateModel(c.layers, c.hv, c.dk, c.dv, c.gated, c.active); }), c.message);
  }
}

TEST(GdnStateRevisionTest, CraftedRevisionsGetTheirMessages) {
  const auto cases = ple::testing::BadCases("bad/gdn/");
  ASSERT_GT(cases.size(), 20u);
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { LoadGdnStateAdapter(path, {}); }), message) << path;
  }
  // Limits: a tensor index one entry over the count, an index one byte over its size limit (at the
  // limit it passes, and the JSON files without a limit are read whatever their size), and bytes.
  const std::string folder = Fixture(kForms[0]), vez = Fixture(kForms[1]);
  const uint64_t index_size = std::filesystem::file_size(folder + "/index.json");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(folder, {index_size, 2, 1ull << 30}); }),
            "GDN-state tensor index has an invalid tensor table");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(folder, {index_size - 1, 3, 1ull << 30}); }),
            "GDN-state file exceeds configured size limit: " + folder + "/index.json");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(folder, {index_size, 3, 16384 + 8192 + 8}); }), "(no error)");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(folder, {index_size, 3, 16384 + 8192 + 7}); }),
            "GDN-state tensors exceed configured byte limit");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(vez, {0, 1, 1ull << 30}); }), "GDN-state VEZ exceeds configured tensor count");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(vez, {0, 2, 16384 + 8192}); }), "(no error)");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(vez, {0, 2, 16384 + 8191}); }), "GDN-state VEZ exceeds configured tensor bytes");
  const std::string missing = Fixture("no/such/revision");
  EXPECT_EQ(ErrorOf([&] { LoadGdnStateRevision(missing, {}); }),
            "Cannot stat GDN-state file " + missing + "/adapter_config.json: No such file or directory");
}

TEST(GdnStateRevisionTest, DamagedRevisionsLoadOrThrow) {
  for (const auto& form : kForms) {
    ple::testing::MutateAndLoad(Fixture(form), [](const std::string& p) { LoadGdnStateAdapter(p, {}); }, 34, 150);
  }
}

}  // namespace
}  // namespace vez::gdn_state
