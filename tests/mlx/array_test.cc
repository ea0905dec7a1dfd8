// The array layer's behaviour beyond numerical results: views and buffer sharing, external
// buffers, errors for bad input, threads, devices and streams, memory counters, random keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

TEST(Array, ViewsShareTheBuffer) {
  const mx::array a = mx::reshape(mx::arange(24, mx::float32), {2, 3, 4});
  const std::vector<mx::array> views = {mx::transpose(a), mx::slice(a, {0, 1, 0}, {2, 3, 4}, {1, 1, 2}),
                                        mx::broadcast_to(mx::slice(a, {0, 0, 0}, {1, 3, 4}), {5, 3, 4}),
                                        mx::expand_dims(a, 1), mx::squeeze(mx::expand_dims(a, 0)),
                                        mx::reshape(a, {6, 4}), mx::split(a, 2, 2)[1]};
  for (const mx::array& v : views) EXPECT_EQ(v.buffer().get(), a.buffer().get());
  EXPECT_FALSE(views[0].flags().row_contiguous);
  EXPECT_TRUE(views[0].flags().col_contiguous);
  // Reading a view gives its own elements in row-major order.
  EXPECT_EQ(views[1].to_vector<float>(), (std::vector<float>{4, 6, 8, 10, 16, 18, 20, 22}));
  // A reshape of a non-contiguous view must copy.
  EXPECT_NE(mx::reshape(views[0], {24}).buffer().get(), a.buffer().get());
}

TEST(Array, HandedOverSliceUpdateWritesInPlaceOnlyWhenNobodyElseSees) {
  // The only handle, handed over: the update lands in the same buffer.
  mx::array a = mx::zeros({4, 3});
  const void* storage = a.buffer().get();
  a = mx::slice_update(std::move(a), mx::ones({1, 3}), {2, 0}, {3, 3});
  EXPECT_EQ(a.buffer().get(), storage);
  EXPECT_EQ(a.to_vector<float>(), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
  // Another handle or a view still sees the old values: the source is copied.
  for (int holder = 0; holder < 2; ++holder) {
    mx::array b = mx::zeros({2, 2});
    const mx::array other = holder == 0 ? b : mx::slice(b, {0, 0}, {1, 2});
    const mx::array updated = mx::slice_update(std::move(b), mx::full({1, 2}, 5.0f), {0, 0}, {1, 2});
    EXPECT_NE(updated.buffer().get(), other.buffer().get());
    EXPECT_EQ(mx::sum(other).item<float>(), 0.0f);
    EXPECT_EQ(mx::sum(updated).item<float>(), 10.0f);
  }
  // An external buffer is never written.
  static const float kData[4] = {1, 2, 3, 4};
  mx::array w(const_cast<float*>(kData), {2, 2}, mx::float32, [](void*) {});
  const mx::array u = mx::slice_update(std::move(w), mx::array(9.0f), {0, 0}, {1, 1});
  EXPECT_EQ(u.to_vector<float>()[0], 9.0f);
  EXPECT_EQ(kData[0], 1.0f);
  // A bad update leaves the handed-over array as it was.
  mx::array c = mx::zeros({2, 2});
  EXPECT_THROW(mx::slice_update(std::move(c), mx::zeros({3, 3}), {0, 0}, {1, 1}), std::invalid_argument);
  EXPECT_EQ(c.shape(), (mx::Shape{2, 2}));
}

TEST(Array, ExternalBufferIsReadOnlyAndReleasedOnce) {
  static const float kData[6] = {1, 2, 3, 4, 5, 6};
  int released = 0;
  {
    mx::array w(const_cast<float*>(kData), {2, 3}, mx::float32, [&released](void*) { ++released; });
    mx::array sum = mx::add(w, w);
    mx::array upd = mx::slice_update(w, mx::array(9.0f), {0, 0}, {1, 1});
    mx::array t = mx::transpose(w);
    EXPECT_EQ(upd.to_vector<float>()[0], 9.0f);
    EXPECT_EQ(released, 0);
    w = sum;  // t still holds the external buffer
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(kData[0], 1.0f);
}

TEST(Array, ScalarsItemsAndConversions) {
  EXPECT_EQ(mx::array(3).dtype(), mx::int32);
  EXPECT_EQ(mx::array(2.5).dtype(), mx::float32);
  EXPECT_EQ(mx::array(true).item<int>(), 1);
  EXPECT_EQ(mx::array(1.5f, mx::bfloat16).item<float>(), 1.5f);
  EXPECT_THROW(mx::array({1, 2}).item<int>(), std::invalid_argument);
  // Float to integer truncates, saturates, and turns NaN into 0.
  const mx::array f({-1e10f, -2.7f, 2.7f, 1e10f, NAN, INFINITY});
  EXPECT_EQ(mx::astype(f, mx::int32).to_vector<int32_t>(),
            (std::vector<int32_t>{INT32_MIN, -2, 2, INT32_MAX, 0, INT32_MAX}));
  EXPECT_EQ(mx::astype(f, mx::uint8).to_vector<uint8_t>(), (std::vector<uint8_t>{0, 0, 2, 255, 0, 255}));
  // Half types keep their bit patterns through a view.
  const mx::array h = mx::view(mx::array({0x3c00u, 0xfc00u}, mx::uint16), mx::float16);
  EXPECT_EQ(h.to_vector<float>(), (std::vector<float>{1.0f, -INFINITY}));
}

TEST(Array, TextFormAndSmallHelpers) {
  std::ostringstream os;
  os << mx::reshape(mx::arange(4), {2, 2}) << " " << mx::array({0.5f, -1.0f}) << " " << mx::array(true);
  EXPECT_EQ(os.str(), "array([[0, 1],\n       [2, 3]], dtype=int32) array([0.5, -1], dtype=float32) array(true, dtype=bool)");
  EXPECT_EQ(mx::linspace(0.0, 1.0, 5).to_vector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
  EXPECT_EQ(mx::isclose(mx::array({1.0f, 2.0f, NAN}), mx::array({1.0f + 1e-7f, 2.1f, NAN}), 1e-5, 1e-8, true)
                .to_vector<bool>(),
            (std::vector<bool>{true, false, true}));
}

TEST(Array, PromotionTable) {
  struct Case {
    mx::Dtype a, b, want;
  };
  const Case cases[] = {{mx::int32, mx::float16, mx::float16}, {mx::float16, mx::bfloat16, mx::float32},
                        {mx::uint8, mx::int8, mx::int16},      {mx::uint32, mx::int32, mx::int64},
                        {mx::uint64, mx::int8, mx::float32},   {mx::bool_, mx::uint8, mx::uint8},
                        {mx::int64, mx::float32, mx::float32}, {mx::float64, mx::bfloat16, mx::float64},
                        {mx::int16, mx::uint8, mx::int16}};
  for (const Case& c : cases) {
    EXPECT_EQ(mx::promote_types(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(mx::add(mx::zeros({1}, c.a), mx::zeros({1}, c.b)).dtype(), c.want);
  }
}

TEST(Array, BadInputThrows) {
  const mx::array a = mx::reshape(mx::arange(12), {3, 4});
  const mx::array idx({0, 3}, mx::int32);
  EXPECT_THROW(mx::take(a, mx::array({3}), 0), std::out_of_range);
  EXPECT_THROW(mx::take(a, mx::array({-5}), 1), std::out_of_range);
  EXPECT_THROW(mx::take(a, mx::array({12})), std::out_of_range);
  EXPECT_THROW(mx::take(a, mx::array({0.5f}), 0), std::invalid_argument);
  EXPECT_THROW(mx::take_along_axis(a, mx::array({4}, {1, 1}, mx::int32), 1), std::out_of_range);
  EXPECT_THROW(mx::put_along_axis(a, mx::array({-4}, {1, 1}, mx::int32), mx::array(1), 0), std::out_of_range);
  const std::vector<int> axis0 = {0};
  EXPECT_THROW(mx::scatter(a, {mx::array({3})}, mx::zeros({1, 1, 4}, mx::int32), axis0), std::out_of_range);
  // A slice of two rows starting at the last row runs past the end.
  EXPECT_THROW(mx::scatter(a, {mx::array({2})}, mx::zeros({1, 2, 4}, mx::int32), axis0), std::out_of_range);
  EXPECT_THROW(mx::gather(a, {idx}, {1}, {3, 2}), std::out_of_range);
  EXPECT_THROW(mx::take(a, 0, 2), std::invalid_argument);
  EXPECT_THROW(mx::reshape(a, {5, -1}), std::invalid_argument);
  EXPECT_THROW(mx::reshape(a, {-1, -1}), std::invalid_argument);
  EXPECT_THROW(mx::add(a, mx::zeros({3})), std::invalid_argument);
  EXPECT_THROW(mx::broadcast_to(a, {4}), std::invalid_argument);
  EXPECT_THROW(mx::broadcast_to(mx::ones({1}), {-1}), std::invalid_argument);
  EXPECT_THROW(mx::random::categorical(mx::zeros({4}), -1, -2), std::invalid_argument);
  EXPECT_THROW(mx::random::uniform({-2}), std::invalid_argument);
  EXPECT_THROW(mx::random::bits({3, -1}), std::invalid_argument);
  EXPECT_THROW(mx::concatenate({a, mx::zeros({4, 3})}, 0), std::invalid_argument);
  EXPECT_THROW(mx::split(a, 3, 1), std::invalid_argument);
  EXPECT_THROW(mx::slice(a, {0, 0}, {1, 1}, {1, 0}), std::invalid_argument);
  EXPECT_THROW(mx::slice_update(a, mx::zeros({2, 2}), {0, 0}, {1, 1}), std::invalid_argument);
  EXPECT_THROW(mx::bitwise_and(mx::zeros({1}), mx::zeros({1})), std::invalid_argument);
  EXPECT_THROW(mx::max(mx::zeros({0})), std::invalid_argument);
  EXPECT_THROW(mx::partition(a, 4, 1), std::invalid_argument);
  EXPECT_THROW(mx::topk(a, 5, 1), std::invalid_argument);
  EXPECT_THROW(mx::random::uniform({2}, mx::int32), std::invalid_argument);
  EXPECT_THROW(mx::full({-1}, 0.0f), std::invalid_argument);
  EXPECT_THROW(mx::view(mx::zeros({3}, mx::uint8), mx::float32), std::invalid_argument);
  // Integer division by zero does not trap.
  EXPECT_EQ(mx::floor_divide(mx::array({7, -7}), mx::array({0, 0})).to_vector<int>(), (std::vector<int>{0, 0}));
  EXPECT_EQ(mx::remainder(mx::array({7}), mx::array({0})).item<int>(), 0);
}

TEST(Array, DynamicSliceClampsAndUpdates) {
  const mx::array a = mx::reshape(mx::arange(12), {3, 4});
  const mx::array s = mx::slice(a, mx::array({2}), {1}, {3, 3});
  EXPECT_EQ(s.to_vector<int>(), (std::vector<int>{1, 2, 3, 5, 6, 7, 9, 10, 11}));
  const mx::array u = mx::slice_update(a, mx::full({2, 1}, -1), mx::array({1, 3}), {0, 1});
  EXPECT_EQ(u.to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, -1, 8, 9, 10, -1}));
}

// A computation touching most families of operations, on shared inputs.
std::vector<float> workload(const mx::array& x, const mx::array& idx) {
  mx::array y = mx::softmax(mx::add(x, mx::transpose(x)), -1, true);
  y = mx::take(y, idx, 0);
  y = mx::concatenate({y, mx::sort(y, 1), mx::astype(mx::argsort(y, 1), mx::float32)}, 0);
  y = mx::multiply(mx::astype(y, mx::bfloat16), mx::random::uniform({1, 64}, mx::bfloat16, mx::random::key(7)));
  y = mx::cumsum(mx::astype(y, mx::float16), 1);
  return mx::sum(y, 0).to_vector<float>();
}

TEST(Array, SharedArraysGiveTheSameResultsFromEightThreads) {
  const mx::array x = mx::random::normal({64, 64}, mx::float32, mx::random::key(1));
  const mx::array idx = mx::random::randint(0, 64, {32}, mx::int32, mx::random::key(2));
  const std::vector<float> want = workload(x, idx);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (workload(x, idx) != want) ++mismatches;
        mx::random::uniform({16});  // global state from many threads
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Streams, ContextRestoresThreadDefaults) {
  ASSERT_TRUE(mx::is_available(mx::Device::gpu));
  EXPECT_EQ(mx::default_device(), mx::Device(mx::Device::gpu));
  const mx::Stream before = mx::get_default_stream();
  const mx::ThreadLocalStream tls = mx::new_thread_local_stream(mx::Device::gpu);
  const mx::Stream s = mx::stream_from_thread_local_stream(tls);
  EXPECT_NE(s, before);
  const mx::Stream fresh = mx::new_stream(mx::Device::gpu);
  EXPECT_NE(fresh, s);
  mx::gpu::new_stream(fresh);
  EXPECT_THROW(mx::gpu::new_stream(mx::default_stream(mx::Device::cpu)), std::invalid_argument);
  {
    mx::StreamContext ctx(s);
    EXPECT_EQ(mx::get_default_stream(), s);
    std::thread([&] { EXPECT_NE(mx::get_default_stream(), s); }).join();
    {
      mx::StreamContext cpu(mx::Device(mx::Device::cpu));
      EXPECT_EQ(mx::default_device(), mx::Device(mx::Device::cpu));
    }
    EXPECT_EQ(mx::get_default_stream(), s);
  }
  EXPECT_EQ(mx::get_default_stream(), before);
  mx::synchronize(s);
  mx::eval(mx::zeros({1}));
}

TEST(Streams, SwitchReportsNoGpu) {
  mx::set_gpu_available(false);
  EXPECT_FALSE(mx::is_available(mx::Device::gpu));
  EXPECT_THROW(mx::new_stream(mx::Device::gpu), std::invalid_argument);
  EXPECT_FALSE(mx::gpu::is_available());
  std::thread([] { EXPECT_EQ(mx::default_device(), mx::Device(mx::Device::cpu)); }).join();
  mx::set_gpu_available(true);
  EXPECT_TRUE(mx::is_available(mx::Device::gpu));
}

TEST(Memory, CountersAndBoundedCache) {
  mx::clear_cache();
  const size_t base = mx::get_active_memory();
  mx::reset_peak_memory();
  {
    const mx::array a = mx::zeros({1 << 20}, mx::float32);
    EXPECT_GE(mx::get_active_memory(), base + (4u << 20));
    EXPECT_GE(mx::get_peak_memory(), base + (4u << 20));
  }
  EXPECT_LT(mx::get_active_memory(), base + (4u << 20));
  EXPECT_GE(mx::get_cache_memory(), 4u << 20);
  const size_t old = mx::set_cache_limit(1 << 20);
  EXPECT_LE(mx::get_cache_memory(), 1u << 20);
  EXPECT_EQ(mx::set_cache_limit(old), 1u << 20);
  { const mx::array b = mx::ones({1 << 18}, mx::float32); }
  mx::clear_cache();
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  mx::reset_peak_memory();
  EXPECT_EQ(mx::get_peak_memory(), mx::get_active_memory());
  EXPECT_GT(mx::get_memory_limit(), 0u);
}

TEST(Random, KeysAreDeterministicAndDistributionsPlausible) {
  const mx::array k = mx::random::key(42);
  EXPECT_TRUE(mx::array_equal(mx::random::uniform({100}, k), mx::random::uniform({100}, k)));
  const auto [k1, k2] = mx::random::split(k);
  EXPECT_FALSE(mx::array_equal(mx::random::bits({8}, 4, k1), mx::random::bits({8}, 4, k2)));
  const mx::array u = mx::random::uniform(-2.0f, 3.0f, {20000}, mx::float32, k1);
  EXPECT_GE(mx::min(u).item<float>(), -2.0f);
  EXPECT_LT(mx::max(u).item<float>(), 3.0f);
  EXPECT_NEAR(mx::mean(u).item<float>(), 0.5f, 0.05f);
  const mx::array n = mx::random::normal({20000}, mx::float32, 1.0f, 2.0f, k2);
  EXPECT_NEAR(mx::mean(n).item<float>(), 1.0f, 0.06f);
  EXPECT_NEAR(mx::std(n).item<float>(), 2.0f, 0.06f);
  const mx::array g = mx::random::gumbel({20000}, mx::float32, k);
  EXPECT_NEAR(mx::mean(g).item<float>(), 0.5772f, 0.05f);
  // Categorical frequencies follow softmax(logits).
  const mx::array logits = mx::log(mx::array({0.1f, 0.2f, 0.7f}));
  const mx::array samples = mx::random::categorical(logits, -1, 20000, k);
  ASSERT_EQ(samples.shape(), mx::Shape({20000}));
  const std::vector<uint32_t> s = samples.to_vector<uint32_t>();
  std::vector<int> counts(3);
  for (uint32_t v : s) counts.at(v)++;
  EXPECT_NEAR(counts[2] / 20000.0, 0.7, 0.02);
  EXPECT_NEAR(counts[0] / 20000.0, 0.1, 0.02);
  // Half-precision uniforms never reach the upper bound.
  EXPECT_LT(mx::max(mx::random::uniform({50000}, mx::bfloat16, k)).item<float>(), 1.0f);
}

TEST(Random, DrawsAtChosenPositionsEqualTheWholeDraw) {
  const mx::array k = mx::random::key(9);
  for (const mx::Shape& shape : {mx::Shape{7}, mx::Shape{3, 5}, mx::Shape{2, 150001}}) {
    int n = 1;
    for (int e : shape) n *= e;
    const mx::array at({0, n - 1, n / 2, (n + 1) / 2, 1, n / 2}, {2, 3});
    for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
      EXPECT_TRUE(mx::array_equal(mx::random::gumbel_at(shape, at, t, k),
                                  mx::take(mx::random::gumbel(shape, t, k), at)));
      EXPECT_TRUE(mx::array_equal(mx::random::uniform_at(0.0f, 1.0f, shape, at, t, k),
                                  mx::take(mx::random::uniform(shape, t, k), at)));
    }
  }
  EXPECT_THROW(mx::random::gumbel_at({4}, mx::array({4}), mx::float32, k), std::out_of_range);
}

}  // namespace
