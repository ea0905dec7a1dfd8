// LoRA adapters from GGUF, .vez and built sets applied to projections (also fused gate+up), per
// thread; folding into dense weights and out again; the registry and the thread's active adapter;
// crafted adapter files.
#include <gtest/gtest.h>

#include <thread>

#include "vez/nn/linear_projection.h"
#include "vez/nn/lora_registry.h"
#include "vez/nn/mlp.h"
#include "vez/nn/test_fixtures.h"

namespace vez::nn {
namespace {

using testing::ErrorOf;
using testing::ExpectClose;
using testing::Ref;
namespace mx = mlx::core;

const char* kTargets[] = {"blk.0.attn_q.weight", "blk.0.ffn_gate.weight", "blk.0.ffn_up.weight"};

LinearProjection Base(const char* name) {
  return LoadLinearProjection(testing::Manifest("lora/base.safetensors"), name, std::nullopt, nullptr);
}

LoraAdapterSet GgufSet(const char* file = "adapter.gguf") {
  LoraAdapterSet set;
  set.AddFromGguf(testing::Fixture(std::string("lora/") + file), 1.0f, nullptr);
  return set;
}

class LoraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearThreadLocalLinearLoraModules();
    ClearThreadLocalActiveLoraAdapter();
  }
};

TEST_F(LoraTest, AdaptersFromGgufAndVezAddTheirDeltaToEachTarget) {
  const mx::array x = Ref("lora", "x");
  LoraAdapterSet gguf = GgufSet();
  LoraAdapterSet vez;
  vez.AddFromVez(testing::Fixture("lora/adapter.vez"), 1.0f);
  EXPECT_EQ(gguf.delta_count(), 3u);
  EXPECT_EQ(gguf.adapter_count, 1u);
  EXPECT_FLOAT_EQ(gguf.Find("blk.0.attn_q.weight")->front().scale, 4.0f);  // alpha 16 / rank 4
  EXPECT_FLOAT_EQ(vez.Find("blk.0.attn_q.weight")->front().scale, 2.0f);   // alpha 8 / rank 4
  for (const char* target : kTargets) {
    LinearProjection p = Base(target);
    ExpectClose(p.Forward(x), Ref("lora", std::string(target) + ".base"), 1e-5, 1e-5, target);
    p.SetLora(&gguf);
    EXPECT_TRUE(p.has_lora());
    ExpectClose(p.Forward(x), Ref("lora", std::string(target) + ".gguf"), 1e-5, 1e-5, target);
    p.SetLora(&vez);
    ExpectClose(p.Forward(x), Ref("lora", std::string(target) + ".vez"), 1e-5, 1e-5, target);
    p.SetLora(nullptr);
    EXPECT_FALSE(p.has_lora());
    EXPECT_TRUE(HasThreadLocalActiveLoraAdapter());
    EXPECT_EQ(ThreadLocalActiveLoraAdapter(), nullptr);
  }
  // Without alpha the caller's scale is used as it is.
  LoraAdapterSet plain;
  plain.AddFromGguf(testing::Fixture("lora/adapter_no_alpha.gguf"), 0.5f, nullptr);
  EXPECT_FLOAT_EQ(plain.Find("blk.0.attn_q.weight")->front().scale, 0.5f);
}

TEST_F(LoraTest, FusedGateUpProjectionAddsEachDeltaToItsRowSlice) {
  const mx::array x = Ref("lora", "x");
  LoraAdapterSet set = GgufSet();
  GatedMlp mlp(Base("blk.0.ffn_gate.weight"), Base("blk.0.ffn_up.weight"),
               LinearProjection(mx::zeros({64, 48}), std::nullopt, "down"), ActivationKind::Silu);
  ASSERT_TRUE(mlp.fused_gate_up().has_value());
  mlp.SetLora(&set);
  const mx::array y = mlp.fused_gate_up()->Forward(x);
  ExpectClose(mx::slice(y, {0, 0}, {3, 48}), Ref("lora", "blk.0.ffn_gate.weight.gguf"), 1e-5, 1e-5, "gate");
  ExpectClose(mx::slice(y, {0, 48}, {3, 96}), Ref("lora", "blk.0.ffn_up.weight.gguf"), 1e-5, 1e-5, "up");
}

TEST_F(LoraTest, BuiltDeltasLandOnTheirOffset) {
  LoraAdapterSet set;
  set.AddLinearDeltas("w", {});
  EXPECT_EQ(set.revision, 0u);
  const mx::array a = mx::ones({1, 2}), b = mx::full({2, 1}, 3.0f);
  set.AddLinearDeltas("w", {LoraLinearDelta{a, b, {}, {}, {}, 2.0f, 2, "built"}});
  EXPECT_EQ(set.revision, 1u);
  EXPECT_EQ(set.adapter_count, 0u);
  LinearProjection p(mx::zeros({6, 2}), std::nullopt, "w");
  p.SetLora(&set);
  // (x·Aᵀ)·Bᵀ·scale = (1 + 2)·3·2 = 18 on rows 2 and 3 only.
  EXPECT_EQ(p.Forward(mx::array({1.0f, 2.0f}, {1, 2})).to_vector<float>(), (std::vector<float>{0, 0, 18, 18, 0, 0}));
  // The same delta past the end of the output fails when bound, and leaves the module as it was.
  LoraAdapterSet wide;
  wide.AddLinearDeltas("w", {LoraLinearDelta{a, mx::ones({6, 1}), {}, {}, {}, 1.0f, 1, "built"}});
  EXPECT_EQ(ErrorOf([&] { p.SetLora(&wide); }), "LoRA B output slice exceeds LinearProjection output dimension");
  EXPECT_EQ(p.active_lora_delta_count(), 1u);
}

TEST_F(LoraTest, BindingOnOneThreadChangesNothingOnAnother) {
  const mx::array x = Ref("lora", "x");
  LoraAdapterSet set = GgufSet();
  LinearProjection p = Base("blk.0.attn_q.weight");
  p.SetLora(&set);
  std::optional<mx::array> other;
  bool other_has = true;
  std::thread t([&] {
    other_has = p.has_lora();
    other = p.Forward(x);
  });
  t.join();
  EXPECT_FALSE(other_has);
  ExpectClose(*other, Ref("lora", "blk.0.attn_q.weight.base"), 1e-5, 1e-5);
  ExpectClose(p.Forward(x), Ref("lora", "blk.0.attn_q.weight.gguf"), 1e-5, 1e-5);
  // A copy starts without a module; the source keeps its own.
  const LinearProjection copy = p;
  EXPECT_FALSE(copy.has_lora());
  EXPECT_TRUE(p.has_lora());
}

TEST_F(LoraTest, FoldingAndUnfoldingRestoresFloat32Weights) {
  LoraAdapterSet first = GgufSet();
  LoraAdapterSet second;
  second.AddFromVez(testing::Fixture("lora/adapter.vez"), 1.0f);
  LinearProjection p = Base("blk.0.attn_q.weight");
  const mx::array original = *p.dense_weight();
  p.FuseLora(first, "first");
  ExpectClose(*p.dense_weight(), Ref("lora", "blk.0.attn_q.weight.folded"), 1e-5, 1e-6, "folded");
  EXPECT_EQ(ErrorOf([&] { p.FuseLora(first, "first"); }), "LoRA adapter is already fused into projection: first");
  p.FuseLora(second, "second");
  EXPECT_EQ(ErrorOf([&] { p.UnfuseLora(first, "first"); }),
            "Cannot undo LoRA fusion: reloaded adapter does not match the latest projection imprint");
  p.UnfuseLora(second, "second");
  p.UnfuseLora(first, "first");
  ExpectClose(*p.dense_weight(), original, 1e-5, 1e-6, "restored");
  EXPECT_TRUE(p.fusion_imprints().empty());
  EXPECT_EQ(ErrorOf([&] { p.UnfuseLora(first, "first"); }), "Cannot undo LoRA fusion: projection has no fusion imprint");

  // A set changed after folding no longer matches its imprint.
  p.FuseLora(first, "first");
  first.AddLinearDeltas("other", {LoraLinearDelta{mx::ones({1, 2}), mx::ones({2, 1}), {}, {}, {}, 1.0f, 0, ""}});
  EXPECT_EQ(ErrorOf([&] { p.UnfuseLora(first, "first"); }),
            "Cannot undo LoRA fusion: reloaded adapter does not match the latest projection imprint");

  // bfloat16: folding works, removal is refused and changes nothing.
  LinearProjection half(mx::astype(original, mx::bfloat16), std::nullopt, "blk.0.attn_q.weight");
  LoraAdapterSet set = GgufSet();
  half.FuseLora(set, "a");
  const mx::array folded = *half.dense_weight();
  EXPECT_EQ(ErrorOf([&] { half.UnfuseLora(set, "a"); }).rfind("Exact LoRA fusion undo for FP16/BF16 weights", 0), 0u);
  EXPECT_TRUE(mx::array_equal(*half.dense_weight(), folded));
  EXPECT_EQ(half.fusion_imprints().size(), 1u);

  // A quantised projection refuses folding; one the set does not know is untouched.
  const std::vector<mx::array> q = mx::quantize(original, 64, 8);
  weights::AffineQuantizedMatrix m{q[0], q[1], q[2]};
  m.rows = 48, m.cols = 64, m.group_size = 64, m.bits = 8, m.mode = "affine";
  LinearProjection quantized(m, std::nullopt, "blk.0.attn_q.weight");
  EXPECT_EQ(ErrorOf([&] { quantized.FuseLora(set, "a"); }),
            "LoRA weight fusion requires a dense base projection: blk.0.attn_q.weight");
  LoraFusionStats stats;
  Base("blk.0.ffn_up.weight").ValidateLoraFusion(set, "a", false, stats);
  EXPECT_EQ(stats.projection_count, 1u);
  EXPECT_EQ(stats.tensor_names, (std::vector<std::string>{"blk.0.ffn_up.weight"}));
  LinearProjection unknown(original, std::nullopt, "not.in.the.set");
  unknown.FuseLora(set, "a");
  EXPECT_TRUE(unknown.fusion_imprints().empty());
}

TEST_F(LoraTest, CraftedAdapterFilesAreRefusedWithTheirReason) {
  const std::pair<const char*, const char*> gguf_cases[] = {
      {"model_type.gguf", "LoRA GGUF metadata general.type expected 'adapter' but got 'model'"},
      {"a_without_b.gguf", "LoRA tensor pair is incomplete for blk.0.attn_q.weight"},
      {"bad_suffix.gguf", "LoRA tensor has unsupported suffix: token_embd.weight"},
  };
  for (const auto& [file, message] : gguf_cases) {
    LoraAdapterSet set;
    EXPECT_EQ(ErrorOf([&] { set.AddFromGguf(testing::Fixture(std::string("lora/") + file), 1.0f, nullptr); }), message);
    EXPECT_EQ(set.revision, 0u);
  }
  const std::pair<const char*, const char*> vez_cases[] = {
      {"alpha_trailing.vez", "Cached LoRA alpha blob has trailing text: lora/adapter.lora.alpha"},
      {"alpha_string.vez", "Cached LoRA metadata adapter.lora.alpha must be numeric: vez/lora_adapter.json"},
      {"ids_repeated.vez",
       "vez/lora_adapter.json.layer_activation.retained_layer_ids must be strictly increasing with no duplicates"},
      {"ids_out_of_range.vez", "vez/lora_adapter.json.layer_activation.retained_layer_ids contains an out-of-range layer"},
  };
  for (const auto& [file, message] : vez_cases) {
    LoraAdapterSet set;
    EXPECT_EQ(ErrorOf([&] { set.AddFromVez(testing::Fixture(std::string("lora/") + file), 1.0f); }), message);
  }
  LoraAdapterSet set;
  EXPECT_EQ(ErrorOf([&] { set.AddFromVez("", 1.0f); }), "LoRA VEZ path must not be empty");
  // Profiles: an equal one keeps the first name unless it was empty; another one is refused.
  set.AddFromVez(testing::Fixture("lora/profile_unnamed.vez"), 1.0f);
  set.AddFromVez(testing::Fixture("lora/profile.vez"), 1.0f);
  EXPECT_EQ(set.layer_activation->profile_name, "even");
  EXPECT_EQ(set.layer_activation->retained_layer_ids, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(ErrorOf([&] { set.AddFromVez(testing::Fixture("lora/profile_other.vez"), 1.0f); }),
            "Cannot combine LoRA adapters with different layer-activation profiles");
  EXPECT_EQ(set.adapter_count, 2u);
}

TEST_F(LoraTest, RegistryAndActiveAdapterPerThread) {
  LoraAdapterSet a, b;
  LoraAdapterRegistry registry;
  EXPECT_EQ(ErrorOf([&] { registry.Register("base", &a); }), "LoRA registry name 'base' is reserved");
  EXPECT_EQ(ErrorOf([&] { registry.Register("", &a); }), "LoRA registry name must not be empty");
  EXPECT_EQ(ErrorOf([&] { registry.Register("x", nullptr); }), "LoRA registry adapter pointer must not be null");
  EXPECT_EQ(ErrorOf([&] { registry.Remove("base"); }), "LoRA registry cannot remove reserved base adapter");
  registry.Register("b", a);
  registry.Register("a", &a);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"base", "a", "b"}));
  EXPECT_EQ(registry.AdapterSets().size(), 1u);
  EXPECT_EQ(registry.NameFor(&a), "a");
  EXPECT_EQ(registry.NameFor(nullptr), "base");
  EXPECT_FALSE(registry.NameFor(&b).has_value());
  EXPECT_TRUE(registry.Contains("base"));
  EXPECT_EQ(registry.Find("base"), nullptr);
  registry.Remove("nothing");

  {
    ScopedThreadLocalLoraAdapter scope(&a);
    EXPECT_EQ(ThreadLocalActiveLoraAdapter(), &a);
    SetThreadLocalActiveLoraAdapter(&b);
  }
  EXPECT_FALSE(HasThreadLocalActiveLoraAdapter());
  EXPECT_EQ(ThreadLocalActiveLoraAdapter(), nullptr);
  EXPECT_THROW(ReloadableLoraAdapterSet(std::function<std::unique_ptr<LoraAdapterSet>()>()), std::invalid_argument);
  ReloadableLoraAdapterSet reloadable =
      ReloadableLoraAdapterSet::FromGguf({testing::Fixture("lora/adapter.gguf"), std::nullopt, 1.0f});
  EXPECT_FALSE(reloadable.loaded());
  EXPECT_EQ(reloadable.Get().delta_count(), 3u);
}

}  // namespace
}  // namespace vez::nn
