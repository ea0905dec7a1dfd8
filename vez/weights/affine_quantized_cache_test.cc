#include "vez/weights/affine_quantized_cache.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vez::weights
