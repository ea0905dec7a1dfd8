// Matrix products, fused operations, quantisation and named kernels: behaviour the numpy tables
// do not cover (errors, threads, the kernel registry).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

TEST(Kernels, BadInputThrows) {
  const mx::array a = mx::ones({3, 4});
  EXPECT_THROW(mx::matmul(a, mx::ones({3, 4})), std::invalid_argument);
  EXPECT_THROW(mx::matmul(mx::ones({3, 4}, mx::int32), mx::ones({4, 2}, mx::int32)), std::invalid_argument);
  EXPECT_THROW(mx::matmul(mx::ones({2, 3, 4}), mx::ones({3, 4, 5})), std::invalid_argument);
  EXPECT_THROW(mx::addmm(mx::ones({5}), a, mx::ones({4, 2})), std::invalid_argument);
  EXPECT_THROW(mx::conv1d(mx::ones({1, 8, 4}), mx::ones({2, 3, 3})), std::invalid_argument);
  EXPECT_THROW(mx::conv1d(mx::ones({1, 2, 4}), mx::ones({2, 3, 4})), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 64}), 64, 7), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 64}), 16, 4), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 48}), 32, 4), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 64}), 64, 4, "mxfp4"), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 64}), 32, 4, "nvfp9"), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 64}, mx::int32)), std::invalid_argument);
  const auto q = mx::quantize(mx::ones({8, 64}), 32, 4);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].shape(), mx::Shape({8, 8}));
  EXPECT_EQ(mx::quantize(mx::ones({8, 64}), 32, 4, "mxfp4").size(), 2u);
  EXPECT_THROW(mx::quantized_matmul(mx::ones({2, 32}), q[0], q[1], q[2], true, 32, 4), std::invalid_argument);
  EXPECT_THROW(mx::quantized_matmul(mx::ones({2, 64}), q[0], q[1], std::nullopt, true, 32, 4), std::invalid_argument);
  EXPECT_THROW(mx::dequantize(q[0], q[2], q[1], 64, 4), std::invalid_argument);
  const mx::array qkv = mx::ones({1, 3, 2, 4});
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(qkv, mx::ones({1, 2, 2, 4}), mx::ones({1, 2, 2, 4}), 1.0f),
               std::invalid_argument);
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(qkv, qkv, qkv, 1.0f, "sliding"), std::invalid_argument);
  EXPECT_THROW(mx::fast::rms_norm(mx::ones({2, 4}), mx::ones({3}), 1e-5f), std::invalid_argument);
  EXPECT_THROW(mx::fast::rope(mx::ones({2, 4}), 3, false, 10000.0f, 1.0f, 0), std::invalid_argument);
}

TEST(Kernels, HalfWeightsAreConvertedTileByTile) {
  // Wide enough that the half-precision weight is converted in several column tiles.
  const mx::array w = mx::random::uniform(-1.0f, 1.0f, {1100, 4096}, mx::bfloat16, mx::random::key(5));
  const mx::array x = mx::random::normal({3, 4096}, mx::float32, mx::random::key(6));
  const mx::array want = mx::matmul(x, mx::transpose(mx::astype(w, mx::float32)));
  EXPECT_TRUE(mx::allclose(mx::matmul(x, mx::transpose(w)), want, 1e-4, 1e-3));
  const mx::array wt = mx::contiguous(mx::transpose(w));
  EXPECT_TRUE(mx::allclose(mx::matmul(x, wt), want, 1e-4, 1e-3));
  // Integer operands of a float product are converted like any other.
  const mx::array wi = mx::astype(mx::slice(w, {0, 0}, {8, 4096}), mx::int32);
  EXPECT_TRUE(mx::allclose(mx::matmul(x, mx::transpose(wi)),
                           mx::matmul(x, mx::transpose(mx::astype(wi, mx::float32))), 1e-5, 1e-5));
  const mx::array xb = mx::astype(x, mx::bfloat16);
  const mx::array yb = mx::matmul(xb, mx::transpose(w));
  EXPECT_EQ(yb.dtype(), mx::bfloat16);
  EXPECT_TRUE(mx::allclose(yb, mx::matmul(mx::astype(xb, mx::float32), mx::transpose(mx::astype(w, mx::float32))),
                           1e-2, 1e-1));
}

TEST(Kernels, QuantizedProductMatchesDequantizedProduct) {
  const mx::array w = mx::random::normal({96, 256}, mx::float32, mx::random::key(3));
  for (const char* mode : {"affine", "mxfp4", "mxfp8"}) {
    const bool affine = std::string(mode) == "affine";
    const int gs = affine ? 64 : 32, bits = affine ? 4 : (std::string(mode) == "mxfp4" ? 4 : 8);
    const auto q = mx::quantize(w, gs, bits, mode);
    const std::optional<mx::array> biases = affine ? std::optional<mx::array>(q[2]) : std::nullopt;
    const mx::array dense = mx::dequantize(q[0], q[1], biases, gs, bits, mode, std::nullopt, mx::float32);
    for (int rows : {1, 40}) {
      const mx::array x = mx::random::normal({rows, 256}, mx::float32, mx::random::key(rows));
      const mx::array want = mx::matmul(x, mx::transpose(dense));
      const mx::array got = mx::quantized_matmul(x, q[0], q[1], biases, true, gs, bits, mode);
      EXPECT_TRUE(mx::allclose(got, want, 1e-4, 1e-4)) << mode << " rows " << rows;
    }
  }
}

TEST(Kernels, SameResultsFromEightThreads) {
  const mx::array x = mx::random::normal({2, 16, 128}, mx::float32, mx::random::key(1));
  const mx::array w = mx::random::normal({128, 128}, mx::bfloat16, mx::random::key(2));
  const auto q = mx::quantize(w, 64, 4);
  auto work = [&] {
    mx::array h = mx::matmul(x, mx::transpose(w));
    h = mx::fast::rms_norm(h, std::nullopt, 1e-5f);
    h = mx::fast::rope(mx::reshape(h, {2, 16, 4, 32}), 32, false, 10000.0f, 1.0f, 3);
    h = mx::transpose(h, {0, 2, 1, 3});
    h = mx::fast::scaled_dot_product_attention(h, h, h, 0.2f, "causal");
    h = mx::reshape(mx::transpose(h, {0, 2, 1, 3}), {2, 16, 128});
    h = mx::add(h, mx::quantized_matmul(h, q[0], q[1], q[2], true, 64, 4));
    h = mx::add(h, mx::quantized_matmul(mx::slice(h, {0, 0, 0}, {1, 1, 128}), q[0], q[1], q[2], true, 64, 4));
    return h.to_vector<float>();
  };
  const std::vector<float> want = work();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (work() != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Kernels, NamedKernelRegistry) {
  EXPECT_FALSE(mx::fast::has_kernel("no_such_kernel"));
  EXPECT_THROW(mx::fast::metal_kernel("no_such_kernel", {"x"}, {"y"}, "source"), std::invalid_argument);
  // A body with the semantics of a small scale-and-shift kernel.
  mx::fast::register_kernel("test_scale_shift", [](mx::fast::KernelCall& call) {
    const mx::array& x = call.input("x");
    mx::array& y = call.output("y");
    const int total = call.template_int("Total");
    const bool negate = call.template_bool("Negate");
    EXPECT_EQ(call.template_dtype("T"), x.dtype());
    EXPECT_EQ(std::get<0>(call.grid), total);
    const float* px = x.data<float>();
    float* py = y.data<float>();
    for (int i = 0; i < total; ++i) py[i] = (negate ? -px[i] : px[i]) * 2.0f + 1.0f;
  });
  ASSERT_TRUE(mx::fast::has_kernel("test_scale_shift"));
  const auto kernel = mx::fast::metal_kernel("test_scale_shift", {"x"}, {"y"}, "", "", true, false);
  const mx::array x = mx::transpose(mx::reshape(mx::arange(6.0), {2, 3}));  // made row-contiguous for the body
  const auto out = kernel({x}, {{3, 2}}, {mx::float32}, {6, 1, 1}, {256, 1, 1},
                          {{"T", mx::float32}, {"Total", 6}, {"Negate", true}}, std::nullopt, false, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to_vector<float>(), (std::vector<float>{1, -5, -1, -7, -3, -9}));
  EXPECT_THROW(kernel({x, x}, {{3, 2}}, {mx::float32}, {6, 1, 1}, {256, 1, 1}, {}, std::nullopt, false, {}),
               std::invalid_argument);
  EXPECT_THROW(kernel({x}, {{3, 2}}, {mx::float32}, {6, 1, 1}, {256, 1, 1}, {{"T", mx::float32}}, std::nullopt,
                      false, {}),
               std::invalid_argument);
  // An initial value fills the outputs before the body runs.
  mx::fast::register_kernel("test_noop", [](mx::fast::KernelCall&) {});
  const auto filled = mx::fast::metal_kernel("test_noop", {}, {"y"}, "")({}, {{2}}, {mx::float16}, {1, 1, 1},
                                                                        {1, 1, 1}, {}, 3.5f, false, {});
  EXPECT_EQ(filled[0].to_vector<float>(), (std::vector<float>{3.5f, 3.5f}));
}

}  // namespace
