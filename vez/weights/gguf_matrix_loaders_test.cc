#include "vez/weights/gguf_matrix_loaders.h"

#include <gtest/gtest.h>

#include <cmath>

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

// Largest difference between the matrix dequantised by the array layer and ggml's own
// dequantisation of the GGUF tensor.
float MaxError(const GgufModel& model, const AffineQuantizedMatrix& m, std::string_view name) {
  mx::array dense = mx::dequantize(m.packed_weight, m.scales, m.biases, static_cast<int>(m.group_size),
                                   static_cast<int>(m.bits), m.mode, std::nullopt, mx::float32);
  std::vector<float> values = dense.to_vector<float>();
  DenseTensor reference = model.LoadDenseTensor(name);
  EXPECT_EQ(values.size() * 4, reference.payload.size());
  const auto* expected = reinterpret_cast<const float*>(reference.payload.data());
  float worst = 0;
  for (size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::fabs(values[i] - expected[i]));
  return worst;
}

TEST_F(GgufMatrixLoadersTest, SourceAwareKFamilyRecords) {
  GgufModel model(File("model.gguf"));
  struct Case {
    const char* name;
    size_t bits;
    std::optional<mx::Shape> blocks;
    float tolerance;
  } cases[] = {
      {"q40", 4, mx::Shape{2, 2, 18}, 0.3f},
      {"q41", 4, mx::Shape{2, 2, 20}, 0.3f},
      {"k4", 4, mx::Shape{2, 1, 144}, 0.3f},
      {"k5", 5, mx::Shape{2, 1, 176}, 0.15f},
      {"k6", 6, mx::Shape{3, 2, 210}, 0.08f},
      {"iq4", 4, std::nullopt, 0.3f},
      {"tall", 4, mx::Shape{4100, 1, 18}, 0.3f},
  };
  for (const Case& c : cases) {
    AffineQuantizedMatrix m = LoadSourceAwareKFamilyAffineQuantizedMatrix(model, c.name, nullptr);
    EXPECT_EQ(m.bits, c.bits) << c.name;
    EXPECT_EQ(m.group_size, 32u);
    EXPECT_EQ(m.mode, "affine");
    EXPECT_FALSE(m.exact_gguf_q8_0);
    EXPECT_EQ(m.packed_weight.shape(), (mx::Shape{static_cast<int32_t>(m.rows), static_cast<int32_t>(m.cols * c.bits / 32)}));
    EXPECT_EQ(m.scales.dtype(), mx::float32);
    EXPECT_EQ(m.scales.shape(), (mx::Shape{static_cast<int32_t>(m.rows), static_cast<int32_t>(m.cols / 32)}));
    ASSERT_TRUE(m.biases);
    EXPECT_EQ(m.k_quant_blocks.has_value(), c.blocks.has_value()) << c.name;
    if (c.blocks) {
      EXPECT_EQ(m.k_quant_blocks->blocks.shape(), *c.blocks) << c.name;
      EXPECT_EQ(m.k_quant_blocks->block_bytes, static_cast<size_t>((*c.blocks)[2]));
    }
    EXPECT_LT(MaxError(model, m, c.name), c.tolerance) << c.name;
  }
  EXPECT_TRUE(LoadQ4_K_MAffineQuantizedMatrix(model, "w", nullptr).exact_gguf_q8_0);
  EXPECT_EQ(ErrorOf([&] { LoadSourceAwareKFamilyAffineQuantizedMatrix(model, "emb", nullptr); }),
            "Native source-aware K-family affine approximation does not support GGUF type: f16");
  EXPECT_EQ(ErrorOf([&] { LoadSourceAwareKFamilyAffineQuantizedMatrix(model, "q2", nullptr); }),
            "Native source-aware K-family affine approximation does not support GGUF type: q2_K");
}

TEST_F(GgufMatrixLoadersTest, CanonicalOllamaAndMicroscalingRecords) {
  GgufModel model(File("model.gguf"));
  AffineQuantizedMatrix canonical = LoadCanonicalKFamilyAffineQuantizedMatrix(model, "k4", 8, nullptr);
  EXPECT_EQ(canonical.bits, 8u);
  EXPECT_EQ(canonical.group_size, 32u);
  EXPECT_FALSE(canonical.k_quant_blocks);
  EXPECT_LT(MaxError(model, canonical, "k4"), 0.02f);
  EXPECT_TRUE(LoadCanonicalKFamilyAffineQuantizedMatrix(model, "w", 8, nullptr).exact_gguf_q8_0);
  EXPECT_EQ(ErrorOf([&] { LoadCanonicalKFamilyAffineQuantizedMatrix(model, "q2", 8, nullptr); }),
            "Native canonical K-family affine approximation does not support GGUF type: q2_K");

  AffineQuantizedMatrix ollama = LoadOllamaAffineQuantizedMatrix(model, "k4", 4, nullptr);
  EXPECT_EQ(ollama.group_size, 64u);
  EXPECT_EQ(ollama.packed_weight.shape(), (mx::Shape{2, 32}));
  EXPECT_EQ(ollama.scales.dtype(), mx::bfloat16);
  EXPECT_EQ(ollama.scales.shape(), (mx::Shape{2, 4}));
  EXPECT_EQ(ollama.biases->dtype(), mx::bfloat16);
  EXPECT_EQ(ErrorOf([&] { LoadOllamaAffineQuantizedMatrix(model, "k4", 6, nullptr); }),
            "Ollama affine GGUF loading supports only 4 or 8 bits");

  AffineQuantizedMatrix mxfp4 = LoadApproximateAffineQuantizedMatrix(model, "k4", 32, 4, "mxfp4", nullptr, mx::bfloat16);
  EXPECT_EQ(mxfp4.mode, "mxfp4");
  EXPECT_EQ(mxfp4.scales.dtype(), mx::uint8);
  EXPECT_FALSE(mxfp4.biases);
  EXPECT_EQ(ErrorOf([&] { LoadApproximateAffineQuantizedMatrix(model, "vec", 32, 4, "affine", nullptr, mx::float32); }),
            "Approximate affine quantization currently requires rank-2 tensors");
  EXPECT_EQ(ErrorOf([&] { LoadApproximateAffineQuantizedMatrix(model, "k4", 0, 4, "affine", nullptr, mx::float32); }),
            "Approximate affine quantization requires cols divisible by group_size");

  AffineQuantizedCache cache(File("cache.vez"), false);
  AffineQuantizedMatrix cached = LoadApproximateAffineQuantizedMatrix(model, "w", 32, 4, "affine", &cache, mx::float32);
  EXPECT_EQ(cached.packed_weight.shape(), (mx::Shape{4, 8}));
  EXPECT_EQ(ErrorOf([&] { LoadApproximateAffineQuantizedMatrix(model, "w", 32, 8, "affine", &cache, mx::float32); }),
            "Affine cache tensor is not compatible with approximate affine loading: w");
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
