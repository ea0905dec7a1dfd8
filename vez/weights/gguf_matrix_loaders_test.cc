#include "vez/weights/gguf_matrix_loaders.h"

#include <gtest/gtest.h>

#include "mlx/mlx.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

namespace mx = mlx::core;
using testing::ErrorOf;

class GgufMatrixLoadersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    testing::RunFixtureScript("gguf_matrix_fixtures.py", dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return dir_->file(name); }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* GgufMatrixLoadersTest::dir_ = nullptr;

// Every element of the affine matrix: scale * stored value + bias, as floats.
std::vector<float> Dequantize8(const AffineQuantizedMatrix& m) {
  std::vector<uint32_t> words = m.packed_weight.to_vector<uint32_t>();
  std::vector<float> scales = m.scales.to_vector<float>();
  std::vector<float> biases = m.biases->to_vector<float>();
  std::vector<float> out;
  const size_t groups_per_row = m.cols / m.group_size;
  for (size_t r = 0; r < m.rows; ++r) {
    for (size_t c = 0; c < m.cols; ++c) {
      uint32_t byte = (words[r * (m.cols / 4) + c / 4] >> (8 * (c % 4))) & 0xFF;
      size_t g = r * groups_per_row + c / m.group_size;
      out.push_back(scales[g] * static_cast<float>(byte) + biases[g]);
    }
  }
  return out;
}

TEST_F(GgufMatrixLoadersTest, Q8_0ConvertsExactly) {
  GgufModel model(File("model.gguf"));
  for (const char* name : {"exact", "w", "blk.3.attn_k.weight"}) {
    AffineQuantizedMatrix m = LoadQ8_0AffineQuantizedMatrix(model, name, nullptr);
    DenseTensor reference = model.LoadDenseTensor(name);
    const auto* expected = reinterpret_cast<const float*>(reference.payload.data());
    std::vector<float> values = Dequantize8(m);
    ASSERT_EQ(values.size(), reference.payload.size() / 4) << name;
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], expected[i]) << name << " " << i;
    EXPECT_TRUE(m.exact_gguf_q8_0);
    EXPECT_EQ(m.mode, "affine");
    EXPECT_EQ(m.group_size, 32u);
    EXPECT_EQ(m.bits, 8u);
    ASSERT_TRUE(m.q8_0_blocks);
    EXPECT_FALSE(m.k_quant_blocks);
  }
  AffineQuantizedMatrix m = LoadQ8_0AffineQuantizedMatrix(model, "exact", nullptr);
  EXPECT_EQ(m.packed_weight.to_vector<uint32_t>()[0] & 0xFF, 125u);
  EXPECT_EQ(m.scales.to_vector<float>()[0], 0.5f);
  EXPECT_EQ(m.biases->to_vector<float>()[0], -64.0f);
  EXPECT_EQ(Dequantize8(m)[0], -1.5f);
  EXPECT_EQ(m.q8_0_blocks->blocks.shape(), (mx::Shape{2, 1, 34}));
  EXPECT_EQ(m.packed_weight.shape(), (mx::Shape{2, 8}));
  EXPECT_EQ(m.scales.shape(), (mx::Shape{2, 1}));

  // Copies share the arrays.
  AffineQuantizedMatrix copy = m;
  EXPECT_EQ(copy.packed_weight.id(), m.packed_weight.id());
}

TEST_F(GgufMatrixLoadersTest, Q8_0RefusalsAndTheCache) {
  GgufModel model(File("model.gguf"));
  AffineQuantizedCache cache(File("cache.vez"), false);
  struct Case {
    const char* name;
    const AffineQuantizedCache* cache;
    std::string message;
  } cases[] = {
      {"missing", nullptr, "GGUF tensor not found: missing"},
      {"k4", nullptr, "GGUF tensor is not Q8_0: k4"},
      {"vec", nullptr, "LoadQ8_0AffineQuantizedMatrix currently only supports rank-2 tensors"},
      {"w", &cache, "Affine cache tensor is not compatible with Q8_0 loading: w"},
      {"exact", &cache, "Affine cache tensor shape mismatch for exact"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { LoadQ8_0AffineQuantizedMatrix(model, c.name, c.cache); }), c.message) << c.name;
  }
  AffineQuantizedMatrix cached = LoadQ8_0AffineQuantizedMatrix(model, "blk.3.attn_k.weight", &cache);
  EXPECT_EQ(cached.packed_weight.to_vector<uint32_t>()[0], 7u);
  EXPECT_FALSE(cached.exact_gguf_q8_0);
}

TEST_F(GgufMatrixLoadersTest, DenseTensorsBecomeArrays) {
  GgufModel model(File("model.gguf"));
  mx::array emb = DenseTensorToMlxArray(model.LoadDenseTensor("emb"));
  EXPECT_EQ(emb.dtype(), mx::float16);
  EXPECT_EQ(emb.shape(), (mx::Shape{2, 64}));
  EXPECT_EQ(DenseTensorToMlxArray(model.LoadDenseTensor("bemb")).dtype(), mx::bfloat16);
  EXPECT_EQ(DenseTensorToMlxArray(model.LoadDenseTensor("k4")).dtype(), mx::float32);

  DenseTensor ints{{"i", {4}, vez::core::DType::kInt32}, std::vector<uint8_t>(16)};
  EXPECT_EQ(ErrorOf([&] { DenseTensorToMlxArray(ints); }), "DenseTensorToMlxArray only supports floating-point tensors");
  DenseTensor shorter{{"s", {4}, vez::core::DType::kFloat32}, std::vector<uint8_t>(15)};
  EXPECT_EQ(ErrorOf([&] { DenseTensorToMlxArray(shorter); }), "DenseTensor payload byte count does not match descriptor");
  DenseTensor empty{{"e", {0}, vez::core::DType::kFloat32}, {}};
  EXPECT_EQ(ErrorOf([&] { DenseTensorToMlxArray(empty); }), "DenseTensor payload is empty");
}

TEST(GgufMatrixNamesTest, MlpProjectionNames) {
  for (const char* name : {"blk.3.ffn_down.weight", ".ffn_up.weight", "x.ffn_gate.weight"}) {
    EXPECT_TRUE(IsMlpProjectionWeightName(name)) << name;
  }
  for (const char* name : {"blk.3.ffn_down.bias", "ffn_up.weight", "blk.3.attn_q.weight"}) {
    EXPECT_FALSE(IsMlpProjectionWeightName(name)) << name;
  }
}

}  // namespace
}  // namespace vez::weights
