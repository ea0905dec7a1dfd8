#include "vez/core/tensor_desc.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace core = vez::core;

namespace {

TEST(TensorDescTest, ParsesOnlyTheExactSpellings) {
  EXPECT_EQ(core::TryParseDType("BF16"), core::DType::kBFloat16);
  EXPECT_EQ(core::TryParseDType("float32"), core::DType::kFloat32);
  EXPECT_EQ(core::TryParseDType("BOOL"), core::DType::kBool);
  for (const char* text : {"F64", "I8", "U16", "Bool", "f32", ""}) EXPECT_FALSE(core::TryParseDType(text)) << text;
}

TEST(TensorDescTest, NBytesChecksSignsAndOverflow) {
  EXPECT_EQ((core::TensorDesc{"s", {}, core::DType::kFloat32}.NBytes()), 4);
  EXPECT_EQ((core::TensorDesc{"e", {0, 3}, core::DType::kFloat32}.NBytes()), 0);
  EXPECT_EQ((core::TensorDesc{"z", {INT64_MAX, 0}, core::DType::kInt64}.NBytes()), 0);
  EXPECT_THROW((core::TensorDesc{"n", {-1}, core::DType::kUInt8}.NBytes()), std::invalid_argument);
  EXPECT_THROW((core::TensorDesc{"u", {2}, core::DType::kNone}.NBytes()), std::invalid_argument);
  // 2^32 * 2^32 wraps to 0 in 64-bit arithmetic; it must be refused, not taken as empty.
  EXPECT_THROW((core::TensorDesc{"o", {int64_t{1} << 32, int64_t{1} << 32}, core::DType::kUInt8}.NBytes()),
               std::invalid_argument);
  EXPECT_THROW((core::TensorDesc{"w", {int64_t{1} << 62}, core::DType::kFloat32}.NBytes()), std::invalid_argument);
}

}  // namespace
