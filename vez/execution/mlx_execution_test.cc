#include "vez/execution/mlx_execution.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vez::runtime {
namespace {

namespace mx = mlx::core;

TEST(MlxExecutionTest, AsyncEvalOnStreamReturnsCopiesOnTheStream) {
  mx::Stream stream = mx::new_stream(mx::Device(mx::Device::cpu));
  std::vector<mx::array> arrays = {mx::array({1.0f, 2.0f}), mx::array({3, 4, 5})};
  std::vector<mx::array> copies = AsyncEvalOnStream(stream, arrays);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].to_vector<float>(), (std::vector<float>{1, 2}));
  EXPECT_EQ(copies[1].to_vector<int32_t>(), (std::vector<int32_t>{3, 4, 5}));
  EXPECT_NE(copies[0].id(), arrays[0].id());
  EXPECT_TRUE(AsyncEvalOnStream(stream, {}).empty());
}

TEST(MlxExecutionTest, ScopesDrainWithoutChangingTheOutcome) {
  {
    MlxExecutionScope scope;
    scope.Drain();
    scope.Drain();  // once drained, nothing more
  }
  // An exception leaving the scope drains the streams and passes through unchanged.
  EXPECT_THROW(
      {
        MlxExecutionScope scope;
        throw std::logic_error("model failed");
      },
      std::logic_error);
  // A scope that ends while an older exception is in flight does not count it as its own.
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    MlxExecutionScope scope;
  }
}

}  // namespace
}  // namespace vez::runtime
