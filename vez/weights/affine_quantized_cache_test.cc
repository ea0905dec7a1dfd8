#include "vez/weights/affine_quantized_cache.h"

#include <gtest/gtest.h>

#include "mlx/mlx.h"
#include "vez/weights/affine_quantized_matrix.h"
#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

using testing::ErrorOf;

class AffineQuantizedCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    testing::RunFixtureScript("vez_cache_fixtures.py", dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return dir_->file(name); }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* AffineQuantizedCacheTest::dir_ = nullptr;

TEST_F(AffineQuantizedCacheTest, OpensACacheWrittenByTheNumpyWriter) {
  AffineQuantizedCache cache(File("good.vez"), false);
  EXPECT_EQ(cache.path(), File("good.vez"));
  EXPECT_EQ(cache.affine_tensor_names(), (std::vector<std::string_view>{"blk.0.w", "old", "q4"}));
  EXPECT_EQ(cache.dense_tensor_names(), (std::vector<std::string_view>{"B", "a", "empty", "half", "scalar"}));
  EXPECT_EQ(cache.text_blob_names(), (std::vector<std::string_view>{"b", "qwen35/config.json"}));
  EXPECT_TRUE(cache.ContainsAffine("old"));
  EXPECT_FALSE(cache.ContainsAffine("a"));
  EXPECT_TRUE(cache.ContainsDense("a"));
  EXPECT_FALSE(cache.ContainsDense("blk.0.w"));
  EXPECT_TRUE(cache.ContainsTextBlob("b"));
  EXPECT_EQ(cache.LoadTextBlob("b"), "text \xC3\xA9");
  EXPECT_FALSE(cache.LoadTextBlob("missing"));

  AffineQuantizedCache moved = std::move(cache);
  EXPECT_EQ(moved.LoadTextBlob("qwen35/config.json"), "{\"hidden_size\": 8}");
  EXPECT_NO_THROW(AffineQuantizedCache(File("payload_at_end.vez"), false));
  AffineQuantizedCache empty(File("empty_doc.vez"), true);
  EXPECT_TRUE(empty.affine_tensor_names().empty());
  EXPECT_TRUE(empty.dense_tensor_names().empty());
  EXPECT_TRUE(empty.text_blob_names().empty());
}

TEST_F(AffineQuantizedCacheTest, CraftedFilesFailWhereTheyAreChecked) {
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"absent.vez", "Failed to open affine cache file: " + File("absent.vez")},
      {"small.vez", "Affine cache file is too small: " + File("small.vez")},
      {"magic.vez", "Unsupported affine cache magic: " + File("magic.vez")},
      {"header_version.vez", "Unsupported affine cache version: 2"},
      {"meta_past_end.vez", "Affine cache metadata points outside file: " + File("meta_past_end.vez")},
      {"data_past_end.vez", "Affine cache data points outside file: " + File("data_past_end.vez")},
      {"empty_meta.vez", "Unexpected end of JSON input"},
      {"format.vez", "Unsupported affine cache format: other"},
      {"version_double.vez", "affine cache metadata.version must be an integer"},
      {"version_two.vez", "Unsupported affine cache version: 2"},
      {"nbytes13.vez", "d.array byte count does not match shape/dtype"},
      {"dtype_int32.vez", "Unsupported affine cache dtype: int32"},
      {"negative_extent.vez", "dense_tensors.d.array.shape must contain non-negative integers"},
      {"rows_double.vez", "affine_tensors.w.rows must be an integer"},
      {"rows_negative.vez", "affine_tensors.w.rows must be non-negative"},
      {"no_exact.vez", "affine_tensors.w.exact_gguf_q8_0 must be a boolean"},
      {"no_scales.vez", "affine_tensors.w.scales must be an object"},
      {"blob_number.vez", "text_blobs.x must be a string"},
      {"overflow.vez", "d.array byte count does not match shape/dtype"},
      {"overflow_width.vez", "d.array byte count does not match shape/dtype"},
      {"past_end.vez", "d.array points outside affine cache file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { AffineQuantizedCache cache(File(c.file), false); }), c.message) << c.file;
  }
  // Shapes beyond MLX's range pass validation; they fail only when an array is made.
  EXPECT_NO_THROW(AffineQuantizedCache(File("mlx_range.vez"), false));
}

TEST_F(AffineQuantizedCacheTest, ArraysViewTheMappingAndOutliveTheCache) {
  std::optional<AffineQuantizedMatrix> matrix;
  std::optional<mlx::core::array> dense;
  {
    AffineQuantizedCache cache(File("good.vez"), false);
    matrix = cache.LoadMatrix("blk.0.w");
    dense = cache.LoadDenseArray("a");
    EXPECT_FALSE(cache.LoadMatrix("a"));
    EXPECT_FALSE(cache.LoadDenseArray("blk.0.w"));
  }
  ASSERT_TRUE(matrix && dense);
  EXPECT_EQ(dense->shape(), (mlx::core::Shape{2, 3}));
  EXPECT_EQ(dense->dtype(), mlx::core::float32);
  EXPECT_EQ(dense->to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  EXPECT_EQ(matrix->rows, 2u);
  EXPECT_EQ(matrix->cols, 64u);
  EXPECT_EQ(matrix->group_size, 32u);
  EXPECT_EQ(matrix->bits, 8u);
  EXPECT_EQ(matrix->mode, "affine");
  EXPECT_TRUE(matrix->exact_gguf_q8_0);
  EXPECT_EQ(matrix->packed_weight.shape(), (mlx::core::Shape{2, 16}));
  EXPECT_EQ(matrix->packed_weight.dtype(), mlx::core::uint32);
  ASSERT_TRUE(matrix->biases);
  ASSERT_TRUE(matrix->q8_0_blocks);
  EXPECT_FALSE(matrix->k_quant_blocks);
  EXPECT_EQ(matrix->q8_0_blocks->blocks.shape(), (mlx::core::Shape{2, 2, 34}));
  EXPECT_EQ(matrix->q8_0_blocks->block_size, 32u);
  EXPECT_EQ(matrix->q8_0_blocks->block_bytes, 34u);
  // scale * stored byte + bias gives back the block's value d * q.
  std::vector<uint32_t> words = matrix->packed_weight.to_vector<uint32_t>();
  std::vector<float> scales = matrix->scales.to_vector<float>();
  std::vector<float> biases = matrix->biases->to_vector<float>();
  std::vector<uint8_t> blocks = matrix->q8_0_blocks->blocks.to_vector<uint8_t>();
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 64; ++col) {
      uint32_t byte = (words[row * 16 + col / 4] >> (8 * (col % 4))) & 0xFF;
      int group = row * 2 + col / 32;
      auto q = static_cast<int8_t>(blocks[group * 34 + 2 + col % 32]);
      EXPECT_EQ(scales[group] * static_cast<float>(byte) + biases[group], scales[group] * q);
    }
  }
}

TEST_F(AffineQuantizedCacheTest, BlockCompanionsAndFailedLoads) {
  AffineQuantizedCache cache(File("good.vez"), true);
  std::optional<AffineQuantizedMatrix> old = cache.LoadMatrix("old");
  ASSERT_TRUE(old && old->k_quant_blocks);
  EXPECT_FALSE(old->biases);
  EXPECT_EQ(old->k_quant_blocks->quant_type, "q4_K");
  EXPECT_EQ(old->k_quant_blocks->block_size, 256u);
  EXPECT_EQ(old->k_quant_blocks->block_bytes, 144u);
  std::optional<AffineQuantizedMatrix> q4 = cache.LoadMatrix("q4");
  ASSERT_TRUE(q4 && q4->k_quant_blocks);
  EXPECT_EQ(q4->k_quant_blocks->quant_type, "q4_0");
  EXPECT_EQ(q4->k_quant_blocks->block_size, 32u);
  EXPECT_EQ(q4->k_quant_blocks->block_bytes, 18u);
  EXPECT_EQ(cache.LoadDenseArray("scalar")->item<uint32_t>(), 7u);
  EXPECT_EQ(cache.LoadDenseArray("empty")->shape(), (mlx::core::Shape{0, 4}));

  AffineQuantizedCache range(File("mlx_range.vez"), false);
  EXPECT_EQ(ErrorOf([&] { range.LoadDenseArray("d"); }), "Affine cache shape dimension is out of MLX range");
  EXPECT_TRUE(range.LoadMatrix("w"));  // still usable
  AffineQuantizedCache rank2(File("rank2_blocks.vez"), false);
  EXPECT_EQ(ErrorOf([&] { rank2.LoadMatrix("w"); }), "Affine cache k-quant blocks must have rank 3: w");
  EXPECT_EQ(rank2.LoadDenseArray("d")->shape(), (mlx::core::Shape{2, 3}));
}

}  // namespace
}  // namespace vez::weights
