// The kernel routes of the layers, run with their switches on (this program's CTest entries set
// them): each kernel body gives what the array-operation path and numpy give, and is taken exactly
// when a GPU is reported. Every launch is counted by a wrapper registered around the body.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "vez/nn/activations.h"
#include "vez/nn/kernels.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/test_fixtures.h"
#include "vez/weights/gguf_model.h"

namespace vez::nn {
namespace {

using testing::ExpectClose;
using testing::Ref;
using weights::GgufTensorLoadMode;
namespace mx = mlx::core;
namespace fast = mlx::core::fast;

struct Launch {
  int count = 0;
  std::map<std::string, int> last_ints;
};
std::map<std::string, Launch> launches;
std::mutex launches_mu;

// Re-registers every body behind a wrapper that records the launch, before any layer makes its
// kernel objects.
class CountingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    kernels::RegisterKernelBodies();
    const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> kernels = {
        {"exact_gguf_q8_0_matmul", {{"x", "blocks"}, {"y"}}},
        {"exact_gguf_q8_0_matmul_mm", {{"x", "blocks"}, {"y"}}},
        {"affine_q8_g64_direct_matmul", {{"x", "packed", "scales", "biases"}, {"y"}}},
        {"tail_split_quantized_matmul_concat", {{"head", "tail"}, {"output"}}},
        {"standalone_silu_activation", {{"input"}, {"output"}}},
        {"gated_activation", {{"gate", "value"}, {"output"}}},
        {"split_gated_activation", {{"fused"}, {"output"}}},
    };
    for (const auto& [name, io] : kernels) {
      fast::CustomKernelFunction original = kernels::Make(name, io.first, io.second);
      fast::register_kernel(name, [name = name, original](fast::KernelCall& call) {
        {
          std::lock_guard<std::mutex> lock(launches_mu);
          Launch& l = launches[name];
          ++l.count;
          for (const auto& [arg, value] : call.template_args) {
            if (const int* v = std::get_if<int>(&value)) l.last_ints[arg] = *v;
          }
        }
        std::vector<mx::Shape> shapes;
        std::vector<mx::Dtype> types;
        for (const mx::array& o : call.outputs) {
          shapes.push_back(o.shape());
          types.push_back(o.dtype());
        }
        std::vector<mx::array> out = original(call.inputs, shapes, types, call.grid, call.threadgroup,
                                              call.template_args, call.init_value, false, {});
        call.outputs = out;
      });
    }
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new CountingEnvironment);

int Launches(const std::string& name) {
  std::lock_guard<std::mutex> lock(launches_mu);
  return launches[name].count;
}

const weights::GgufModel& Gguf() {
  static const weights::GgufModel model(testing::Fixture("linear/model.gguf"));
  return model;
}

mx::array ArrayPath(const LinearProjection& p, const mx::array& x) {
  const weights::AffineQuantizedMatrix& m = p.quantized().matrix();
  return mx::quantized_matmul(x, m.packed_weight, m.scales, m.biases, true, static_cast<int>(m.group_size),
                              static_cast<int>(m.bits), m.mode);
}

TEST(KernelRoutesTest, ExactQ8_0KernelsEqualTheArrayPathAndNumpy) {
  const bool gpu = kernels::GpuKernelsUsable();
  struct Case {
    const char* weight;
    const char* ref;
    const char* kernel;
    mx::Shape input;  // of the [2, 5, 64] fixture input
    std::optional<std::string_view> bias;
  };
  // Decoding (one token) takes the vector kernel; ten tokens of a matrix whose input is at least
  // twice its output take the tiled one.
  const Case cases[] = {
      {"blk.0.attn_q.weight", "q8_0", "exact_gguf_q8_0_matmul", {1, 1, 64}, "blk.0.attn_q.bias"},
      {"blk.0.attn_output.weight", "q8_0_narrow", "exact_gguf_q8_0_matmul_mm", {2, 5, 64}, std::nullopt},
  };
  for (const Case& c : cases) {
    const LinearProjection p = LoadLinearProjection(Gguf(), c.weight, c.bias, GgufTensorLoadMode::Q8_0, nullptr, nullptr);
    const mx::array x = mx::slice(Ref("linear", "x"), {0, 0, 0}, c.input);
    const mx::array ref = mx::slice(Ref("linear", c.ref), {0, 0, 0}, {c.input[0], c.input[1], static_cast<int>(p.out_features())});
    for (mx::Dtype t : {mx::float16, mx::bfloat16}) {
      const int before = Launches(c.kernel);
      const mx::array y = p.Forward(mx::astype(x, t));
      EXPECT_EQ(Launches(c.kernel) - before, gpu ? 1 : 0) << c.kernel;
      EXPECT_EQ(y.dtype(), t);
      const double tol = t == mx::float16 ? 2e-3 : 1e-2;
      mx::array array_path = ArrayPath(p, mx::astype(x, t));
      if (c.bias) array_path = mx::add(array_path, *p.output_bias());
      ExpectClose(y, mx::astype(array_path, t), tol, tol, "array path");
      EXPECT_LT(testing::RelativeError(y, ref), tol) << "numpy";
    }
  }
}

TEST(KernelRoutesTest, DirectAffine8BitKernelAndTailSplit) {
  const bool gpu = kernels::GpuKernelsUsable();
  // Group 64, 8 bits, bfloat16 scales: the direct kernel for bfloat16 activations.
  const LinearProjection p = LoadLinearProjection(Gguf(), "blk.0.attn_q.weight", "blk.0.attn_q.bias",
                                                  GgufTensorLoadMode::MlxAffineQ8, nullptr, nullptr);
  const mx::array bias = *p.output_bias();
  ASSERT_EQ(p.quantized().matrix().scales.dtype(), mx::bfloat16);
  const mx::array x = mx::astype(Ref("linear", "x"), mx::bfloat16);
  int before = Launches("affine_q8_g64_direct_matmul");
  const mx::array y = p.Forward(x);
  EXPECT_EQ(Launches("affine_q8_g64_direct_matmul") - before, gpu ? 1 : 0);
  ExpectClose(y, mx::add(ArrayPath(p, x), mx::astype(bias, mx::bfloat16)), 1e-2, 1e-2, "direct");
  EXPECT_LT(testing::RelativeError(y, Ref("linear", "q8_0")), 0.02);

  // float32 activations skip the direct kernel; 70 tokens split as 64 + 6, 73 (tail 9) and 64
  // do not.
  for (int tokens : {70, 73, 64}) {
    const mx::array xt = mx::random::normal({1, tokens, 64}, mx::float32, 0, 1, mx::random::key(tokens));
    before = Launches("tail_split_quantized_matmul_concat");
    const mx::array yt = p.Forward(xt);
    const bool split = gpu && tokens == 70;
    EXPECT_EQ(Launches("tail_split_quantized_matmul_concat") - before, split ? 1 : 0) << tokens;
    if (split) {
      std::lock_guard<std::mutex> lock(launches_mu);
      EXPECT_EQ(launches["tail_split_quantized_matmul_concat"].last_ints["HeadTokens"], 64);
      EXPECT_EQ(launches["tail_split_quantized_matmul_concat"].last_ints["TailTokens"], 6);
    }
    ExpectClose(yt, mx::add(ArrayPath(p, xt), bias), 1e-5, 1e-5, "tail split");
  }
}

TEST(KernelRoutesTest, ActivationKernelsEqualTheArrayOperations) {
  const bool gpu = kernels::GpuKernelsUsable();
  const mx::array x = mx::multiply(mx::random::normal({3, 2, 10}, mx::float32, 0, 1, mx::random::key(7)), mx::array(30.0f));
  for (mx::Dtype t : {mx::float32, mx::float16, mx::bfloat16}) {
    const mx::array h = mx::astype(x, t);
    const double tol = t == mx::float32 ? 1e-6 : 1e-2;
    int before = Launches("standalone_silu_activation");
    ExpectClose(ApplyActivation(h, ActivationKind::Silu), mx::multiply(h, mx::sigmoid(h)), tol, tol, "silu");
    EXPECT_EQ(Launches("standalone_silu_activation") - before, gpu ? 1 : 0);
    const mx::array gate = mx::slice(h, {0, 0, 0}, {3, 2, 5}), value = mx::slice(h, {0, 0, 5}, {3, 2, 10});
    for (ActivationKind kind : {ActivationKind::Silu, ActivationKind::Sigmoid}) {
      const mx::array expected =
          kind == ActivationKind::Silu ? mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), value) : mx::multiply(mx::sigmoid(gate), value);
      before = Launches("gated_activation");
      ExpectClose(ApplyGatedActivation(gate, value, kind), expected, tol, tol, "gated");
      EXPECT_EQ(Launches("gated_activation") - before, gpu ? 1 : 0);
      before = Launches("split_gated_activation");
      const mx::array split = ApplySplitGatedActivation(h, 5, kind);
      ExpectClose(split, expected, tol, tol, "split");
      EXPECT_EQ(Launches("split_gated_activation") - before, gpu ? 1 : 0);
      // Large magnitudes stay finite.
      EXPECT_TRUE(mx::all(mx::isfinite(split)).item<bool>());
    }
  }
  // Float64 never takes a kernel.
  const int before = Launches("standalone_silu_activation");
  ApplyActivation(mx::astype(x, mx::float64), ActivationKind::Silu);
  EXPECT_EQ(Launches("standalone_silu_activation"), before);
}

}  // namespace
}  // namespace vez::nn
